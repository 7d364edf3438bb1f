// The bus's state record. "SPB3", little-endian:
//
//   offset      size  content
//   0           4     "SPB3"
//   4           2     n = intake length
//   6           n     intake
//   6+n         2     m = reply length
//   8+n         m     reply
//   8+n+m       2     replyPos
//   10+n+m      1     flags: 0 replyArmed, 1 replyOnWire, 2 ready, 3 req,
//                     4 awaitingData, 5 mediaSwitched
//   11+n+m      1     pendingUnit
//   12+n+m      1     pendingCommand
//   13+n+m      4     pendingBlock
//   17+n+m      1     assignedCount
//   18+n+m      1     c = ID map length (14)
//   19+n+m      c     idMap
//   19+n+m+c    8     pendingIdentity
//
// "SPB2" ends after the map; "SPB1" has no map length, only 4 map bytes.
// Neither knows the medium identity, so a command they leave waiting for
// its data is answered as if the medium had changed.

#include <algorithm>
#include <cstring>

#include "core/ByteStream.h"
#include "storage35/SmartPortBus.h"

namespace {

enum FlagBits : u8 {
  flagReplyArmed = 1 << 0,
  flagReplyOnWire = 1 << 1,
  flagReady = 1 << 2,
  flagReq = 1 << 3,
  flagAwaitingData = 1 << 4,
  flagMediaSwitched = 1 << 5,
};

constexpr size_t spb1MapBytes = 4;

}  // namespace

void SmartPortBus::saveState(std::vector<u8>& out) const {
  out.insert(out.end(), {'S', 'P', 'B', '3'});
  appendU16LE(out, static_cast<u16>(intake.size()));
  out.insert(out.end(), intake.begin(), intake.end());
  appendU16LE(out, static_cast<u16>(reply.size()));
  out.insert(out.end(), reply.begin(), reply.end());
  appendU16LE(out, static_cast<u16>(replyPos));
  u8 flags = 0;
  if (replyArmed) flags |= flagReplyArmed;
  if (replyOnWire) flags |= flagReplyOnWire;
  if (ready) flags |= flagReady;
  if (req) flags |= flagReq;
  if (awaitingData) flags |= flagAwaitingData;
  if (mediaSwitched) flags |= flagMediaSwitched;
  appendU8(out, flags);
  appendU8(out, pendingUnit);
  appendU8(out, pendingCommand);
  appendU32LE(out, pendingBlock);
  appendU8(out, static_cast<u8>(assignedCount));
  appendU8(out, static_cast<u8>(idMap.size()));
  out.insert(out.end(), idMap.begin(), idMap.end());
  appendU64LE(out, pendingIdentity);
}

size_t SmartPortBus::loadState(const u8* data, size_t size) {
  if (size <= 3) return 0;
  int version = 0;
  if (std::memcmp(data, "SPB1", 4) == 0) version = 1;
  if (std::memcmp(data, "SPB2", 4) == 0) version = 2;
  if (std::memcmp(data, "SPB3", 4) == 0) version = 3;
  if (version == 0) return 0;
  reset();
  const auto fail = [this] {
    reset();
    return size_t{0};
  };

  ByteReader in(data, size);
  in.position = 4;
  const u16 intakeLength = in.readU16();
  if (!in.ok || intakeLength > maxRecordedBytes || in.remaining() < intakeLength) return fail();
  intake.assign(data + in.position, data + in.position + intakeLength);
  in.position += intakeLength;

  const u16 replyLength = in.readU16();
  if (!in.ok || replyLength > maxRecordedBytes || in.remaining() < replyLength) return fail();
  reply.assign(data + in.position, data + in.position + replyLength);
  in.position += replyLength;

  const u16 position = in.readU16();
  const u8 flags = in.readU8();
  pendingUnit = in.readU8();
  pendingCommand = in.readU8();
  pendingBlock = in.readU32();
  const u8 assigned = in.readU8();
  if (!in.ok) return fail();
  replyPos = std::min<u64>(position, replyLength);
  replyArmed = flags & flagReplyArmed;
  replyOnWire = flags & flagReplyOnWire;
  ready = flags & flagReady;
  req = flags & flagReq;
  awaitingData = flags & flagAwaitingData;
  mediaSwitched = (flags & (flagAwaitingData | flagMediaSwitched)) == (flagAwaitingData | flagMediaSwitched);
  assignedCount = std::min<int>(assigned, maxUnits);

  const size_t mapLength = version == 1 ? spb1MapBytes : in.readU8();
  if (!in.ok || in.remaining() < mapLength) return fail();
  std::copy_n(data + in.position, std::min<size_t>(mapLength, idMap.size()), idMap.begin());
  in.position += mapLength;
  if (mapLength > idMap.size()) {
    idMap.fill(0);
    assignedCount = 0;
  }

  if (version < 3) {
    if (awaitingData) mediaSwitched = true;
  } else {
    pendingIdentity = in.readU64();
    if (!in.ok) return fail();
  }
  if (assignedCount > 0 && idMap[static_cast<size_t>(assignedCount - 1)] == 0) assignedCount = 0;
  return in.position;
}
