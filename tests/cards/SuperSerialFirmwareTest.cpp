// The Super Serial Card's built-in slot page: byte for byte what ca65 and
// ld65 make of the reference listing, for slots 2 and 5; and a guest that
// prints and reads through it with the Monitor's CSW and KSW hooks and calls
// the Pascal STATUS entry.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SerialTestSupport.h"
#include "support/FileContents.h"

namespace {

using namespace serialtest;

// Directory of the fixture files: the per-slot reference pages and the 512-byte guest image that
// GuestMachine loads.
const std::string fixtureDir = QELP_CARDS_FIXTURE_DIR;
// Entry and stop addresses inside the guest image, which is loaded from $0800 to $09FF; runTo
// stops when the PC reaches a Done address.
constexpr u16 printAndRead = 0x0800;
constexpr u16 printAndReadDone = 0x08F0;
constexpr u16 pascalStatus = 0x0900;
constexpr u16 pascalStatusDone = 0x09F0;
// runTo gives up and returns false if the stop address is not reached within this many cycles.
constexpr u64 cycleBudget = 200'000;

TEST(SuperSerialFirmware, PageEqualsTheAssembledListing) {
  // The page differs from slot to slot, so each slot has its own reference file and its own card.
  for (int slot : {2, 5}) {
    const std::string reference =
        qelp::test::readFileText(fixtureDir + "/ssc_firmware_slot" + std::to_string(slot) + ".bin");
    // Checked first so that reference[offset] stays in range for every offset from 0 to 255.
    ASSERT_EQ(reference.size(), 256u);
    SuperSerialCard card(slot);
    for (int offset = 0; offset < 256; ++offset) {
      ASSERT_EQ(card.readSlotRom(static_cast<u8>(offset)), static_cast<u8>(reference[offset]))
          << "slot " << slot << " offset " << offset;
    }
  }
}

TEST(SuperSerialFirmware, PascalSignatureAndEntryTable) {
  SerialMachine m;
  const u16 addresses[] = {0xC205, 0xC207, 0xC20B, 0xC20C, 0xC20D, 0xC20E, 0xC20F, 0xC210};
  // Paired with the addresses above by index, so both arrays must keep the same length and order.
  const u8 expected[] = {0x38, 0x18, 0x01, 0x31, 0x60, 0x68, 0x78, 0x88};
  for (size_t i = 0; i < std::size(addresses); ++i) EXPECT_EQ(m.read(addresses[i]), expected[i]);
}

struct GuestMachine : SerialMachine {
  bool loaded = false;
  GuestMachine() {
    const std::string guest = qelp::test::readFileText(fixtureDir + "/ssc_guest.bin");
    // A file of any other size is still written to memory, so each test asserts loaded before
    // running the guest.
    loaded = guest.size() == 0x200;
    for (size_t i = 0; i < guest.size(); ++i)
      memory->writeFast(static_cast<u16>(0x0800 + i), static_cast<u8>(guest[i]));
    // Starts the guest with an empty stack at the top of page one.
    cpu->SP = 0xFF;
  }
  // Little-endian 16-bit read: for example, $B0 at $36 and $C2 at $37 give $C2B0.
  u16 word(u16 address) { return static_cast<u16>(memory->peek(address) | memory->peek(address + 1) << 8); }
};

TEST(SuperSerialFirmware, GuestPrintsAndReadsThroughTheHooks) {
  GuestMachine m;
  ASSERT_TRUE(m.loaded && m.romLoaded);
  // The bytes are queued before the run so that the guest's reads through KSW find them waiting.
  m.receive("ab");
  m.cpu->PC = printAndRead;
  ASSERT_TRUE(m.runTo(printAndReadDone, cycleBudget)) << std::hex << m.cpu->PC;

  EXPECT_EQ(m.word(0x36), 0xC2B0) << "CSW bound to cout";
  EXPECT_EQ(m.word(0x38), 0xC2E0) << "KSW bound to cin";
  // Received characters reach the guest with the high bit set, so 'a' is stored as $E1.
  EXPECT_EQ(m.memory->peek(0x0300), 'a' | 0x80);
  EXPECT_EQ(m.memory->peek(0x0301), 'b' | 0x80);
  const u8 printed[] = {'H' | 0x80, 'I' | 0x80, 0x8D};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.memory->peek(0x0310 + i), printed[i]) << "A kept by cout";
  // The client sees 7-bit text, the guest's CR as the telnet line end.
  EXPECT_EQ(m.drain(), bytesOf("HI\r\n"));
  EXPECT_EQ(m.read(commandAddress), 0x0B) << "the hooks set DTR, interrupts off";
}

TEST(SuperSerialFirmware, PascalStatusReportsReadiness) {
  // Bit 0 of each stored processor status byte is the 6502 carry flag.
  constexpr u8 carry = 0x01;
  for (bool byteWaiting : {false, true}) {
    GuestMachine m;
    ASSERT_TRUE(m.loaded);
    if (byteWaiting) m.receive("z");
    m.cpu->PC = pascalStatus;
    ASSERT_TRUE(m.runTo(pascalStatusDone, cycleBudget));
    EXPECT_EQ(m.memory->peek(0x0320) & carry, carry) << "the transmitter is empty";
    EXPECT_EQ(m.memory->peek(0x0321) & carry, byteWaiting ? carry : 0) << "input ready";
    EXPECT_EQ(m.memory->peek(0x0322), 0) << "X = 0, no error";
  }
}

}  // namespace
