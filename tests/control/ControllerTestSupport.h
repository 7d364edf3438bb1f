#pragma once
// Shared fixtures of the controller and debugger tests: a controller over a
// tiny system ROM, guest programs placed in RAM, a scriptable card, and
// recorders for the media savers, the no-slot devices and the log.

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/EmulationController.h"
#include "core/SlotPeripheral.h"
#include "core/Storage35Devices.h"
#include "media/AutosavedMedium.h"
#include "services/Logger.h"

namespace qelp::test {

// Entry points of the test ROM ($D000-$FFFF, everything else NOP).
constexpr u16 romIdleLoop = 0xF000;  // RESET: JMP $F000
constexpr u16 irqHandler = 0xF100;   // INC $11; RTI
constexpr u16 nmiHandler = 0xF200;   // INC $10; RTI
constexpr u16 irqCount = 0x11;       // zero-page counters of the handlers
constexpr u16 nmiCount = 0x10;

inline std::vector<u8> testRom() {
  std::vector<u8> rom(0x3000, 0xEA);
  auto at = [&rom](u16 address) -> u8& { return rom[address - 0xD000]; };
  const u8 idle[] = {0x4C, 0x00, 0xF0};
  const u8 irq[] = {0xE6, 0x11, 0x40};
  const u8 nmi[] = {0xE6, 0x10, 0x40};
  std::copy(std::begin(idle), std::end(idle), &at(romIdleLoop));
  std::copy(std::begin(irq), std::end(irq), &at(irqHandler));
  std::copy(std::begin(nmi), std::end(nmi), &at(nmiHandler));
  auto vector = [&](u16 address, u16 target) {
    at(address) = static_cast<u8>(target);
    at(static_cast<u16>(address + 1)) = static_cast<u8>(target >> 8);
  };
  vector(0xFFFA, nmiHandler);
  vector(0xFFFC, romIdleLoop);
  vector(0xFFFE, irqHandler);
  return rom;
}

// A II+ controller (the object is large, so it lives on the heap) running
// the test ROM on an NMOS 6502, NTSC, one frame per runFrame.
inline std::unique_ptr<EmulationController> makeController(std::unique_ptr<NoSlotDevices> devices = nullptr) {
  auto controller = std::make_unique<EmulationController>(true, std::move(devices));
  EmulationController& c = *controller;
  if (c.memory.installRom({"test.rom", testRom()}, false) != 1) return nullptr;
  c.cpu.setKind(cpuKindNmos6502);
  c.cpu.powerOn();
  c.memory.mainRam[irqCount] = 0;
  c.memory.mainRam[nmiCount] = 0;
  c.setVideoStandard(0);
  c.setFrameCycleBudget(EmulationController::frameCyclesNtsc);
  return controller;
}

// $0300: BIT $C030; LDY #96; DEY; BNE *-1; JMP $0300: the speaker flips
// every 489 cycles, for ever.
inline const std::vector<u8> speakerToneLoop = {0x2C, 0x30, 0xC0, 0xA0, 0x60, 0x88,
                                                0xD0, 0xFD, 0x4C, 0x00, 0x03};

// Places a program in main RAM and points the CPU at it.
inline void loadProgram(EmulationController& c, u16 address, const std::vector<u8>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) c.memory.mainRam[static_cast<u16>(address + i)] = bytes[i];
  c.cpu.PC = address;
}

// A card whose slot ROM page ($Cn00-$CnFF) is a given image.
class SlotRomCard final : public SlotPeripheral {
 public:
  std::array<u8, 256> rom{};

  SlotRomCard() = default;
  explicit SlotRomCard(const std::vector<u8>& image) {
    std::copy_n(image.begin(), std::min(image.size(), rom.size()), rom.begin());
  }
  std::string_view name() const override { return "Slot ROM"; }
  u8 readSlotRom(u8 offset) override { return rom[offset]; }
  bool peekSlotRom(u8 offset, u8& out) override {
    out = rom[offset];
    return true;
  }
};

// A card that can own the bus with a CPU of its own and records what the
// controller asks of it.
class ScriptedCard final : public SlotPeripheral {
 public:
  std::string cardName = "Scripted";
  bool ownsBus = false;
  int releaseBusAfter = -1;          // cycles of its own CPU after which it gives the bus back; -1 never
  std::function<int(int)> cardStep;  // runs the card CPU for a request; default: all of it
  double speed = 1.0;
  std::vector<int> slices;         // every runCardCpu request
  std::vector<std::string> calls;  // clock calls, "cpu:2045454" ...
  std::vector<AutosavedMedium*> media;
  std::vector<Block512Backing*> backings;
  std::function<void(u8 reg, u8 value)> onIoWrite;
  std::function<double()> speedQuery;

  std::string_view name() const override { return cardName; }
  bool cardCpuOwnsBus() override { return ownsBus; }
  int runCardCpu(int cycles) override {
    slices.push_back(cycles);
    int ran = cardStep ? cardStep(cycles) : cycles;
    if (releaseBusAfter >= 0) {
      ran = std::min(ran, releaseBusAfter);
      releaseBusAfter -= ran;
      if (releaseBusAfter == 0) ownsBus = false;
    }
    return ran;
  }
  double speedMultiplier() override { return speedQuery ? speedQuery() : speed; }
  void setCpuClockHz(double hz) override {
    calls.push_back("cpu:" + std::to_string(static_cast<long long>(hz)));
  }
  void setTimingClockHz(double hz) override {
    calls.push_back("timing:" + std::to_string(static_cast<long long>(hz)));
  }
  void setNominalClockHz(double hz) override {
    calls.push_back("nominal:" + std::to_string(static_cast<long long>(hz)));
  }
  void ioWrite(u8 reg, u8 value) override {
    if (onIoWrite) onIoWrite(reg, value);
  }
  std::vector<std::string> resets;  // "reset", "powerOn", "hardReset" in call order
  void reset() override { resets.push_back("reset"); }
  void powerOn() override { resets.push_back("powerOn"); }
  void hardReset() override { resets.push_back("hardReset"); }
  std::vector<AutosavedMedium*> mediaList() override { return media; }
  std::vector<Block512Backing*> blockBackings() override { return backings; }
};

inline ScriptedCard* insertScripted(EmulationController& c, int slot) {
  auto card = std::make_unique<ScriptedCard>();
  ScriptedCard* raw = card.get();
  c.memory.slotBus.insertCard(slot, std::move(card));
  return raw;
}

// Records what the controller asks of the media savers; safe from any thread.
class RecordingSaves final : public MediaSaveServices {
 public:
  void pollAutosave(AutosavedMedium& medium) override { add("poll", &medium); }
  void commitBlockBacking(Block512Backing& backing) override { add("commit", &backing); }
  void drainMediaCommits() override {
    add("drain", nullptr);
    if (onDrain) onDrain();
  }
  std::function<void()> onDrain;

  std::vector<std::pair<std::string, const void*>> calls() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }
  size_t count(const std::string& what) const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(
        std::count_if(log.begin(), log.end(), [&](const auto& c) { return c.first == what; }));
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
  }

 private:
  void add(const char* what, const void* target) {
    std::lock_guard<std::mutex> lock(mutex);
    log.emplace_back(what, target);
  }
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, const void*>> log;
};

// A mounted medium for the autosave pass; the controller only hands it on.
class StillMedium final : public AutosavedMedium {
 public:
  MediaStatus status() const override { return {}; }
};

// An IWM that remembers how far it was caught up.
class RecordingIwm final : public IwmDevice {
 public:
  std::vector<u64> advances;
  void advanceTo(u64 cycle) override { advances.push_back(cycle); }
};

// A list of events that any thread may add to.
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }

 private:
  mutable std::mutex mutex;
  std::vector<std::string> events;
};

// The no-slot devices as a recorder of the controller's calls.
class RecordingDevices final : public NoSlotDevices {
 public:
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  RecordingIwm iwmDevice;
  std::vector<AutosavedMedium*> disk35;
  Disk35WriteBackSink* sink = nullptr;

  ~RecordingDevices() override { events->add("destroyed"); }
  void attach(Memory& memory, Disk35WriteBackSink& writeBacks) override {
    (void)memory;
    sink = &writeBacks;
    events->add("attach");
  }
  void detach(Memory& memory) override {
    (void)memory;
    events->add("detach");
  }
  IwmDevice* iwm() override { return &iwmDevice; }
  void setAudioPaused(bool paused) override { events->add(paused ? "paused" : "playing"); }
  void setStandardClocks(double effectiveHz, double nominalHz) override {
    events->add("standard:" + std::to_string(static_cast<long long>(effectiveHz)) + "/" +
                std::to_string(static_cast<long long>(nominalHz)));
  }
  void setClockRates(u64 cycle, double effectiveHz, double budgetClockHz) override {
    events->add("rates@" + std::to_string(cycle) + ":" + std::to_string(static_cast<long long>(effectiveHz)) +
                "/" + std::to_string(static_cast<long long>(budgetClockHz)));
  }
  void syncEmulationTime(u64 cycle) override { (void)cycle; }
  std::vector<AutosavedMedium*> media() override { return disk35; }
  void coldBoot() override { events->add("coldBoot"); }
  void hardReset() override { events->add("hardReset"); }
  void softReset() override { events->add("softReset"); }
  u64 cassetteStatusWord() override { return cassetteStatus; }
  u64 cassetteStatus = 0;
};

// Log lines "LEVEL category: message" collected from any thread while alive.
class LogLines {
 public:
  LogLines() { Logger::instance().setSink(&LogLines::receive, this); }
  ~LogLines() { Logger::instance().setSink(nullptr, nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex);
    return collected;
  }
  bool has(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  size_t countStartingWith(const std::string& prefix) const {
    const auto all = lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }

 private:
  static void receive(void* context, int level, const char* category, const char* message) {
    static const char* const names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    auto* self = static_cast<LogLines*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->collected.push_back(std::string(names[level & 3]) + " " + category + ": " + message);
  }
  mutable std::mutex mutex;
  std::vector<std::string> collected;
};

}  // namespace qelp::test
