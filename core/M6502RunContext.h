#pragma once
// The register copy the CPU's run loop works on.
//
// Between events the loop keeps A, X, Y, P, SP, PC, the in-flight cycle
// count and the operand address in this object, a local of the loop that
// never leaves it, so the compiler keeps them in host registers instead of
// storing every change into the CPU object. Everything outside the loop
// sees the CPU object, so the copy is written back (`store`) before any call
// that may look at or change the CPU, and read again (`load`) after it: a
// bus access that leaves the page tables (I/O, soft switches, cards,
// watchpoints), a clock event (cards, frame events), the interrupt-mapping
// calls, the BRK trace, and the end of the run. What the rest of the
// machine sees is therefore exactly what it sees when the CPU steps one
// instruction at a time.
//
// How much of an access can stay in the loop depends on the bus:
//   - a bus with page tables (`PageTableBus`, the machine's Memory) answers
//     RAM and ROM from its tables in the loop and only its slow path is a
//     call out; the II/II+ ROM reads that only step the No-Slot Clock's
//     recognizer stay in the loop too (`ClockWatchedRomBus`), and so do
//     the keyboard reads of a program waiting for a key (`KeyboardPollBus`);
//   - a bus whose accesses never look at the CPU (`CpuBlindBus`, the flat
//     test bus) is called directly;
//   - any other bus (the tests' recording bus reads the in-flight count) is
//     treated as a call out at every access.
//
// Every member is always inlined, so the copy's address never leaves the
// loop and the compiler can keep it in registers.

#include <concepts>

#include "core/M6502Arithmetic.h"
#include "services/Types.h"

template <class Bus>
class BasicM6502;

template <class Bus>
concept PageTableBus = requires(Bus& bus, u16 addr, u8 value, int n) {
  { bus.readPages[0] } -> std::convertible_to<const u8*>;
  { bus.writePages[0] } -> std::convertible_to<u8*>;
  { bus.readSlow(addr) } -> std::same_as<u8>;
  bus.writeSlow(addr, value);
  bus.cycleCounter;
  bus.nextClockEvent;
  bus.settleClock(n);
};

// A page-table bus whose No-Slot Clock watches ROM reads: the reads that
// only step the clock's recognizer stay in the loop (readRomPastClock).
template <class Bus>
concept ClockWatchedRomBus = requires(Bus& bus, u16 addr) {
  { bus.readRomPastClock(addr) } -> std::same_as<int>;
};

// A page-table bus that answers a keyboard poll without the CPU
// (quickKeyboardRead). Only the data reads of instructions with an absolute
// operand try it (readAbsoluteData), as programs poll $C000: a check at
// every read would grow the loop for nothing.
template <class Bus>
concept KeyboardPollBus = requires(Bus& bus, u16 addr) {
  { bus.quickKeyboardRead(addr) } -> std::same_as<int>;
};

template <class Bus>
concept CpuBlindBus = Bus::accessesIgnoreTheCpu;

template <class Bus>
class M6502RunContext : public M6502Arithmetic<M6502RunContext<Bus>> {
 public:
  using Cpu = BasicM6502<Bus>;

  [[gnu::always_inline]] explicit M6502RunContext(Cpu& cpu)
      : cpu(cpu), memory(cpu.memory), halted(cpu.halted), waiting(cpu.waiting), brkTrace(cpu.brkTrace) {
    load();
  }
  M6502RunContext(const M6502RunContext&) = delete;
  M6502RunContext& operator=(const M6502RunContext&) = delete;

  u8 A = 0, X = 0, Y = 0, P = 0, SP = 0;
  u16 PC = 0;
  u16 effectiveAddress = 0;
  i32 cycles = 0;
  // With page tables: the machine clock and the cycle of its next event,
  // kept here between call-outs.
  u64 clock = 0;
  u64 nextClockEvent = 0;
  // With page tables the loop makes one test per step: a step that ends at
  // or past `attentionClock` takes the slow way, which settles a due clock
  // event, leaves at the end of the budget (`budgetEnd`, on the same clock)
  // or when a call-out stopped the run, and hands halts and interrupts to
  // the CPU object's step. It is the earlier of the next clock event and the
  // end of the budget, and 0 after every call-out (a card may have raised an
  // interrupt line) and after an instruction that halts or may unmask an
  // interrupt.
  u64 attentionClock = 0;
  u64 budgetEnd = 0;
  // With page tables: the page of the last instruction-stream read.
  static constexpr unsigned noCodePage = 0x100;
  const u8* codePage = nullptr;
  unsigned codePageNumber = noCodePage;
  // Set by every write-back: the loop then checks whether the call it made
  // stopped the run or changed the hook, the traces or the opcode set.
  bool calledOut = false;

  // Reads the CPU object's registers into the copy. Each value passes an
  // empty asm on its own: without it the compiler turns the field-by-field
  // copy into one wide move and then keeps A, X, Y and P packed in a single
  // host register, unpacking them in every instruction.
  [[gnu::always_inline]] void load() {
    A = separate(cpu.A);
    X = separate(cpu.X);
    Y = separate(cpu.Y);
    P = separate(cpu.P);
    SP = separate(cpu.SP);
    PC = separate(cpu.PC);
    effectiveAddress = separate(cpu.effectiveAddress);
    cycles = separate(cpu.cycles);
    if constexpr (PageTableBus<Bus>) {
      clock = memory->cycleCounter;
      nextClockEvent = memory->nextClockEvent;
      codePageNumber = noCodePage;
      attentionClock = 0;
    }
  }
  // Writes the copy back into the CPU object (and the clock into the bus),
  // noting that something outside the loop may look at it next. The
  // compiler barriers keep the byte registers' stores apart for the same
  // reason as in load: merged, they make the compiler pack the registers.
  [[gnu::always_inline]] void store() {
    calledOut = true;
    if constexpr (PageTableBus<Bus>) memory->cycleCounter = clock;
    cpu.A = A;
    asm volatile("" ::: "memory");
    cpu.X = X;
    asm volatile("" ::: "memory");
    cpu.Y = Y;
    asm volatile("" ::: "memory");
    cpu.P = P;
    asm volatile("" ::: "memory");
    cpu.SP = SP;
    cpu.PC = PC;
    cpu.effectiveAddress = effectiveAddress;
    cpu.cycles = cycles;
  }

  [[gnu::always_inline]] u8 read(u16 addr, int inFlight) {
    if constexpr (PageTableBus<Bus>) {
      const u8* page = memory->readPages[addr >> 8];
      if (page) [[likely]]
        return page[addr & 0xFF];
      if constexpr (ClockWatchedRomBus<Bus>) {
        const int rom = memory->readRomPastClock(addr);
        if (rom >= 0) return static_cast<u8>(rom);
      }
      cycles = inFlight;
      store();
      const u8 value = memory->readSlow(addr);
      load();
      return value;
    } else if constexpr (CpuBlindBus<Bus>) {
      return memory->readFast(addr);
    } else {
      cycles = inFlight;
      store();
      const u8 value = memory->readFast(addr);
      load();
      return value;
    }
  }

  // The data read of an instruction with an absolute operand (LDA $C000).
  [[gnu::always_inline]] u8 readAbsoluteData(u16 addr, int inFlight) {
    if constexpr (PageTableBus<Bus> && KeyboardPollBus<Bus>) {
      const int key = memory->quickKeyboardRead(addr);
      if (key >= 0) return static_cast<u8>(key);
    }
    return read(addr, inFlight);
  }

  // A read of the instruction stream: the page of the last one is kept, so
  // most opcode and operand fetches skip the page table. Page tables change
  // only in calls out of the loop, and load forgets the page after each.
  // inFlight is 0 for an opcode.
  [[gnu::always_inline]] u8 fetch(u16 addr, int inFlight) {
    if constexpr (PageTableBus<Bus>) {
      const unsigned pageNumber = addr >> 8;
      if (pageNumber == codePageNumber) [[likely]]
        return codePage[addr & 0xFF];
      const u8* page = memory->readPages[pageNumber];
      if (page) [[likely]] {
        // Two pages are not kept, so that the loop's next opcode fetch
        // misses and takes its full way: $FAxx, where the reset-entry trace
        // waits, and page 0 reached by an operand (an instruction that
        // wraps past $FFFF is followed by a jump in the trail).
        if (pageNumber != 0xFA && (pageNumber != 0 || inFlight == 0)) {
          codePage = page;
          codePageNumber = pageNumber;
        }
        return page[addr & 0xFF];
      }
    }
    return read(addr, inFlight);
  }

  [[gnu::always_inline]] void write(u16 addr, u8 value, int inFlight) {
    if constexpr (PageTableBus<Bus>) {
      u8* page = memory->writePages[addr >> 8];
      if (page) [[likely]] {
        page[addr & 0xFF] = value;
        return;
      }
      cycles = inFlight;
      store();
      memory->writeSlow(addr, value);
      load();
    } else if constexpr (CpuBlindBus<Bus>) {
      memory->writeFast(addr, value);
    } else {
      cycles = inFlight;
      store();
      memory->writeFast(addr, value);
      load();
    }
  }

  [[gnu::always_inline]] void push(u8 value, int inFlight) {
    write(static_cast<u16>(0x0100 | SP), value, inFlight);
    --SP;
  }
  [[gnu::always_inline]] u8 pull(int inFlight) {
    ++SP;
    return read(static_cast<u16>(0x0100 | SP), inFlight);
  }
  [[gnu::always_inline]] u16 readVector(u16 vector, int inFlight) {
    const u8 low = read(vector, inFlight);
    return static_cast<u16>(low | (read(static_cast<u16>(vector + 1), inFlight + 1) << 8));
  }

  // With page tables: after a halt or an instruction that may unmask an
  // interrupt, the next step starts with the checks of the slow way.
  [[gnu::always_inline]] void attendBeforeNextStep() {
    if constexpr (PageTableBus<Bus>) attentionClock = 0;
  }

  // Called by a halting instruction once its cycle count is set: the halt
  // begins where the instruction ends. The clock (with page tables, the
  // copy's; else the bus's own) still stands at the instruction's start.
  [[gnu::always_inline]] void noteHalt() {
    if constexpr (PageTableBus<Bus>) {
      cpu.haltCycle = clock + static_cast<u64>(cycles);
    } else {
      cpu.haltCycle = static_cast<u64>(memory->cycleCount()) + static_cast<u64>(cycles);
    }
  }

  // With page tables: the step's clock event, due at the end of a step of
  // n cycles that reached it.
  [[gnu::always_inline]] void settleClockEvent(int n) {
    store();
    memory->settleClock(n);
    load();
  }

  // The end of a step without page tables: the bus's clock advances by n.
  [[gnu::always_inline]] void advanceClock(int n) {
    if constexpr (CpuBlindBus<Bus>) {
      memory->advanceCycles(n);
    } else {
      store();
      memory->advanceCycles(n);
      load();
    }
  }

  [[gnu::always_inline]] void signalInterruptEntered() {
    store();
    memory->interruptEntered();
    load();
  }
  [[gnu::always_inline]] void signalInterruptReturned() {
    store();
    memory->interruptReturned();
    load();
  }
  [[gnu::always_inline]] void traceBrk(u16 brkPc) {
    store();
    cpu.traceBrk(brkPc);
    load();
  }

  template <class T>
  [[gnu::always_inline]] static T separate(T value) {
    asm("" : "+r"(value));
    return value;
  }

  Cpu& cpu;
  Bus* const memory;
  bool& halted;   // set by JAM, STP and WAI; the loop leaves halts to the CPU's own step
  bool& waiting;  // set by WAI
  const bool& brkTrace;
};
