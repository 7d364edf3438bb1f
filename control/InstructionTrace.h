#pragma once
// The instruction trace: one text line per instruction the 6502 executes,
// written to a file in a line format the user chooses (--trace-file,
// --trace-format).
//
// The debugger feeds it through InstructionTraceSink while it is set as the
// debugger's trace sink. Before an instruction runs the trace captures its
// address, bank, bytes, registers, disassembly and label; after it has run
// the line is formatted with the instruction's cycle count and written. An
// interrupt entry writes a line of its own and drops the captured
// instruction, which is captured again when it runs after the handler.
//
// A line format is text with tokens ("%" and a name); the first name in this
// list that matches in full wins, so "%PCX" is %PC followed by "X":
//
//   %TOTAL  the machine cycle before the instruction, decimal
//   %BYTES  the instruction's bytes, "A9 12   " (always 8 characters)
//   %FLAGS  P as "NV-BDIZC", upper case for a set bit, lower case for clear
//   %LABEL  the symbol at the address, or nothing
//   %BANK   the bank the instruction was fetched from ("main", "aux0lc2")
//   %DIS    the disassembly, padded to 16 characters
//   %CYC    the instruction's cycles, decimal
//   %PC     4 hex digits;  %SP, %A, %X, %Y, %P: 2 hex digits
//   %%      one "%"
//
// Any other "%" is copied as it is, and so is every other character.
//
// Wiring by the front end, all under the machine lock:
//   trace.symbols = symbolTable;  trace.lineCap = 0;
//   trace.start(path, format, &cpu, &memory, error)   (false: report error)
//   debugger.traceSink = &trace;
//   ... run ...
//   debugger.traceSink = nullptr;
//   trace.linesWritten(); trace.close() (false: the file is incomplete);
//   trace.stopReason()

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/InstructionTraceSink.h"
#include "control/SymbolTable.h"
#include "core/BankId.h"
#include "services/Types.h"

class M6502;
class Memory;

// The line format used when none is given.
inline constexpr std::string_view defaultTraceFormat =
    "%PC %BANK  %BYTES  %DIS  A=%A X=%X Y=%Y P=%P SP=%SP  %FLAGS  %CYC";

// One instruction as the trace captured it.
struct TraceRecord {
  u16 pc = 0;
  BankId bank;
  std::array<u8, 3> bytes{};  // the bytes at pc, pc+1, pc+2 (wrapping at $FFFF)
  i32 length = 1;             // instruction length in bytes, 1-3
  std::string disassembly;
  std::string label;                      // the symbol at pc, empty when none
  u8 A = 0, X = 0, Y = 0, P = 0, SP = 0;  // registers before the instruction
  i32 cycles = 0;                         // cycles the instruction took
  u64 startCycle = 0;                     // the machine clock before the instruction
};

// A line format taken apart once into literal text and tokens, so that each
// line is only appended.
class TraceLineFormat {
 public:
  explicit TraceLineFormat(std::string_view format = defaultTraceFormat);

  // Appends the line for record to out (no line feed).
  void append(const TraceRecord& record, std::string& out) const;
  // Characters in the format itself.
  size_t formatLength() const { return length; }

 private:
  enum class Field : u8 { text, total, bytes, flags, label, bank, dis, cyc, pc, sp, a, x, y, p };
  struct Piece {
    Field field = Field::text;
    std::string text;  // the literal, for Field::text
  };

  std::vector<Piece> pieces;  // in line order
  size_t length = 0;          // characters of the format
};

// The line of one record in the given format (no line feed).
[[nodiscard]] std::string formatTraceLine(const std::string& format, const TraceRecord& record);

namespace qelp {

class InstructionTrace final : public InstructionTraceSink {
 public:
  static constexpr u64 defaultLineCap = 20'000'000;
  static constexpr size_t fileBufferBytes = 1 << 20;  // buffered writes of the trace file

  // ---- configuration ----
  SymbolTable symbols;           // labels for %LABEL; a copy of the front end's table
  u64 lineCap = defaultLineCap;  // the trace stops after this many lines; 0 = no cap

  InstructionTrace() = default;
  ~InstructionTrace() override;
  InstructionTrace(const InstructionTrace&) = delete;
  InstructionTrace& operator=(const InstructionTrace&) = delete;

  // Opens the file and keeps the CPU and memory the lines are read from.
  // An empty format selects defaultTraceFormat. False with "cannot create
  // <path>" in error when the file cannot be created.
  [[nodiscard]] bool start(const std::filesystem::path& path, std::string format, M6502* cpu, Memory* memory,
                           std::string& error);
  // Closes a file still open, then creates (or truncates) path. Forgets the
  // CPU and memory; start sets them.
  [[nodiscard]] bool open(const std::filesystem::path& path, std::string format, std::string& error);
  // Closes the file; true only when every write and the close succeeded
  // since it was opened.
  bool close();
  // Why the trace stopped early: "the file could not be written (disk
  // full?)", "it reached its line cap", or empty.
  [[nodiscard]] std::string stopReason() const;

  [[nodiscard]] bool isOpen() const { return file != nullptr; }
  [[nodiscard]] bool isStopped() const { return stopped; }
  [[nodiscard]] u64 linesWritten() const { return lineCount.load(std::memory_order_relaxed); }
  [[nodiscard]] const std::string& format() const { return formatText; }

  // ---- InstructionTraceSink overrides ----
  void beforeInstruction(u16 pc, const BankId& bank) override;
  void afterInstruction(M6502& cpu, int cycles) override;
  void onInterrupt(M6502& cpu, int cycles) override;

 private:
  struct FileCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
  };

  void writeLine(std::string_view line);
  // Closes the stream, setting writeFailed when the close fails.
  void closeFile();

  // ---- owned parts ----
  std::unique_ptr<char[]> fileBuffer;           // the stream's buffer, fileBufferBytes long
  std::unique_ptr<std::FILE, FileCloser> file;  // the open trace file, or null
  std::string formatText;                       // the line format in use
  TraceLineFormat lineFormat;                   // formatText taken apart
  M6502* cpu = nullptr;                         // registers and CPU kind; not owned
  Memory* memory = nullptr;                     // instruction bytes and the clock; not owned

  // ---- state ----
  TraceRecord record;             // the instruction captured by beforeInstruction
  std::string line;               // the line being written, reused for its capacity
  bool pending = false;           // record holds an instruction whose line is still to be written
  std::atomic<u64> lineCount{0};  // lines written since the file was opened
  bool stopped = false;           // nothing more is written (cap reached or write failure)
  bool writeFailed = false;       // a write or the close of the file failed
};

}  // namespace qelp
