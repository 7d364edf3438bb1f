#pragma once
// The whole machine as one snapshot stream (core/SnapshotWriter.h). Chunks,
// in this order:
//
//   "ENV"    Memory::writeEnvChunk (not for rewind points: the environment
//            does not change while the machine runs)
//   "CPU"    u16 PC, u8 A, X, Y, P, S, u8 1 = 65C02, u64 machine cycle,
//            u8 run state (0 running, 1 halted, 2 halted by WAI); 17 bytes
//   "NMI"    one byte 1, only while an NMI is pending
//   "MEM"    Memory's 64 KiB main array (RAM, then the ROM image)
//   "MEX"    Memory::writeMexChunk
//   "SLOTn"  rewind points only: each card's saveState record, for the
//            slots whose card writes one
//
// Written on the thread that runs the machine, between slices. The MEX and
// card records are built in per-thread scratch vectors that are reused, so a
// steady stream of rewind points allocates nothing once they have grown.

#include "core/M6502.h"
#include "core/Memory.h"
#include "core/SnapshotWriter.h"

void writeMachineSnapshot(SnapshotWriter& writer, M6502& cpu, Memory& memory, bool rewindPoint);
