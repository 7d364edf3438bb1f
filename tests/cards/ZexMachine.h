#pragma once
// Frank Cringle's Z80 exercisers (zexdoc.com, zexall.com) on a flat 64 KiB
// bus, with just enough CP/M around them: the program at $0100, the top of
// memory at $0006, BDOS calls 2 (character in E) and 9 (text at DE up to
// "$") served when PC reaches $0005, and the run over when PC reaches $0000
// (the warm boot the programs end with).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cards/Z80.h"
#include "cards/Z80FlatBus.h"

struct ZexMachine {
  static constexpr u16 loadAddress = 0x0100;
  static constexpr u16 bdosEntry = 0x0005;
  static constexpr u16 topOfMemory = 0xF000;

  qelp::Z80FlatBus bus;
  Z80 core{&bus};
  std::string output;     // what the program printed
  bool finished = false;  // PC reached $0000
  u64 tStates = 0;        // run so far

  // Loads the program and points PC at it; false when the file cannot be read.
  bool load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<u8> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (image.empty()) return false;
    bus.load(loadAddress, image);
    bus.ram[0x0006] = static_cast<u8>(topOfMemory);
    bus.ram[0x0007] = static_cast<u8>(topOfMemory >> 8);
    core.pc = loadAddress;
    return true;
  }

  // Runs until the program ends or at least `budget` more T-states have run.
  void run(u64 budget) {
    const u64 end = tStates + budget;
    while (!finished && tStates < end) {
      if (core.prefix == 0 && core.pc == bdosEntry) serveBdos();
      if (core.prefix == 0 && core.pc == 0x0000) {
        finished = true;
        break;
      }
      tStates += static_cast<u64>(core.step());
    }
  }

  // Lines of the output, split at CR or LF, empty lines dropped.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string line;
    for (char ch : output) {
      if (ch == '\r' || ch == '\n') {
        if (!line.empty()) out.push_back(line);
        line.clear();
      } else {
        line += ch;
      }
    }
    if (!line.empty()) out.push_back(line);
    return out;
  }

 private:
  void serveBdos() {
    if (core.c == 2) {
      output += static_cast<char>(core.e);
    } else if (core.c == 9) {
      for (u16 addr = core.de(); bus.ram[addr] != '$' && output.size() < 1'000'000; ++addr) {
        output += static_cast<char>(bus.ram[addr]);
      }
    }
    // Return as a RET would.
    core.pc = static_cast<u16>(bus.ram[core.sp] | bus.ram[static_cast<u16>(core.sp + 1)] << 8);
    core.sp = static_cast<u16>(core.sp + 2);
  }
};
