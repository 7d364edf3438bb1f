#pragma once
// A log written as a run goes, such as a debug trace: opened through the one
// writer of outputs (services/OutputFile.h) and published at once, so that
// it grows under its name and, after a crash, holds all that was flushed;
// then written in printf-style lines through a buffer of its own, which goes
// to the file when full, at flush and at close.
//
// Every write goes through the writer's descriptor writes: a pipe that takes
// nothing more is waited for until a stop request (platform/StopRequest.h),
// and a pipe whose reader has gone fails with "Broken pipe", never SIGPIPE.
// The first failure ends the log: later lines are dropped, and close reports
// it, keeping beside a FIFO or device the bytes a stop kept it from taking.
//
//   OutputError error;
//   std::unique_ptr<OutputLog> log = OutputLog::open(path, error);  // null: report error
//   log->print("%04X\n", pc);  ...  log->flush();
//   const OutputOutcome closed = log->close();

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "services/OutputFile.h"
#include "services/Types.h"

namespace qelp {

class OutputLog final {
 public:
  // Bytes gathered before they are handed to the file: every write of a
  // descriptor that may be a pipe costs a few system calls, and a trace of
  // every instruction makes a great many.
  static constexpr std::size_t bufferBytes = 1 << 16;

  // Judges, opens and publishes the file; null with the reason when it
  // cannot be written. `options` names a kept copy's extension.
  [[nodiscard]] static std::unique_ptr<OutputLog> open(const std::filesystem::path& target,
                                                       OutputError& error, const OutputOptions& options = {});

  // Writes out what is buffered; the outcome of close is then lost.
  ~OutputLog();
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  // Appends formatted text; nothing once the log has failed.
  void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends bytes; nothing once the log has failed.
  void write(const char* data, std::size_t size);
  // Hands what is buffered to the file.
  void flush();
  // The writer left out a line because the log reached its cap of lines.
  void dropLine() { droppedLine = true; }

  // Bytes appended so far (written or still buffered).
  [[nodiscard]] u64 size() const { return appended; }
  // Line feeds among them.
  [[nodiscard]] u64 lines() const { return lineCount; }
  // A line was left out at the cap (dropLine).
  [[nodiscard]] bool droppedLines() const { return droppedLine; }
  // A write failed: the log takes nothing more.
  [[nodiscard]] bool failed() const { return static_cast<bool>(failure); }

  // Writes out the buffer and closes the file. On a failure the outcome
  // carries the first error; when a stop request ended a wait, the bytes
  // not taken are kept beside the target, `partial` set.
  [[nodiscard]] OutputOutcome close();

 private:
  explicit OutputLog(OutputFile file);
  // Hands `size` bytes to the file; on a failure the log ends.
  void writeToFile(const char* data, std::size_t size);

  OutputFile file;                 // published at the open
  std::unique_ptr<char[]> buffer;  // bytes not yet handed to the file, bufferBytes long
  std::size_t buffered = 0;        // bytes in `buffer`
  u64 appended = 0;                // see size()
  u64 lineCount = 0;               // see lines()
  OutputError failure;             // the first write that failed
  std::string unsent;              // what a stop kept that write from handing over
  bool closed = false;             // close has run
  bool droppedLine = false;        // see droppedLines()
};

}  // namespace qelp
