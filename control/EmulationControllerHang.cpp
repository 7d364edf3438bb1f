// EmulationController: the hang report. With QELP_TRACE_HANG set, the worker
// samples the program counter after every frame; a CPU confined to a small
// range for 180 frames gets a report of what a developer needs to see why:
// registers, //e paging, the loop's bytes, the most-polled $C0xx switches and
// the input buffer a line-input routine works on. Memory is read through
// peeks, so the report never touches a soft switch of the run it diagnoses.

#include <cstdio>
#include <string>

#include "control/EmulationController.h"

namespace {

template <typename... Args>
void appendf(std::string& out, const char* format, Args... args) {
  char line[160];
  std::snprintf(line, sizeof line, format, args...);
  out += line;
}

int bitOf(u16 word, u16 mask) { return (word & mask) != 0 ? 1 : 0; }

}  // namespace

void EmulationController::sampleHang(qelp::HangSampler& sampler) {
  qelp::HangSampler::Result result;
  {
    std::lock_guard<std::mutex> lock(machineMutex);
    if (busOwningCard()) {  // the 6502 is not running
      sampler.restart();
      return;
    }
    result = sampler.sample(cpu.PC);
  }
  if (result.verdict == qelp::HangSampler::Verdict::hang) reportHang(result.low, result.high, false);
  if (result.verdict == qelp::HangSampler::Verdict::stillFrozen) reportHang(result.low, result.high, true);
}

void EmulationController::reportHang(u16 low, u16 high, bool frozen) {
  std::lock_guard<std::mutex> lock(machineMutex);
  std::string out;
  appendf(out, "\n*** QELP %s \u2014 CPU confined to $%04X..$%04X ***\n",
          frozen ? "STILL FROZEN (permanent loop \u2014 this is the real freeze)"
                 : "HANG DETECTED (could be a slow chunk; watch for STILL FROZEN)",
          low, high);
  appendf(out, "  A=%02X X=%02X Y=%02X SP=%02X P=%02X PC=%04X  cycles=%llu\n", cpu.A, cpu.X, cpu.Y, cpu.SP,
          cpu.P, cpu.PC, static_cast<unsigned long long>(memory.cycleCounter));
  const u16 sw = memory.iieSwitches;
  appendf(out, "  //e paging: 80STORE=%d RAMRD=%d RAMWRT=%d INTCXROM=%d ALTZP=%d 80COL=%d (flags=$%04X)\n",
          bitOf(sw, Memory::sw80Store), bitOf(sw, Memory::swRamRd), bitOf(sw, Memory::swRamWrt),
          bitOf(sw, Memory::swIntCxRom), bitOf(sw, Memory::swAltZp), bitOf(sw, Memory::sw80Col), sw);

  out += "  loop bytes (as currently paged; may be aux RAM):\n";
  const u32 start = low < 3 ? 0 : low - 3u;
  const u32 end = static_cast<u16>(high + 8);  // wraps past $FFFF: then no row
  for (u32 row = start; row <= end; row += 16) {
    appendf(out, "    $%04X:", row);
    for (u32 address = row; address < row + 16 && address <= end; ++address)
      appendf(out, " %02X", memory.peek(static_cast<u16>(address)));
    out += "\n";
  }

  out += "  recent $C0xx reads (addr(label)xcount, most-polled first):\n    ";
  out += memory.summarizeHotSwitches();
  out += "\n";
  auto zp = [this](u16 address) { return memory.peek(address); };
  appendf(out, "  ZP: $04=%02X $05=%02X $06=%02X $07=%02X  out($EA/EB)=%02X%02X  in($EC/ED)=%02X%02X\n",
          zp(0x04), zp(0x05), zp(0x06), zp(0x07), zp(0xEB), zp(0xEA), zp(0xED), zp(0xEC));

  const u16 pointer = static_cast<u16>(zp(0xED) << 8 | zp(0xEC));
  const u16 rows[] = {static_cast<u16>(pointer - 16), pointer, static_cast<u16>(pointer + 16)};
  appendf(out, "  bytes around input ptr $%04X (current paging):\n", pointer);
  for (u16 row : rows) {
    appendf(out, "    $%04X:", row);
    for (int k = 0; k < 16; ++k) appendf(out, " %02X", memory.peek(static_cast<u16>(row + k)));
    out += "\n";
  }
  out += "  input region MAIN vs AUX (which bank holds real data?):\n";
  for (u16 row : rows) {
    appendf(out, "    $%04X main:", row);
    for (int k = 0; k < 16; ++k) appendf(out, " %02X", memory.mainRam[static_cast<u16>(row + k)]);
    out += "\n            aux :";
    for (int k = 0; k < 16; ++k) appendf(out, " %02X", memory.auxRam[static_cast<u16>(row + k)]);
    out += "\n";
  }
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}
