// SuperSerialCard's host side: the receive and transmit queues, the 6551
// echo, transmit pacing at the programmed character rate, the printer spool,
// the byte observer, the connection events and the transport hookup.
//
// Pacing: each drain earns (elapsed seconds x bytesPerSecond) of credit,
// banking at most 50 ms of line time (at least one byte), and sends as many
// whole bytes as the credit allows. The transport drains about every 2 ms,
// so at 9,600 baud (960 bytes per second) about two bytes go per call.

#include <algorithm>
#include <chrono>

#include "cards/SuperSerialCard.h"
#include "cards/SuperSerialTransport.h"
#include "core/ActivityCounters.h"
#include "services/Logger.h"

namespace {

constexpr double bankedLineSeconds = 0.05;

// Appends with the queue's rule: at the limit the oldest byte goes. Returns
// true when a byte was discarded.
bool appendBounded(std::deque<u8>& queue, u8 b, size_t limit) {
  const bool full = queue.size() >= limit;
  if (full) queue.pop_front();
  queue.push_back(b);
  return full;
}

}  // namespace

// ---- front end ----

void SuperSerialCard::setByteObserver(ByteObserver observer) {
  std::lock_guard<std::mutex> lock(mutex);
  byteObserver = std::move(observer);
}

void SuperSerialCard::attachTransport(std::unique_ptr<qelp::SuperSerialTransport> t) {
  if (transport) transport->stop();
  transport = std::move(t);
}

bool SuperSerialCard::startTransport(u16 port) { return transport && transport->start(port); }

SuperSerialCard::SpoolState SuperSerialCard::spoolState() {
  std::lock_guard<std::mutex> lock(mutex);
  return {spool.size(), spoolDroppedBytes};
}

// ---- receiving ----

void SuperSerialCard::receiveBytes(const u8* data, size_t length) {
  if (length == 0) return;
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < length; ++i) {
    if (appendBounded(rxFifo, data[i], queueLimit)) errorBits |= overrunBit;
  }
  // Any overrun not yet cleared suppresses the echo of the whole batch.
  // Echoed bytes bypass transmitByte: no counter, spool or interrupt.
  if (echo && dtr && !(errorBits & overrunBit)) {
    for (size_t i = 0; i < length; ++i) appendBounded(txFifo, data[i], queueLimit);
  }
  if (receiveIrqEnabled) {
    irqSources |= receiveFull;
    irqDirty = true;
  }
}

void SuperSerialCard::onReceived(const u8* data, size_t length, bool notifyObserver) {
  if (length == 0) return;
  receiveBytes(data, length);
  if (!notifyObserver) return;
  ByteObserver observer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    observer = byteObserver;
  }
  if (!observer) return;
  for (size_t i = 0; i < length; ++i) observer(data[i]);
}

// ---- transmitting ----

void SuperSerialCard::transmitByte(u8 b) {
  ++inputActivityCounter;
  appendBounded(txFifo, b, queueLimit);
  if (transmitIrqEnabled && !transmitterFull()) {
    irqSources |= transmitEmpty;
    irqDirty = true;
  }
  if (!settings.printerSpoolEnabled) return;
  spool.push_back(b);
  ++irreversibleEffectCounter;
  if (spool.size() > spoolLimit) {
    spool.erase(spool.begin(), spool.begin() + static_cast<std::ptrdiff_t>(spoolDropBytes));
    spoolDroppedBytes += spoolDropBytes;
    if (!spoolWarned) {
      spoolWarned = true;
      logWarn("SSC", "printer spool hit its 1 MiB cap \u2014 dropping the oldest " +
                         std::to_string(spoolDropBytes / 1024) +
                         " KiB. The ImageWriter is falling behind the guest; the printout will have a gap.");
    }
  }
}

size_t SuperSerialCard::drainTransmit(std::vector<u8>& out) {
  std::lock_guard<std::mutex> lock(mutex);
  const size_t sizeBefore = txFifo.size();
  if (!settings.rawMode && !replyQueue.empty()) {
    out.insert(out.end(), replyQueue.begin(), replyQueue.end());
    replyQueue.clear();
  }

  const Clock::time_point time = now();
  size_t allowed = txFifo.size();
  if (bytesPerSecond > 0) {
    txCredit += std::chrono::duration<double>(time - lastDrainTime).count() * bytesPerSecond;
    const double cap = std::max(bytesPerSecond * bankedLineSeconds, 1.0);
    if (txCredit > cap) txCredit = cap;
    allowed = txCredit > 0 ? static_cast<size_t>(txCredit) : 0;
  }
  size_t taken = 0;
  while (taken < allowed && !txFifo.empty()) {
    encodeTransmitByte(txFifo.front(), out);
    txFifo.pop_front();
    ++taken;
  }
  if (bytesPerSecond > 0) txCredit -= static_cast<double>(taken);
  lastDrainTime = time;

  if (sizeBefore >= queueLimit && taken > 0 && transmitIrqEnabled) {
    irqSources |= transmitEmpty;
    irqDirty = true;
  }
  return taken;
}

// ---- connection events ----

void SuperSerialCard::onClientConnected() {
  resetTelnetState();
  {
    std::lock_guard<std::mutex> lock(mutex);
    rxFifo.clear();
    errorBits &= static_cast<u8>(~overrunBit);
    irqSources &= static_cast<u8>(~receiveFull);
    irqDirty = true;
  }
  // txFifo is kept: what the guest wrote while nobody listened goes out now.
  clientConnected = true;
  setCarrier(true);
}

void SuperSerialCard::onClientDisconnected() {
  clientConnected = false;
  setCarrier(false);
}
