// The cards' own state records as a restore would meet them: the first byte
// picks the card ("SSC1" of the Super Serial Card, "SFZ2" of the SoftCard,
// "ALS1" of the ALS CP/M Card, "SC2a" of the SoftCard II, "MBS" of the
// Mockingboard without and with its speech chip), the rest is the record. With its bit 7 set, the card's tag
// is put in front so that most inputs reach the fields behind it. A card that took the record must save bytes
// that a fresh card takes and saves unchanged; a refused record leaves the card as it was made.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "audio/MockingboardCard.h"
#include "cards/AlsCpmCard.h"
#include "cards/SoftCardIICard.h"
#include "cards/SoftCardZ80.h"
#include "cards/SuperSerialCard.h"

namespace {

std::vector<u8> savedBy(SlotPeripheral& card) {
  std::vector<u8> out;
  card.saveState(out);
  return out;
}

template <class Make>
void roundTrip(Make make, const char (&tag)[4], const u8* data, size_t size, bool withTag) {
  std::vector<u8> record(data, data + size);
  if (withTag && record.size() >= 4) std::memcpy(record.data(), tag, 4);

  const std::unique_ptr<SlotPeripheral> card = make();
  const std::vector<u8> asMade = savedBy(*card);
  card->loadState(record.data(), record.size());
  const std::vector<u8> saved = savedBy(*card);
  if (saved == asMade) return;  // refused, or a record of the state as made

  const std::unique_ptr<SlotPeripheral> fresh = make();
  fresh->loadState(saved.data(), saved.size());
  FUZZ_CHECK(savedBy(*fresh) == saved, "a saved record loads into a fresh card and saves unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool withTag = (data[0] & 0x80) != 0;
  const u8* record = data + 1;
  const size_t length = size - 1;
  switch ((data[0] & 0x7F) % 6) {
    case 0: {
      static constexpr char tag[4] = {'S', 'S', 'C', '1'};
      roundTrip([] { return std::make_unique<SuperSerialCard>(2); }, tag, record, length, withTag);
      break;
    }
    case 1:
      roundTrip([] { return std::make_unique<SoftCardZ80>(); }, SoftCardZ80::stateTag, record, length,
                withTag);
      break;
    case 2:
      roundTrip([] { return std::make_unique<AlsCpmCard>(); }, AlsCpmCard::stateTag, record, length, withTag);
      break;
    case 3:
      roundTrip([] { return std::make_unique<SoftCardIICard>(); }, SoftCardIICard::stateTag, record, length,
                withTag);
      break;
    case 4: {
      static constexpr char tag[4] = {'M', 'B', 'S', 2};
      roundTrip([] { return std::make_unique<MockingboardCard>(4, 0); }, tag, record, length, withTag);
      break;
    }
    default: {
      static constexpr char tag[4] = {'M', 'B', 'S', 3};
      roundTrip([] { return std::make_unique<MockingboardCard>(4, MockingboardCard::kindWithSpeech); }, tag,
                record, length, withTag);
      break;
    }
  }
  return 0;
}
