/*
 * Serializes the machine into tagged chunks in a fixed order: the environment unless this is a
 * rewind point, then CPU registers, cycle and run state, a pending NMI, main memory, the extension
 * state, and for rewind points each slot card's own record.
 */
#include "core/MachineSnapshot.h"

#include <string>

namespace {

// Waiting only counts while halted: halted and waiting gives 2, halted alone 1, running 0.
u8 runState(const M6502& cpu) {
  if (!cpu.halted) return 0;
  return cpu.waiting ? 2 : 1;
}

}  // namespace

void writeMachineSnapshot(SnapshotWriter& writer, M6502& cpu, Memory& memory, bool rewindPoint) {
  thread_local std::vector<u8> scratch;

  if (!rewindPoint) {
    scratch.clear();
    memory.writeEnvChunk(scratch);
    writer.writeChunk("ENV", scratch.data(), scratch.size());
  }

  const SnapshotWriter::ChunkMark cpuMark = writer.beginChunk("CPU");
  writer.writeU16(cpu.PC);
  for (u8 reg : {cpu.A, cpu.X, cpu.Y, cpu.P, cpu.SP}) writer.writeU8(reg);
  writer.writeU8(cpu.kind == cpuKind65C02 ? 1 : 0);
  writer.writeU64(memory.cycleCounter);
  writer.writeU8(runState(cpu));
  writer.endChunk(cpuMark);

  if (cpu.nmiPending) {
    const u8 pending = 1;
    writer.writeChunk("NMI", &pending, 1);
  }

  writer.writeChunk("MEM", memory.mainRam.data(), memory.mainRam.size());

  scratch.clear();
  memory.writeMexChunk(scratch);
  writer.writeChunk("MEX", scratch.data(), scratch.size());

  if (!rewindPoint) return;
  for (int slot = 0; slot < SlotBus::slotCount; ++slot) {
    SlotPeripheral* card = memory.slotBus.card(slot);
    if (!card) continue;
    scratch.clear();
    card->saveState(scratch);
    // A card that writes no bytes gets no chunk at all.
    if (scratch.empty()) continue;
    const char tag[] = {'S', 'L', 'O', 'T', static_cast<char>('0' + slot)};
    writer.writeChunk(std::string_view(tag, sizeof tag), scratch.data(), scratch.size());
  }
}
