// The SoftCard II on its own: the mailbox from both sides, boot mode with its
// stall-and-retry, the Z80's speed against the 6502's clock and the "SC2a"
// record.

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "cards/SoftCardIICard.h"

namespace {

// Tests the SoftCard II card alone by driving its 6502-side registers through ioRead and ioWrite
// and its Z80 side through in and out, then checking the Z80 core, the mailbox flags and the saved
// record. In boot mode the Z80 fetches instructions from the mailbox byte the 6502 writes. An
// instruction whose bytes have not all arrived stalls, keeps what it fetched in bootReplay and
// runs again from its first byte once more bytes come. tick converts 6502 cycles into Z80 T-states
// and carries any shortfall in tStateBudget.
enum Register : u8 { data = 0, status = 1, spare = 2, resetZ80 = 3 };

// Writes each byte for the Z80 and gives it time to take it.
void feed(SoftCardIICard& card, std::initializer_list<u8> bytes) {
  for (u8 byte : bytes) {
    card.ioWrite(data, byte);
    // At about 5.87 T-states per cycle, twenty cycles give some 117 T-states, more than any one
    // instruction fed here needs.
    card.tick(20);
  }
}

TEST(SoftCardII, BootModeStallsForMailboxBytesAndRetriesWhole) {
  SoftCardIICard card;
  // The first fetch finds the mailbox empty, so the instruction cannot start.
  card.tick(100);
  EXPECT_EQ(card.z80.pc, 0) << "nothing to fetch: the Z80 stands still";
  EXPECT_EQ(card.tStateBudget, 0) << "and no time is owed for the wait";

  card.ioWrite(data, 0x3E);  // LD A,n: the operand is still missing
  card.tick(100);
  EXPECT_EQ(card.z80.pc, 0);
  // Bit 0 is the flag for a byte waiting for the Z80. It clears because the opcode was consumed
  // even though the instruction could not finish.
  EXPECT_EQ(card.ioRead(status) & 0x01, 0) << "the opcode was taken";
  EXPECT_EQ(card.bootReplay, std::vector<u8>{0x3E});

  card.ioWrite(data, 0x41);
  card.tick(1);
  EXPECT_EQ(card.z80.a, 0x41) << "the opcode came again from the replay, the operand from the mailbox";
  EXPECT_EQ(card.z80.pc, 2);
  EXPECT_TRUE(card.bootReplay.empty());
  // One cycle is enough to finish, so the budget ends about 1.13 T-states below zero.
  EXPECT_LT(card.tStateBudget, 0) << "7 T-states against the 5.87 one cycle gives";
}

TEST(SoftCardII, BootWindowBelow8000IsTheMailbox) {
  SoftCardIICard card;
  feed(card, {0x3E, 0x55, 0x32, 0x00, 0x90, 0x32, 0x00, 0x10});  // LD A,$55; LD ($9000),A; LD ($1000),A
  EXPECT_EQ(card.z80Ram[0x9000], 0x55);
  // In boot mode a write below $8000 goes to the outgoing mailbox instead of RAM, so $1000 stays
  // untouched.
  EXPECT_EQ(card.z80Ram[0x1000], 0x00);
  // Bit 7 marks a byte waiting for the 6502. Reading the data register takes the byte and clears
  // the bit, as the next two checks show.
  EXPECT_EQ(card.ioRead(status), 0x80);
  EXPECT_EQ(card.ioRead(data), 0x55);
  EXPECT_EQ(card.ioRead(status), 0x00);
  // At $8000 and above the boot window does not apply, so busPeek sees RAM.
  EXPECT_EQ(card.busPeek(0x9000), 0x55);
}

TEST(SoftCardII, FirstOutEndsBootModeAndLaterOutsReachThe6502) {
  SoftCardIICard card;
  feed(card, {0xD3});  // OUT (0),A through the window...
  card.ioWrite(data, 0x00);
  card.tick(1);  // ...and nothing after it
  EXPECT_FALSE(card.bootMode);
  EXPECT_EQ(card.z80.pc, 2);
  EXPECT_EQ(card.ioRead(status), 0x00) << "the boot OUT's byte is dropped";
  // Once boot mode is over, fetches come from z80Ram, so the instruction is planted there
  // directly.
  card.z80Ram[0x0002] = 0xD3;  // OUT (7),A, now from RAM
  card.z80Ram[0x0003] = 0x07;
  card.tick(2);
  // Outside boot mode an OUT, here to port 7, puts A into the outgoing mailbox.
  EXPECT_EQ(card.ioRead(status), 0x80);
  EXPECT_EQ(card.ioRead(data), 0xFF) << "A after reset";
}

TEST(SoftCardII, StatusIsTheSameTwoFlagsFromEitherSide) {
  SoftCardIICard card;
  // Clearing bootMode directly lets out() act as a Z80 OUT without running any code.
  card.bootMode = false;
  card.out(0x0000, 0x12);
  card.ioWrite(data, 0x34);
  // Both flags are up: bit 7 for the Z80's $12 and bit 0 for the 6502's $34.
  EXPECT_EQ(card.ioRead(status), 0x81);
  EXPECT_EQ(card.in(0xFF01), 0x81) << "only bit 0 of the port counts";
  // An even port reads the data register, which takes the $34 and clears bit 0.
  EXPECT_EQ(card.in(0x1234), 0x34);
  EXPECT_EQ(card.ioRead(status), 0x80);
  EXPECT_EQ(card.ioRead(status + 4), 0x80) << "$C0n4-$C0nF repeat the registers";
  // Registers 2 and 3 have nothing to read and give $FF.
  EXPECT_EQ(card.ioRead(spare), 0xFF);
  EXPECT_EQ(card.ioRead(resetZ80), 0xFF);
}

TEST(SoftCardII, RegisterThreeResetsTheZ80AndOneAndTwoDoNothing) {
  SoftCardIICard card;
  card.bootMode = false;
  card.z80.pc = 0x8123;
  card.out(0, 0x12);
  card.ioWrite(data, 0x34);
  card.ioWrite(status, 0);
  card.ioWrite(spare, 0);
  // Writing to registers 1 and 2 leaves the Z80 running where it was.
  EXPECT_EQ(card.z80.pc, 0x8123);
  EXPECT_FALSE(card.bootMode);

  // Register 11 repeats register 3, and the written value does not matter.
  card.ioWrite(resetZ80 + 8, 0x5A);
  EXPECT_EQ(card.z80.pc, 0);
  EXPECT_TRUE(card.bootMode);
  // The reset drops both waiting flags, but the bytes themselves stay.
  EXPECT_EQ(card.ioRead(status), 0x00);
  EXPECT_EQ(card.toHostData, 0x12) << "the data bytes stay";
  EXPECT_EQ(card.toZ80Data, 0x34);
}

TEST(SoftCardII, ZeroRunsAtSixMegahertzOfTheSixFiveOhTwosTime) {
  SoftCardIICard card;
  feed(card, {0xD3, 0x00});  // out of boot mode; RAM from $0002 is NOPs
  // Zeroing the budget discards whatever the feed left over, so the count starts clean.
  card.tStateBudget = 0;
  const u16 before = card.z80.pc;
  card.tick(17'030);  // one NTSC frame: 17,030 x 6,000,000 / 1,022,727 = 99,908.6 T-states
  // Each NOP takes 4 T-states, so the distance pc moved, times four, gives the T-states run. The
  // window allows for the last NOP to overshoot.
  const int tStates = (card.z80.pc - before) * 4;
  EXPECT_GE(tStates, 99'908);
  EXPECT_LE(tStates, 99'912);

  // Doubling the 6502 clock halves the T-states each cycle is worth, to about 49,954 per frame.
  card.setCpuClockHz(2 * 1'022'727.0);
  card.tStateBudget = 0;
  const u16 doubled = card.z80.pc;
  card.tick(17'030);
  EXPECT_NEAR((card.z80.pc - doubled) * 4, 49'954, 4);
  // A zero rate is refused, and the previous clock stays.
  card.setCpuClockHz(0);
  EXPECT_EQ(card.cpuClockHz, 2 * 1'022'727.0);
}

TEST(SoftCardII, PowerOnClearsTheRam) {
  SoftCardIICard card;
  card.z80Ram[0x9000] = 1;
  card.reset();
  // reset leaves the RAM as it was. Only powerOn clears it.
  EXPECT_EQ(card.z80Ram[0x9000], 1);
  card.powerOn();
  EXPECT_EQ(card.z80Ram[0x9000], 0);
}

TEST(SoftCardIIState, RecordRoundTripsMidStallAndBothCopiesRunAlike) {
  SoftCardIICard first;
  first.z80Ram[0xABCD] = 0x77;
  first.ioWrite(data, 0x3E);
  first.tick(10);  // stalled on LD A,n with its opcode kept for the retry
  std::vector<u8> saved;
  first.saveState(saved);
  // The record is a fixed part plus one byte for each kept replay byte. Byte 39 holds the count,
  // and the kept opcode follows it.
  ASSERT_EQ(saved.size(), SoftCardIICard::minimumRecordBytes + 1);
  EXPECT_EQ(std::vector<u8>(saved.begin(), saved.begin() + 7),
            (std::vector<u8>{'S', 'C', '2', 'a', 0x01, 0x3E, 0}));
  EXPECT_EQ(saved[39], 1);
  EXPECT_EQ(saved[40], 0x3E);

  SoftCardIICard second;
  second.loadState(saved.data(), saved.size());
  std::vector<u8> again;
  second.saveState(again);
  // Loading and saving again gives the same bytes, so nothing in the record is lost or changed on
  // load.
  EXPECT_EQ(again, saved);

  // Both copies get the missing operand and then an OUT. Matching records afterwards show that the
  // loaded copy resumed the stall exactly.
  for (SoftCardIICard* card : {&first, &second}) feed(*card, {0x41, 0xD3, 0x00});
  std::vector<u8> firstAfter, secondAfter;
  first.saveState(firstAfter);
  second.saveState(secondAfter);
  EXPECT_EQ(firstAfter, secondAfter);
  EXPECT_EQ(second.z80.a, 0x41);
  EXPECT_FALSE(second.bootMode);
}

TEST(SoftCardIIState, DamagedRecordsAreIgnored) {
  SoftCardIICard source;
  source.bootMode = false;
  source.z80Ram[0] = 0x99;
  std::vector<u8> record;
  source.saveState(record);
  // With no replay bytes, the record is exactly the fixed size.
  ASSERT_EQ(record.size(), SoftCardIICard::minimumRecordBytes);

  std::vector<u8> tooManyReplays = record;
  tooManyReplays[39] = 9;
  // Nine replay bytes are present and counted, yet the record is still refused, so nine is beyond
  // the allowed count.
  tooManyReplays.insert(tooManyReplays.end(), 9, 0);
  std::vector<u8> replaysMissing = record;
  // The count claims two replay bytes, but only one follows.
  replaysMissing[39] = 2;
  replaysMissing.push_back(0);
  std::vector<u8> wrongTag = record;
  wrongTag[0] = 'x';
  const std::vector<u8> shortRecord(record.begin(), record.end() - 1);
  const std::vector<u8>* damagedRecords[] = {&tooManyReplays, &replaysMissing, &wrongTag, &shortRecord};

  for (const std::vector<u8>* damaged : damagedRecords) {
    SoftCardIICard card;
    card.loadState(damaged->data(), damaged->size());
    EXPECT_TRUE(card.bootMode);
    // A refused record leaves the card as built: still in boot mode, with its RAM clear.
    EXPECT_EQ(card.z80Ram[0], 0);
  }
  SoftCardIICard card;
  card.loadState(record.data(), record.size());
  EXPECT_FALSE(card.bootMode);
  EXPECT_EQ(card.z80Ram[0], 0x99);
}

}  // namespace
