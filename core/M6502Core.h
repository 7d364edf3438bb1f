#pragma once
// The 6502 / 65C02 processor, as a template over the bus it runs on.
//
// The machine runs it over Memory (M6502, core/M6502.h); the CPU tests and
// benchmarks run the same code over FlatBus or a recording bus. The bus is a
// concrete type, so every access is a direct (usually inlined) call.
//
// The member functions are defined in core/M6502Execution.h, which only
// the files that instantiate the template include (core/M6502.cpp for
// Memory, core/M6502Flat.cpp for FlatBus, and tests with buses of their own).
// This header needs no complete bus type, so Memory's own header can include
// core/M6502.h.
//
// One step is one of: two idle cycles while halted, an interrupt entry, one
// instruction, or (without a debug hook) an interrupt entry followed by the
// handler's first instruction. The machine clock the bus keeps advances once
// per step, after the instruction; inside an instruction every access is
// stamped with that clock plus `cycles`, the in-flight count, which the
// instruction code sets before each access to the cycle the access falls on.
//
// step() runs on the registers in this object. run() keeps them in a local
// copy between calls out of its loop (core/M6502RunContext.h) and writes
// them back before each, so what the bus, the cards and the debugger see is
// the same either way. Over a bus with page tables run() looks at the
// interrupt lines and halts only after such calls and after the instructions
// that halt or may clear I, which is where they can change: the lines are
// raised by cards and the machine during bus accesses and clock events, on
// the emulation thread (triggerNmi and setIrqSource from anywhere else would
// be seen late).

#include <array>
#include <atomic>
#include <string>
#include <utility>

#include "core/M6502Arithmetic.h"
#include "core/M6502DebugHook.h"
#include "core/OpcodeTable.h"
#include "services/Types.h"

template <class Bus>
class BasicM6502;
template <class Bus>
class M6502RunContext;

class Memory;

// The CPU type and hook type the run loop hands to the debug hook: the
// machine's CPU is M6502 with M6502DebugHook; any other bus uses the template
// itself.
template <class Bus>
struct M6502Types {
  using Cpu = BasicM6502<Bus>;
  using Hook = BasicM6502DebugHook<BasicM6502<Bus>>;
};
template <>
struct M6502Types<Memory> {
  using Cpu = M6502;
  using Hook = M6502DebugHook;
};

template <class Bus>
class BasicM6502 : public M6502Arithmetic<BasicM6502<Bus>> {
 public:
  using Cpu = typename M6502Types<Bus>::Cpu;
  using DebugHook = typename M6502Types<Bus>::Hook;
  // One entry of the dispatch table: the whole instruction for one opcode.
  using Handler = void (*)(BasicM6502&);

  // Status register bits.
  static constexpr u8 flagC = 0x01;  // carry
  static constexpr u8 flagZ = 0x02;  // zero
  static constexpr u8 flagI = 0x04;  // IRQ disable
  static constexpr u8 flagD = 0x08;  // decimal mode
  static constexpr u8 flagB = 0x10;  // break: pushed by BRK and PHP, kept set by PLP and RTI
  static constexpr u8 flagU = 0x20;  // unused, reads as 1
  static constexpr u8 flagV = 0x40;  // overflow
  static constexpr u8 flagN = 0x80;  // negative

  static constexpr u16 nmiVector = 0xFFFA;
  static constexpr u16 resetVector = 0xFFFC;
  static constexpr u16 irqVector = 0xFFFE;
  // The number of interrupt sources (slots 0-7, bit 8 the IIc vertical blank).
  static constexpr int irqSourceCount = 32;

  Bus* memory = nullptr;                 // the address space; not owned, may be null
  bool brkTrace = false;                 // every BRK writes the BRK trace
  u8 A = 0, X = 0, Y = 0;                // registers
  u8 P = 0x24;                           // status N V 1 B D I Z C (bit 7 to bit 0)
  u8 SP = 0xFF;                          // stack pointer into page 1
  u32 nmiPending = 0;                    // an NMI edge was latched and not yet taken
  std::atomic<u32> irqSources{0};        // one bit per source; IRQ asserted while non-zero
  u16 PC = 0;                            // program counter
  u16 effectiveAddress = 0;              // operand address of the current instruction
  i32 cycles = 0;                        // in-flight cycle count; after a step, the step's total
  u32 running = 0;                       // set by run, cleared by stop
  DebugHook* debugHook = nullptr;        // not owned, may be null
  bool tookInterrupt = false;            // the last step was an interrupt entry alone (with a hook)
  std::array<Handler, 256> table{};      // this instance's dispatch table, one handler per opcode
  CpuKind kind = cpuKind65C02;           // the kind the table was built for
  CpuKind requestedKind = cpuKind65C02;  // the kind last asked for with setKind
  bool force65C02 = false;               // setKind builds the 65C02 table whatever is asked
  bool plain65C02 = false;               // the 65C02 table leaves out the bit instructions, WAI, STP
  bool halted = false;                   // nothing is fetched (after STP, a jam, or WAI)
  bool waiting = false;                  // the halt came from WAI; the next interrupt request ends it
  u64 haltCycle = 0;                     // the bus cycle at which the last halt began (its instruction's end)
  bool inInterruptEntry = false;         // the accesses under way push PC and P and read the vector

  // PC comes from the reset vector, or is $F800 without memory.
  explicit BasicM6502(Bus* memory);
  BasicM6502(const BasicM6502&) = delete;
  BasicM6502& operator=(const BasicM6502&) = delete;

  // --- kind and table ---
  // Remembers k and builds the table for it (for the 65C02 when force65C02).
  void setKind(CpuKind k);
  // Builds the table for k, honouring plain65C02 and force65C02.
  void installOpcodeTable(CpuKind k);
  // The opcode set the table was last built from.
  OpcodeSet opcodeSet() const { return set; }

  // --- lines and resets ---
  // Registers to their power-up values, PC from the reset vector.
  void powerOn();
  // The RESET line: I set (65C02: D cleared), SP down by 3, PC from the vector.
  void reset();
  void triggerNmi() { nmiPending = 1; }
  // Raises (level true) or drops interrupt source (source modulo 32).
  void setIrqSource(int source, bool level);

  // --- running ---
  // Steps until the budget is used or stop is called; returns the cycles run,
  // which may exceed the budget by the last step.
  int run(int cycleBudget);
  // One step; afterwards cycles holds its total.
  void step();
  // Makes run return after the current step.
  void stop() { running = 0; }
  // The next step only idles: the CPU is halted, and no interrupt request
  // ends a WAI. Such a step executes nothing, though a debug hook sees it.
  bool idlesNextStep() const { return halted && !waitEnds(); }
  // The machine clock plus the in-flight count: inside an instruction, the
  // cycle of the access in progress.
  u64 currentCycle() const;

 private:
  friend class M6502RunContext<Bus>;
  using RunContext = M6502RunContext<Bus>;

  // The whole instruction for one opcode, over the CPU itself or the run
  // loop's register copy.
  template <OpcodeSet S, u8 Opcode, class Regs>
  [[gnu::always_inline]] inline static void execute(Regs& c);
  template <OpcodeSet S, size_t... Opcodes>
  static constexpr std::array<Handler, 256> handlersFor(std::index_sequence<Opcodes...>);

  // --- bus access at a given in-flight cycle ---
  [[gnu::always_inline]] u8 read(u16 addr, int inFlight);
  [[gnu::always_inline]] u8 fetch(u16 addr, int inFlight) { return read(addr, inFlight); }
  [[gnu::always_inline]] void write(u16 addr, u8 value, int inFlight);
  [[gnu::always_inline]] void push(u8 value, int inFlight);
  [[gnu::always_inline]] u8 pull(int inFlight);
  u16 readVector(u16 vector, int inFlight);
  void signalInterruptEntered();
  void signalInterruptReturned();
  // A step on the CPU object checks halts and interrupts at its start anyway.
  void attendBeforeNextStep() {}
  // Called by a halting instruction once its cycle count is set; the bus
  // clock still stands at the instruction's start.
  void noteHalt() {
    haltCycle = (memory ? static_cast<u64>(memory->cycleCount()) : 0) + static_cast<u64>(cycles);
  }

  // --- pieces of a step ---
  // A halted CPU resumes: it waits (WAI) and an interrupt is requested.
  bool waitEnds() const { return waiting && (nmiPending || irqSources.load(std::memory_order_relaxed) != 0); }
  void runTraced(int cycleBudget, int& total);
  template <bool Traced>
  bool runHooked(int cycleBudget, int& total);
  // Untraced runs on the register copy; with a filter, hands back before an
  // instruction whose address is marked in it.
  void runOnCopy(int cycleBudget, int& total, const u8* filter);
  template <OpcodeSet S>
  void runOnCopyFor(int cycleBudget, int& total, const u8* filter);
  template <OpcodeSet S, bool Filtered>
  void runOnCopyWith(int cycleBudget, int& total, const u8* filter);
  void runStepsOnCpu(int cycleBudget, int& total, const u8* filter);
  template <bool Traced>
  [[gnu::always_inline]] void stepWith();
  template <bool Traced>
  [[gnu::always_inline]] void executeInstruction();
  void enterInterrupt(u16 vector);
  u16 readResetVector() const;

  // --- diagnostics (process-wide state in core/M6502Diagnostics.h) ---
  void traceInstruction(u16 pc, u8 opcode);
  void traceResetEntry(u16 previousPc);
  void traceBrk(u16 brkPc);
  void traceHangStep();
  void appendStackBytes(std::string& line);

  OpcodeSet set = OpcodeSet::full65C02;  // the set the table was built from
};
