#include "control/InstructionTrace.h"

#include <algorithm>
#include <charconv>

#include "control/Disassembler6502.h"
#include "core/M6502.h"
#include "core/Memory.h"

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

void appendHex(std::string& out, unsigned value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigits[(value >> shift) & 0x0F];
}

template <class Integer>
void appendDecimal(std::string& out, Integer value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

constexpr size_t disassemblyWidth = 16;

}  // namespace

TraceLineFormat::TraceLineFormat(std::string_view format) : length(format.size()) {
  // Longer names first where one is the start of another (%PC before %P).
  struct Token {
    std::string_view name;
    Field field;
  };
  static constexpr Token tokens[] = {
      {"TOTAL", Field::total}, {"BYTES", Field::bytes}, {"FLAGS", Field::flags}, {"LABEL", Field::label},
      {"BANK", Field::bank},   {"DIS", Field::dis},     {"CYC", Field::cyc},     {"PC", Field::pc},
      {"SP", Field::sp},       {"A", Field::a},         {"X", Field::x},         {"Y", Field::y},
      {"P", Field::p},
  };

  std::string literal;
  auto flushLiteral = [&] {
    if (literal.empty()) return;
    pieces.push_back({Field::text, std::move(literal)});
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
    const Token* match = nullptr;
    for (const Token& token : tokens) {
      if (rest.starts_with(token.name)) {
        match = &token;
        break;
      }
    }
    if (!match) {
      // Not a token: the "%" is ordinary text, and so is what follows it.
      literal += '%';
      ++i;
      continue;
    }
    flushLiteral();
    pieces.push_back({match->field, {}});
    i += 1 + match->name.size();
  }
  flushLiteral();
}

void TraceLineFormat::append(const TraceRecord& r, std::string& out) const {
  for (const Piece& piece : pieces) {
    switch (piece.field) {
      case Field::text:
        out += piece.text;
        break;
      case Field::total:
        appendDecimal(out, r.startCycle);
        break;
      case Field::bytes:
        for (int i = 0; i < 3; ++i) {
          if (i > 0) out += ' ';
          if (i < r.length) {
            appendHex(out, r.bytes[static_cast<size_t>(i)], 2);
          } else {
            out += "  ";
          }
        }
        break;
      case Field::flags: {
        static constexpr char names[] = "NV-BDIZC";
        for (int bit = 7; bit >= 0; --bit) {
          const char name = names[7 - bit];
          if (name == '-') {
            out += '-';
          } else {
            const bool set = (r.P >> bit) & 1;
            out += set ? name : static_cast<char>(name - 'A' + 'a');
          }
        }
        break;
      }
      case Field::label:
        out += r.label;
        break;
      case Field::bank:
        out += bankName(r.bank);
        break;
      case Field::dis:
        out += r.disassembly;
        if (r.disassembly.size() < disassemblyWidth) out.append(disassemblyWidth - r.disassembly.size(), ' ');
        break;
      case Field::cyc:
        appendDecimal(out, r.cycles);
        break;
      case Field::pc:
        appendHex(out, r.pc, 4);
        break;
      case Field::sp:
        appendHex(out, r.SP, 2);
        break;
      case Field::a:
        appendHex(out, r.A, 2);
        break;
      case Field::x:
        appendHex(out, r.X, 2);
        break;
      case Field::y:
        appendHex(out, r.Y, 2);
        break;
      case Field::p:
        appendHex(out, r.P, 2);
        break;
    }
  }
}

std::string formatTraceLine(const std::string& format, const TraceRecord& record) {
  std::string out;
  out.reserve(format.size() + 48);
  TraceLineFormat(format).append(record, out);
  return out;
}

namespace qelp {

InstructionTrace::~InstructionTrace() { closeFile(); }

bool InstructionTrace::start(const std::filesystem::path& path, std::string format, M6502* cpuToTrace,
                             Memory* memoryToRead, std::string& error) {
  if (!open(path, std::move(format), error)) return false;
  cpu = cpuToTrace;
  memory = memoryToRead;
  return true;
}

bool InstructionTrace::open(const std::filesystem::path& path, std::string format, std::string& error) {
  closeFile();
  pending = false;
  cpu = nullptr;
  memory = nullptr;

  std::FILE* stream = std::fopen(path.c_str(), "wb");
  if (!stream) {
    error = "cannot create " + path.string();
    return false;
  }
  file.reset(stream);
  if (!fileBuffer) fileBuffer = std::make_unique<char[]>(fileBufferBytes);
  std::setvbuf(stream, fileBuffer.get(), _IOFBF, fileBufferBytes);

  stopped = false;
  writeFailed = false;
  formatText = format.empty() ? std::string(defaultTraceFormat) : std::move(format);
  lineFormat = TraceLineFormat(formatText);
  line.reserve(formatText.size() + 48);
  lineCount.store(0, std::memory_order_relaxed);
  return true;
}

void InstructionTrace::closeFile() {
  if (!file) return;
  if (std::fclose(file.release()) != 0) writeFailed = true;
}

bool InstructionTrace::close() {
  closeFile();
  pending = false;
  return !writeFailed;
}

std::string InstructionTrace::stopReason() const {
  if (writeFailed) return "the file could not be written (disk full?)";
  if (stopped) return "it reached its line cap";
  return {};
}

void InstructionTrace::beforeInstruction(u16 pc, const BankId& bank) {
  if (!file || !cpu || !memory || stopped) return;
  record.pc = pc;
  record.bank = bank;
  for (u16 i = 0; i < 3; ++i) record.bytes[i] = memory->peek(static_cast<u16>(pc + i));

  const OpcodeSet set = opcodeSetFor(cpu->kind, cpu->plain65C02, cpu->force65C02);
  int length = 1;
  record.disassembly = formatOperand6502(record.bytes, pc, length, set);
  record.length = (length >= 1 && length <= 3) ? length : 1;

  const std::string* name = symbols.labelFor(pc, bank);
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
  if (!file || !pending) return;
  record.cycles = cycles;
  line.clear();
  lineFormat.append(record, line);
  line += '\n';
  writeLine(line);
  pending = false;
}

void InstructionTrace::onInterrupt(M6502& interrupted, int cycles) {
  if (!file || stopped) return;
  char text[64];
  const int size =
      std::snprintf(text, sizeof text, "---- interrupt -> $%04X (%d cycles)\n", interrupted.PC, cycles);
  if (size > 0) writeLine(std::string_view(text, std::min(static_cast<size_t>(size), sizeof text - 1)));
  pending = false;
}

void InstructionTrace::writeLine(std::string_view text) {
  if (stopped) return;
  const size_t written = std::fwrite(text.data(), 1, text.size(), file.get());
  if (written < text.size() || std::ferror(file.get())) {
    writeFailed = true;
    stopped = true;
    return;
  }
  const u64 lines = lineCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (lineCap != 0 && lines >= lineCap) stopped = true;
}

}  // namespace qelp
