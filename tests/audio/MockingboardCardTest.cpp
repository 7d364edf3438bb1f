// The Mockingboard card: the AY bus behind the VIA ports (latch, write,
// read-back masks, reset), the write queue and its flush, resets, clocks,
// the "MBS" record, the AY capture's stamps, and the lazy catch-up on the
// machine clock against ticking after every instruction.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "CardOnMachine.h"
#include "audio/MockingboardCard.h"
#include "core/M6502.h"
#include "core/Memory.h"

namespace {

using qelp::test::CardOnMachine;

// The card sits in slot 4, so its page is 0xC400 to 0xC4FF; the lazy test reaches its registers
// through memory at pageBase + offset.
constexpr int cardSlot = 4;
constexpr u16 pageBase = 0xC000 + cardSlot * 0x100;
// The second VIA's registers start 0x80 into the page, the first's at 0.
constexpr u8 via2 = 0x80;
// Port B values: BDIR (bit 1) and BC1 (bit 0) with /RESET (bit 2) high.
constexpr u8 busInactive = 0x04;
constexpr u8 busRead = 0x05;
constexpr u8 busWrite = 0x06;
constexpr u8 busLatch = 0x07;

// Chip 0 maps to the first VIA; any other chip number maps to the second.
u8 base(int chip) { return chip ? via2 : 0; }

// The AY bus as a guest drives it through VIA k's ports.
void openPorts(MockingboardCard& card, int chip) {
  // Port B is set before DDRB, so the three control lines drive inactive with /RESET high the
  // moment DDRB makes them outputs, rather than whatever the output register held.
  card.writeSlotRom(base(chip) + 0, busInactive);
  card.writeSlotRom(base(chip) + 2, 0x07);  // DDRB: the three control lines
  card.writeSlotRom(base(chip) + 3, 0xFF);  // DDRA: outputs
}

// Puts the address on port A, then pulses the latch function and returns the bus to inactive; each
// call adds one to the chip's latchCount.
void latch(MockingboardCard& card, int chip, u8 address) {
  card.writeSlotRom(base(chip) + 1, address);
  card.writeSlotRom(base(chip) + 0, busLatch);
  card.writeSlotRom(base(chip) + 0, busInactive);
}

// A latch followed by a write pulse with the value on port A, so every ayWrite counts one latch
// and queues one event.
void ayWrite(MockingboardCard& card, int chip, u8 reg, u8 value) {
  latch(card, chip, reg);
  card.writeSlotRom(base(chip) + 1, value);
  card.writeSlotRom(base(chip) + 0, busWrite);
  card.writeSlotRom(base(chip) + 0, busInactive);
}

// Port A is turned to input before the read pulse so the AY can drive it, and back to output
// afterwards so the next latch or write still reaches the chip.
u8 ayRead(MockingboardCard& card, int chip, u8 reg) {
  latch(card, chip, reg);
  card.writeSlotRom(base(chip) + 3, 0x00);  // port A in
  card.writeSlotRom(base(chip) + 0, busRead);
  const u8 value = card.readSlotRom(base(chip) + 1);
  card.writeSlotRom(base(chip) + 0, busInactive);
  card.writeSlotRom(base(chip) + 3, 0xFF);
  return value;
}

// Copies the ring from head to tail, wrapping at queueSlots, without moving head, so the queue is
// left undrained for later checks.
std::vector<AyWriteEvent> queued(const MockingboardCard& card) {
  std::vector<AyWriteEvent> out;
  for (u64 i = card.queueHead; i != card.queueTail; i = (i + 1) % MockingboardCard::queueSlots)
    out.push_back(card.writeQueue[i]);
  return out;
}

std::vector<u8> saved(MockingboardCard& card) {
  std::vector<u8> out;
  card.saveState(out);
  return out;
}

// With 0xFF written to every register, each read-back shows the register's mask: for example 4
// bits for R1 and R13, 5 for R6 and R8, and 6 for R7.
TEST(MockingboardCard, WritesReachTheAyAndReadBackMasked) {
  MockingboardCard card(cardSlot, 0);
  EXPECT_EQ(card.name(), "Mockingboard");
  EXPECT_EQ(card.iicSlot(), 4);
  for (int chip = 0; chip < 2; ++chip) {
    openPorts(card, chip);
    for (u8 reg = 0; reg < 16; ++reg) ayWrite(card, chip, reg, 0xFF);
    struct Case {
      u8 reg;
      u8 readBack;
    };
    const Case cases[] = {{0, 0xFF},  {1, 0x0F},  {6, 0x1F},  {7, 0x3F}, {8, 0x1F},
                          {12, 0xFF}, {13, 0x0F}, {14, 0xFF}, {15, 0xFF}};
    for (const Case& c : cases)
      EXPECT_EQ(ayRead(card, chip, c.reg), c.readBack) << chip << " R" << int{c.reg};
    EXPECT_EQ(card.ay[static_cast<size_t>(chip)].regs[1], 0xFF) << "stored unmasked";
    ayWrite(card, chip, 14, 0x12);
    EXPECT_EQ(ayRead(card, chip, 14), 0xFF) << "the port-less part answers R14 like an input port";
  }
  const std::vector<AyWriteEvent> events = queued(card);
  // Each chip gets 16 writes plus the extra R14 write, so 2 x 17 events.
  ASSERT_EQ(events.size(), 2u * 17);
  EXPECT_EQ(events[0].chip, 0);
  EXPECT_EQ(events[16].reg, 14);
  EXPECT_EQ(events[17].chip, 1);
  EXPECT_EQ(card.ay[0].writeCount, 17u);
  // 17 writes each latch once, plus 9 case reads and the R14 read-back, for 27 latches.
  EXPECT_EQ(card.ay[0].latchCount, 17u + 9 + 1);
}

// Addresses with any of bits 4 to 7 set are treated alike, whatever the low bits.
TEST(MockingboardCard, AnInvalidLatchIgnoresTheNextWrite) {
  for (const u8 address : {u8{0x10}, u8{0x80}, u8{0xFF}}) {
    MockingboardCard card(cardSlot, 0);
    openPorts(card, 0);
    ayWrite(card, 0, 3, 0x05);
    const size_t before = queued(card).size();
    latch(card, 0, address);
    // With register 3 latched before, 0x10, 0x80 and 0xFF all leave 0x83.
    EXPECT_EQ(card.ay[0].latchedAddress, 0x83) << "bit 7 set, the old address kept below it";
    // The write pulse is left held here; it must still neither change R3 nor queue anything.
    card.writeSlotRom(1, 0x77);
    card.writeSlotRom(0, busWrite);
    EXPECT_EQ(card.ay[0].regs[3], 0x05);
    EXPECT_EQ(queued(card).size(), before);
    EXPECT_EQ(card.via[0].portAInput, 0xFF);
  }
}

// With bit 2 low, every BDIR and BC1 combination is a held reset; the five port B writes add only
// one chipReset after the R8 write.
TEST(MockingboardCard, AHeldResetQueuesOneEventUntilTheBusMovesOn) {
  MockingboardCard card(cardSlot, 0);
  openPorts(card, 1);
  ayWrite(card, 1, 8, 15);
  for (const u8 pins : {u8{0x00}, u8{0x01}, u8{0x02}, u8{0x03}, u8{0x00}}) card.writeSlotRom(via2, pins);
  std::vector<AyWriteEvent> events = queued(card);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].chip, 1);
  EXPECT_EQ(events[1].reg, AyWriteEvent::chipReset);
  EXPECT_EQ(card.ay[1].regs[8], 0);
  card.writeSlotRom(via2, busInactive);
  card.writeSlotRom(via2, 0x00);
  EXPECT_EQ(queued(card).size(), 3u) << "a new reset after the bus moved on";

  // Undriven port B pins read high: no reset, bus function 3, so the AY
  // latches whatever port A drives.
  MockingboardCard idle(cardSlot, 0);
  // Only DDRA and port A are written, so port B stays undriven.
  idle.writeSlotRom(3, 0xFF);
  idle.writeSlotRom(1, 0x09);
  EXPECT_EQ(idle.readSlotRom(0), 0xFF);
  EXPECT_EQ(idle.ay[0].latchedAddress, 9);
  EXPECT_TRUE(queued(idle).empty());
}

// 20000 writes keep 3616: the window starts at write 16384 (low byte 0x00) and ends at 19999, and
// the drop bumps queueGeneration once.
TEST(MockingboardCard, AnUndrainedQueueKeepsTheLast3616Of20000Writes) {
  MockingboardCard card(cardSlot, 0);
  openPorts(card, 0);
  latch(card, 0, 0);
  const u32 generation = card.queueGeneration;
  for (int i = 0; i < 20000; ++i) {
    card.writeSlotRom(1, static_cast<u8>(i));
    card.writeSlotRom(0, busWrite);
    card.writeSlotRom(0, busInactive);
  }
  const std::vector<AyWriteEvent> events = queued(card);
  ASSERT_EQ(events.size(), 3616u);
  EXPECT_EQ(events.front().value, static_cast<u8>(16384));
  EXPECT_EQ(events.back().value, static_cast<u8>(19999));
  EXPECT_EQ(card.queueGeneration, generation + 1);
}

// Each register gets reg + 1, so the surviving ports read 15 and 16.
TEST(MockingboardCard, ResetsClearTheChipsAndFlushTheQueue) {
  MockingboardCard card(cardSlot, 0);
  openPorts(card, 0);
  for (u8 reg = 0; reg < 16; ++reg) ayWrite(card, 0, reg, static_cast<u8>(reg + 1));
  // Offsets 4 and 5 set the T1 latch to 0x1234, which reset keeps and only powerOn returns to
  // 0xFFFF.
  card.writeSlotRom(4, 0x34);
  card.writeSlotRom(5, 0x12);
  // Cleared here so the test can see reset set it again.
  card.resetTimeBaseOnFlush = false;
  const u32 generation = card.queueGeneration;
  card.reset();
  EXPECT_EQ(card.ay[0].regs[13], 0);
  EXPECT_EQ(card.ay[0].regs[14], 15) << "the ports survive";
  EXPECT_EQ(card.ay[0].regs[15], 16);
  EXPECT_EQ(card.ay[0].latchedAddress, 0x80);
  EXPECT_EQ(card.via[0].t1Latch, 0x1234);
  EXPECT_EQ(card.via[0].ddrb, 0);
  EXPECT_TRUE(queued(card).empty());
  EXPECT_EQ(card.queueGeneration, generation + 1);
  EXPECT_TRUE(card.resetGeneratorsOnFlush);
  EXPECT_TRUE(card.resetTimeBaseOnFlush);
  card.powerOn();
  EXPECT_EQ(card.via[0].t1Latch, 0xFFFF);
}

// At twice the nominal clock each CPU cycle is half a card cycle: 3 ticks give 1.5, so the clock
// moves 1 with 0.5 carried; 3 more make 3 whole cycles.
TEST(MockingboardCard, CountsReferenceCyclesAtOtherCpuClocks) {
  MockingboardCard card(cardSlot, 0);
  card.setCpuClockHz(2045454.0);
  card.setTimingClockHz(2045454.0);
  card.setNominalClockHz(1022727.0);
  EXPECT_DOUBLE_EQ(card.clockRatio, 0.5);
  const u64 start = card.cardClock;
  card.tick(3);
  EXPECT_EQ(card.cardClock, start + 1);
  EXPECT_DOUBLE_EQ(card.fractionalCycles(), 0.5);
  card.tick(3);
  EXPECT_EQ(card.cardClock, start + 3);
  card.setFractionalCycles(0.25);
  EXPECT_DOUBLE_EQ(card.fractionalCycles(), 0.25);
  // A carry of 1.5 is out of range and is stored as 0.
  card.setFractionalCycles(1.5);
  EXPECT_DOUBLE_EQ(card.fractionalCycles(), 0.0) << "out of range";
  card.setCpuClockHz(1022727.0);
  card.setTimingClockHz(1022727.0);
  EXPECT_DOUBLE_EQ(card.clockRatio, 1.0);
  card.setFractionalCycles(0.25);
  EXPECT_DOUBLE_EQ(card.fractionalCycles(), 0.0) << "nothing to carry at the nominal clock";
}

// A card with every part away from its power-on state.
void makeBusy(MockingboardCard& card) {
  // Register values 0x11 x reg + chip differ between the two chips, so a swap of the chips would
  // show in the record.
  for (int chip = 0; chip < 2; ++chip) {
    openPorts(card, chip);
    for (u8 reg = 0; reg < 16; ++reg) ayWrite(card, chip, reg, static_cast<u8>(0x11 * reg + chip));
    latch(card, chip, static_cast<u8>(5 + chip));
  }
  // In 6522 terms: ACR free-running T1, T1 latch 0x0120, T2 0x0240 on the second VIA, IER enables
  // for T1 and T2, shift register 0x5A and PCR 0x02; 700 ticks then run the timers.
  card.writeSlotRom(11, 0x40);  // free-running T1
  card.writeSlotRom(4, 0x20);
  card.writeSlotRom(5, 0x01);
  card.writeSlotRom(via2 + 8, 0x40);
  card.writeSlotRom(via2 + 9, 0x02);
  card.writeSlotRom(14, 0xC0);
  card.writeSlotRom(via2 + 14, 0xA0);
  card.writeSlotRom(10, 0x5A);
  card.writeSlotRom(12, 0x02);
  card.tick(700);
}

TEST(MockingboardCard, StateRecordRoundTripsAndBothCardsRunAlike) {
  MockingboardCard card(cardSlot, 0);
  makeBusy(card);
  const std::vector<u8> record = saved(card);
  // The record is 124 bytes: "MBS", version 2, a zero byte and 0x0F, where bit 4 (0x1F) would
  // announce a speech part.
  ASSERT_EQ(record.size(), 124u);
  EXPECT_EQ(std::vector<u8>(record.begin(), record.begin() + 6),
            (std::vector<u8>{'M', 'B', 'S', 2, 0, 0x0F}));

  MockingboardCard fresh(cardSlot, 0);
  fresh.loadState(record.data(), record.size());
  EXPECT_EQ(saved(fresh), record);
  EXPECT_EQ(fresh.irqAsserted, card.irqAsserted);
  // Reads can change VIA state, so both cards get the same reads, alternating VIAs each step, and
  // must stay in step for 50 x 37 ticks.
  for (int step = 0; step < 50; ++step) {
    card.tick(37);
    fresh.tick(37);
    for (u8 reg = 0; reg < 16; ++reg) {
      const u8 offset = static_cast<u8>((step % 2 ? via2 : 0) + reg);
      ASSERT_EQ(card.readSlotRom(offset), fresh.readSlotRom(offset)) << step << " " << int{reg};
    }
    ASSERT_EQ(card.irqAsserted, fresh.irqAsserted);
  }
  EXPECT_EQ(saved(fresh), saved(card));
}

TEST(MockingboardCard, RecordsOfOtherVersionsOrCutShortChangeNothing) {
  MockingboardCard source(cardSlot, 0);
  makeBusy(source);
  const std::vector<u8> record = saved(source);

  std::vector<std::vector<u8>> refused;
  // Versions 0 and 4 are outside what loadState accepts.
  for (const u8 version : {u8{0}, u8{4}}) {
    std::vector<u8> other = record;
    other[3] = version;
    refused.push_back(other);
  }
  refused.emplace_back(record.begin(), record.end() - 1);
  std::vector<u8> speechWithoutBytes = record;
  speechWithoutBytes[5] = 0x1F;  // a speech part announced but missing
  refused.push_back(speechWithoutBytes);
  refused.push_back({'M', 'B', 'S', 2, 0});
  std::vector<u8> wrongTag = record;
  wrongTag[1] = 'X';
  refused.push_back(wrongTag);

  // Each refused record leaves the card as built and its queue unflushed.
  for (const std::vector<u8>& bytes : refused) {
    MockingboardCard card(cardSlot, 0);
    const std::vector<u8> before = saved(card);
    const u32 generation = card.queueGeneration;
    card.loadState(bytes.data(), bytes.size());
    EXPECT_EQ(saved(card), before) << bytes.size();
    EXPECT_EQ(card.queueGeneration, generation);
  }
}

TEST(MockingboardCard, OlderRecordsAndASpeechPartLoad) {
  MockingboardCard source(cardSlot, 0);
  makeBusy(source);
  const std::vector<u8> record = saved(source);

  // Version 1: VIA parts without portAInput.
  std::vector<u8> v1(record.begin(), record.begin() + 6);
  v1[3] = 1;
  for (int via = 0; via < 2; ++via) {
    // A version 2 VIA part is 25 bytes; version 1 takes its first 24, and the rest of the record
    // follows from byte 56 (6 + 2 x 25).
    const auto part = record.begin() + 6 + via * 25;
    v1.insert(v1.end(), part, part + 24);
  }
  v1.insert(v1.end(), record.begin() + 56, record.end());
  // Version 3 with a 31-byte speech part, which a card without speech skips.
  std::vector<u8> v3 = record;
  v3[3] = 3;
  v3[5] = 0x1F;
  v3.insert(v3.end(), 31, 0xAB);

  for (const std::vector<u8>& bytes : {v1, v3}) {
    MockingboardCard card(cardSlot, 0);
    card.loadState(bytes.data(), bytes.size());
    EXPECT_EQ(saved(card), record) << "version " << int{bytes[3]};
    // Both older layouts load with resetGeneratorsOnFlush false and resetTimeBaseOnFlush true.
    EXPECT_FALSE(card.resetGeneratorsOnFlush);
    EXPECT_TRUE(card.resetTimeBaseOnFlush);
  }
  // One speech byte short, the v3 record does not load as the full one.
  std::vector<u8> shortV3 = v3;
  shortV3.pop_back();
  MockingboardCard card(cardSlot, 0);
  card.loadState(shortV3.data(), shortV3.size());
  EXPECT_NE(saved(card), record);
}

TEST(MockingboardCard, CaptureStampsNeverRunBackwardsAndResetsAddKeyFrames) {
  Memory memory;
  M6502 cpu(&memory);
  MockingboardCard card(cardSlot, 0);
  card.setCpu(&cpu);
  memory.cycleCounter = 5000;
  openPorts(card, 0);
  card.startAyCapture(17030);
  cpu.cycles = 0;
  memory.cycleCounter = 6000;
  ayWrite(card, 0, 8, 15);
  // Once the clock has gone back 500 cycles, later stamps keep that 500-cycle offset: the reset at
  // 7000 is stamped 7500 and the take at 7100 ends at 7600.
  memory.cycleCounter = 5500;  // the CPU's clock went back
  ayWrite(card, 0, 9, 14);
  memory.cycleCounter = 7000;
  card.reset();
  memory.cycleCounter = 7100;
  const AyCapture capture = card.takeAyCapture();
  EXPECT_EQ(capture.startCycle, 5000u);
  std::vector<AyWriteEvent> events;
  AyEventSpool::Reader reader = capture.events.read();
  for (AyWriteEvent event; reader.next(event);) events.push_back(event);
  ASSERT_FALSE(reader.failed()) << reader.error();
  // The two writes plus 28 events from the reset, all of value 0.
  ASSERT_EQ(capture.events.size(), 2u + 28);
  ASSERT_EQ(events.size(), 2u + 28);
  EXPECT_EQ(events[0].cycle, 6001u) << "the access's own cycle: the clock plus 1";
  EXPECT_EQ(events[1].cycle, 6001u) << "held at the last stamp";
  EXPECT_EQ(events[1].reg, 9);
  EXPECT_EQ(events[2].cycle, 7500u) << "the key frame, still 500 cycles on";
  for (size_t i = 2; i < events.size(); ++i) EXPECT_EQ(events[i].value, 0) << i;
  EXPECT_EQ(capture.endCycle, 7600u);
  EXPECT_EQ(card.takeAyCapture().events.size(), 0u) << "a second take gives a default capture";
}

// ---- lazy catch-up against ticking every instruction ----

// One instruction of a random guest: its length and the accesses it makes
// to the card (in-flight cycle, register offset, write or read).
struct Access {
  // The cycle within the instruction at which the access happens, set as cpu.cycles before the
  // access.
  int inFlight;
  u8 offset;
  bool write;
  u8 value;
};
struct Instruction {
  int cycles;
  std::vector<Access> accesses;
};

// Timer programs: short latches, modes and enables that change often,
// acknowledgements, and mostly plain instructions in between.
class TimerProgram {
 public:
  explicit TimerProgram(u32 seed) : random(seed) {}

  // Instructions last 2 to 7 cycles; one in nine touches the card, once or (one in four) twice on
  // consecutive cycles, with the start drawn so the last access still falls inside the
  // instruction.
  Instruction next() {
    Instruction in;
    in.cycles = 2 + static_cast<int>(random() % 6);
    if (random() % 9 != 0) return in;
    const int count = random() % 4 == 0 ? 2 : 1;
    int at = static_cast<int>(random() % static_cast<u32>(in.cycles - count + 1));
    for (int i = 0; i < count; ++i, ++at) in.accesses.push_back(access(at));
    return in;
  }

 private:
  Access access(int inFlight) {
    // Repeated entries weight those registers; 0 is port B.
    static constexpr u8 registers[] = {4, 5, 6, 7, 8, 9, 11, 13, 14, 13, 4, 8, 0, 5, 9};
    const u8 reg = registers[random() % std::size(registers)];
    const u8 offset = static_cast<u8>((random() % 2 ? 0x80 : 0) | reg);
    u8 value = static_cast<u8>(random());
    // Zero high bytes keep the T1 and T2 latches below 256, and masking low bytes to 0-7 often
    // makes them a few cycles.
    if (reg == 5 || reg == 7 || reg == 9) value = 0;  // latches below 256 cycles, often a few
    if (reg == 4 || reg == 6 || reg == 8) value &= random() % 2 ? 0x07 : 0x3F;
    if (reg == 11) value &= 0xE0;  // timer modes only
    // Keeps bit 7 (set or clear) and the T1 and T2 enable bits, i.e. value & 0xE0.
    if (reg == 14) value = static_cast<u8>((value & 0x80) | (value & 0x60));
    // Two in three accesses write, one in three read.
    return {inFlight, offset, random() % 3 != 0, value};
  }
  std::mt19937 random;
};

// One card is caught up lazily through the machine's memory and slot bus, the other is ticked
// after each instruction; the IRQ line and every read must agree at each step.
TEST(MockingboardCard, CatchingUpLazilyRaisesTheIrqAtTheSameBoundariesAsTickingEveryInstruction) {
  for (const u32 seed : {1u, 42u, 6522u}) {
    SCOPED_TRACE(seed);
    CardOnMachine machine(cardSlot, 0);
    Memory& lazyMemory = machine.memory;
    M6502& lazyCpu = machine.cpu;
    MockingboardCard& lazy = *machine.card;

    Memory plainMemory;
    M6502 plainCpu(&plainMemory);
    MockingboardCard plain(cardSlot, 0);
    plain.setCpu(&plainCpu);

    TimerProgram program(seed);
    std::mt19937 slices(seed);
    int rises = 0;
    bool line = false;
    for (int step = 0; step < 400'000; ++step) {
      const Instruction in = program.next();
      for (const Access& a : in.accesses) {
        lazyCpu.cycles = plainCpu.cycles = a.inFlight;
        const u16 address = static_cast<u16>(pageBase + a.offset);
        if (a.write) {
          lazyMemory.writeSlow(address, a.value);
          plain.writeSlotRom(a.offset, a.value);
        } else {
          ASSERT_EQ(lazyMemory.readSlow(address), plain.readSlotRom(a.offset)) << step;
        }
      }
      lazyCpu.cycles = plainCpu.cycles = in.cycles;
      lazyMemory.advanceCycles(in.cycles);
      plainMemory.cycleCounter += static_cast<u64>(in.cycles);
      plain.tick(in.cycles);
      // Random slice ends, one step in fifty, vary when the lazy card catches up.
      if (slices() % 50 == 0) lazyMemory.slotBus.endSlice();
      ASSERT_EQ(lazy.irqAsserted, plain.irqAsserted) << "step " << step;
      // The lazy card must never ask to be ticked after every instruction.
      ASSERT_EQ(lazyMemory.slotBus.tickCount, 0);
      if (plain.irqAsserted && !line) ++rises;
      line = plain.irqAsserted;
    }
    // More than 1000 rising edges show the timers really raised the IRQ.
    EXPECT_GT(rises, 1000);
    // Brings the lazy card up to date before the states are compared.
    lazyMemory.slotBus.endSlice();
    EXPECT_EQ(saved(lazy), saved(plain));
  }
}

TEST(MockingboardCard, IdleTimersWithoutEnabledInterruptsAskForNoTicks) {
  CardOnMachine machine(cardSlot, 0);
  Memory& memory = machine.memory;
  MockingboardCard& card = *machine.card;
  machine.cpu.cycles = 0;
  memory.writeSlow(pageBase + 11, 0x40);  // free-running T1, interrupt not enabled
  memory.writeSlow(pageBase + 4, 0x00);
  memory.writeSlow(pageBase + 5, 0x01);
  EXPECT_FALSE(card.wantsTicks);
  EXPECT_EQ(card.tickDueCycle, SlotPeripheral::noTickDue);
  memory.writeSlow(pageBase + 14, 0xC0);  // now enabled
  // The T1 latch is 0x0100; the tick falls due 0x102 cycles after the write's cycle, cycleCounter
  // + 1.
  EXPECT_EQ(card.tickDueCycle, memory.cycleCounter + 1 + 0x102);

  // Off the nominal clock it is ticked after every instruction.
  card.setCpuClockHz(2045454.0);
  card.setNominalClockHz(1022727.0);
  EXPECT_TRUE(card.wantsTicks);
  EXPECT_EQ(memory.slotBus.tickCount, 1);
}

}  // namespace
