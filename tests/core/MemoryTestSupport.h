#pragma once
// Shared fixtures for the Memory tests: a fresh machine and a scriptable card.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Memory.h"
#include "core/SlotPeripheral.h"
#include "services/Logger.h"
#include "support/LogCapture.h"

namespace qelp::test {

// Memory is large; tests keep it on the heap.
inline std::unique_ptr<Memory> makeMemory(bool iie = false) {
  auto memory = std::make_unique<Memory>();
  if (iie) memory->setIIeMode(true);
  return memory;
}

// A card whose ROM bytes identify it (slot ROM = $50 + slot, expansion ROM =
// $E0 + slot) and which records what the bus asked of it.
class FakeCard : public SlotPeripheral {
 public:
  std::string cardName = "Fake";
  bool claims = false;      // claimsExpansionRom
  u16 releaseFrom = 0x7FF;  // releasesExpansionRomAt(offset) for offset >= this
  bool releaseOnReset = false;
  bool intercepts = false;
  std::function<bool(u16, bool, u8)> onIntercept;
  int iicSlotNumber = -1;
  bool visibleOnIIc = false;
  bool peekAnswers = true;
  double speed = 1.0;
  std::vector<std::string> calls;  // "reset", "powerOn", "tick:N", "removing", "ioWrite:R=V", ...
  int ticks = 0;
  std::function<void(FakeCard&)> onTick;            // after each tick is counted
  std::function<void(FakeCard&, u8 reg)> onIoRead;  // after the read's value is known
  // Quick register reads once offered (offerQuickReads): 0x20 + reg, or
  // the complete path while declining.
  int quickReads = 0;
  bool quickDeclines = false;
  std::vector<u64> quickReadCycles;  // the cycle each quick read was dated at
  void offerQuickReads() { bus->setQuickIoRead(*this, &quickRead); }
  static int quickRead(SlotPeripheral& card, u8 reg, u64 clock, int inFlight) {
    FakeCard& fake = static_cast<FakeCard&>(card);
    if (fake.quickDeclines) return -1;
    ++fake.quickReads;
    fake.quickReadCycles.push_back(clock + static_cast<u64>(inFlight));
    return 0x20 + reg;
  }

  std::string_view name() const override { return cardName; }
  u8 ioRead(u8 reg) override {
    if (onIoRead) onIoRead(*this, reg);
    return static_cast<u8>(0x10 + reg);
  }
  void ioWrite(u8 reg, u8 value) override {
    calls.push_back("ioWrite:" + std::to_string(reg) + "=" + std::to_string(value));
  }
  u8 readSlotRom(u8 offset) override {
    (void)offset;
    return static_cast<u8>(0x50 + slot);
  }
  void writeSlotRom(u8 offset, u8 value) override {
    calls.push_back("writeSlotRom:" + std::to_string(offset) + "=" + std::to_string(value));
  }
  u8 readExpansionRom(u16 offset) override {
    (void)offset;
    return static_cast<u8>(0xE0 + slot);
  }
  void writeExpansionRom(u16 offset, u8 value) override {
    calls.push_back("writeExpansionRom:" + std::to_string(offset) + "=" + std::to_string(value));
  }
  bool peekSlotRom(u8 offset, u8& out) override {
    out = readSlotRom(offset);
    return peekAnswers;
  }
  bool peekExpansionRom(u16 offset, u8& out) override {
    out = readExpansionRom(offset);
    return peekAnswers;
  }
  bool claimsExpansionRom() override { return claims; }
  bool releasesExpansionRomAt(u16 offset) override { return offset >= releaseFrom; }
  bool releasesExpansionRomOnReset() override { return releaseOnReset; }
  void onRemoving() override { calls.push_back("removing"); }
  void reset() override { calls.push_back("reset"); }
  void powerOn() override { calls.push_back("powerOn"); }
  void beforeRomChange() override { calls.push_back("beforeRom"); }
  void afterRomChange() override { calls.push_back("afterRom"); }
  void tick(int cycles) override {
    ticks += cycles;
    calls.push_back("tick:" + std::to_string(cycles));
    if (onTick) onTick(*this);
  }
  void onSwitchAccess(u16 address) override { calls.push_back("switch:" + std::to_string(address)); }
  double speedMultiplier() override { return speed; }
  bool interceptsIo() override { return intercepts; }
  bool interceptIo(u16 address, bool isWrite, u8 value) override {
    return onIntercept ? onIntercept(address, isWrite, value) : false;
  }
  bool romVisibleOnIIc() override { return visibleOnIIc; }
  int iicSlot() override { return iicSlotNumber; }
};

// Inserts a FakeCard and returns a non-owning pointer to it.
inline FakeCard* insertFake(SlotBus& bus, int slot, std::function<void(FakeCard&)> setup = {}) {
  auto card = std::make_unique<FakeCard>();
  if (setup) setup(*card);
  FakeCard* raw = card.get();
  bus.insertCard(slot, std::move(card));
  return raw;
}

}  // namespace qelp::test
