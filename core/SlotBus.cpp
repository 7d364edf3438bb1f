/*
 * Routes the backplane's accesses to the cards. A device-select register goes to the card whose
 * 16-byte block holds it, a slot ROM page to the card its page number names, and the $C800-$CFFF
 * window to the card that last claimed it through its slot ROM page, until $CFFF or the card's own
 * release offset frees it. An installed interceptor card sees register and slot ROM accesses first
 * and may swallow them. Changes to the cards rebuild the interceptor, the tick list and the
 * earliest due tick, and tell Memory to rebuild its page table. Traced slots log each access into
 * a bounded per-slot deque.
 */
#include "core/SlotBus.h"

#include <algorithm>

namespace {

constexpr bool isIoAddress(u16 address) { return address >= 0xC080 && address <= 0xC0FF; }
constexpr bool isSlotRomAddress(u16 address) { return address >= 0xC100 && address <= 0xC7FF; }
constexpr bool isExpansionAddress(u16 address) { return address >= 0xC800 && address <= 0xCFFF; }
// Slot 0 never owns the window by this test; only $C1xx-$C7xx reads and writes can claim it.
constexpr bool isOwnerSlot(int slot) { return slot >= 1 && slot <= 7; }

}  // namespace

// A card destroyed in the final loop still points at this bus, but finds every callback empty and
// every shared pointer null.
SlotBus::~SlotBus() {
  slotRomPagesChanged = nullptr;
  directSlotRom.fill(nullptr);
  irqCallback = nullptr;
  nmiCallback = nullptr;
  floatingBusSource = nullptr;
  clock = nullptr;
  nextVideoEventCycle = nullptr;
  currentCycle = nullptr;
  inFlightCyclesRef = nullptr;
  for (auto& log : accessLogs) log.records.clear();
  for (auto& card : cards) card.reset();
}

void SlotBus::insertCard(int slot, std::unique_ptr<SlotPeripheral>&& card) {
  // An out-of-range slot deletes the incoming card instead of inserting it.
  if (slot < 0 || slot >= slotCount) {
    card.reset();
    return;
  }
  auto& place = cards[static_cast<size_t>(slot)];
  // Both point into the old card's data, so they are withdrawn before that card can go; the new
  // card may offer its own again.
  directSlotRom[static_cast<size_t>(slot)] = nullptr;
  quickIoReads[static_cast<size_t>(slot)] = nullptr;
  if (place) {
    // The old card hears onRemoving before detach, and loses the window if it owned it, so the
    // window never names an emptied slot.
    place->onRemoving();
    place->detach();
    if (expansionRomOwner == slot) expansionRomOwner = -1;
    place.reset();
  }
  if (card) {
    place = std::move(card);
    // The bus, slot and cleared IRQ state are set before onInstalled, so the card may use them
    // there; the observer and trace sink follow it.
    place->bus = this;
    place->slot = slot;
    place->irqAsserted = false;
    place->onInstalled();
    if (Z80CoreHooks* core = place->z80Core()) core->observer = z80Observer;
    place->traceSink = cardTraceSink;
  }
  rebuildCardLists();
  notifySlotRomPagesChanged();
}

// Only the lowest-numbered card reporting interceptsIo becomes the interceptor; any later one is
// ignored.
void SlotBus::rebuildCardLists() {
  ioInterceptor = nullptr;
  for (auto& card : cards) {
    if (card && !ioInterceptor && card->interceptsIo()) ioInterceptor = card.get();
  }
  refreshTickList();
}

void SlotBus::refreshTickList() {
  tickCount = 0;
  for (auto& card : cards) {
    if (card && card->wantsTicks) tickList[static_cast<size_t>(tickCount++)] = card.get();
  }
  recomputeEarliestTickDue();
  // Zeroing the machine's next clock event makes it due at once, so the machine reconsiders the
  // new list.
  if (clockEventRef) *clockEventRef = 0;
}

void SlotBus::recomputeEarliestTickDue() {
  earliestTickDue = SlotPeripheral::noTickDue;
  for (auto& card : cards) {
    // Every card counts, listed or not, since any card may hold a due request.
    if (card) earliestTickDue = std::min(earliestTickDue, card->tickDueCycle);
  }
}

void SlotBus::noteTickDue(u64 cycle) {
  // Only ever lowers the bound: with earliestTickDue 1000 and the clock event at 900, a request
  // for 800 sets both to 800; a request for 1200 changes nothing.
  if (cycle >= earliestTickDue) return;
  earliestTickDue = cycle;
  if (clockEventRef && *clockEventRef > cycle) *clockEventRef = cycle;
}

// The due requests are taken before any card is ticked, so that a card may
// ask for its next tick from inside this one.
void SlotBus::tickDueCards(u64 now, int cycles) {
  std::array<SlotPeripheral*, slotCount> due{};
  size_t dueCount = 0;
  earliestTickDue = SlotPeripheral::noTickDue;
  for (auto& card : cards) {
    if (!card) continue;
    // A card not yet due keeps its request and sets the new bound.
    if (card->tickDueCycle > now) {
      earliestTickDue = std::min(earliestTickDue, card->tickDueCycle);
      continue;
    }
    card->tickDueCycle = SlotPeripheral::noTickDue;
    if (!card->wantsTicks) due[dueCount++] = card.get();  // a listed card was ticked already
  }
  for (size_t i = 0; i < dueCount; ++i) due[i]->tick(cycles);
}

void SlotBus::endSlice() {
  for (auto& card : cards) {
    if (card) card->onSliceEnd();
  }
}

void SlotBus::resetCards(bool powerOn) {
  for (auto& card : cards) {
    if (!card) continue;
    if (powerOn) {
      card->powerOn();
    } else {
      card->reset();
    }
  }
  // Power-on always frees the window; a plain reset frees it only when the owning card asks for
  // that.
  if (powerOn) {
    expansionRomOwner = -1;
  } else if (isOwnerSlot(expansionRomOwner)) {
    SlotPeripheral* owner = card(expansionRomOwner);
    if (owner && owner->releasesExpansionRomOnReset()) expansionRomOwner = -1;
  }
}

// After every CPU step. One card, the usual case, is a plain jump to its
// tick; the loop over several is kept apart so that this needs no stack frame.
void SlotBus::tickCards(int cycles) {
  // A step of zero or fewer cycles ticks nothing.
  if (cycles < 1) return;
  if (tickCount == 1) {
    tickList[0]->tick(cycles);
    return;
  }
  tickEveryCard(cycles);
}

void SlotBus::tickEveryCard(int cycles) {
  for (int i = 0; i < tickCount; ++i) tickList[static_cast<size_t>(i)]->tick(cycles);
}

void SlotBus::setDirectSlotRom(int slot, const u8* page) {
  // An unchanged offer returns early, sparing Memory a page-table rebuild.
  if (slot < 0 || slot >= slotCount || directSlotRom[static_cast<size_t>(slot)] == page) return;
  directSlotRom[static_cast<size_t>(slot)] = page;
  notifySlotRomPagesChanged();
}

const u8* SlotBus::directSlotRomPage(int slot) const {
  // Null wherever readSlotRom would do more than return the byte: an interceptor would see it, the
  // trace would log it, or the card would claim $C800-$CFFF.
  if (slot < 0 || slot >= slotCount || ioInterceptor || (tracedSlots & (1u << slot))) return nullptr;
  SlotPeripheral* owner = card(slot);
  if (!owner || owner->claimsExpansionRom()) return nullptr;
  return directSlotRom[static_cast<size_t>(slot)];
}

void SlotBus::setQuickIoRead(const SlotPeripheral& card, QuickIoRead read) {
  // Only the card actually in its slot is accepted.
  if (card.slot >= 0 && card.slot < slotCount && cards[static_cast<size_t>(card.slot)].get() == &card)
    quickIoReads[static_cast<size_t>(card.slot)] = read;
}

void SlotBus::setTracedSlots(u8 slots) {
  tracedSlots = slots;
  // Tracing changes what directSlotRomPage answers, so Memory must rebuild.
  notifySlotRomPagesChanged();
}

bool SlotBus::intercepted(u16 address, bool isWrite, u8 value) {
  return ioInterceptor && ioInterceptor->interceptIo(address, isWrite, value);
}

u8 SlotBus::readIo(u16 address) {
  if (!isIoAddress(address)) return 0xFF;
  if (intercepted(address, false, 0)) return floatingBus();
  // Sixteen registers per slot: $C0E5 gives slot 6, register 5.
  const int slot = (address - 0xC080) / 16;
  SlotPeripheral* owner = card(slot);
  const u8 value = owner ? owner->ioRead(static_cast<u8>(address & 15)) : floatingBus();
  if (tracedSlots) logAccess(slot, address, value, false);
  return value;
}

void SlotBus::writeIo(u16 address, u8 value) {
  // Here the interceptor is asked before the range check, so it also sees writes outside
  // $C080-$C0FF.
  if (intercepted(address, true, value)) return;
  if (!isIoAddress(address)) return;
  const int slot = (address - 0xC080) / 16;
  logAccess(slot, address, value, true);
  if (SlotPeripheral* owner = card(slot)) owner->ioWrite(static_cast<u8>(address & 15), value);
}

u8 SlotBus::readSlotRom(u16 address) {
  if (!isSlotRomAddress(address)) return 0xFF;
  if (intercepted(address, false, 0)) return floatingBus();
  const int slot = (address >> 8) & 7;
  SlotPeripheral* owner = card(slot);
  u8 value;
  if (owner) {
    // The first access while the window is free claims it; an owner already in place is never
    // displaced. Reading $C600 with no owner and a claiming card in slot 6 makes slot 6 the owner.
    if (owner->claimsExpansionRom() && expansionRomOwner < 0) expansionRomOwner = slot;
    value = owner->readSlotRom(static_cast<u8>(address & 0xFF));
  } else {
    value = floatingBus();
  }
  logAccess(slot, address, value, false);
  return value;
}

void SlotBus::writeSlotRom(u16 address, u8 value) {
  if (intercepted(address, true, value)) return;
  if (!isSlotRomAddress(address)) return;
  const int slot = (address >> 8) & 7;
  logAccess(slot, address, value, true);
  SlotPeripheral* owner = card(slot);
  if (!owner) return;
  if (owner->claimsExpansionRom() && expansionRomOwner < 0) expansionRomOwner = slot;
  owner->writeSlotRom(static_cast<u8>(address & 0xFF), value);
}

u8 SlotBus::readExpansionRom(u16 address) {
  if (!isExpansionAddress(address)) return floatingBus();
  const u16 offset = static_cast<u16>(address - 0xC800);
  const int ownerSlot = expansionRomOwner;
  SlotPeripheral* owner = isOwnerSlot(ownerSlot) ? card(ownerSlot) : nullptr;
  // A releasing read is still answered and logged by the owner: with slot 6 owning, reading $CFFF
  // returns its byte at offset $7FF, then frees the window.
  const bool releasing = address == 0xCFFF || (owner && owner->releasesExpansionRomAt(offset));
  if (releasing) {
    expansionRomOwner = -1;
    if (!owner) return floatingBus();
    const u8 value = owner->readExpansionRom(offset);
    logAccess(ownerSlot, address, value, false);
    return value;
  }
  // With no owner the read goes to the floating bus and nothing is logged.
  if (!isOwnerSlot(ownerSlot)) return floatingBus();
  const u8 value = owner ? owner->readExpansionRom(offset) : floatingBus();
  logAccess(ownerSlot, address, value, false);
  return value;
}

void SlotBus::writeExpansionRom(u16 address, u8 value) {
  if (!isExpansionAddress(address)) return;
  const u16 offset = static_cast<u16>(address - 0xC800);
  const int ownerSlot = expansionRomOwner;
  SlotPeripheral* owner = isOwnerSlot(ownerSlot) ? card(ownerSlot) : nullptr;
  const bool releasing = address == 0xCFFF || (owner && owner->releasesExpansionRomAt(offset));
  // The owner receives the releasing write before the window is freed.
  if (isOwnerSlot(ownerSlot)) {
    logAccess(ownerSlot, address, value, true);
    if (owner) owner->writeExpansionRom(offset, value);
  }
  if (releasing) expansionRomOwner = -1;
}

void SlotBus::broadcastSwitchRead(u16 address) {
  for (auto& card : cards) {
    if (card) card->onSwitchAccess(address);
  }
}

void SlotBus::broadcastSwitchWrite(u16 address, u8 value) {
  for (auto& card : cards) {
    if (card) card->onSwitchWrite(address, value);
  }
}

void SlotBus::setCardTraceSink(qelp::CardTraceSink* sink) {
  cardTraceSink = sink;
  for (auto& card : cards) {
    if (card) card->traceSink = sink;
  }
}

void SlotBus::setZ80Observer(qelp::Z80Observer* observer) {
  z80Observer = observer;
  for (auto& card : cards) {
    if (!card) continue;
    if (Z80CoreHooks* core = card->z80Core()) core->observer = observer;
  }
}

void SlotBus::logAccess(int slot, u16 address, u8 value, bool isWrite) {
  if (slot < 0 || slot >= slotCount || !(tracedSlots & (1u << slot))) return;
  SlotAccessLog& log = accessLogs[static_cast<size_t>(slot)];
  // At capacity the oldest record makes room and is counted; capacity 0 lets the deque grow
  // without bound.
  if (log.capacity != 0 && log.records.size() >= log.capacity) {
    log.records.pop_front();
    ++log.dropped;
  }
  // Without a clock callback the stamp is 0.
  log.records.push_back({clock ? clock() : 0, address, value, static_cast<u8>(isWrite ? 1 : 0)});
}
