#pragma once
// The machine's backplane: eight slots, the device-select registers
// $C080-$C0FF, the slot ROM pages $C100-$C7FF and the shared expansion ROM
// window $C800-$CFFF, which belongs to at most one card at a time. It also
// carries the cards' interrupt lines, ticks them and resets them.

#include <array>
#include <deque>
#include <functional>
#include <memory>

#include "core/SlotPeripheral.h"
#include "services/Types.h"

struct SlotAccessRecord {
  u64 clock = 0;    // machine cycle of the access
  u16 address = 0;  // the address accessed
  u8 value = 0;     // the byte read or written
  u8 isWrite = 0;   // 1 write, 0 read
};

// Per-slot access log; a slot is logged while its bit in tracedSlots is set.
struct SlotAccessLog {
  std::deque<SlotAccessRecord> records;  // oldest first
  u64 capacity = 65536;                  // records kept; 0 = no limit
  u64 dropped = 0;                       // oldest records dropped to make room
};

class SlotBus {
 public:
  static constexpr int slotCount = 8;

  std::array<std::unique_ptr<SlotPeripheral>, slotCount> cards;  // index = slot; owned
  std::array<SlotPeripheral*, slotCount> tickList{};      // cards ticked as the clock advances (wantsTicks)
  int tickCount = 0;                                      // entries used in tickList
  u64 earliestTickDue = SlotPeripheral::noTickDue;        // no card asked for a tick before this cycle
  SlotPeripheral* ioInterceptor = nullptr;                // card that sees I/O accesses first, or null
  int expansionRomOwner = -1;                             // slot 1-7 owning $C800-$CFFF, -1 for none
  std::function<void(int slot, bool level)> irqCallback;  // the CPU's per-slot IRQ source; empty without CPU
  std::function<void()> nmiCallback;                      // the CPU's NMI trigger; nothing calls it
  u8 secondLineMask = 0;                                  // bit n: slot n holds the second line
  std::function<u8()> floatingBusSource;                  // the byte the video scanner reads now
  qelp::Z80Observer* z80Observer = nullptr;               // given to every card's Z80 core
  qelp::CardTraceSink* cardTraceSink = nullptr;           // given to every card
  u8 tracedSlots = 0;                                     // bit n: slot n is logged (setTracedSlots)
  std::array<SlotAccessLog, slotCount> accessLogs;        // one per slot
  std::function<u64()> clock;                             // time stamp of the access log
  std::function<u64(u64 cycle)> nextVideoEventCycle;      // next vertical-blanking start after a cycle
  std::function<u64()> currentCycle;                      // machine clock plus the running instruction
  u64* cycleCounterRef = nullptr;                         // the machine clock itself
  // The running instruction's cycles so far (currentCycle minus the machine
  // clock), read directly by the cards that date accesses on every read.
  const int* inFlightCyclesRef = nullptr;
  u64* clockEventRef = nullptr;  // the machine's next clock event: set to 0 when the tick list changes
  u8* auxRam = nullptr;          // Memory's auxiliary 64 KiB
  // Per slot: the 256 bytes the card's readSlotRom answers, offered by the
  // card so that the CPU may read its $Cn00 page directly; null = ask the card.
  std::array<const u8*, slotCount> directSlotRom{};
  std::function<void()> slotRomPagesChanged;  // Memory rebuilds its page table
  // Per slot: a card's quick answer to a read of one of its registers, tried
  // before the complete path (readIo): the byte, or -1 when the complete
  // path must take the read. It gets the machine clock and the running
  // instruction's cycles before the access, and must leave the card exactly
  // as the complete read would. Null = always the complete path.
  using QuickIoRead = int (*)(SlotPeripheral& card, u8 reg, u64 clock, int inFlight);
  std::array<QuickIoRead, slotCount> quickIoReads{};

  SlotBus() = default;
  SlotBus(const SlotBus&) = delete;
  SlotBus& operator=(const SlotBus&) = delete;
  // Callbacks and logs go first, the cards last.
  ~SlotBus();

  // Puts a card into a slot (null empties it); the previous card is deleted.
  void insertCard(int slot, std::unique_ptr<SlotPeripheral>&& card);
  SlotPeripheral* card(int slot) const {
    return slot >= 0 && slot < slotCount ? cards[static_cast<size_t>(slot)].get() : nullptr;
  }
  void resetCards(bool powerOn);
  void tickCards(int cycles);
  // Rebuilds tickList from the cards' wantsTicks (SlotPeripheral::setWantsTicks).
  // Not to be called from inside a card's tick.
  void refreshTickList();
  // A card asked for a tick at `cycle` (SlotPeripheral::setTickDue): the
  // machine's next clock event comes no later.
  void noteTickDue(u64 cycle);
  // After a step of `cycles` that brought the machine clock to `now`: ticks,
  // in slot order, each card off the tick list whose tick has come due.
  void tickDueCards(u64 now, int cycles);
  // At the end of every slice: each card's onSliceEnd.
  void endSlice();

  // Direct slot ROM reads. A card whose $Cn00 reads have no effect beyond
  // their byte offers the page those reads return (null withdraws it); the
  // bytes must stay valid while offered. Memory then serves the page from its
  // page table wherever a read would reach the card with nothing else to do.
  void setDirectSlotRom(int slot, const u8* page);
  // The offered page while a direct read gives what readSlotRom would: no
  // interceptor, the slot not traced, the card not claiming $C800-$CFFF.
  const u8* directSlotRomPage(int slot) const;
  // The card in a slot offers (or, with null, withdraws) its quick register
  // reads; from any other card (one that another card wraps, say) the offer
  // is ignored, so that the reads keep going through the card in the slot.
  void setQuickIoRead(const SlotPeripheral& card, QuickIoRead read);
  // A register read answered by the card's quick read where it offers one
  // and the bus has nothing else to do for it (no interceptor, the slot not
  // traced); -1 for the complete path.
  [[gnu::always_inline]] int quickIoRead(u16 address, u64 clock, int inFlight) {
    const size_t slot = (address >> 4) & 7;
    const QuickIoRead read = quickIoReads[slot];
    if (!read || ioInterceptor || (tracedSlots >> slot) & 1) return -1;
    return read(*cards[slot], static_cast<u8>(address & 15), clock, inFlight);
  }
  void setTracedSlots(u8 slots);

  u8 readIo(u16 address);
  void writeIo(u16 address, u8 value);
  u8 readSlotRom(u16 address);
  void writeSlotRom(u16 address, u8 value);
  u8 readExpansionRom(u16 address);
  void writeExpansionRom(u16 address, u8 value);

  void broadcastSwitchRead(u16 address);
  void broadcastSwitchWrite(u16 address, u8 value);
  void setCardTraceSink(qelp::CardTraceSink* sink);
  void setZ80Observer(qelp::Z80Observer* observer);
  void logAccess(int slot, u16 address, u8 value, bool isWrite);

  // The floating-bus byte, $FF without a source.
  u8 floatingBus() const { return floatingBusSource ? floatingBusSource() : 0xFF; }

 private:
  void rebuildCardLists();
  void recomputeEarliestTickDue();
  bool intercepted(u16 address, bool isWrite, u8 value);
  [[gnu::noinline]] void tickEveryCard(int cycles);
  void notifySlotRomPagesChanged() {
    if (slotRomPagesChanged) slotRomPagesChanged();
  }
};
