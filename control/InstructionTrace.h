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
// instruction, which is captured again when it runs after the handler. The
// steps a halted CPU idles through (after a jam, STP, or WAI until its
// interrupt) execute nothing and write no line.
//
// A line format is text with tokens ("%" and a name); the longest name that
// matches in full wins, so "%PCX" is %PC followed by "X":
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
// Any other "%" is copied as it is, and so is every other character;
// unknownTraceFields names the "%" words that look like a field but are none,
// so that the front end can say so.
//
// The file is written through the one writer of outputs
// (services/OutputFile.h): a regular file is replaced at the open by a new
// one that grows as the lines come, a FIFO or device is written into.
//
// Wiring by the front end, all under the machine lock:
//   trace.symbols = symbolTable;  trace.lineCap = 0;
//   trace.start(path, format, &cpu, &memory, error)   (false: report error)
//   debugger.traceSink = &trace;
//   ... run ...
//   debugger.traceSink = nullptr;
//   trace.linesWritten(); trace.close() (an error: the trace is not written
//   whole); trace.stopReason()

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
#include "services/OutputFile.h"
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
  std::array<u8, 3> bytes{};              // the bytes at pc, pc+1, pc+2 (wrapping at $FFFF)
  i32 length = 1;                         // instruction length in bytes, 1-3
  std::string disassembly;                // the instruction as formatOperand6502 writes it
  std::string label;                      // the symbol at pc, empty when none
  u8 A = 0, X = 0, Y = 0, P = 0, SP = 0;  // registers before the instruction
  i32 cycles = 0;                         // cycles the instruction took
  u64 startCycle = 0;                     // the machine clock before the instruction
};

// A line format taken apart once into literal text and tokens, so that each
// line is only copied together.
class TraceLineFormat {
 public:
  enum class Field : u8 { text, total, bytes, flags, label, bank, dis, cyc, pc, sp, a, x, y, p };

  explicit TraceLineFormat(std::string_view format = defaultTraceFormat);

  // Room the line of this record needs: its most characters and a little
  // spare for block copies.
  size_t maxLineLength(const TraceRecord& record) const;
  // Writes the line for record (no line feed) at out, which has room for
  // maxLineLength(record) characters, and returns the end of the line.
  char* write(const TraceRecord& record, char* out) const;
  // Appends the line for record to text.
  void append(const TraceRecord& record, std::string& text) const;
  // The format shows the label.
  bool usesLabel() const { return labelCount > 0; }
  // Each "%" followed by a letter that starts no field, with the letters,
  // digits and underscores after it ("%FOO"), once each in format order.
  const std::vector<std::string>& unknownFields() const { return unknown; }

 private:
  // A token and the literal text after it; the first piece has no token.
  struct Piece {
    Field field = Field::text;
    u32 offset = 0;  // where the literal starts in `literals`
    u32 length = 0;  // its length
  };
  // Text is copied in blocks of this many bytes; every source and the line
  // buffer have that much room to spare.
  static constexpr size_t copyBlock = 16;

  std::vector<Piece> pieces;         // in line order, the first without a token
  std::string literals;              // every literal, each padded to whole copy blocks
  size_t fixedLength = 0;            // most characters of every piece but the labels and disassemblies
  size_t labelCount = 0;             // %LABEL tokens
  size_t disCount = 0;               // %DIS tokens
  std::vector<std::string> unknown;  // see unknownFields
  // The text of the bank last written, padded: most lines repeat it.
  mutable BankId cachedBank{BankId::ignored, 0xFF, 0xFF};
  mutable std::array<char, 2 * copyBlock> cachedBankText{};
  mutable size_t cachedBankLength = 0;
};

// The line of one record in the given format (no line feed).
[[nodiscard]] std::string formatTraceLine(const std::string& format, const TraceRecord& record);

// Every field a line format may hold, as the user writes it, in the order
// the help lists them: "%PC %BANK ... %LABEL %%".
[[nodiscard]] std::string traceFieldList();

// The words of a line format that look like fields but are none (see
// TraceLineFormat::unknownFields); they are written as they are.
[[nodiscard]] std::vector<std::string> unknownTraceFields(std::string_view format);

namespace qelp {

class InstructionTrace final : public InstructionTraceSink {
 public:
  static constexpr u64 defaultLineCap = 20'000'000;
  // Lines are gathered in a buffer of this size and handed to the file a
  // buffer at a time; a failing write shows when a buffer is written out.
  static constexpr size_t fileBufferBytes = 1 << 20;

  // ---- configuration ----
  SymbolTable symbols;           // labels for %LABEL; a copy of the front end's table
  u64 lineCap = defaultLineCap;  // the trace stops after this many lines; 0 = no cap

  InstructionTrace() = default;
  ~InstructionTrace() override;
  InstructionTrace(const InstructionTrace&) = delete;
  InstructionTrace& operator=(const InstructionTrace&) = delete;

  // What the trace needs of its file (nothing beyond a stream, and a kept
  // copy is named as text); the check before a run asks the writer's
  // judgement with these.
  static OutputOptions outputOptions() { return {.keptExtension = ".txt"}; }

  // Opens the file and keeps the CPU and memory the lines are read from.
  // An empty format selects defaultTraceFormat. False with the writer's
  // reason when the file cannot be opened.
  [[nodiscard]] bool start(const std::filesystem::path& path, std::string format, M6502* cpu, Memory* memory,
                           OutputError& error);
  // Closes a file still open, then opens path. Forgets the CPU and memory;
  // start sets them.
  [[nodiscard]] bool open(const std::filesystem::path& path, std::string format, OutputError& error);
  // Writes out the lines and publishes the file. Its error is the first
  // write's that failed, or the publishing's; lines a stop request kept a
  // FIFO or device from taking are then kept beside it, and the outcome says
  // where.
  OutputOutcome close();
  // Why the trace stopped early: "the file could not be written: <reason>",
  // "it reached its line cap", or empty.
  [[nodiscard]] std::string stopReason() const;

  [[nodiscard]] bool isOpen() const { return output != nullptr; }
  [[nodiscard]] bool isStopped() const { return stopped; }
  [[nodiscard]] u64 linesWritten() const { return lineCount.load(std::memory_order_relaxed); }
  [[nodiscard]] const std::string& format() const { return formatText; }

  // ---- InstructionTraceSink overrides ----
  void beforeInstruction(u16 pc, const BankId& bank) override;
  void afterInstruction(M6502& cpu, int cycles) override;
  void onInterrupt(M6502& cpu, int cycles) override;

 private:
  // Adds one whole line (with its line feed) and counts it.
  void writeLine(std::string_view line);
  // Counts a line just added to the buffer and stops at the cap.
  void countLine();
  // Hands the buffered lines to the file; false (and the trace stopped) when
  // that fails.
  bool flushBuffer();
  // Hands `size` bytes to the file; on a failure stops the trace and keeps
  // what a stop request left unsent.
  bool writeToFile(const char* data, size_t size);
  // Writes out the buffer and publishes the file.
  OutputOutcome closeFile();

  // ---- owned parts ----
  std::unique_ptr<char[]> fileBuffer;  // lines not yet written, fileBufferBytes long
  std::unique_ptr<OutputFile> output;  // the open trace file, or null (held apart, so that the
                                       // state each instruction touches stays close together)
  std::string formatText;              // the line format in use
  TraceLineFormat lineFormat;          // formatText taken apart
  M6502* cpu = nullptr;                // registers and CPU kind; not owned
  Memory* memory = nullptr;            // instruction bytes and the clock; not owned

  // ---- state ----
  TraceRecord record;             // the instruction captured by beforeInstruction
  size_t bufferUsed = 0;          // bytes in fileBuffer
  bool pending = false;           // record holds an instruction whose line is still to be written
  std::atomic<u64> lineCount{0};  // lines written since the file was opened
  bool stopped = false;           // nothing more is written (cap reached or write failure)
  bool writeFailed = false;       // a write to the file failed
  OutputError writeError;         // why
  std::string unsent;             // bytes a stop request kept a FIFO or device from taking
};

}  // namespace qelp
