#pragma once
// Memory, the CPU and a Disk II card in slot 6 with the fixture system ROM
// (which jumps to $C600 at reset when slot 6 holds a Disk II), set up in the
// front end's order, for tests that boot disks.

#include <functional>
#include <memory>
#include <string>

#include "core/M6502.h"
#include "core/Memory.h"
#include "disk2/DiskIICard.h"
#include "support/TestPaths.h"

namespace disk2test {

struct SequencerMachine {
  std::unique_ptr<Memory> memory = std::make_unique<Memory>();
  std::unique_ptr<M6502> cpu;
  DiskIICard* card = nullptr;
  bool romLoaded = false;
  bool diskInserted = false;

  // `prepare` runs on the card before the disk is inserted (PROM files, flags).
  SequencerMachine(const std::string& diskPath, const std::function<void(DiskIICard&)>& prepare = {}) {
    const auto rom = qelp::test::binaryDir() / "tools/fixture-rom/fixture-iiplus-own.rom";
    romLoaded = memory->loadAppleIIRom(rom.c_str(), false) == 1;
    cpu = std::make_unique<M6502>(memory.get());
    memory->attachCpu(cpu.get());
    cpu->setKind(cpuKindNmos6502);
    auto disk2 = std::make_unique<DiskIICard>(6);
    if (prepare) prepare(*disk2);
    diskInserted = disk2->insertDisk(0, diskPath);
    card = disk2.get();
    memory->slotBus.insertCard(6, std::move(disk2));
    cpu->powerOn();
    memory->slotBus.resetCards(false);
    card->homeHeads();
    card->syncIwmMirror();
  }
  ~SequencerMachine() { memory->attachCpu(nullptr); }
  SequencerMachine(const SequencerMachine&) = delete;
  SequencerMachine& operator=(const SequencerMachine&) = delete;

  bool ok() const { return romLoaded && diskInserted; }

  // Steps until the PC is `pc` or the cycle budget runs out.
  bool runTo(u16 pc, u64 budget) {
    const u64 end = memory->cycleCounter + budget;
    while (memory->cycleCounter < end && cpu->PC != pc) cpu->step();
    return cpu->PC == pc;
  }
};

}  // namespace disk2test
