/*
 * Gathers formatted text and raw bytes in a fixed buffer and hands them to the output file when
 * the next text would not fit, at flush and at close. print and write keep the byte and line-feed
 * counts, and text as long as the whole buffer goes straight to the file after the buffer.
 * writeToFile records the first failure, after which every append is a no-op, and keeps the bytes
 * a stop request left unwritten. close marks the log closed and flushes, then either commits the
 * file or reports the failure, keeping the unsent bytes beside the target.
 */
#include "services/OutputLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace qelp {

std::unique_ptr<OutputLog> OutputLog::open(const std::filesystem::path& target, OutputError& error,
                                           const OutputOptions& options) {
  OutputFile file = OutputFile::open(target, options, error);
  if (!file.isOpen() || !file.publishNow(error)) return nullptr;  // the output abandons itself
  return std::unique_ptr<OutputLog>(new OutputLog(std::move(file)));
}

OutputLog::OutputLog(OutputFile opened)
    : file(std::move(opened)), buffer(std::make_unique<char[]>(bufferBytes)) {}

OutputLog::~OutputLog() {
  if (!closed) (void)close();
}

void OutputLog::print(const char* format, ...) {
  if (failure) return;
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  // The first vsnprintf consumes `args`, so this copy is what reformats the text after a flush.
  va_copy(again, args);
  // Formatted straight into the buffer, the usual case.
  const int length = std::vsnprintf(buffer.get() + buffered, bufferBytes - buffered, format, args);
  va_end(args);
  const auto size = static_cast<std::size_t>(length);
  // The length leaves out the terminator, so a length equal to the space left means the text was
  // cut: with 10 bytes left, a 10-character line gets only 9.
  if (length >= 0 && size >= bufferBytes - buffered) {
    // Too long for what is left: the buffer goes out first, and a text
    // longer than the whole buffer straight after it.
    flush();
    if (size >= bufferBytes) {
      std::vector<char> text(size + 1);
      std::vsnprintf(text.data(), text.size(), format, again);
      va_end(again);
      write(text.data(), size);
      return;
    }
    std::vsnprintf(buffer.get(), bufferBytes, format, again);
  }
  va_end(again);
  if (length < 0 || failure) return;
  // The text starts here whether it fitted at once or was reformatted at offset 0 after the flush
  // emptied the buffer.
  const char* at = buffer.get() + buffered;
  appended += size;
  lineCount += static_cast<u64>(std::count(at, at + size, '\n'));
  buffered += size;
}

void OutputLog::write(const char* data, std::size_t size) {
  if (failure) return;
  if (size > bufferBytes - buffered) flush();
  if (failure) return;
  appended += size;
  lineCount += static_cast<u64>(std::count(data, data + size, '\n'));
  if (size >= bufferBytes) {
    writeToFile(data, size);
    return;
  }
  std::memcpy(buffer.get() + buffered, data, size);
  buffered += size;
}

void OutputLog::flush() {
  const std::size_t size = std::exchange(buffered, 0);
  if (size > 0 && !failure) writeToFile(buffer.get(), size);
}

void OutputLog::writeToFile(const char* data, std::size_t size) {
  std::size_t sent = 0;
  if (file.write(data, size, failure, &sent)) return;
  // Only a stop request leaves bytes worth keeping; `sent` marks where the file stopped taking
  // them.
  if (stoppedByRequest(failure)) unsent.assign(data + sent, size - sent);
}

OutputOutcome OutputLog::close() {
  closed = true;
  flush();
  if (!failure) return file.commitOrKeep();
  OutputOutcome outcome;
  outcome.error = failure;
  if (!unsent.empty()) {
    file.keepBytes(unsent.data(), unsent.size(), outcome);
    outcome.partial = true;
  }
  file.abandon();
  unsent.clear();
  return outcome;
}

}  // namespace qelp
