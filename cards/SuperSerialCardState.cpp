// SuperSerialCard's "SSC1" record: the 6551's registers and the interrupt
// state, 17 bytes. The queues, the telnet state and the connection belong to
// the host side and keep running across a restore.
//
//   0 "SSC1"  4 command  5 control  6 errorBits  7 dtr  8 receiveIrqEnabled
//   9 echo  10 wordLength  11 twoStopBits  12 baudIndex  13 irqSources
//   14 lastReceived  15 txHeld  16 heldByte
//
// Older, shorter records are accepted: 14 bytes (through irqSources), 15 or
// 16 (with lastReceived).

#include <cstring>

#include "cards/SuperSerialCard.h"

namespace {

constexpr char stateTag[4] = {'S', 'S', 'C', '1'};
constexpr size_t minimumRecordBytes = 14;
constexpr size_t withLastReceivedBytes = 15;
constexpr size_t fullRecordBytes = 17;

}  // namespace

void SuperSerialCard::saveState(std::vector<u8>& out) {
  std::lock_guard<std::mutex> lock(mutex);
  out.insert(out.end(), stateTag, stateTag + 4);
  out.insert(out.end(), {commandRegister, controlRegister, errorBits, static_cast<u8>(dtr),
                         static_cast<u8>(receiveIrqEnabled), static_cast<u8>(echo), wordLength,
                         static_cast<u8>(twoStopBits), baudIndex, irqSources.load(), lastReceived,
                         static_cast<u8>(txHeld), heldByte});
}

void SuperSerialCard::loadState(const u8* data, size_t size) {
  if (!data || size < minimumRecordBytes || std::memcmp(data, stateTag, 4) != 0) return;
  std::lock_guard<std::mutex> lock(mutex);
  commandRegister = data[4];
  controlRegister = data[5];
  errorBits = data[6] & 7;
  dtr = data[7] != 0;
  receiveIrqEnabled = data[8] != 0;
  echo = data[9] != 0;
  wordLength = data[10] >= 5 && data[10] <= 8 ? data[10] : 8;
  twoStopBits = data[11] != 0;
  baudIndex = data[12] & 15;
  irqSources = data[13] & 15;
  irqDirty = true;
  if (size >= withLastReceivedBytes) lastReceived = data[14];
  if (size >= fullRecordBytes) {
    txHeld = data[15] != 0;
    heldByte = data[16];
  } else {
    txHeld = false;
  }
  transmitIrqEnabled = dtr && ((commandRegister >> 2) & 3) == 1;
  bytesPerSecond = bytesPerSecondFor(baudIndex);
  txCredit = 0;
  lastDrainTime = now();
  irqDirty = false;
  updateIrqLine();
}
