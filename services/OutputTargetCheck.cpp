/*
 * Runs the writer's own judgement and keeps only whether it succeeded, discarding the judged
 * entry.
 */
#include "services/OutputTargetCheck.h"

bool mayWriteOutput(const std::filesystem::path& target, const qelp::OutputOptions& options,
                    qelp::OutputError& error) {
  return qelp::judgeOutput(target, options, error).has_value();
}
