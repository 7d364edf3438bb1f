// The IWM's and the drive's trace lines and once-per-process log lines,
// exactly, from a child run with QELP_TRACE_IWM_SENSE and QELP_LOG=debug
// (both are read once per process).

#include <gtest/gtest.h>

#include <regex>

#include "support/RunProgram.h"

namespace qelp::test {
namespace {

TEST(IwmTrace, LinesAreExactAndOnceOnlyLinesComeOnce) {
  RunOptions options;
  options.setEnv = {{"QELP_TRACE_IWM_SENSE", ""}, {"QELP_LOG", "debug"}};
  const ProgramResult run = runProgram(QELP_IWM_TRACE_CHILD, {}, options);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The drive's identity is its address.
  const std::string err = std::regex_replace(run.err, std::regex("drv=0x[0-9a-f]+"), "drv=P");
  EXPECT_EQ(
      err,
      "[IWMST] src=none wpt=1 control=40 devsel=0\n"
      "[IWMMODE] enable ON  now=20 mode=03\n"
      "[SENSE] drv=P reg=0 v=0 motor=0 disk=0 trk=0\n"
      "[IWMST] src=sony wpt=0 control=70 devsel=2\n"
      "[STROBE] drv=P reg=0 motor=0 trk=0\n"
      "[IWMMODE] enable OFF now=60 mode=03\n"
      "[IWMMODE] enable ON  now=70 mode=03\n"
      "[WARN] IWM: 3.5-inch write underrun (further occurrences suppressed)\n"
      "[DEBUG] IWM: sync gap beyond one platter revolution \xE2\x80\x94 timeline snapped forward (idle drive "
      "re-enabled, or a restored snapshot)\n");
}

TEST(IwmTrace, NothingIsPrintedWithoutTheSwitches) {
  RunOptions options;
  options.unsetEnv = {"QELP_TRACE_IWM_SENSE", "QELP_LOG"};
  const ProgramResult run = runProgram(QELP_IWM_TRACE_CHILD, {}, options);
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "[WARN] IWM: 3.5-inch write underrun (further occurrences suppressed)\n");
}

}  // namespace
}  // namespace qelp::test
