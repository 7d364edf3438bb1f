// The serial card's host side: the 4,096-byte queues with overrun, the echo,
// pacing on an injected clock, connection events, the observer and the
// printer spool.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SerialTestSupport.h"
#include "core/ActivityCounters.h"
#include "support/LogCapture.h"

namespace {

using namespace serialtest;

using Bytes = std::vector<u8>;
// Size of each host-side queue; an overrun keeps this many of the newest bytes.
constexpr size_t queueLimit = SuperSerialCard::queueLimit;

// Bytes that name their position, none of them a line end or IAC.
Bytes numbered(size_t count) {
  Bytes bytes(count);
  // The values cycle through 32 to 230, so bytes fewer than 199 positions apart differ, and none
  // is a control code or $FF; for example, index 200 gives 33.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<u8>(32 + i % 199);
  return bytes;
}

TEST(SuperSerialQueues, ReceiveOverrunKeepsTheNewest) {
  SerialMachine m;
  m.write(commandAddress, 0x0B);
  const Bytes sent = numbered(queueLimit + 1);
  // One receive call moves this counter by exactly one, whatever the size of the batch.
  const u64 outsideBefore = outsideBytesCounter.load();
  m.receive(sent);
  EXPECT_EQ(m.status() & (statusOverrun | statusReceiveFull), statusOverrun | statusReceiveFull);
  // The batch was one byte larger than the queue, so sent[0] was dropped and the queue holds
  // sent[1] through sent[queueLimit].
  EXPECT_EQ(m.read(dataAddress), sent[1]) << "the first byte was discarded";
  EXPECT_EQ(m.status() & statusOverrun, 0) << "the data read cleared the overrun";
  EXPECT_EQ(outsideBytesCounter.load() - outsideBefore, 1u);
  size_t remaining = 0;
  while (m.status() & statusReceiveFull) {
    ASSERT_EQ(m.read(dataAddress), sent[2 + remaining]);
    ++remaining;
  }
  // sent[1] was read above, so queueLimit - 1 bytes remain after it.
  EXPECT_EQ(remaining, queueLimit - 1);
}

TEST(SuperSerialQueues, EchoUntilAnOverrun) {
  SerialMachine m;
  m.write(commandAddress, 0x1B);  // DTR, no receive interrupt, echo
  m.receive("hi");
  EXPECT_EQ(m.drain(), bytesOf("hi")) << "echoed to the client";
  EXPECT_EQ(m.read(dataAddress), 'h') << "and queued for the guest";

  // 'i' is still queued, so this batch overflows; none of its bytes is echoed.
  m.receive(Bytes(queueLimit, 'x'));  // overflows: the whole batch is not echoed
  EXPECT_TRUE(m.drain().empty());
  m.receive("more");
  EXPECT_TRUE(m.drain().empty()) << "the overrun is still pending";
  while (m.status() & statusReceiveFull) m.read(dataAddress);
  m.receive("ok");
  EXPECT_EQ(m.drain(), bytesOf("ok"));
}

TEST(SuperSerialQueues, GuestOutputWithoutClientKeepsTheLast4096) {
  SerialMachine m;
  // With no client connected, writes never block and the queue keeps only the newest queueLimit
  // bytes.
  m.write(controlAddress, 0x1E);  // 960 bytes per second
  m.write(commandAddress, 0x0B);
  const Bytes written = numbered(5000);
  for (u8 b : written) {
    ASSERT_EQ(m.status() & statusTransmitEmpty, statusTransmitEmpty) << "never blocked without a client";
    m.write(dataAddress, b);
  }
  m.card->onClientConnected();
  EXPECT_EQ(m.status() & statusTransmitEmpty, 0) << "a connected client is owed 4,096 bytes: full";
  Bytes received;
  // At 960 bytes per second a 2 ms call earns 1.92 bytes, so each call may send at most 2; the
  // loop stops once queueLimit bytes have arrived.
  for (int call = 0; call < 5000 && received.size() < queueLimit; ++call) {
    const Bytes got = m.drain(std::chrono::milliseconds(2));
    ASSERT_LE(got.size(), 2u) << "paced";
    received.insert(received.end(), got.begin(), got.end());
  }
  EXPECT_EQ(received, Bytes(written.end() - queueLimit, written.end()));
}

TEST(SuperSerialQueues, DrainingAFullQueueRaisesTransmitEmpty) {
  SerialMachine m;
  m.write(commandAddress, 0x07);  // transmit interrupt
  m.card->onClientConnected();
  for (size_t i = 0; i < queueLimit; ++i) m.write(dataAddress, 'f');
  m.status();
  m.card->tick(1);
  EXPECT_FALSE(m.card->irqAsserted);
  // 11,520 bytes per second for 10 ms is 115.2, which rounds down to 115.
  EXPECT_EQ(m.drain(std::chrono::milliseconds(10)).size(), 115u);  // 10 ms at 11,520 bytes per second
  m.card->tick(1);
  // Draining leaves room below the cap, so the next tick asserts the transmit interrupt.
  EXPECT_TRUE(m.card->irqAsserted) << "room again";
}

TEST(SuperSerialQueues, PacingOnTheInjectedClock) {
  SerialMachine m;
  m.write(commandAddress, 0x0B);
  m.card->onClientConnected();
  // Writes until the transmit queue reports full, so every drain below is limited by pacing alone.
  auto fill = [&] {
    while (m.status() & statusTransmitEmpty) m.write(dataAddress, 'p');
  };

  // Index 14: a simulated second of 2 ms calls sends 960 +- 1 bytes.
  m.write(controlAddress, 0x1E);
  size_t sent = 0;
  for (int call = 0; call < 500; ++call) {
    fill();
    sent += m.drain(std::chrono::milliseconds(2)).size();
  }
  // 500 calls of 2 ms make one simulated second.
  EXPECT_NEAR(static_cast<double>(sent), 960.0, 1.0);

  // After a reset (index 0) a call 1 s late sends 50 ms of credit.
  m.card->reset();
  m.write(commandAddress, 0x0B);
  fill();
  // A zero-length call sets the clock reference, so the following 1 s gap is measured from here.
  m.drain(std::chrono::milliseconds(0));
  fill();
  // The credit is capped at 50 ms: 11,520 bytes per second times 0.05 s is 576 bytes.
  EXPECT_EQ(m.drain(std::chrono::seconds(1)).size(), 576u);

  // 300 baud banks 1.5 bytes at most: never more than one byte a call.
  m.write(controlAddress, 0x16);
  fill();
  for (const auto gap :
       {std::chrono::milliseconds(40), std::chrono::milliseconds(1000), std::chrono::milliseconds(1)})
    EXPECT_LE(m.drain(gap).size(), 1u);
}

TEST(SuperSerialQueues, NoGreetingAndResetsKeepOrDropOutput) {
  SerialMachine m;
  m.card->onClientConnected();
  EXPECT_TRUE(m.drain().empty()) << "the card sends nothing of its own";

  m.write(commandAddress, 0x0B);
  m.write(dataAddress, 'w');
  m.card->reset();
  EXPECT_EQ(m.drain(), bytesOf("w")) << "a warm reset keeps the transmit queue";
  m.write(commandAddress, 0x0B);
  m.write(dataAddress, 'c');
  // Unlike reset(), powerOn() empties the transmit queue, so the queued 'c' never reaches the
  // client.
  m.card->powerOn();
  EXPECT_TRUE(m.drain().empty()) << "a power cycle empties it";

  m.receive("r");
  EXPECT_TRUE(m.card->hasPendingInput());
  m.card->reset();
  EXPECT_FALSE(m.card->hasPendingInput()) << "a reset empties the receive queue";
}

TEST(SuperSerialQueues, ObserverSeesEachByteAfterItIsQueued) {
  SerialMachine m;
  std::string seen;
  bool queuedFirst = true;
  m.card->setByteObserver([&](u8 b) {
    seen.push_back(static_cast<char>(b));
    // The callback re-enters the card, which works only if the card's lock is not held during the
    // call; the flag stays true only if each byte was already queued when it was reported.
    queuedFirst = queuedFirst && m.card->hasPendingInput();  // the card's lock is free
  });
  m.receive("ab");
  // notify is false here, so the observer is not called for 'c'.
  m.card->onReceived(reinterpret_cast<const u8*>("c"), 1, false);
  EXPECT_EQ(seen, "ab") << "only when asked to notify";
  EXPECT_TRUE(queuedFirst);
}

TEST(SuperSerialQueues, PrinterSpoolDropsHalfAtItsCapAndWarnsOnce) {
  SuperSerialSettings spooling;
  spooling.printerSpoolEnabled = true;
  SerialMachine m(spooling);
  m.write(commandAddress, 0x0B);
  qelp::test::LogCapture log;
  // The counter grows by one for each byte written to the spool.
  const u64 effectsBefore = irreversibleEffectCounter.load();
  for (size_t i = 0; i < SuperSerialCard::spoolLimit; ++i) m.write(dataAddress, 's');
  EXPECT_EQ(m.card->spoolState().bytes, SuperSerialCard::spoolLimit);
  m.write(dataAddress, 's');
  // spoolLimit + 1 bytes reached the spool, the oldest 524,288 were dropped, and 524,289 remain.
  EXPECT_EQ(m.card->spoolState().bytes, 524'289u);
  EXPECT_EQ(m.card->spoolState().droppedBytes, 524'288u);
  EXPECT_EQ(irreversibleEffectCounter.load() - effectsBefore, SuperSerialCard::spoolLimit + 1);
  // These writes bring the spool to 1,048,577 bytes, over the cap again, which causes a second
  // drop but, as checked below, no second warning.
  for (size_t i = 0; i < 524'288; ++i) m.write(dataAddress, 's');
  EXPECT_EQ(m.card->spoolState().droppedBytes, 2 * 524'288u);
  EXPECT_EQ(log.lines,
            std::vector<std::string>{
                "WARN SSC: printer spool hit its 1 MiB cap \u2014 dropping the oldest 512 KiB. The "
                "ImageWriter is falling behind the guest; the printout will have a gap."});
}

}  // namespace
