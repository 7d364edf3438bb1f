/*
 * Checks the Disk II boot PROM pages that assembleBootProm and assemble13SectorBootProm build for
 * slots 1 to 7 against ca65-assembled reference files. It pins which offsets change between slots
 * and which bytes stay fixed. It also checks the text listing's header, region summary lines and
 * label count. The helpers load a reference page per kind and slot, copy an image into a vector,
 * filter listing lines by prefix, and collect the offsets where two images differ.
 */
#include "disk2/BootProm.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "disk2/BootProm13.h"
#include "support/FileContents.h"

namespace {

// The page ca65 made of the same program for this slot.
std::vector<u8> referencePage(const std::string& kind, int slot) {
  // For example, kind "boot16" and slot 6 give QELP_DISK2_FIXTURE_DIR + "/boot16_slot6.bin".
  const std::string path =
      std::string(QELP_DISK2_FIXTURE_DIR) + "/" + kind + "_slot" + std::to_string(slot) + ".bin";
  return qelp::test::readFileBytes(path);
}

std::vector<u8> bytesOf(const AssembledRom& rom) { return {rom.image.begin(), rom.image.end()}; }

// The lines of a listing that start with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // rfind(prefix, 0) == 0 is a starts-with test, and an empty prefix matches every line.
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    // end + 1 steps over the newline. When the text ends in '\n', start reaches text.size() and
    // the loop stops, so no empty last line is added.
    start = end + 1;
  }
  return lines;
}

std::set<size_t> offsetsThatDiffer(const AssembledRom& a, const AssembledRom& b) {
  std::set<size_t> offsets;
  // Compares byte by byte over a's length, so b.image must be at least as long as a.image.
  for (size_t i = 0; i < a.image.size(); ++i) {
    if (a.image[i] != b.image[i]) offsets.insert(i);
  }
  return offsets;
}

TEST(BootProm, EveryBuiltInPageEqualsTheCa65Reference) {
  for (int slot = 1; slot <= 7; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    const AssembledRom boot16 = assembleBootProm(slot);
    ASSERT_TRUE(boot16.ok) << boot16.error;
    EXPECT_EQ(boot16.error, "");
    EXPECT_EQ(bytesOf(boot16), referencePage("boot16", slot));

    const AssembledRom boot13 = assemble13SectorBootProm(slot);
    ASSERT_TRUE(boot13.ok) << boot13.error;
    EXPECT_EQ(boot13.error, "");
    EXPECT_EQ(bytesOf(boot13), referencePage("boot13", slot));
  }
}

TEST(BootProm, OnlyTheSlotBytesChangeBetweenSlots) {
  // S in LDX/ORA, the low bytes of the soft-switch reads, and the page in
  // the JMP/JSR to labels of the page itself.
  const std::set<size_t> slotBytes16 = {0x38, 0x3C, 0x3F, 0x42, 0x4B, 0x5F, 0x68, 0x71,
                                        0x88, 0x90, 0xA9, 0xB8, 0xC6, 0xC8, 0xF8, 0xFA};
  // Slots 5 and 6 differ in the slot value, so every slot-dependent byte shows up as a difference.
  // An offset that changed by accident, or stopped changing, would make the sets differ.
  EXPECT_EQ(offsetsThatDiffer(assembleBootProm(5), assembleBootProm(6)), slotBytes16);
  const AssembledRom slot6 = assembleBootProm(6);
  // In slot 6 the slot operands hold $60 (slot × 16), and offset $F8 holds the page $C6.
  for (size_t offset : {0x38, 0x4B, 0xC6, 0xFA}) EXPECT_EQ(slot6.image[offset], 0x60) << offset;
  EXPECT_EQ(slot6.image[0xF8], 0xC6);

  const std::set<size_t> slotBytes13 = {0x23, 0x27, 0x2A, 0x2D, 0x36, 0x51, 0x54, 0x57,
                                        0x60, 0x69, 0x72, 0x86, 0x8E, 0xA3, 0xB7, 0xC6};
  EXPECT_EQ(offsetsThatDiffer(assemble13SectorBootProm(5), assemble13SectorBootProm(6)), slotBytes13);
}

TEST(BootProm, FixedBytesHoldForEverySlot) {
  for (int slot = 1; slot <= 7; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    // The 16-sector and 13-sector pages share these bytes at the same offsets.
    for (const AssembledRom& rom : {assembleBootProm(slot), assemble13SectorBootProm(slot)}) {
      EXPECT_EQ(rom.image[0x01], 0x20);
      EXPECT_EQ(rom.image[0x03], 0x00);
      EXPECT_EQ(rom.image[0x05], 0x03);
      EXPECT_EQ(rom.image[0x07], 0x3C);
      EXPECT_EQ(rom.image[0xFF], 0x00);
    }
    // The read entry sits at $5C in the 16-sector page and at $5D in the 13-sector page, the same
    // starts the listing's "read" regions give below.
    EXPECT_EQ(assembleBootProm(slot).image[0x5C], 0x18);  // CLC at the read entry
    EXPECT_EQ(assemble13SectorBootProm(slot).image[0x5D], 0x18);
  }
}

TEST(BootProm, ListingsShowTheLayout) {
  struct Expected {
    AssembledRom rom;
    std::string header;
    std::vector<std::string> regionLines;
    size_t labelLines;
  };
  const Expected cases[] = {
      {assembleBootProm(6),
       "; Disk II boot PROM (QELP) \u2014 page $C600",
       {"init  $000..$05C  92 of 92 bytes", "read  $05C..$083  39 of 39 bytes",
        "addr  $083..$0A6  35 of 35 bytes", "data  $0A6..$0EB  69 of 69 bytes",
        "next  $0EB..$0FF  19 of 20 bytes", "id  $0FF..$100  1 of 1 bytes"},
       19},
      {assemble13SectorBootProm(3),
       "; Disk II 13-sector boot PROM (QELP) \u2014 page $C300",
       {"init  $000..$05D  88 of 93 bytes", "read  $05D..$083  38 of 38 bytes",
        "addr  $083..$09E  27 of 27 bytes", "data  $09E..$0D0  50 of 50 bytes",
        "join  $0D0..$100  46 of 48 bytes"},
       16},
  };
  for (const Expected& e : cases) {
    SCOPED_TRACE(e.header);
    EXPECT_EQ(e.rom.listing.substr(0, e.rom.listing.find('\n')), e.header);
    std::vector<std::string> regionLines;
    // An empty prefix returns every line. A region summary is any line containing " bytes", such
    // as "init  $000..$05C  92 of 92 bytes".
    for (const std::string& line : linesStartingWith(e.rom.listing, "")) {
      if (line.find(" bytes") != std::string::npos) regionLines.push_back(line);
    }
    EXPECT_EQ(regionLines, e.regionLines);
    size_t labelLines = 0;
    // Label lines start with four spaces and '$' and end in ':'. The count pins how many labels
    // each page defines.
    for (const std::string& line : linesStartingWith(e.rom.listing, "    $")) {
      if (line.back() == ':') ++labelLines;
    }
    EXPECT_EQ(labelLines, e.labelLines);
    // The listing must not contain the text "ERROR" anywhere.
    EXPECT_EQ(e.rom.listing.find("ERROR"), std::string::npos);
  }
}

}  // namespace
