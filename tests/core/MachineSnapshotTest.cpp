// The machine snapshot of a running //e, walked with a chunk reader of the
// test's own: chunk order and lengths, the CPU and memory contents, the MEX
// chunk's sub-blocks, card chunks, and that one state gives one stream.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "MemoryTestSupport.h"
#include "core/ByteStream.h"
#include "core/MachineSnapshot.h"
#include "core/NoSlotClock.h"
#include "core/SlotPeripheral.h"
#include "core/ZipChip.h"
#include "support/TestPaths.h"

using qelp::test::makeMemory;

namespace {

// One chunk as readChunks finds it: the tag is read up to its first zero byte or eight bytes,
// whichever comes first.
struct Chunk {
  std::string tag;
  std::vector<u8> payload;
};

// Splits a stream into its chunks; fails the test when the lengths do not
// add up to the stream's size.
std::vector<Chunk> readChunks(const std::vector<u8>& stream) {
  // The stream opens with a 16-byte header: eight magic bytes, then two little-endian words at
  // offsets 8 and 12. Each chunk that follows is an 8-byte tag, a 4-byte length and that many
  // payload bytes.
  std::vector<Chunk> chunks;
  EXPECT_GE(stream.size(), 16u);
  EXPECT_EQ(std::string(stream.begin(), stream.begin() + 8), "QELPSNAP");
  size_t at = 16;
  while (at < stream.size()) {
    // Checked before the tag and length are read, so a cut-off header never reads past the end of
    // the stream.
    if (stream.size() - at < 12) {
      ADD_FAILURE() << "a chunk header is cut off at " << at;
      break;
    }
    Chunk chunk;
    for (size_t i = 0; i < 8 && stream[at + i]; ++i) chunk.tag += static_cast<char>(stream[at + i]);
    const u32 length = readU32LE(&stream[at + 8]);
    at += 12;
    // Written as a subtraction so a huge length cannot overflow `at + length` and slip past the
    // check.
    if (stream.size() - at < length) {
      ADD_FAILURE() << chunk.tag << " runs past the end";
      break;
    }
    chunk.payload.assign(stream.begin() + static_cast<std::ptrdiff_t>(at),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::vector<std::string> tagsOf(const std::vector<Chunk>& chunks) {
  std::vector<std::string> tags;
  for (const Chunk& chunk : chunks) tags.push_back(chunk.tag);
  return tags;
}

// The eleven length-prefixed sub-blocks at the end of the MEX chunk of a
// one-bank machine.
std::vector<std::vector<u8>> mexSubBlocks(const std::vector<u8>& mex) {
  // The sum is 98343, the offset where the first sub-block's length word starts.
  constexpr size_t fixedPart = 1 + 1 + 2 + 4 + 9 + 8 + 8 + 0x4000 + 4 + 1 + 0x14000 + 1;
  ByteReader reader(mex.data(), mex.size());
  reader.position = fixedPart;
  std::vector<std::vector<u8>> blocks;
  for (int i = 0; i < 11; ++i) {
    const u32 length = reader.readU32();
    // A short read or an oversized length ends the walk early; the EXPECT below and the callers'
    // count of 11 then report it.
    if (!reader.ok || reader.remaining() < length) break;
    blocks.emplace_back(mex.begin() + static_cast<std::ptrdiff_t>(reader.position),
                        mex.begin() + static_cast<std::ptrdiff_t>(reader.position + length));
    reader.position += length;
  }
  EXPECT_EQ(reader.remaining(), 0u) << "the sub-blocks end the chunk";
  return blocks;
}

// A card whose saved state is exactly `record`; the rewind test shows that an empty record yields
// no SLOT chunk.
class RecordCard final : public SlotPeripheral {
 public:
  std::vector<u8> record;
  std::string_view name() const override { return "Record"; }
  void saveState(std::vector<u8>& out) override { out.insert(out.end(), record.begin(), record.end()); }
};

struct RunningIIe {
  std::unique_ptr<Memory> memory = makeMemory(true);
  std::unique_ptr<M6502> cpu;
  NoSlotClock clock;

  // The CPU must exist before attachCpu, and the clock is hooked in before updateFastPaths. The
  // 200000-cycle run leaves a booted machine to snapshot.
  RunningIIe() {
    const auto rom = qelp::test::binaryDir() / "tools/fixture-rom/fixture-iie-enhanced.rom";
    EXPECT_EQ(memory->loadAppleIIRom(rom.c_str(), false), 1) << rom;
    cpu = std::make_unique<M6502>(memory.get());
    memory->attachCpu(cpu.get());
    cpu->plain65C02 = true;
    cpu->setKind(cpuKind65C02);
    cpu->powerOn();
    memory->noSlotClock = &clock;
    memory->updateFastPaths();
    (void)cpu->run(200000);  // the Monitor boots and waits for a key
  }
  // Members are destroyed in reverse order (clock, cpu, memory), so Memory's pointers to them are
  // cleared first.
  ~RunningIIe() {
    memory->noSlotClock = nullptr;
    memory->attachCpu(nullptr);
  }

  // `value` is written to the header word at offset 12, and `rewindPoint` selects the chunk set
  // checked in the second test.
  std::vector<u8> snapshot(bool rewindPoint, u32 value = 0) {
    std::vector<u8> stream;
    SnapshotWriter writer(&stream, value);
    writeMachineSnapshot(writer, *cpu, *memory, rewindPoint);
    EXPECT_TRUE(writer.finish());
    return stream;
  }
};

TEST(MachineSnapshot, ChunksOfARunningMachine) {
  RunningIIe machine;
  const std::vector<u8> stream = machine.snapshot(false, 7);
  EXPECT_EQ(readU32LE(&stream[8]), 2u);
  EXPECT_EQ(readU32LE(&stream[12]), 7u);
  const std::vector<Chunk> chunks = readChunks(stream);
  ASSERT_EQ(tagsOf(chunks), (std::vector<std::string>{"ENV", "CPU", "MEM", "MEX"}));

  const std::vector<u8>& env = chunks[0].payload;
  // 8 + $6000 + $1000 + 8 = 28688 bytes; nothing follows for the ROM record because no profile is
  // set.
  EXPECT_EQ(env.size(), 8u + 0x3000 * 2 + 0x1000 + 4 + 4 + 0) << "no profile: an empty ROM record";
  EXPECT_EQ(env[1], 0x01) << "//e mode, no profile";
  // Two bytes per address from $D000: the second byte for $FFFC sits at 8 + 2 × $2FFC + 1 = $6001.
  EXPECT_EQ(env[8 + 2 * (0xFFFC - 0xD000) + 1], machine.memory->mainRam[0xFFFC]) << "the ROM byte at $FFFC";

  const std::vector<u8>& cpu = chunks[1].payload;
  // Layout: PC at 0, A at 2, SP at 6, CPU kind at 7, the cycle counter as a u64 at 8 to 15, and
  // the run state at 16.
  ASSERT_EQ(cpu.size(), 17u);
  EXPECT_EQ(readU16LE(&cpu[0]), machine.cpu->PC);
  EXPECT_EQ(cpu[2], machine.cpu->A);
  EXPECT_EQ(cpu[6], machine.cpu->SP);
  EXPECT_EQ(cpu[7], 1) << "65C02";
  ByteReader cycle(&cpu[8], 8);
  EXPECT_EQ(cycle.readU64(), machine.memory->cycleCounter);
  EXPECT_EQ(cpu[16], 0) << "running";

  EXPECT_TRUE(std::equal(chunks[2].payload.begin(), chunks[2].payload.end(), machine.memory->mainRam.begin(),
                         machine.memory->mainRam.end()))
      << "MEM is Memory's main array";

  const auto blocks = mexSubBlocks(chunks[3].payload);
  ASSERT_EQ(blocks.size(), 11u);
  // Sub-block 4 is the No-Slot Clock's state, which begins with its own tag.
  const std::vector<size_t> sizes = {0, 0, 43, NoSlotClock::stateBytes, 0, 0, 0, 0, 0, 0, 5};
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(blocks[i].size(), sizes[i]) << "sub-block " << i + 1;
  EXPECT_EQ(std::string(blocks[3].begin(), blocks[3].begin() + 4), "2NSC");
  EXPECT_EQ(blocks[10], (std::vector<u8>{1, 0, 0, 0, 1})) << "version, no adapter, joystick connected";

  // A second write from the same state must give identical bytes, so writing a snapshot changes
  // nothing it records.
  EXPECT_EQ(machine.snapshot(false, 7), stream) << "one state, one stream";
}

TEST(MachineSnapshot, RewindPointsLeaveOutEnvAndAddCardRecords) {
  RunningIIe machine;
  // The slot bus takes ownership through unique_ptr; the raw pointers stay usable for reading
  // `record`.
  auto* silent = new RecordCard;
  auto* disk = new RecordCard;
  disk->record = {'D', '2', 'S', '1', 0x42};
  machine.memory->slotBus.insertCard(4, std::unique_ptr<SlotPeripheral>(silent));
  machine.memory->slotBus.insertCard(6, std::unique_ptr<SlotPeripheral>(disk));
  qelp::ZipChip zip;
  machine.memory->accelerator = &zip;
  machine.cpu->triggerNmi();
  machine.memory->setVideoRatio(0.5);

  const std::vector<Chunk> chunks = readChunks(machine.snapshot(true));
  // A rewind point drops ENV, and the pending NMI adds an NMI chunk. Slot 4's empty record adds no
  // chunk.
  ASSERT_EQ(tagsOf(chunks), (std::vector<std::string>{"CPU", "NMI", "MEM", "MEX", "SLOT6"}));
  EXPECT_EQ(chunks[1].payload, std::vector<u8>{1});
  EXPECT_EQ(chunks[4].payload, disk->record);
  const auto blocks = mexSubBlocks(chunks[3].payload);
  ASSERT_EQ(blocks.size(), 11u);
  EXPECT_EQ(std::string(blocks[8].begin(), blocks[8].end()).substr(0, 4), "ZPIP");
  EXPECT_EQ(blocks[8].size(), qelp::ZipChip::stateBytes);
  EXPECT_EQ(blocks[9].size(), 24u) << "a video clock mapping off nominal speed";
  // `zip` goes out of scope before `machine`, so the accelerator pointer is cleared first.
  machine.memory->accelerator = nullptr;
}

}  // namespace
