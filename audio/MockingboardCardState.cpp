// The "MBS" state record, little-endian:
//
//   0  "MBS"   3  version (3 with speech, 2 without; 1 is read)
//   4  kind    5  parts present: bit 0 VIA 1, 1 VIA 2, 2 AY 1, 3 AY 2, 4 speech
//   6  the present parts in that order:
//   VIA (25 bytes, 24 in version 1): ora orb ddra ddrb acr pcr sr, t1Latch u16,
//       t1Counter u32, t1Armed, t2LatchLow, t2Latch u16, t2Counter u32,
//       t2Armed, ifr, ier, portAInput (not in version 1)
//   AY (34 bytes): R0-R15, latchedAddress, busFunction, then the latch,
//       write, read and inactive counts (u32 each)
//   speech (31 bytes, 30 before version 3)
//
// newFlags, pb7 and portALatch are not kept: a loaded VIA has no flag held
// back and keeps its PB7 level and port A latch.

#include "audio/MockingboardCard.h"
#include "core/ByteStream.h"

namespace {

constexpr char stateTag[3] = {'M', 'B', 'S'};
constexpr u8 partVia1 = 0x01;
constexpr u8 partAy1 = 0x04;
constexpr u8 partSpeech = 0x10;

size_t viaBytes(u8 version) {
  return version == 1 ? MockingboardCard::viaStateBytes - 1 : MockingboardCard::viaStateBytes;
}
size_t speechBytes(u8 version) {
  return version == 3 ? MockingboardCard::speechStateBytes : MockingboardCard::speechStateBytes - 1;
}

void saveVia(std::vector<u8>& out, const Via6522& v) {
  out.insert(out.end(), {v.ora, v.orb, v.ddra, v.ddrb, v.acr, v.pcr, v.sr});
  appendU16LE(out, v.t1Latch);
  appendU32LE(out, static_cast<u32>(v.t1Counter));
  out.push_back(v.t1Armed ? 1 : 0);
  out.push_back(v.t2LatchLow);
  appendU16LE(out, v.t2Latch);
  appendU32LE(out, static_cast<u32>(v.t2Counter));
  out.push_back(v.t2Armed ? 1 : 0);
  out.push_back(v.ifr);
  out.push_back(v.ier);
  out.push_back(v.portAInput);
}

void loadVia(ByteReader& in, Via6522& v, u8 version) {
  v.ora = in.readU8();
  v.orb = in.readU8();
  v.ddra = in.readU8();
  v.ddrb = in.readU8();
  v.acr = in.readU8();
  v.pcr = in.readU8();
  v.sr = in.readU8();
  v.t1Latch = in.readU16();
  v.t1Counter = static_cast<i32>(in.readU32());
  v.t1Armed = in.readU8() != 0;
  v.t2LatchLow = in.readU8();
  v.t2Latch = in.readU16();
  v.t2Counter = static_cast<i32>(in.readU32());
  v.t2Armed = in.readU8() != 0;
  v.ifr = in.readU8();
  v.ier = in.readU8();
  if (version >= 2) v.portAInput = in.readU8();
  v.newFlags = 0;
}

void saveAy(std::vector<u8>& out, const MockingboardCard::AyChip& a) {
  out.insert(out.end(), a.regs.begin(), a.regs.end());
  out.push_back(a.latchedAddress);
  out.push_back(a.busFunction);
  for (u32 count : {a.latchCount, a.writeCount, a.readCount, a.inactiveCount}) appendU32LE(out, count);
}

void loadAy(ByteReader& in, MockingboardCard::AyChip& a) {
  for (u8& reg : a.regs) reg = in.readU8();
  a.latchedAddress = in.readU8();
  a.busFunction = in.readU8();
  a.latchCount = in.readU32();
  a.writeCount = in.readU32();
  a.readCount = in.readU32();
  a.inactiveCount = in.readU32();
}

}  // namespace

void MockingboardCard::saveState(std::vector<u8>& out) {
  std::lock_guard<std::mutex> lock(mutex);
  out.insert(out.end(), stateTag, stateTag + 3);
  out.push_back(speech ? stateVersionWithSpeech : stateVersionWithoutSpeech);
  out.push_back(static_cast<u8>(kind));
  out.push_back(speech ? 0x1F : 0x0F);
  for (const Via6522& v : via) saveVia(out, v);
  for (const AyChip& a : ay) saveAy(out, a);
  if (speech) speech->saveState(out);
}

void MockingboardCard::loadState(const u8* data, size_t size) {
  if (!data || size < stateHeaderBytes || data[0] != stateTag[0] || data[1] != stateTag[1] ||
      data[2] != stateTag[2])
    return;
  const u8 version = data[3];
  if (version < 1 || version > 3) return;
  const u8 parts = data[5];
  u64 needed = stateHeaderBytes;
  for (int i = 0; i < 2; ++i) {
    if (parts & (partVia1 << i)) needed += viaBytes(version);
    if (parts & (partAy1 << i)) needed += ayStateBytes;
  }
  if (parts & partSpeech) needed += speechBytes(version);
  if (size < needed) return;

  std::lock_guard<std::mutex> lock(mutex);
  resetGeneratorsOnFlush = false;
  resetTimeBaseOnFlush = true;
  queueHead = queueTail = 0;
  ++queueGeneration;
  resetAsserted = {};
  ByteReader in(data + stateHeaderBytes, size - stateHeaderBytes);
  for (int i = 0; i < 2; ++i) {
    if (parts & (partVia1 << i)) loadVia(in, via[static_cast<size_t>(i)], version);
  }
  for (int i = 0; i < 2; ++i) {
    if (parts & (partAy1 << i)) loadAy(in, ay[static_cast<size_t>(i)]);
  }
  // A card without a speech chip skips its part.
  if ((parts & partSpeech) && speech)
    speech->loadState(data + stateHeaderBytes + in.position, speechBytes(version));
  rebaseQueue();
  lastCpuCycle = cardClock = speechCycle = machineClock();
  if (capture) captureOffset = lastCaptureCycle - cardClock;
  captureKeyFrame();
  updateIrq();
  planTicks();
}
