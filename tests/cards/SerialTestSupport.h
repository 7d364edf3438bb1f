#pragma once
// A machine for the Super Serial Card tests: Memory with the fixture system
// ROM and a 6502, the card in slot 2, and a steady clock the test moves by
// hand so that pacing is checked without waiting.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cards/SuperSerialCard.h"
#include "core/M6502.h"
#include "core/Memory.h"
#include "support/TestPaths.h"

namespace serialtest {

constexpr int cardSlot = 2;
constexpr u16 ioBase = 0xC080 + cardSlot * 16;  // $C0A0
constexpr u16 dataAddress = ioBase + 8;
constexpr u16 statusAddress = ioBase + 9;
constexpr u16 commandAddress = ioBase + 10;
constexpr u16 controlAddress = ioBase + 11;

// Status bits.
constexpr u8 statusIrq = 0x80;
constexpr u8 statusDsrOff = 0x40;
constexpr u8 statusDcdOff = 0x20;
constexpr u8 statusTransmitEmpty = 0x10;
constexpr u8 statusReceiveFull = 0x08;
constexpr u8 statusOverrun = 0x04;
constexpr u8 statusParity = 0x01;

// A steady clock that only moves when told.
struct ManualClock {
  std::shared_ptr<SuperSerialSettings::Clock::time_point> time =
      std::make_shared<SuperSerialSettings::Clock::time_point>(std::chrono::hours(1));

  void advance(std::chrono::microseconds step) { *time += step; }
  std::function<SuperSerialSettings::Clock::time_point()> source() const {
    auto shared = time;
    return [shared] { return *shared; };
  }
};

inline std::vector<u8> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

struct SerialMachine {
  ManualClock clock;
  std::unique_ptr<Memory> memory = std::make_unique<Memory>();
  std::unique_ptr<M6502> cpu;
  SuperSerialCard* card = nullptr;  // owned by the slot bus
  bool romLoaded = false;

  // With manualTime false the card paces on the real steady clock.
  explicit SerialMachine(SuperSerialSettings settings = {}, bool manualTime = true) {
    const auto rom = qelp::test::binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom";
    romLoaded = memory->loadAppleIIRom(rom.c_str(), false) == 1;
    cpu = std::make_unique<M6502>(memory.get());
    memory->attachCpu(cpu.get());
    cpu->setKind(cpuKindNmos6502);
    if (manualTime) settings.steadyClock = clock.source();
    auto made = std::make_unique<SuperSerialCard>(cardSlot, std::move(settings));
    card = made.get();
    memory->slotBus.insertCard(cardSlot, std::move(made));
    memory->slotBus.resetCards(true);
  }
  ~SerialMachine() { memory->attachCpu(nullptr); }
  SerialMachine(const SerialMachine&) = delete;
  SerialMachine& operator=(const SerialMachine&) = delete;

  u8 read(u16 address) { return memory->readSlow(address); }
  void write(u16 address, u8 value) { memory->writeSlow(address, value); }
  u8 status() { return read(statusAddress); }

  void receive(const std::vector<u8>& bytes) { card->onReceived(bytes.data(), bytes.size(), true); }
  void receive(const std::string& text) { receive(bytesOf(text)); }

  // Everything the card would send now after `elapsed` more host time.
  std::vector<u8> drain(std::chrono::microseconds elapsed = std::chrono::seconds(1)) {
    clock.advance(elapsed);
    std::vector<u8> out;
    card->drainTransmit(out);
    return out;
  }

  // Steps the CPU until the PC is `pc` or the cycle budget runs out.
  bool runTo(u16 pc, u64 budget) {
    const u64 end = memory->cycleCounter + budget;
    while (memory->cycleCounter < end && cpu->PC != pc) cpu->step();
    return cpu->PC == pc;
  }
};

}  // namespace serialtest
