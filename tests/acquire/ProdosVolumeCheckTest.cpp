// The ProDOS volume consistency check: damaged copies of one small volume,
// each with the first problem the check must name.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ProdosTestVolumes.h"
#include "acquire/ProdosVolume.h"

namespace {

using namespace prodos_test;

// /WORK (400 blocks), built by the editor, in slot order:
//   SEED   seedling              SAP   sapling of 3 data blocks
//   TREE   tree of 257 data blocks
//   SUB/   subdirectory of 2 blocks holding F1..F13
//   LAST   seedling
struct Fixture {
  // Raw volume bytes left by the constructor; each damage function edits this copy before it is
  // checked.
  std::vector<u8> image;
  // Directory entries looked up in image after takeImage, so their offsets and key pointers index
  // into image and stay valid while only the bit map or pointers are patched.
  Listed seed, sap, tree, sub, last;

  // EXPECT_TRUE rather than ASSERT_TRUE: gtest's fatal assertions need a function returning void,
  // which a constructor cannot use, so a failed write is reported and construction carries on.
  Fixture() {
    ProdosVolume volume = openedVolume(400, "WORK");
    std::string error;
    EXPECT_TRUE(volume.writeFile("SEED", 4, 0, pattern(100), error)) << error;
    EXPECT_TRUE(volume.writeFile("SAP", 4, 0, pattern(1500), error)) << error;
    // 131073 bytes is 256 * 512 + 1, so one byte spills into a 257th data block, which a single
    // index block cannot address and so forces a tree.
    EXPECT_TRUE(volume.writeFile("TREE", 4, 0, pattern(131073), error)) << error;
    EXPECT_TRUE(volume.makeDirectory("SUB", error)) << error;
    // Thirteen entries per directory block with the header in the key block's first slot: F1..F12
    // fill the key block and F13 starts the second block.
    for (int i = 1; i <= 13; ++i) {
      EXPECT_TRUE(volume.writeFile("SUB/F" + std::to_string(i), 4, 0, {}, error)) << error;
    }
    EXPECT_TRUE(volume.writeFile("LAST", 4, 0, pattern(5), error)) << error;
    // The image is taken only after every write, so later entryAt lookups see the final layout.
    image = volume.takeImage();
    last = entryAt(image, "LAST");
    seed = entryAt(image, "SEED");
    sap = entryAt(image, "SAP");
    tree = entryAt(image, "TREE");
    sub = entryAt(image, "SUB");
  }

  // Free blocks taken for hand-built structures, marked used.
  u32 takeBlock() {
    // Marking the block used in the bit map makes the next call return a different free block; it
    // also keeps the hand-built structure from being reported as used-but-free.
    const u32 block = freeBlocks(image).front();
    setBitMapFree(image, block, false);
    return block;
  }
  // Index blocks split each pointer: low byte at i, high byte at 256 + i. For example, 400 (0x190)
  // writes 0x90 at i and 0x01 at 256 + i.
  void setPointer(u32 block, u32 i, u32 value) {
    image[block * 512 + i] = static_cast<u8>(value);
    image[block * 512 + 256 + i] = static_cast<u8>(value >> 8);
  }
  // Turns SEED into an extended file: data fork a seedling, resource fork a
  // sapling of one data block. Returns the extended key block's offset.
  size_t makeExtended() {
    // The key block holds two mini-entries: its first half the data fork (storage type 1, key at
    // +1, which is SEED's old seedling block) and its second half the resource fork (storage type
    // 2, key at +257). 0x54 is storage type 5 with name length 4.
    const u32 key = takeBlock();
    const u32 resourceIndex = takeBlock();
    const u32 resourceData = takeBlock();
    image[seed.offset] = 0x54;  // extended, name length 4
    setWord(image, seed.offset + 0x11, static_cast<u16>(key));
    image[key * 512] = 1;
    setWord(image, key * 512 + 1, static_cast<u16>(seed.keyPointer));
    image[key * 512 + 256] = 2;
    setWord(image, key * 512 + 257, static_cast<u16>(resourceIndex));
    setPointer(resourceIndex, 0, resourceData);
    // Returning the key block's byte offset lets cases patch the data fork at +0 and the resource
    // fork at +256.
    return key * 512;
  }
  u32 subKey() const { return sub.keyPointer; }
  // The second block of SUB's directory chain, the one holding F13.
  u32 subSecond() const { return chainOf(image, sub.keyPointer).at(1); }
};

// Returns "" when the check passes. The "open: " prefix keeps a refused image apart from a
// consistency error, so no expected message can match by accident.
std::string check(const std::vector<u8>& image) {
  ProdosVolume volume;
  std::string error;
  if (!volume.open(image, error)) return "open: " + error;
  return volume.checkConsistency(error) ? "" : error;
}

TEST(ProdosVolumeCheck, EditorVolumesPass) {
  Fixture f;
  EXPECT_EQ(check(f.image), "");
  // Holes in a tree: a zero data pointer and a zero master pointer.
  f.setPointer(f.tree.keyPointer, 1, 0);
  f.setPointer(f.tree.keyPointer, 5, 0);
  // The second block fileBlocks lists for TREE is an index block, and entry 9 of that block is a
  // data pointer.
  f.setPointer(fileBlocks(f.image, f.tree)[1], 9, 0);
  EXPECT_EQ(check(f.image), "");
  // A used block that no structure uses is allowed.
  setBitMapFree(f.image, 390, false);
  EXPECT_EQ(check(f.image), "");
  // A well-formed extended file and a Pascal area.
  f.makeExtended();
  f.image[f.sap.offset] = 0x43;  // Pascal area over SAP's first blocks
  // The length word at +0x13 gives the area 2 blocks from SAP's key pointer. Those blocks are
  // already marked used in the bit map.
  setWord(f.image, f.sap.offset + 0x13, 2);
  EXPECT_EQ(check(f.image), "");
}

TEST(ProdosVolumeCheck, NamesTheFirstProblem) {
  struct Case {
    std::string what;
    std::function<void(Fixture&)> damage;
    std::function<std::string(const Fixture&)> expected;
  };
  // Wraps a fixed message in a callable of the same shape as the cases that compute their message
  // from the fixture.
  auto fixed = [](std::string text) { return [text](const Fixture&) { return text; }; };
  const Case cases[] = {
      {"boot block free", [](Fixture& f) { setBitMapFree(f.image, 1, true); },
       fixed("block 1 is used by the boot loader but the volume bit map marks it free")},
      {"bit map free", [](Fixture& f) { setBitMapFree(f.image, 6, true); },
       fixed("block 6 is used by the volume bit map but the volume bit map marks it free")},
      {"directory block free", [](Fixture& f) { setBitMapFree(f.image, 3, true); },
       fixed("block 3 is used by directory /WORK but the volume bit map marks it free")},
      {"file block free", [](Fixture& f) { setBitMapFree(f.image, fileBlocks(f.image, f.sap).back(), true); },
       [](const Fixture& f) {
         // Only the bit map changed, so fileBlocks on the damaged image still names the block that
         // was freed.
         return "block " + std::to_string(fileBlocks(f.image, f.sap).back()) +
                " is used by /WORK/SAP but the volume bit map marks it free";
       }},
      {"subdirectory file free",
       [](Fixture& f) { setBitMapFree(f.image, entryAt(f.image, "SUB/F13").keyPointer, true); },
       [](const Fixture& f) {
         return "block " + std::to_string(entryAt(f.image, "SUB/F13").keyPointer) +
                " is used by /WORK/SUB/F13 but the volume bit map marks it free";
       }},
      {"shared data block", [](Fixture& f) { f.setPointer(f.sap.keyPointer, 2, f.seed.keyPointer); },
       [](const Fixture& f) {
         // SEED is walked before SAP, so SEED claims the block first and SAP is named as the
         // second user.
         return "block " + std::to_string(f.seed.keyPointer) + " is used twice (again by /WORK/SAP)";
       }},
      {"file over the bit map", [](Fixture& f) { setWord(f.image, f.seed.offset + 0x11, 6); },
       fixed("block 6 is used twice (again by /WORK/SEED)")},
      {"looping chain",
       [](Fixture& f) { setWord(f.image, f.subSecond() * 512 + 2, static_cast<u16>(f.subKey())); },
       [](const Fixture& f) {
         // The next-block word at +2 of SUB's second block is pointed back at the key block, so
         // following the chain would never end. The check names the block it returns to.
         return "/WORK/SUB: directory chain loops back to block " + std::to_string(f.subKey());
       }},
      {"chain out of the volume", [](Fixture& f) { setWord(f.image, f.subSecond() * 512 + 2, 400); },
       fixed("/WORK/SUB: directory chain points at block 400, outside the volume")},
      {"chain into the boot blocks", [](Fixture& f) { setWord(f.image, 5 * 512 + 2, 1); },
       fixed("/WORK: directory chain points at block 1, outside the volume")},
      {"subdirectory at block 2", [](Fixture& f) { setWord(f.image, f.sub.offset + 0x11, 2); },
       fixed("/WORK/SUB: directory key block 2 is outside the volume")},
      {"subdirectory past the end", [](Fixture& f) { setWord(f.image, f.sub.offset + 0x11, 400); },
       fixed("/WORK/SUB: directory key block 400 is outside the volume")},
      {"subdirectory without header", [](Fixture& f) { f.image[f.subKey() * 512 + 4] = 0xF3; },
       [](const Fixture& f) {
         // Offset +4 is the header's storage-type/name-length byte; 0xF3 gives the volume-header
         // type $F where a subdirectory header ($E) belongs.
         return "/WORK/SUB: block " + std::to_string(f.subKey()) + " holds no subdirectory header";
       }},
      {"subdirectory entry shape", [](Fixture& f) { f.image[f.subKey() * 512 + 4 + 0x20] = 12; },
       [](const Fixture& f) {
         // Offset +4 + 0x20 is the header's entries_per_block byte. Twelve where 13 is required
         // fails the shape test, even though entry_length is untouched.
         return "/WORK/SUB: directory at block " + std::to_string(f.subKey()) +
                " does not use $27-byte entries, 13 per block";
       }},
      {"sapling pointer at total_blocks", [](Fixture& f) { f.setPointer(f.sap.keyPointer, 1, 400); },
       fixed("SAP: data block 400 is outside the volume")},
      {"tree index past the end", [](Fixture& f) { f.setPointer(f.tree.keyPointer, 3, 500); },
       fixed("TREE: index block 500 is outside the volume")},
      {"tree data past the end", [](Fixture& f) { f.setPointer(fileBlocks(f.image, f.tree)[1], 200, 65535); },
       fixed("TREE: data block 65535 is outside the volume")},
      {"key block 0", [](Fixture& f) { setWord(f.image, f.seed.offset + 0x11, 0); },
       fixed("SEED: key block 0 is outside the volume")},
      {"resource fork of type 4", [](Fixture& f) { f.image[f.makeExtended() + 256] = 4; },
       fixed("SEED: storage type $4 is not a standard file (resource fork)")},
      {"data fork of type $14", [](Fixture& f) { f.image[f.makeExtended()] = 0x14; },
       fixed("SEED: storage type $14 is not a standard file (data fork)")},
      {"data fork key 0", [](Fixture& f) { setWord(f.image, f.makeExtended() + 1, 0); },
       fixed("SEED: key block 0 is outside the volume (data fork)")},
      {"extended resource block free",
       [](Fixture& f) {
         // The word at key + 257 is resourceIndex. Adding 1 relies on takeBlock having handed out
         // resourceIndex and resourceData as consecutive blocks.
         const size_t key = f.makeExtended();
         setBitMapFree(f.image, word(f.image, key + 257) + 1u, true);  // the resource data block
       },
       [](const Fixture& f) {
         // The freed resource data block is below every other free block, so it is the first one
         // freeBlocks returns.
         return "block " + std::to_string(freeBlocks(f.image).front()) +
                " is used by /WORK/SEED but the volume bit map marks it free";
       }},
      {"Pascal area of 0 blocks",
       [](Fixture& f) {
         f.image[f.sap.offset] = 0x43;
         // A zero-length area fails even though its start block is in range.
         setWord(f.image, f.sap.offset + 0x13, 0);
       },
       [](const Fixture& f) {
         return "SAP: Pascal area of 0 blocks from " + std::to_string(f.sap.keyPointer) +
                " is outside the volume";
       }},
      {"Pascal area past the end",
       [](Fixture& f) {
         f.image[f.sap.offset] = 0x43;
         // 390 + 11 = 401 blocks runs past the 400-block volume, though the start block itself is
         // inside it.
         setWord(f.image, f.sap.offset + 0x11, 390);
         setWord(f.image, f.sap.offset + 0x13, 11);
       },
       fixed("SAP: Pascal area of 11 blocks from 390 is outside the volume")},
      {"named entry of storage type 0", [](Fixture& f) { f.image[f.seed.offset] = 0x04; },
       fixed("/WORK/SEED has storage type $0, which this tool does not follow")},
      {"entry of storage type 6", [](Fixture& f) { f.image[f.seed.offset] = 0x64; },
       fixed("/WORK/SEED has storage type $6, which this tool does not follow")},
      {"entry of storage type $E", [](Fixture& f) { f.image[f.seed.offset] = 0xE4; },
       fixed("/WORK/SEED has storage type $E, which this tool does not follow")},
      {"an in-use slot of $05", [](Fixture& f) { f.image[2 * 512 + 4 + 12 * 39] = 0x05; },
       [](const Fixture& f) {
         // Block 2 starts at 1024, entries begin 4 bytes in, and each is 39 bytes, so slot 12 is
         // the last slot of the volume directory's key block. 0x05 gives storage type 0 with a
         // 5-byte name, read back here to build the message.
         return "/WORK/" +
                std::string(reinterpret_cast<const char*>(&f.image[2 * 512 + 4 + 12 * 39 + 1]), 5) +
                " has storage type $0, which this tool does not follow";
       }},
      // A directory's files are examined before any of its subdirectories,
      // whatever the slot order: SUB's broken header waits behind LAST.
      {"files before subdirectories",
       [](Fixture& f) {
         // Zeroing SUB's header byte would be reported if subdirectories were walked in slot
         // order. LAST's bad key block is expected instead.
         f.image[f.subKey() * 512 + 4] = 0;
         setWord(f.image, f.last.offset + 0x11, 0);
       },
       fixed("LAST: key block 0 is outside the volume")},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case, so damage never carries over between cases.
    Fixture f;
    c.damage(f);
    EXPECT_EQ(check(f.image), c.expected(f)) << c.what;
  }
}

TEST(ProdosVolumeCheck, VisitsTheLatestSubdirectoryFirst) {
  // Two subdirectory entries share one key block: the second found is
  // walked first, so the first is the second claimant.
  ProdosVolume volume = openedVolume(280, "WORK");
  std::string error;
  ASSERT_TRUE(volume.makeDirectory("ONE", error)) << error;
  ASSERT_TRUE(volume.makeDirectory("TWO", error)) << error;
  ASSERT_TRUE(volume.makeDirectory("TWO/INNER", error)) << error;
  ASSERT_TRUE(volume.makeDirectory("THREE", error)) << error;
  std::vector<u8> image = volume.takeImage();
  // ONE's key pointer is set to THREE's key block. THREE is walked first because it was the latest
  // found, so ONE becomes the second claimant.
  setWord(image, entryAt(image, "ONE").offset + 0x11, static_cast<u16>(entryAt(image, "THREE").keyPointer));
  EXPECT_EQ(check(image), "block " + std::to_string(entryAt(image, "THREE").keyPointer) +
                              " is used twice (again by directory /WORK/ONE)");
  // Depth first: INNER (pushed while walking TWO) comes before ONE.
  setWord(image, entryAt(image, "ONE").offset + 0x11,
          static_cast<u16>(entryAt(image, "TWO/INNER").keyPointer));
  EXPECT_EQ(check(image), "block " + std::to_string(entryAt(image, "TWO/INNER").keyPointer) +
                              " is used twice (again by directory /WORK/ONE)");
}

TEST(ProdosVolumeCheck, WalksListBlocksInOrder) {
  Fixture f;
  ProdosVolume volume;
  std::string error;
  ASSERT_TRUE(volume.open(f.image, error)) << error;
  std::vector<u32> blocks;
  // true asks for a volume directory header in the key block; the call fills blocks with the chain
  // it followed.
  ASSERT_TRUE(volume.walkDirectory(2, true, blocks, error)) << error;
  EXPECT_EQ(blocks, (std::vector<u32>{2, 3, 4, 5}));
  ASSERT_TRUE(volume.walkDirectory(f.subKey(), false, blocks, error)) << error;
  EXPECT_EQ(blocks, (std::vector<u32>{f.subKey(), f.subSecond()}));
  // SUB's key block holds a subdirectory header, so demanding a volume header fails.
  EXPECT_FALSE(volume.walkDirectory(f.subKey(), true, blocks, error));
  EXPECT_EQ(error, "block " + std::to_string(f.subKey()) + " holds no volume directory header");

  // Key block, then index pointers in order (sapling); master pointer, then
  // its index block's pointers (tree).
  ASSERT_TRUE(volume.walkFileBlocks({f.sap.block, f.sap.slot}, blocks, error)) << error;
  const u32 k = f.sap.keyPointer;
  // k - 1 is the first data block: the editor placed it before the index block, so walk order and
  // block order differ.
  EXPECT_EQ(blocks, (std::vector<u32>{k, k - 1, k + 1, k + 2}));
  ASSERT_TRUE(volume.walkFileBlocks({f.tree.block, f.tree.slot}, blocks, error)) << error;
  // 260 = 1 master block + 2 index blocks + 257 data blocks. Index 0 and its 256 data blocks fill
  // positions 1..257.
  ASSERT_EQ(blocks.size(), 260u);
  EXPECT_EQ(blocks[0], f.tree.keyPointer);
  EXPECT_EQ(blocks[1], f.tree.keyPointer - 256) << "index 0";
  EXPECT_EQ(blocks[258], f.tree.keyPointer + 1) << "index 1";
  EXPECT_EQ(blocks[259], f.tree.keyPointer + 2) << "data 256";
}

}  // namespace
