// A Mockingboard built with speech: SSI-263 writes at offsets with bit 6
// set, the request on VIA 2's CA1 (ticked, and caught up lazily on the
// machine clock), resets, the "MBS" record of version 3 and older records,
// and speech in both sides of the sound source.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "CardOnMachine.h"
#include "SpeechTestSupport.h"
#include "audio/MockingboardAudioSource.h"
#include "core/M6502.h"
#include "core/Memory.h"

namespace {

using qelp::test::CardOnMachine;

constexpr int cardSlot = 4;
// Slot 4 gives $C400, so the lazy test below reaches card offset n through the machine's bus at
// $C400 + n.
constexpr u16 pageBase = 0xC000 + cardSlot * 0x100;
constexpr u8 speechBase = 0x40;  // SSI-263 register n at offset $40 + n (also VIA 1 register n)
// In the 6522 layout IFR is register $D and IER register $E; VIA 2 sits at offsets $80 and up,
// giving $8D and $8E.
constexpr u8 via2Ier = 0x8E;
constexpr u8 via2Ifr = 0x8D;

// Returns the card's whole state record, so tests can compare two cards byte for byte.
std::vector<u8> saved(MockingboardCard& card) {
  std::vector<u8> out;
  card.saveState(out);
  return out;
}

// CA1 enabled on VIA 2, rate 15, CTL released with $C0: phonemes of 4,096 cycles (D 0: x 4).
void startSpeech(MockingboardCard& card) {
  // Bit 7 set means "enable", bit 1 is CA1: only CA1 interrupts are turned on in VIA 2.
  card.writeSlotRom(via2Ier, 0x82);
  card.writeSlotRom(speechBase + 2, 0xF0);
  card.writeSlotRom(speechBase + 4, 230);
  card.writeSlotRom(speechBase + 3, 0x0F);
}

TEST(MockingboardSpeech, APhonemeEndRaisesCa1AndTheIrq) {
  MockingboardCard card(cardSlot, MockingboardCard::kindWithSpeech);
  ASSERT_NE(card.speech, nullptr);
  startSpeech(card);
  card.writeSlotRom(speechBase + 0, 0xC0 | 12);  // D 3: 4,096 cycles
  EXPECT_EQ(card.speech->phonemeWrites, 1u);
  // One cycle short of 4,096 leaves the IRQ low and the next cycle raises it, which pins the
  // phoneme's end to the exact cycle.
  card.tick(4095);
  EXPECT_FALSE(card.irqAsserted);
  card.tick(1);
  EXPECT_TRUE(card.irqAsserted);
  // Bit 1 of the flag register is CA1's flag.
  EXPECT_EQ(card.readSlotRom(via2Ifr) & 0x02, 0x02);
  card.writeSlotRom(via2Ifr, 0x02);  // acknowledged; the request stays until the next phoneme
  // No new phoneme was written, so CA1 sees no new edge and a whole further phoneme period passes
  // without an interrupt.
  card.tick(4096);
  EXPECT_FALSE(card.irqAsserted);

  // Without speech, offsets with bit 6 set are VIA writes alone.
  MockingboardCard plain(cardSlot, 0);
  EXPECT_EQ(plain.speech, nullptr);
  // The same writes reach only the VIAs here, so 100,000 cycles later CA1 has still not been
  // raised.
  startSpeech(plain);
  plain.tick(100000);
  EXPECT_FALSE(plain.irqAsserted);
}

TEST(MockingboardSpeech, PowerOnResetsTheChipAndAWarmResetKeepsItTalking) {
  MockingboardCard card(cardSlot, MockingboardCard::kindWithSpeech);
  MockingboardCard::AudioSrc& source = *card.audio;
  // The output rate must be set before rendering, so that speech_test::cyclesPerSample cycles of
  // ticking match one rendered sample.
  source.setSampleRate(speech_test::outputRate);
  startSpeech(card);
  card.writeSlotRom(speechBase + 0, 12);
  std::vector<float> left(2048), right(2048);
  // Each block ticks the card for as many cycles as 2,048 samples span, then renders them, keeping
  // the card and the source in step.
  for (int block = 0; block < 20; ++block) {
    card.tick(static_cast<int>(2048 * speech_test::cyclesPerSample));
    source.renderStereo(left.data(), right.data(), 2048);
  }
  EXPECT_GT(speech_test::rms(left), 0.001);
  card.reset();
  EXPECT_EQ(card.speech->phonemeReg, 12) << "a warm reset leaves the chip alone";
  card.tick(static_cast<int>(2048 * speech_test::cyclesPerSample));
  source.renderStereo(left.data(), right.data(), 2048);
  EXPECT_GT(speech_test::rms(left), 0.001) << "speech goes on";

  card.powerOn();
  // Power-on puts these reset values into the two registers, unlike the warm reset above.
  EXPECT_EQ(card.speech->phonemeReg, 0xC0);
  EXPECT_EQ(card.speech->controlReg, 0x80);
  for (int block = 0; block < 3; ++block) {
    card.tick(static_cast<int>(2048 * speech_test::cyclesPerSample));
    source.renderStereo(left.data(), right.data(), 2048);
  }
  EXPECT_LT(speech_test::rms(left, 1024), 1e-4);
}

TEST(MockingboardSpeech, TheSourceAddsTheSameSpeechSampleToBothSides) {
  MockingboardCard card(cardSlot, MockingboardCard::kindWithSpeech);
  MockingboardCard::AudioSrc& source = *card.audio;
  source.setSampleRate(speech_test::outputRate);
  EXPECT_GE(source.speechBuffer.capacity(), 8192u);
  startSpeech(card);
  card.writeSlotRom(speechBase + 0, 12);
  std::vector<float> left(1024), right(1024), mono(1024);
  double energy = 0;
  for (int block = 0; block < 10; ++block) {
    card.tick(static_cast<int>(1024 * speech_test::cyclesPerSample));
    source.renderStereo(left.data(), right.data(), 1024);
    // With no AY register written, any difference between left and right would have to come from
    // the speech.
    EXPECT_EQ(left, right) << "the AYs are silent: both sides carry only the speech";
    energy += speech_test::rms(left);
  }
  EXPECT_GT(energy, 0.01);
}

TEST(MockingboardSpeech, StateRecordVersion3CarriesTheSpeechPart) {
  MockingboardCard card(cardSlot, MockingboardCard::kindWithSpeech);
  startSpeech(card);
  card.writeSlotRom(speechBase + 0, 0x80 | 33);
  card.tick(1000);
  const std::vector<u8> record = saved(card);
  // Byte 3 follows the three tag bytes 'M', 'B', 'S' and holds the record's version.
  ASSERT_EQ(record.size(), 155u);
  EXPECT_EQ(record[3], 3);
  EXPECT_EQ(record[5], 0x1F);
  MockingboardCard fresh(cardSlot, MockingboardCard::kindWithSpeech);
  // Loading into a fresh card and saving again must give back the identical record, including the
  // mid-phoneme countdown.
  fresh.loadState(record.data(), record.size());
  EXPECT_EQ(saved(fresh), record);
  EXPECT_EQ(fresh.speech->countdown, card.speech->countdown);

  // A record of a card without speech (version 2) and one of version 1 with a 30-byte speech part.
  MockingboardCard plain(cardSlot, 0);
  const std::vector<u8> v2 = saved(plain);
  ASSERT_EQ(v2[3], 2);
  MockingboardCard fromV2(cardSlot, MockingboardCard::kindWithSpeech);
  // Even from a version 2 record, a card with speech still saves the full 155-byte version 3
  // record.
  fromV2.loadState(v2.data(), v2.size());
  EXPECT_EQ(saved(fromV2).size(), 155u);

  // A version 1 record built by hand: tag, version 1, two header bytes, then the first 30 bytes of
  // the current speech part.
  std::vector<u8> v1 = {'M', 'B', 'S', 1, 1, 0x10};
  std::vector<u8> part;
  card.speech->saveState(part);
  part[0] = 0x20;  // phoneme register $20 with CTL clear
  part[3] = 0x0F;
  v1.insert(v1.end(), part.begin(), part.begin() + 30);
  MockingboardCard fromV1(cardSlot, MockingboardCard::kindWithSpeech);
  fromV1.loadState(v1.data(), v1.size());
  EXPECT_EQ(fromV1.speech->phonemeReg, 0x20);
  EXPECT_EQ(fromV1.speech->mode, 3);
  EXPECT_FALSE(fromV1.speech->requestIrqEnabled);
  // Dropping the last byte leaves a 29-byte speech part, which loadState must refuse without
  // changing the card.
  v1.pop_back();
  MockingboardCard shortOne(cardSlot, MockingboardCard::kindWithSpeech);
  const std::vector<u8> asMade = saved(shortOne);
  shortOne.loadState(v1.data(), v1.size());
  EXPECT_EQ(saved(shortOne), asMade) << "one byte short: refused";
}

TEST(MockingboardSpeech, ABackwardJumpEmptiesTheSpeechQueue) {
  Memory memory;
  M6502 cpu(&memory);
  MockingboardCard card(cardSlot, MockingboardCard::kindWithSpeech);
  card.setCpu(&cpu);
  memory.cycleCounter = 100000;
  // No cycles are in flight within the current instruction, so each write lands exactly at the
  // counter's value.
  cpu.cycles = 0;
  card.writeSlotRom(speechBase + 1, 0x33);
  EXPECT_NE(card.speech->queueWriteIndex, card.speech->queueReadIndex);
  // The machine clock moves back 2,000 cycles; what was queued before the jump must not stay in
  // the queue.
  memory.cycleCounter = 100000 - 2000;
  card.writeSlotRom(speechBase + 1, 0x34);
  EXPECT_EQ(card.speech->queueWriteIndex - card.speech->queueReadIndex, 1u)
      << "only the write after the jump";
}

// ---- lazy catch-up ----

TEST(MockingboardSpeech, CatchingUpLazilyRaisesCa1AtTheSameBoundariesAsTickingEveryInstruction) {
  // One card is caught up lazily on a full machine, while the other is ticked by hand after every
  // step; both get the same writes.
  CardOnMachine machine(cardSlot, MockingboardCard::kindWithSpeech);
  MockingboardCard& lazy = *machine.card;
  Memory plainMemory;
  M6502 plainCpu(&plainMemory);
  MockingboardCard plain(cardSlot, MockingboardCard::kindWithSpeech);
  plain.setCpu(&plainCpu);

  // A fixed seed makes any failing step reproducible.
  std::mt19937 random(263);
  auto access = [&](u8 offset, u8 value, int inFlight) {
    // Both CPUs get the same in-flight count, so each write lands on the same cycle in both cards.
    machine.cpu.cycles = plainCpu.cycles = inFlight;
    machine.memory.writeSlow(static_cast<u16>(pageBase + offset), value);
    plain.writeSlotRom(offset, value);
  };
  access(via2Ier, 0x82, 1);
  access(speechBase + 4, 230, 1);
  access(speechBase + 2, 0xF0, 1);
  access(speechBase + 3, 0x0F, 1);
  int rises = 0;
  bool line = false;
  for (int step = 0; step < 300'000; ++step) {
    const int cycles = 2 + static_cast<int>(random() % 6);
    const u32 roll = random() % 4000;
    // Out of 4,000, rolls 0 to 2 write a random phoneme and roll 3 rewrites register 2; while the
    // line is high, one step in ten acknowledges CA1.
    if (roll < 3) access(speechBase + 0, static_cast<u8>(random() % 256), cycles - 1);
    if (roll == 3) access(speechBase + 2, static_cast<u8>(0xC0 | (0x30 & random())), cycles - 1);
    if (line && roll < 400) access(via2Ifr, 0x02, cycles - 1);  // the handler's acknowledgement
    machine.cpu.cycles = plainCpu.cycles = cycles;
    machine.memory.advanceCycles(cycles);
    plainMemory.cycleCounter += static_cast<u64>(cycles);
    plain.tick(cycles);
    // Ending a slice about once in 50 steps forces the lazy card to catch up at random points, so
    // the line is compared both before and after catch-ups.
    if (random() % 50 == 0) machine.memory.slotBus.endSlice();
    ASSERT_EQ(lazy.irqAsserted, plain.irqAsserted) << "step " << step;
    if (plain.irqAsserted && !line) ++rises;
    line = plain.irqAsserted;
  }
  // More than 20 rising edges shows the comparison covered real interrupts, not just a line that
  // stayed low.
  EXPECT_GT(rises, 20);
  // A final catch-up brings the lazy card fully up to date before the two records are compared.
  machine.memory.slotBus.endSlice();
  EXPECT_EQ(saved(lazy), saved(plain));
}

}  // namespace
