#include "control/InstructionTrace.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "control/Disassembler6502.h"
#include "core/M6502.h"
#include "core/Memory.h"

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";
constexpr size_t disassemblyWidth = 16;  // %DIS is padded to this many characters
constexpr size_t bankTextMax = 16;       // longer than any bank name ("aux255lc255")
constexpr size_t decimalMax = 20;        // digits of the largest u64; an i32 with its sign fits too
constexpr std::string_view wordCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";  // of a field-like word

// The two hex digits of every byte value.
constexpr std::array<std::array<char, 2>, 256> hexPairs = [] {
  std::array<std::array<char, 2>, 256> pairs{};
  for (size_t i = 0; i < 256; ++i) pairs[i] = {hexDigits[i >> 4], hexDigits[i & 0x0F]};
  return pairs;
}();

// %FLAGS of every P: N V - B D I Z C, upper case when set, lower case when
// clear; bit 5 always shows as "-".
constexpr std::array<std::array<char, 8>, 256> flagTexts = [] {
  constexpr char setNames[] = "NV-BDIZC";
  constexpr char clearNames[] = "nv-bdizc";
  std::array<std::array<char, 8>, 256> texts{};
  for (size_t p = 0; p < 256; ++p) {
    for (size_t i = 0; i < 8; ++i) texts[p][i] = ((p >> (7 - i)) & 1) ? setNames[i] : clearNames[i];
  }
  return texts;
}();

char* writeHexByte(char* out, unsigned value) {
  std::memcpy(out, hexPairs[value & 0xFF].data(), 2);
  return out + 2;
}

char* writeText(char* out, std::string_view text) {
  text.copy(out, text.size());
  return out + text.size();
}

// Copies n bytes in whole blocks of Block: the source must be readable and
// the target writable up to n rounded up to a block. Fixed-size copies
// compile to plain vector moves, where a call per short literal would cost
// more than the copying.
template <size_t Block>
char* writeBlocks(char* out, const char* source, size_t n) {
  for (size_t done = 0; done < n; done += Block) std::memcpy(out + done, source + done, Block);
  return out + n;
}

template <class Integer>
char* writeDecimal(char* out, Integer value) {
  return std::to_chars(out, out + decimalMax, value).ptr;
}

// Every field of a line format, in the order the help lists them: the one
// table the parser, the help and the warnings read.
struct FieldToken {
  std::string_view name;
  TraceLineFormat::Field field;
  size_t width;  // most characters of its expansion (label and disassembly: see maxLineLength)
};
constexpr FieldToken fieldTokens[] = {
    {"PC", TraceLineFormat::Field::pc, 4},
    {"BANK", TraceLineFormat::Field::bank, bankTextMax},
    {"BYTES", TraceLineFormat::Field::bytes, 8},
    {"DIS", TraceLineFormat::Field::dis, 0},
    {"A", TraceLineFormat::Field::a, 2},
    {"X", TraceLineFormat::Field::x, 2},
    {"Y", TraceLineFormat::Field::y, 2},
    {"P", TraceLineFormat::Field::p, 2},
    {"SP", TraceLineFormat::Field::sp, 2},
    {"FLAGS", TraceLineFormat::Field::flags, 8},
    {"CYC", TraceLineFormat::Field::cyc, decimalMax},
    {"TOTAL", TraceLineFormat::Field::total, decimalMax},
    {"LABEL", TraceLineFormat::Field::label, 0},
};

// The field whose name starts `text`; the longest wins where one name
// begins another (%PC, not %P followed by "C").
const FieldToken* matchField(std::string_view text) {
  const FieldToken* match = nullptr;
  for (const FieldToken& token : fieldTokens) {
    if (text.starts_with(token.name) && (!match || token.name.size() > match->name.size())) match = &token;
  }
  return match;
}

}  // namespace

std::string traceFieldList() {
  std::string list;
  for (const FieldToken& token : fieldTokens) {
    list += '%';
    list += token.name;
    list += ' ';
  }
  return list + "%%";
}

TraceLineFormat::TraceLineFormat(std::string_view format) {
  // The first piece is only the text before the first token.
  pieces.push_back({Field::text, 0, 0});
  std::string literal;
  auto flushLiteral = [&] {
    Piece& last = pieces.back();
    last.offset = static_cast<u32>(literals.size());
    last.length = static_cast<u32>(literal.size());
    fixedLength += literal.size();
    literals += literal;
    literals.append((copyBlock - literal.size() % copyBlock) % copyBlock, '\0');
    literal.clear();
  };
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      literal += format[i++];
      continue;
    }
    const std::string_view rest = format.substr(i + 1);
    if (rest.starts_with('%')) {
      literal += '%';
      i += 2;
      continue;
    }
    const FieldToken* match = matchField(rest);
    if (!match) {
      // Not a token: the "%" is ordinary text, and so is what follows it.
      if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        const size_t end = std::min(rest.find_first_not_of(wordCharacters), rest.size());
        std::string word(1, '%');
        word.append(rest.data(), end);
        if (std::find(unknown.begin(), unknown.end(), word) == unknown.end())
          unknown.push_back(std::move(word));
      }
      literal += '%';
      ++i;
      continue;
    }
    flushLiteral();
    pieces.push_back({match->field, 0, 0});
    fixedLength += match->width;
    if (match->field == Field::label) ++labelCount;
    if (match->field == Field::dis) ++disCount;
    i += 1 + match->name.size();
  }
  flushLiteral();
}

size_t TraceLineFormat::maxLineLength(const TraceRecord& r) const {
  return fixedLength + labelCount * r.label.size() +
         disCount * std::max(r.disassembly.size(), disassemblyWidth) + copyBlock;
}

char* TraceLineFormat::write(const TraceRecord& r, char* out) const {
  const char* const literalText = literals.data();
  for (const Piece& piece : pieces) {
    switch (piece.field) {
      case Field::text:
        break;
      case Field::total:
        out = writeDecimal(out, r.startCycle);
        break;
      case Field::bytes:
        // "A9 12   ": two hex digits per byte of the instruction, spaces for the rest.
        std::memset(out, ' ', 8);
        for (int i = 0; i < r.length && i < 3; ++i)
          writeHexByte(out + 3 * i, r.bytes[static_cast<size_t>(i)]);
        out += 8;
        break;
      case Field::flags:
        std::memcpy(out, flagTexts[r.P].data(), 8);
        out += 8;
        break;
      case Field::label:
        out = writeText(out, r.label);
        break;
      case Field::bank:
        if (r.bank != cachedBank) {
          const std::string text = bankName(r.bank);
          cachedBank = r.bank;
          cachedBankLength = std::min(text.size(), bankTextMax);
          cachedBankText.fill('\0');
          text.copy(cachedBankText.data(), cachedBankLength);
        }
        out = writeBlocks<copyBlock>(out, cachedBankText.data(), cachedBankLength);
        break;
      case Field::dis:
        if (r.disassembly.size() < disassemblyWidth) {
          std::memset(out, ' ', disassemblyWidth);
          writeText(out, r.disassembly);
          out += disassemblyWidth;
        } else {
          out = writeText(out, r.disassembly);
        }
        break;
      case Field::cyc:
        if (r.cycles >= 0 && r.cycles < 10) {
          *out++ = static_cast<char>('0' + r.cycles);  // nearly every instruction
        } else {
          out = writeDecimal(out, r.cycles);
        }
        break;
      case Field::pc:
        out = writeHexByte(out, r.pc >> 8);
        out = writeHexByte(out, r.pc);
        break;
      case Field::sp:
        out = writeHexByte(out, r.SP);
        break;
      case Field::a:
        out = writeHexByte(out, r.A);
        break;
      case Field::x:
        out = writeHexByte(out, r.X);
        break;
      case Field::y:
        out = writeHexByte(out, r.Y);
        break;
      case Field::p:
        out = writeHexByte(out, r.P);
        break;
    }
    out = writeBlocks<copyBlock>(out, literalText + piece.offset, piece.length);
  }
  return out;
}

void TraceLineFormat::append(const TraceRecord& record, std::string& text) const {
  const size_t start = text.size();
  text.resize(start + maxLineLength(record));
  char* end = write(record, text.data() + start);
  text.resize(static_cast<size_t>(end - text.data()));
}

std::vector<std::string> unknownTraceFields(std::string_view format) {
  return TraceLineFormat(format).unknownFields();
}

std::string formatTraceLine(const std::string& format, const TraceRecord& record) {
  std::string out;
  out.reserve(format.size() + 48);
  TraceLineFormat(format).append(record, out);
  return out;
}

namespace qelp {

InstructionTrace::~InstructionTrace() = default;  // an unfinished file is abandoned

bool InstructionTrace::start(const std::filesystem::path& path, std::string format, M6502* cpuToTrace,
                             Memory* memoryToRead, OutputError& error) {
  if (!open(path, std::move(format), error)) return false;
  cpu = cpuToTrace;
  memory = memoryToRead;
  return true;
}

bool InstructionTrace::open(const std::filesystem::path& path, std::string format, OutputError& error) {
  (void)closeFile();
  pending = false;
  cpu = nullptr;
  memory = nullptr;

  // Published at once: the trace grows under its name as the run goes, as
  // a reader following it expects, and shows every line up to a crash.
  auto opened = std::make_unique<OutputFile>(OutputFile::open(path, outputOptions(), error));
  if (!opened->isOpen() || !opened->publishNow(error)) return false;  // the output abandons itself
  output = std::move(opened);
  if (!fileBuffer) fileBuffer = std::make_unique<char[]>(fileBufferBytes);
  bufferUsed = 0;

  stopped = false;
  writeFailed = false;
  writeError = {};
  unsent.clear();
  formatText = format.empty() ? std::string(defaultTraceFormat) : std::move(format);
  lineFormat = TraceLineFormat(formatText);
  lineCount.store(0, std::memory_order_relaxed);
  return true;
}

bool InstructionTrace::writeToFile(const char* data, size_t size) {
  size_t sent = 0;
  if (output->write(data, size, writeError, &sent)) return true;
  writeFailed = true;
  stopped = true;
  if (stoppedByRequest(writeError)) unsent.assign(data + sent, size - sent);
  return false;
}

bool InstructionTrace::flushBuffer() {
  const size_t size = bufferUsed;
  bufferUsed = 0;
  if (writeFailed) return false;
  if (size == 0) return true;
  return writeToFile(fileBuffer.get(), size);
}

OutputOutcome InstructionTrace::closeFile() {
  if (!output) return {};
  flushBuffer();
  const std::unique_ptr<OutputFile> closing = std::move(output);
  if (!writeFailed) return closing->commitOrKeep();
  OutputOutcome outcome;
  outcome.error = writeError;
  if (!unsent.empty()) {
    closing->keepBytes(unsent.data(), unsent.size(), outcome);
    outcome.partial = true;
  }
  closing->abandon();
  unsent.clear();
  return outcome;
}

OutputOutcome InstructionTrace::close() {
  OutputOutcome outcome = closeFile();
  pending = false;
  return outcome;
}

std::string InstructionTrace::stopReason() const {
  if (writeFailed) return "the file could not be written: " + writeError.code.message();
  if (stopped) return "it reached its line cap";
  return {};
}

void InstructionTrace::beforeInstruction(u16 pc, const BankId& bank) {
  if (!output || !cpu || !memory || stopped) return;
  // A halted CPU idles through its steps, and the debugger reports each one
  // at the halting instruction's address: that instruction ran once and has
  // its line already.
  if (cpu->idlesNextStep()) {
    pending = false;
    return;
  }
  record.pc = pc;
  record.bank = bank;
  for (u16 i = 0; i < 3; ++i) record.bytes[i] = memory->peek(static_cast<u16>(pc + i));

  const OpcodeSet set = opcodeSetFor(cpu->kind, cpu->plain65C02, cpu->force65C02);
  int length = 1;
  char text[instructionTextMax];
  const char* end = writeInstruction6502(text, record.bytes, pc, length, set);
  record.disassembly.assign(text, static_cast<size_t>(end - text));
  record.length = (length >= 1 && length <= 3) ? length : 1;

  // Without symbols (or without %LABEL) there is no label to look up.
  const std::string* name =
      lineFormat.usesLabel() && !symbols.byAddress.empty() ? symbols.labelFor(pc, bank) : nullptr;
  if (name) {
    record.label = *name;
  } else {
    record.label.clear();
  }

  record.A = cpu->A;
  record.X = cpu->X;
  record.Y = cpu->Y;
  record.P = cpu->P;
  record.SP = cpu->SP;
  record.startCycle = memory->cycleCount();
  pending = true;
}

void InstructionTrace::afterInstruction(M6502& /*cpu*/, int cycles) {
  if (!output || !pending) return;
  pending = false;
  if (stopped) return;
  record.cycles = cycles;
  // The line is formatted straight into the buffer.
  const size_t room = lineFormat.maxLineLength(record) + 1;
  if (room > fileBufferBytes - bufferUsed) {
    if (!flushBuffer()) return;
    if (room > fileBufferBytes) {
      std::string text;
      lineFormat.append(record, text);
      text += '\n';
      writeLine(text);
      return;
    }
  }
  char* start = fileBuffer.get() + bufferUsed;
  char* end = lineFormat.write(record, start);
  *end++ = '\n';
  bufferUsed += static_cast<size_t>(end - start);
  countLine();
}

void InstructionTrace::onInterrupt(M6502& interrupted, int cycles) {
  if (!output || stopped) return;
  char text[64];
  const int size =
      std::snprintf(text, sizeof text, "---- interrupt -> $%04X (%d cycles)\n", interrupted.PC, cycles);
  if (size > 0) writeLine(std::string_view(text, std::min(static_cast<size_t>(size), sizeof text - 1)));
  pending = false;
}

void InstructionTrace::writeLine(std::string_view text) {
  if (stopped) return;
  if (text.size() > fileBufferBytes - bufferUsed && !flushBuffer()) return;
  if (text.size() > fileBufferBytes) {
    // Longer than the whole buffer: straight to the file.
    if (!writeToFile(text.data(), text.size())) return;
  } else {
    text.copy(fileBuffer.get() + bufferUsed, text.size());
    bufferUsed += text.size();
  }
  countLine();
}

void InstructionTrace::countLine() {
  // Only this thread writes the count; a plain atomic store (no locked
  // add per line) is enough for the front end to read it afterwards.
  const u64 lines = lineCount.load(std::memory_order_relaxed) + 1;
  lineCount.store(lines, std::memory_order_relaxed);
  if (lineCap != 0 && lines >= lineCap) stopped = true;
}

}  // namespace qelp
