#pragma once
// The machine's address space. Every CPU read and write, every Z80-card
// access to the 6502 bus and every inspection by the debugger goes through
// Memory. It owns the RAM and ROM of an Apple II, II+ or //e (and, through a
// MemoryProfile, of a IIc or IIc Plus), decides for each address which
// storage, soft switch, card or device answers, and keeps the paging state of
// the //e memory manager and the 16 KiB language card, the video timeline,
// the display switches and the keyboard.
//
// Fast and slow paths
// -------------------
// readFast/writeFast (inline below) finish RAM and ROM accesses with one page
// table lookup: `readPages` and `writePages` hold, per 256-byte page, a
// pointer to the storage the CPU sees there now, or null where the access
// must take the complete path (readSlow/writeSlow): the I/O page, $CFFF, the
// slot ROMs (but for the pages their cards offer for direct reading, see
// SlotBus::setDirectSlotRom), ROM reads a No-Slot Clock or machine profile
// must see, the pages holding a read-watched address, and every page while
// the bank-mismatch detector is on. Watches and the frame write log send
// single addresses' writes to the slow path by clearing their `directWrite`
// flag (setDirectWrite); a page with any such address loses its write
// pointer, and writeSlow stores the others as usual.
// The tables are rebuilt whenever an input of the routing changes
// (`updateFastPaths`), so both paths always give the same bytes and effects.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/BankId.h"
#include "core/Keyboard.h"
#include "core/MemoryProfile.h"
#include "core/NamedBytes.h"
#include "core/NoSlotClock.h"
#include "core/SlotBus.h"
#include "services/Types.h"

class DataFile;

class M6502;
class CassettePort;
class SpeakerSink;
class IwmDevice;
class IwmDriveRouter;
namespace qelp {
class CpuSocketAccelerator;
class InputTap;
class MemoryWatchSink;
class SmartPortBusPort;
}  // namespace qelp

// One change of a display switch during a frame.
struct DisplayEvent {
  u64 cycle = 0;  // video cycle of the change
  u16 line = 0;   // scan line of that cycle, 192 for every line from 192 on
  u8 switchId =
      0;  // 0 text, 1 mixed, 2 page2, 3 hires, 4 col80, 5 doubleHires, 6 an3, 7 store80, 8 altChar, 9 an2
  u8 value = 0;  // the new value, 0 or 1
  i32 pc = -1;   // address of the instruction that made the change, or -1
};

// One logged store into video memory (frame write log).
struct FrameWrite {
  u64 cycle = 0;    // video cycle of the store
  u16 address = 0;  // address stored to
  u8 oldValue = 0;  // byte before the store
  u8 newValue = 0;  // byte stored
  u8 aux = 0;       // 1 = auxiliary memory
};

// Reads and size-checks a system ROM file. On failure `error` holds
// "Cannot open ROM: <path>: " and the system's reason (or "it is a folder",
// "not a regular file"), "Unexpected ROM size: <size> bytes" followed by the
// sizes taken, or "Short read".
bool readRomFile(const char* path, NamedBytes& out, std::string& error);
// The same for a file already open (a data file the search judged), named
// by the path it was found under.
bool readRomFile(DataFile& file, NamedBytes& out, std::string& error);

class Memory {
 public:
  // ---- constants ----
  static constexpr u32 auxBankBytes =
      80 * 1024;                            // one saved auxiliary bank: 64 KiB RAM + 16 KiB language card
  static constexpr u64 cyclesPerLine = 65;  // video cycles per scan line
  static constexpr u64 linesNtsc = 262;
  static constexpr u64 linesPal = 312;
  static constexpr u64 frameCyclesNtsc = 17030;
  static constexpr u64 frameCyclesPal = 20280;
  static constexpr u64 visibleCycles = 12480;           // lines 0-191; vertical blanking follows
  static constexpr size_t frameWriteLogLimit = 262144;  // records (4 MiB) before the log restarts
  static constexpr int quietFramesLimit = 600;          // frames without display events before the log stops
  static constexpr u64 pacingSampleCycles = 8191;       // text-page hash interval while paused
  static constexpr u64 pacingQuietCycles = 102271;      // ~0.1 s of a still screen resumes typing
  static constexpr u64 pacingMaxCycles = 2045453;       // ~2 s: resume in any case
  static constexpr int hotSwitchRingSize = 128;
  static constexpr int maxBankMismatchReports = 300;

  // //e memory-manager switch bits of `iieSwitches`.
  static constexpr u16 sw80Store = 1u << 0;
  static constexpr u16 swRamRd = 1u << 1;
  static constexpr u16 swRamWrt = 1u << 2;
  static constexpr u16 swIntCxRom = 1u << 3;
  static constexpr u16 swAltZp = 1u << 4;
  static constexpr u16 swSlotC3Rom = 1u << 5;
  static constexpr u16 sw80Col = 1u << 6;
  static constexpr u16 swAltChar = 1u << 7;

  // The display soft switches, one byte each, 0 or 1, in this order.
  struct DisplayState {
    u8 text = 0;         // $C050 clears, $C051 sets
    u8 mixed = 0;        // $C052 / $C053
    u8 page2 = 0;        // $C054 / $C055
    u8 hires = 0;        // $C056 / $C057
    u8 col80 = 0;        // 80-column display
    u8 an3 = 0;          // annunciator 3: $C05E clears, $C05F sets
    u8 altChar = 0;      // //e alternate character set
    u8 doubleHires = 0;  // //e: $C05E sets, $C05F clears
    u8 store80 = 0;      // //e 80STORE
    u8 an0 = 0;          // annunciator 0: $C058 / $C059
    u8 an2 = 0;          // annunciator 2: $C05C / $C05D

    // Applies a display event's switch id; unknown ids are ignored.
    void set(u8 switchId, u8 value);
    friend bool operator==(const DisplayState&, const DisplayState&) = default;
  };

  // Paddles, buttons and switch inputs as the game I/O switches read them.
  struct GameInput {
    std::array<u8, 4> paddles{0x80, 0x80, 0x80, 0x80};  // paddle positions 0-255
    std::array<u8, 3> buttons{};                        // push buttons 0-2 (1 = pressed)
    u8 openApple = 0;                                   // //e Apple keys (1 = pressed)
    u8 solidApple = 0;
    u8 switchLineA = 0;        // extra switch input A (1 = closed)
    u8 switchLineAToPb2 = 0;   // //e: route switch A to push button 2
    u8 switchLineB = 0;        // extra switch input B
    u8 switchLineMode = 0;     // II/II+: 0 none, 1 A to PB2, 2 A and B to $C066/$C067, 3 A and B to PB0/PB1
    u8 joystickConnected = 1;  // 0: paddles and II/II+ buttons read as unplugged
    std::array<u64, 4> paddleStart{0xFFFFFFFFFFFF0000ull, 0xFFFFFFFFFFFF0000ull, 0xFFFFFFFFFFFF0000ull,
                                   0xFFFFFFFFFFFF0000ull};  // machine cycle each timer last started
    std::array<u32, 4> paddleDuration{};                    // timer lengths in cycles
    u8 digitalJoystickMode = 0;                             // 0 off, 2 port chosen by AN0, 3 second port
    std::array<u8, 2> digitalJoystickBits{};                // per port, switch bits 0-4 (1 = closed)
  };

  // ---- storage (never reallocated) ----
  std::array<u8, 0x10000> mainRam{};  // RAM $0000-$BFFF; system ROM image $C100-$FFFF; $C0xx stays 0
  std::array<u8, 0x10000>
      directWrite{};  // 1: a write below $C000 may take the fast path; change via setDirectWrite
  std::array<u8, 0x1000> lcBank1{};        // language-card RAM at $D000-$DFFF, bank 1
  std::array<u8, 0x1000> lcBank2{};        // the same, bank 2
  std::array<u8, 0x2000> lcHigh{};         // language-card RAM at $E000-$FFFF
  std::array<u8, 0x10000> auxRam{};        // the selected auxiliary 64 KiB bank
  std::array<u8, 0x1000> internalCxRom{};  // //e internal ROM for $C000-$CFFF (only $C100 up used)
  std::array<u8, 0x1000> auxLcBank1{};     // auxiliary language-card RAM
  std::array<u8, 0x1000> auxLcBank2{};
  std::array<u8, 0x2000> auxLcHigh{};
  std::vector<u8> auxBankStore;  // saved auxiliary banks, auxBankBytes each
  u32 auxBankCount = 1;          // number of auxiliary banks
  u8 auxBankIndex = 0;           // the selected bank
  u8 auxBankNone = 0;            // 1: a select named no bank; auxiliary storage reads $FF

  // ---- paging state (change through the operations, or call updateFastPaths) ----
  u8 iieMode = 0;          // 1: //e-class machine
  u16 iieSwitches = 0;     // the //e switches, bits sw80Store..swAltChar
  u8 intC8Rom = 0;         // 1: the internal ROM occupies $C800-$CFFF
  u8 lcReadRam = 0;        // 1: $D000-$FFFF reads language-card RAM, 0 ROM
  u8 lcWriteEnabled = 0;   // 1: writes to $D000-$FFFF reach language-card RAM
  u8 lcBank2Selected = 1;  // 1: bank 2 at $D000-$DFFF
  u8 lcPreWrite = 0;       // 1: the first odd read of the write-enable pair was seen

  // ---- IIc-class state ----
  std::unique_ptr<MemoryProfile> profile;  // the machine model's extras; only for a IIc-class ROM
  MemoryProfileFactory profileFactory =
      makeIIcClassProfile;                // builds the profile for a recognised IIc-class ROM
  u8 iicFixedSlotCardSeen = 0;            // a write reached a card through the IIc fixed-slot rule
  u8 iicSlot5RomEnabled = 0;              // the slot-5 card may show its ROM on a IIc; nothing sets it
  u8 iicC5Latch = 0;                      // the slot-5 card's ROM is switched in
  std::array<u8, 4> iicBankedIrqStack{};  // iicC5Latch nesting across interrupt entries
  u8 iicBankedIrqDepth = 0;
  u8 vblIrqEnabled = 0;  // IIc vertical-blank interrupt enable
  u8 vblIrqPending = 0;  // IIc vertical-blank interrupt pending
  u8 ioudis = 1;         // IIc IOUDIS switch
  u8 an1 = 0;            // annunciator 1
  u8 iicC060Bit = 0;     // forces bit 7 of $C060 on a IIc; nothing sets it

  // ---- attached devices (not owned) ----
  u64 cycleCounter = 0;              // CPU cycles since power-on
  M6502* cpu = nullptr;              // set by attachCpu
  CassettePort* cassette = nullptr;  // set by attachCassette (tests may set it: then it is ticked every step)
  SpeakerSink* speaker = nullptr;
  NoSlotClock* noSlotClock = nullptr;  // call updateFastPaths after changing it
  qelp::CpuSocketAccelerator* accelerator = nullptr;
  IwmDevice* iwm = nullptr;  // set by attachIwm
  IwmDriveRouter* driveMux = nullptr;
  qelp::SmartPortBusPort* smartPortPort = nullptr;
  bool iwmAuthoritative = true;
  // The input journal's tap while one records or plays back, else null. Set
  // inside a slice; read by the front end's input paths on any thread.
  std::atomic<qelp::InputTap*> inputTap{nullptr};
  std::atomic<u64> speakerToggleCount{0};  // every $C030-$C03F access
  std::string lastRomError;                // text of the last ROM-loading failure

  // ---- owned parts ----
  SlotBus slotBus;
  Keyboard keyboard;
  GameInput gameInput;

  // ---- video timing and display (see MemoryVideoTiming.cpp) ----
  std::atomic<int> videoStandard{0};  // 0 NTSC, 1 PAL
  u64 cpuAnchor = 0;                  // machine cycle of the last speed change
  u64 videoAnchor = 0;                // video cycle at that machine cycle
  double videoRatio = 1.0;            // video cycles per machine cycle
  u64 frameStart = 0;                 // video cycle at which the current frame began
  u64 frameLength = 0;                // frame length used for frameStart
  u64 nextFrameEventCycle = 0;        // machine cycle at or after which onFrameEvent runs
  // Machine cycle at or after which advanceCycles calls settleClock: the
  // next frame event or tick a card asked for (SlotBus::earliestTickDue),
  // or 0 while a cassette or a card needs every step.
  u64 nextClockEvent = 0;
  u8 inVisiblePart = 0;                      // the beam was in lines 0-191 at the last frame event
  mutable std::mutex displayMutex;           // guards the display states and event lists
  DisplayState displayState;                 // the live switches
  DisplayState frameStartState;              // the switches when the running frame began
  DisplayState finishedFrameStartState;      // the switches when the last finished frame began
  std::vector<DisplayEvent> runningEvents;   // changes since the running frame began
  std::vector<DisplayEvent> finishedEvents;  // changes of the last finished frame
  u64 eventFrameStart = 0;                   // frame start to which runningEvents belongs
  u8 recordDisplayEvents = 1;
  u8 accumulateEvents = 0;  // accumulate mode; nothing sets it

  // ---- frame write log ----
  std::vector<FrameWrite> frameWriteLog;
  u8 frameWriteLogActive = 0;
  u64 frameWriteLogValidFrom = 0;   // video cycle from which the log is complete
  u64 frameWriteLogFrameStart = 0;  // start of the finished frame the log serves
  int quietFrames = 0;              // frame boundaries in a row without display events
  u8 frameWriteReplayActive = 0;
  std::vector<u32> frameWriteOrder;        // record indices sorted by line
  std::vector<u16> frameWriteRecordLines;  // line of each record
  u64 frameWriteCursor = 0;                // position in frameWriteOrder
  std::vector<u16> frameWriteLines;        // lines 1-191 at which the replay changes RAM
  int frameWindowLine = -1;                // beam line of an in-progress frame
  u8 frameInProgressEnabled = 0;           // nothing sets it

  // ---- keyboard pacing after a carriage return (video cycles) ----
  u8 pacingActive = 0;
  u64 pacingStart = 0;
  u64 pacingLastChange = 0;
  u64 pacingLastSample = 0;
  u64 pacingLastHash = 0;

  // ---- watches and diagnostics (see MemoryPeekAndWatch.cpp) ----
  std::vector<u8> readWatchMap;  // empty or 64 KiB; 1 = read-watched
  u64 readWatchCount = 0;
  u8 tracedReads = 0;                        // read watches are set: readSlow reports the watched addresses
  std::array<u16, 256> readWatchesInPage{};  // read-watched addresses per page: its reads go slow
  std::vector<u8> writeWatchMap;             // empty or 64 KiB; bit 0 watched, bit 1 saved directWrite
  u64 writeWatchCount = 0;
  qelp::MemoryWatchSink* watchSink = nullptr;
  u8 hotSwitchRecording = 0;  // record every $C000-$C0FF read
  std::array<u16, hotSwitchRingSize> hotSwitchRing{};
  u32 hotSwitchTotal = 0;
  bool traceIieReboot = false;                  // QELP_TRACE_IIE_REBOOT, copied at construction
  bool bankDetectorArmed = false;               // the bank-mismatch detector runs
  std::vector<i8> bankLastWrite;                // per address below $C000: -1 never, 0 main, 1 aux
  std::vector<u8> bankLastByte;                 // the byte last written there
  static std::atomic<int> bankMismatchReports;  // reports printed by this process

  // ---- fast-path state (rebuilt by updateFastPaths) ----
  u8 fastFlat = 0;       // II/II+ RAM below $C000 served directly
  u8 fastIie = 0;        // //e RAM below $C000 served directly
  u8 fastHigh = 0;       // ROM and internal $Cx ROM may be served directly
  u8 clockRomReads = 0;  // II/II+ ROM reads of $F800-$FFFF go straight to the No-Slot Clock (readSlow)
  std::array<const u8*, 256> readPages{};     // per page: storage the CPU reads, or null
  std::array<u8*, 256> writePages{};          // per page below $C000: storage the CPU writes, or null
  std::array<u16, 256> directWriteCleared{};  // per page below $C000: addresses with directWrite 0

  // ---- construction ----
  Memory();
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  void attachCpu(M6502* cpu);
  void attachIwm(IwmDevice* iwm);
  // Wires the cassette port (null unwires it); its idle clock follows the machine's.
  void attachCassette(CassettePort* port);
  void setIIeMode(bool iie);

  // ---- CPU-side access (CpuBus) ----
  [[gnu::always_inline]] u8 readFast(u16 addr) {
    const u8* page = readPages[addr >> 8];
    if (page) [[likely]]
      return page[addr & 0xFF];
    return readSlow(addr);
  }
  [[gnu::always_inline]] void writeFast(u16 addr, u8 value) {
    u8* page = writePages[addr >> 8];
    if (page) [[likely]] {
      page[addr & 0xFF] = value;
      return;
    }
    writeSlow(addr, value);
  }
  u64 cycleCount() const { return cycleCounter; }
  // After every CPU step: the clock, then (settleClock) the cassette, the
  // cards and the frame events. One compare per step while none is due.
  [[gnu::always_inline]] void advanceCycles(int n) {
    if (n <= 0) return;
    cycleCounter += static_cast<u64>(n);
    if (cycleCounter >= nextClockEvent) [[unlikely]]
      settleClock(n);
  }
  // Ticks the cassette, the cards that want ticks and those whose asked-for
  // tick has come, raises a due frame event, and works out nextClockEvent again.
  void settleClock(int n);
  // Makes the next clock advance raise a frame event (after the video clock
  // or standard changed).
  void requestFrameEvent() {
    nextFrameEventCycle = 0;
    nextClockEvent = 0;
  }
  void interruptEntered();
  void interruptReturned();

  // The read of a page without a read pointer: the common cheap cases first
  // (a card's register, the clock's ROM, quickKeyboardRead), then
  // readComplete, which decides everything else.
  u8 readSlow(u16 addr);
  u8 readComplete(u16 addr);
  // A read of $C000-$C00F that only returns the keyboard latch, as a program
  // waiting for a key does in every turn of its loop: no typed key waits
  // behind an unread latch, no pause after a carriage return is timing the
  // screen, and no read watch, switch recording or accelerator sees I/O
  // reads. It has readIo's one side effect ($C0xx reads outside $C0Dx
  // switch the IIc's slot-5 ROM out). -1, with nothing changed, otherwise.
  // Nothing here looks at the CPU or the machine clock, so the CPU's run
  // loop calls it too, without leaving the loop.
  [[gnu::always_inline]] int quickKeyboardRead(u16 addr) {
    if ((addr & 0xFFF0) != 0xC000) return -1;
    if ((tracedReads | hotSwitchRecording | pacingActive) || accelerator) return -1;
    if (!iieMode && (addr & 0x0E) == 0x0C) return -1;  // $C00C/$C00D also switch a II's 80-column card
    if (keyboard.paused.load(std::memory_order_acquire)) return -1;
    const u8 latch = keyboard.published.load(std::memory_order_acquire);
    if (!(latch & 0x80) && keyboard.queueNonEmpty.load(std::memory_order_acquire)) return -1;
    iicC5Latch = 0;
    return latch;
  }
  void writeSlow(u16 addr, u8 value);
  // For the CPU's run loop, which would otherwise store its registers and
  // call readSlow: a II/II+ ROM read of $F800-$FFFF that only steps the
  // No-Slot Clock's recognizer (NoSlotClock::recognize) gives the ROM byte
  // here. -1, with nothing changed, for any other read of a page without a
  // read pointer. Nothing here looks at the CPU or the machine clock.
  [[gnu::always_inline]] int readRomPastClock(u16 addr) {
    if (!clockRomReads || addr < 0xF800 || !noSlotClock->recognize(addr)) return -1;
    return mainRam[addr];
  }
  // The machine clock plus the cycles of the instruction in progress.
  u64 currentCycle() const;
  void tickCassette(int cycles);

  // ---- paging (MemoryPaging.cpp) ----
  // Whether an access below $C000 goes to aux RAM: ALTZP for the zero page
  // and stack, 80STORE with PAGE2 for the display pages, else `ramSwitch`
  // (RAMRD for reads, RAMWRT for writes).
  bool auxSelected(u16 addr, u16 ramSwitch) const;
  bool auxSelectedForRead(u16 addr) const { return auxSelected(addr, swRamRd); }
  bool auxSelectedForWrite(u16 addr) const { return auxSelected(addr, swRamWrt); }
  u8 readIIeBanked(u16 addr);
  void setIIeSwitch(u16 addr);
  u8 languageCardSwitch(u16 addr, bool isWrite);
  u8 readHighArea(u16 addr) const;
  void writeHighArea(u16 addr, u8 value);
  void selectAuxBank(u8 value);
  void fillPowerOnPattern();
  void reset();
  void resetSwitches(bool warm);
  void updateFastPaths();
  u64 elapsedMachineCycles(u64 from, u64 to);
  qelp::CpuSocketAccelerator* ioAccelerator() const;
  bool offerReadToAccelerator(qelp::CpuSocketAccelerator* board, u16 addr, u8& out);
  bool writeAllowed(u16 addr) const;
  // Sets an address's fast-write permission and keeps its page's entry in step.
  void setDirectWrite(u16 addr, bool on);
  bool forcedSlowWrite(u16 addr) const;
  // The IIc/internal-ROM view of $C100-$CFFF is in force.
  bool internalCxView() const;

  // ---- ROM loading (MemoryRom.cpp) ----
  // 0 when the file cannot be read or placed: lastRomError says why, and
  // the caller reports it (nothing is logged, so it is said once).
  int loadAppleIIRom(const char* path, bool twoBanks);
  int loadAppleIIRom(DataFile& file, bool twoBanks);
  int installRomNotifyingCards(const NamedBytes& rom, bool twoBanks);
  int installRom(const NamedBytes& rom, bool twoBanks);

  // ---- soft switches and game I/O (MemorySoftSwitches.cpp) ----
  u8 softSwitch(u16 addr, bool isWrite, u8 value);
  bool readIIeStatus(u8 reg, u8& out);
  u8 readGameIo(u8 reg);
  void triggerPaddles(u64 now);

  // ---- video timing and display events (MemoryVideoTiming.cpp) ----
  u64 videoCycles(u64 machineCycle) const;
  u64 currentVideoCycle() const { return videoCycles(currentCycle()); }
  void onFrameEvent();
  u64 nextVblStartCycle(u64 machineCycle) const;
  bool vblInterruptDue() const;
  u8 floatingBus() const;
  u8 floatingBusAt(u64 videoCycle) const;
  // Called with displayMutex held, right after a live switch changed.
  void recordDisplayEvent(u8 switchId, u8 value);
  int currentInstructionPc() const;
  std::vector<DisplayEvent> takeDisplayEvents();
  // The video clock keeps nominal time while the CPU runs at 1 / ratio speed.
  void setVideoRatio(double ratio);

  // ---- frame write log (MemoryFrameWriteLog.cpp) ----
  bool buildFrameWriteLog(const std::function<bool(u16 address, u8 aux)>* filter);
  void replayFrameWritesToLine(int line);
  void endFrameWriteReplay();
  bool frameInProgress() const;
  void noteVideoWrite(u16 address, u8 value);

  // ---- keyboard (MemoryKeyboard.cpp) ----
  u8 readKeyboard();
  u64 textPageHash() const;

  // ---- inspection and watches (MemoryPeekAndWatch.cpp) ----
  u8 peek(u16 addr) const;
  void copyCpuView(u8* out) const;
  BankId describeAddress(u16 addr, bool isWrite) const;
  void setReadWatch(u16 addr, bool on);
  void setWriteWatch(u16 addr, bool on);
  void clearReadWatches();
  void clearWriteWatches();
  std::string summarizeHotSwitches() const;
  std::string describeLanguageCard() const;

  // ---- snapshot (MemorySnapshot.cpp) ----
  // Appends the machine's fixed environment (version 1): mode flags, the
  // video standard, the ROM as the CPU sees it above $D000, the internal
  // $Cx ROM and the profile's ROM banks.
  void writeEnvChunk(std::vector<u8>& out) const;
  // Appends the machine's changing extension state (version 1): switches,
  // language-card and auxiliary RAM, then eleven length-prefixed sub-blocks
  // (IWM, profile, IIc latches, No-Slot Clock, three 3.5-inch drives, the
  // IIc slot-4 card, the accelerator, the video clock mapping, joystick
  // adapter); an absent device gives an empty sub-block. The selected
  // auxiliary bank is first copied into its slot of the bank store.
  void writeMexChunk(std::vector<u8>& out);

  // The address of the instruction under way (during an interrupt entry, the
  // address interrupted); 0 without a CPU.
  u16 cpuInstructionPc() const;

 private:
  // Display-state bytes with their switch ids; display mutex held.
  void setDisplaySwitch(u8 DisplayState::*field, u8 switchId, u8 value);
  u8 readCx(u16 addr);
  void writeCx(u16 addr, u8 value);
  u8 readIo(u16 addr);
  void writeIo(u16 addr, u8 value);
  void writeLow(u16 addr, u8 value);
  // Language-card array serving $D000-$FFFF now (main or auxiliary), and the offset in it.
  const u8* languageCardByte(u16 addr) const;
  u8* languageCardByte(u16 addr);
  // The card that answers a slot's $Cn00 page on a IIc by its iicSlot, or null.
  SlotPeripheral* fixedSlotCard(int slot) const;
  u8 clockSees(u16 addr, u8 value);
  void clockSeesWrite(u16 addr);
  bool clockWatchesSlot(int slot) const;
  void setIntC8Rom(u8 on);
  void remapLowPages();
  void remapHighPages();
  void checkBankMismatch(u16 addr, bool aux, u8 value);
  void rollFrameWriteLog(u64 previousFrameStart, bool hadEvents);
  void resetFrameWriteLog();
  void setVideoDirectWrites(bool on);
  void logVideoWrite(u16 address, u8 value, bool aux);
  u8& frameLogByte(u16 address, u8 aux);
  std::vector<DisplayEvent> mergedInProgressEvents() const;
  int beamLine() const;
  void annunciator(u8 c);
  u8 paddleTimerRunning(int index);
  double cardSpeedMultiplier() const;
  void dropVblInterrupt();
  // CPU links (MemoryCpuLink.cpp): the only code that needs the CPU's header.
  int cpuInFlightCycles() const;
  const int* cpuInFlightCyclesRef() const;  // null without a CPU
  u16 cpuPc() const;
  void cpuSetIrqSource(int source, bool level);
  void cpuTriggerNmi();
  void cpuDumpJumpTrail(const char* title);
};
