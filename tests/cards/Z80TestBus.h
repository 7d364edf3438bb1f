#pragma once
// A 64 KiB Z80 bus that records every access with the T-state the core says
// it falls on, answers port reads from a queue and logs port writes.

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "cards/Z80.h"
#include "cards/Z80Bus.h"

struct Z80BusAccess {
  enum class Kind { read, write, in, out } kind = Kind::read;
  u16 addr = 0;    // memory address or 16-bit port
  u8 value = 0;    // the byte read or written
  int tState = 0;  // the core's accessTStates plus `stepBase`
  bool operator==(const Z80BusAccess&) const = default;
};

class Z80TestBus final : public qelp::Z80Bus {
 public:
  std::array<u8, 0x10000> ram{};
  const Z80* core = nullptr;      // whose accessTStates stamps each access
  int stepBase = 0;               // T-states of the instruction's earlier steps
  std::vector<Z80BusAccess> log;  // every access, in order
  std::deque<u8> inputs;          // what port reads return, in order; $FF when empty

  u8 read(u16 addr) override {
    record(Z80BusAccess::Kind::read, addr, ram[addr]);
    return ram[addr];
  }
  void write(u16 addr, u8 value) override {
    record(Z80BusAccess::Kind::write, addr, value);
    ram[addr] = value;
  }
  u8 in(u16 port) override {
    u8 value = 0xFF;
    if (!inputs.empty()) {
      value = inputs.front();
      inputs.pop_front();
    }
    record(Z80BusAccess::Kind::in, port, value);
    return value;
  }
  void out(u16 port, u8 value) override { record(Z80BusAccess::Kind::out, port, value); }
  u8 peek(u16 addr) const override { return ram[addr]; }

  // Loads bytes at addr.
  void load(u16 addr, std::initializer_list<u8> bytes) {
    for (u8 byte : bytes) ram[addr++] = byte;
  }

 private:
  void record(Z80BusAccess::Kind kind, u16 addr, u8 value) {
    log.push_back({kind, addr, value, stepBase + (core ? core->accessTStates : 0)});
  }
};
