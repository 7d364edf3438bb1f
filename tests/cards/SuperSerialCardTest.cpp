// The Super Serial Card as the guest sees it through Memory: the ROM windows,
// the switch registers, the 6551's command, control, status and data
// registers, the modem lines, the interrupts and the "SSC1" state record.

#include <gtest/gtest.h>

#include <vector>

#include "SerialTestSupport.h"

namespace {

using namespace serialtest;

// Exercises the Super Serial Card through a SerialMachine, which reads and writes slot 2's
// addresses via Memory. The machine also lets a test receive bytes, drain what the card sent
// within a time window, and read the status. The ROM appears at $C2xx and, once claimed, at $C800,
// and the switch registers answer at $C0A0-$C0A7. Command writes gate output by DTR and choose
// interrupts, the control register picks the rate that paces output, tick raises pending
// interrupts, and a status read clears them. The "SSC1" record loads only when correctly tagged
// and long enough, with out-of-range fields pulled back into range.
TEST(SuperSerialCard, BuiltInFirmwareAndTheExpansionWindow) {
  SerialMachine m;
  ASSERT_TRUE(m.romLoaded);
  EXPECT_EQ(m.card->name(), "Super Serial");
  EXPECT_EQ(m.read(0xC200), 0x4C);  // JMP dispatch
  EXPECT_EQ(m.memory->slotBus.expansionRomOwner, 2) << "a $C2xx access claims $C800-$CFFF";
  // Without an installed image, the expansion window reads $FF.
  EXPECT_EQ(m.read(0xC800), 0xFF);
  EXPECT_EQ(m.read(0xCEFF), 0xFF);
  u8 peeked = 0;
  // The expansion ROM has nothing to peek until an image is installed, while the slot ROM can
  // always be peeked.
  EXPECT_FALSE(m.card->peekExpansionRom(0, peeked));
  EXPECT_TRUE(m.card->peekSlotRom(0, peeked));
  EXPECT_EQ(peeked, 0x4C);

  m.read(0xCF00);
  EXPECT_EQ(m.memory->slotBus.expansionRomOwner, -1) << "any $CF00-$CFFF access releases it";
  m.read(0xC2FF);
  EXPECT_EQ(m.memory->slotBus.expansionRomOwner, 2);
  m.memory->slotBus.resetCards(false);
  EXPECT_EQ(m.memory->slotBus.expansionRomOwner, -1) << "and so does a reset";
}

TEST(SuperSerialCard, InstalledRomFillsBothWindows) {
  SerialMachine m;
  std::vector<u8> image(2048);
  // A varied fill gives neighbouring offsets different bytes, so a wrong window mapping would
  // show.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<u8>(i * 7 + (i >> 8));
  // Only an image of exactly 2,048 bytes is taken.
  EXPECT_FALSE(m.card->installRom(std::vector<u8>(2047, 1)));
  EXPECT_FALSE(m.card->installRom(std::vector<u8>(2049, 1)));
  EXPECT_EQ(m.read(0xC200), 0x4C) << "a refused image changes nothing";

  ASSERT_TRUE(m.card->installRom(image));
  // The $C2xx page shows the image from offset $700, and the $C800 window shows it from offset 0.
  for (int offset : {0x00, 0x05, 0x80, 0xFF}) EXPECT_EQ(m.read(0xC200 + offset), image[0x700 + offset]);
  for (int offset : {0x000, 0x123, 0x6FF, 0x7FE}) EXPECT_EQ(m.read(0xC800 + offset), image[offset]);
  u8 peeked = 0;
  EXPECT_TRUE(m.card->peekExpansionRom(0x123, peeked));
  EXPECT_EQ(peeked, image[0x123]);
}

TEST(SuperSerialCard, SwitchRegistersAndUndecodedAddresses) {
  SerialMachine m;
  const u8 floating = m.memory->slotBus.floatingBus();
  const struct {
    u16 address;
    u8 value;
  } cases[] = {{0xC0A0, 0x50}, {0xC0A1, 0xFC}, {0xC0A2, 0x52}, {0xC0A3, 0xFF},     {0xC0A4, 0x50},
               {0xC0A5, 0xFC}, {0xC0A6, 0x52}, {0xC0A7, 0xFF}, {0xC0AC, floating}, {0xC0AF, floating}};
  // $C0A4-$C0A7 repeat $C0A0-$C0A3, while undecoded addresses such as $C0AC return the floating
  // bus.
  for (const auto& c : cases) EXPECT_EQ(m.read(c.address), c.value) << std::hex << c.address;

  // Without CTS, switch 2 shows bit 0 set.
  SuperSerialSettings noCts;
  noCts.lineOverride = true;
  noCts.overrideCts = false;
  SerialMachine held(noCts);
  EXPECT_EQ(held.read(0xC0A2), 0x53);
  // The missing CTS touches only switch 2, and switch 1 reads as before.
  EXPECT_EQ(held.read(0xC0A0), 0x50);
}

TEST(SuperSerialCard, BareAciaModeMirrorsTheAciaAndFloatsTheSwitches) {
  SuperSerialSettings bare;
  bare.bareAciaMode = true;
  SerialMachine m(bare);
  const u8 floating = m.memory->slotBus.floatingBus();
  EXPECT_EQ(m.read(0xC0A1), floating);
  EXPECT_EQ(m.read(0xC0A2), floating);
  // With the switches gone, $C0AE reaches the command register and $C0AF the control register, as
  // the checks that follow show.
  m.write(0xC0AE, 0x0B);  // command, through the mirror
  EXPECT_EQ(m.read(commandAddress), 0x0B);
  m.write(controlAddress, 0x1E);
  EXPECT_EQ(m.read(0xC0AF), 0x1E);
}

TEST(SuperSerialCard, CharacterRatesFollowTheDivisorTable) {
  const double expected[16] = {11520, 5,   7.5, 10.992, 13.458, 15,  30,  60,
                               120,   180, 240, 360,    480,    720, 960, 1920};
  for (int index = 0; index < 16; ++index) {
    // The rate is the baud rate over ten bits per character: index 14 is 9,600 baud, giving 960,
    // and index 15 gives 1,920.
    EXPECT_NEAR(SuperSerialCard::bytesPerSecondFor(index), expected[index], 0.001) << index;
    // Indexes 16 to 31 repeat 0 to 15, so only the low four bits choose the rate.
    EXPECT_EQ(SuperSerialCard::bytesPerSecondFor(index + 16), SuperSerialCard::bytesPerSecondFor(index));
  }
}

TEST(SuperSerialCard, CommandCodesEnableTransmissionAndInterrupts) {
  SerialMachine m;
  // $0B: DTR on, interrupts off: a byte goes out, no interrupt.
  m.write(commandAddress, 0x0B);
  m.write(dataAddress, 'A');
  EXPECT_FALSE(m.card->irqAsserted);
  EXPECT_EQ(m.drain(), bytesOf("A"));

  // $07: transmit interrupt at once (the transmitter is empty).
  m.write(commandAddress, 0x07);
  EXPECT_TRUE(m.card->irqAsserted);
  const u8 first = m.status();
  EXPECT_EQ(first & statusIrq, statusIrq);
  EXPECT_FALSE(m.card->irqAsserted) << "a status read clears every source";
  EXPECT_EQ(m.status() & statusIrq, 0) << "until a new source arises";

  // $09: receive interrupt, raised by the next tick after bytes arrive.
  m.write(commandAddress, 0x09);
  m.status();
  m.receive("xy");
  // Receiving alone raises nothing. The interrupt waits for the card's next tick.
  EXPECT_FALSE(m.card->irqAsserted);
  m.card->tick(1);
  EXPECT_TRUE(m.card->irqAsserted);
  EXPECT_EQ(m.status() & (statusIrq | statusReceiveFull), statusIrq | statusReceiveFull);
  EXPECT_EQ(m.read(dataAddress), 'x');
  m.card->tick(1);
  EXPECT_TRUE(m.card->irqAsserted) << "a byte still waits after the read";
  m.status();
  EXPECT_EQ(m.read(dataAddress), 'y');
  m.card->tick(1);
  // With the queue empty, the tick finds no source and the line stays down.
  EXPECT_FALSE(m.card->irqAsserted);

  // Without DTR the data register ignores writes.
  m.write(commandAddress, 0x00);
  m.write(dataAddress, 'Z');
  EXPECT_TRUE(m.drain().empty());
}

TEST(SuperSerialCard, ResetAndControlRegisterSetTheRateAndFormat) {
  SerialMachine m;
  EXPECT_EQ(m.read(controlAddress), 0x00);
  EXPECT_EQ(m.read(commandAddress), 0x00);
  // After the reset the line runs at 11,520 bytes per second: 1 s of credit
  // is capped at 50 ms, 576 bytes.
  m.write(commandAddress, 0x0B);
  // Output is paced, so the number drained depends on the time credit and not on the 1,000 writes.
  for (int i = 0; i < 1000; ++i) m.write(dataAddress, 'a');
  EXPECT_EQ(m.drain(std::chrono::seconds(1)).size(), 576u);

  m.write(controlAddress, 0x1E);  // 9,600 baud, 8 data bits, one stop bit
  EXPECT_EQ(m.read(controlAddress), 0x1E);
  // Bytes left from the first drain are still waiting, so only the new rate limits this drain.
  EXPECT_EQ(m.drain(std::chrono::milliseconds(100)).size(), 48u) << "50 ms at 960 bytes per second";
}

TEST(SuperSerialCard, ParityOfTheWaitingByte) {
  SerialMachine m;
  m.write(commandAddress, 0x2B);  // odd parity, DTR
  // With 7 data bits, bit 7 of a received byte is its parity bit, and the data read gives the low
  // seven bits, $41, either way.
  m.write(controlAddress, 0x3E);  // 7 data bits
  struct Case {
    u8 received;
    bool parityError;
  };
  // $C1: data $41 has two one bits, parity bit 1: odd total, no error.
  for (const Case c : {Case{0xC1, false}, Case{0x41, true}}) {
    m.receive(std::vector<u8>{c.received});
    EXPECT_EQ((m.status() & statusParity) != 0, c.parityError) << std::hex << int(c.received);
    EXPECT_EQ(m.read(dataAddress), 0x41);
    EXPECT_EQ(m.status() & statusParity, 0) << "the read cleared it";
  }
  // Even parity ($6B) turns the verdicts round; mark/space ($AB) checks nothing.
  m.write(commandAddress, 0x6B);
  m.receive(std::vector<u8>{0xC1});
  EXPECT_EQ(m.status() & statusParity, statusParity);
  m.write(commandAddress, 0xAB);
  // $C1 is still waiting, yet the flag clears on the command change alone, because parity is
  // judged afresh at each status read.
  EXPECT_EQ(m.status() & statusParity, 0);
}

TEST(SuperSerialCard, DataReadOnAnEmptyQueueRepeatsTheLastByteAndClearsErrors) {
  SerialMachine m;
  // Error bits as a state record can bring them: overrun, framing, parity.
  const std::vector<u8> errors = {'S', 'S', 'C', '1', 0x0B, 0x00, 0x07, 1, 0, 0, 8, 0, 0, 0x00, 0x5A};
  m.card->loadState(errors.data(), errors.size());
  EXPECT_EQ(m.status() & 0x07, 0x06) << "parity is recomputed on every status read";
  // The queue is empty, so each read returns the last received byte kept in the record. That read
  // also clears the remaining error bits.
  EXPECT_EQ(m.read(dataAddress), 0x5A);
  EXPECT_EQ(m.read(dataAddress), 0x5A);
  EXPECT_EQ(m.status() & 0x07, 0x00);
}

TEST(SuperSerialCard, ProgrammedResetKeepsParityBitsOnly) {
  SerialMachine m;
  m.write(commandAddress, 0xF5);  // parity bits, echo, both interrupts, DTR
  EXPECT_TRUE(m.card->irqAsserted);
  // Writing the status register resets the chip.
  m.write(statusAddress, 0x00);
  // Of $F5 only the top three bits, $E0, survive. Echo, interrupts and DTR are all cleared.
  EXPECT_EQ(m.read(commandAddress), 0xE0);
  EXPECT_FALSE(m.card->irqAsserted);
  m.write(dataAddress, 'A');
  EXPECT_TRUE(m.drain().empty()) << "DTR is off";
}

TEST(SuperSerialCard, TransmitTimerRaisesOnePerCharacterTime) {
  SerialMachine m;
  m.write(controlAddress, 0x1F);  // 19,200 baud: 1,022,727 / 1,920 = 532.67 cycles
  m.write(commandAddress, 0x07);
  m.status();
  for (int round = 0; round < 2; ++round) {
    m.card->tick(500);
    m.card->tick(32);
    // The first round starts from the status read. The second starts from the previous interrupt,
    // so the count restarts after each one.
    EXPECT_FALSE(m.card->irqAsserted) << "532 cycles: below one character time";
    m.card->tick(1);
    EXPECT_TRUE(m.card->irqAsserted) << "533 cycles reach it";
    EXPECT_EQ(m.status() & statusIrq, statusIrq);
    EXPECT_FALSE(m.card->irqAsserted);
  }
  // A faster CPU clock stretches the threshold.
  m.card->setCpuClockHz(2 * 1022727.0);
  // At twice the clock a character takes about 1,065.33 cycles: 533 fall short and 1,066 reach it.
  m.card->tick(533);
  EXPECT_FALSE(m.card->irqAsserted);
  m.card->tick(533);
  EXPECT_TRUE(m.card->irqAsserted);
}

// DCD, DSR and CTS as status bits 5, 6 and 4 for each peer mode, without and
// with a client.
TEST(SuperSerialCard, ModemLinesFollowThePeerMode) {
  struct Case {
    const char* what;
    SuperSerialSettings settings;
    u8 alone;      // status & $70 with no client
    u8 connected;  // with a client
  };
  // Builds settings from the defaults and applies one change, so each case lists only what it
  // alters.
  auto with = [](auto change) {
    SuperSerialSettings s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"auto", {}, 0x70, 0x10},
      {"auto with spool", with([](auto& s) { s.printerSpoolEnabled = true; }), 0x10, 0x10},
      {"auto, peer always present", with([](auto& s) { s.peerAlwaysPresent = true; }), 0x10, 0x10},
      {"none", with([](auto& s) { s.peerMode = SerialPeerMode::None; }), 0x10, 0x10},
      {"printer offline", with([](auto& s) { s.peerMode = SerialPeerMode::PrinterOffline; }), 0x70, 0x70},
      {"modem", with([](auto& s) { s.peerMode = SerialPeerMode::Modem; }), 0x30, 0x10},
      {"bare modem", with([](auto& s) {
         s.peerMode = SerialPeerMode::Modem;
         s.bareAciaMode = true;
       }),
       0x70, 0x50},
      {"bare null modem", with([](auto& s) {
         s.peerMode = SerialPeerMode::NullModem;
         s.bareAciaMode = true;
       }),
       0x50, 0x50},
      {"override", with([](auto& s) {
         s.lineOverride = true;
         s.overrideDsr = false;
         s.overrideCts = false;
       }),
       0x40, 0x40},
  };
  // Each case is read alone, then with a client, then after the client leaves, which must bring
  // back the alone value. In auto mode only a client lowers $70 to $10. Spooling, or a peer always
  // present, gives $10 even alone.
  for (const Case& c : cases) {
    SerialMachine m(c.settings);
    EXPECT_EQ(m.status() & 0x70, c.alone) << c.what;
    m.card->onClientConnected();
    EXPECT_EQ(m.status() & 0x70, c.connected) << c.what;
    m.card->onClientDisconnected();
    EXPECT_EQ(m.status() & 0x70, c.alone) << c.what;
  }
}

TEST(SuperSerialCard, CarrierChangesInterruptWhenReceiveInterruptsAreOn) {
  SerialMachine m;
  m.write(commandAddress, 0x09);
  // The status read clears any source left from the command write, so the interrupt that follows
  // comes from the carrier.
  m.status();
  m.card->onClientConnected();
  m.card->tick(1);
  EXPECT_TRUE(m.card->irqAsserted);
  EXPECT_EQ(m.status() & (statusIrq | statusDcdOff), statusIrq);
  m.card->onClientDisconnected();
  m.card->tick(1);
  EXPECT_TRUE(m.card->irqAsserted);
  // When the client leaves, DCD and DSR both read off, and the change raises the line again.
  EXPECT_EQ(m.status() & (statusIrq | statusDcdOff | statusDsrOff), statusIrq | statusDcdOff | statusDsrOff);
}

TEST(SuperSerialCard, WriteWithoutCtsIsHeldUntilDtrFalls) {
  SuperSerialSettings noCts;
  noCts.lineOverride = true;
  noCts.overrideCts = false;
  SerialMachine m(noCts);
  m.write(commandAddress, 0x0B);
  m.write(dataAddress, 'H');
  // Without CTS the byte is held, and the transmitter does not read as empty.
  EXPECT_EQ(m.status() & statusTransmitEmpty, 0);
  EXPECT_TRUE(m.drain().empty()) << "a held byte is never sent";
  m.write(commandAddress, 0x0A);  // DTR off
  m.write(commandAddress, 0x07);
  // Dropping DTR released the held byte, so the transmit interrupt comes at once.
  EXPECT_TRUE(m.card->irqAsserted) << "the hold is gone, the transmitter is empty again";
}

// ---- the "SSC1" record ----

std::vector<u8> record(const std::vector<u8>& body) {
  // The tag fills the first four bytes, without the string's closing zero, and the body follows.
  std::vector<u8> r(4 + body.size());
  const char tag[] = "SSC1";
  std::copy(tag, tag + 4, r.begin());
  std::copy(body.begin(), body.end(), r.begin() + 4);
  return r;
}

TEST(SuperSerialCardState, SaveLoadSaveReproducesTheRegisters) {
  SerialMachine m;
  m.write(commandAddress, 0x2B);
  m.write(controlAddress, 0xBE);  // two stop bits, 7 data bits, 9,600 baud
  m.receive(std::vector<u8>{0x41, 0x42});
  m.read(dataAddress);
  std::vector<u8> saved;
  m.card->saveState(saved);
  // The byte read last, $41, sits in the record as the last received byte.
  EXPECT_EQ(saved, record({0x2B, 0xBE, 0x00, 1, 0, 0, 7, 1, 14, 0x00, 0x41, 0, 0}));

  SerialMachine fresh;
  fresh.card->loadState(saved.data(), saved.size());
  std::vector<u8> again;
  fresh.card->saveState(again);
  EXPECT_EQ(again, saved);
  EXPECT_EQ(fresh.read(commandAddress), 0x2B);
  EXPECT_EQ(fresh.read(dataAddress), 0x41) << "lastReceived came back";
  fresh.write(dataAddress, 'x');
  fresh.write(dataAddress, 'y');
  // At 960 bytes per second, 2 ms allow 1.92 bytes, so only one of the two goes out.
  EXPECT_EQ(fresh.drain(std::chrono::milliseconds(2)).size(), 1u)
      << "paced at the restored 960 bytes per second";
}

TEST(SuperSerialCardState, LoadAcceptsShortRecordsAndClampsFields) {
  struct Case {
    const char* what;
    std::vector<u8> data;
    std::vector<u8> expected;  // the record saved afterwards
  };
  // The card before each load: lastReceived $77, a byte held (no CTS), command $0B.
  const std::vector<u8> before = record({0x0B, 0x00, 0x00, 1, 0, 0, 8, 0, 0, 0x00, 0x77, 1, 0x55});
  const Case cases[] = {
      {"wrong tag", {'S', 'S', 'C', '2', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, before},
      {"13 bytes", record({1, 2, 3, 4, 5, 6, 7, 8, 9}), before},
      {"14 bytes keep lastReceived, clear the hold", record({0x01, 0x00, 0x00, 1, 1, 0, 8, 0, 0, 0x00}),
       record({0x01, 0x00, 0x00, 1, 1, 0, 8, 0, 0, 0x00, 0x77, 0, 0x55})},
      {"fields clamped", record({0x00, 0x00, 0xFF, 0, 0, 0, 4, 2, 0x1E, 0xF3, 0x12, 0, 0}),
       record({0x00, 0x00, 0x07, 0, 0, 0, 8, 1, 14, 0x03, 0x12, 0, 0})},
      {"word length 9", record({0x00, 0x00, 0x00, 0, 0, 0, 9, 0, 0, 0x00, 0x12, 0, 0}),
       record({0x00, 0x00, 0x00, 0, 0, 0, 8, 0, 0, 0x00, 0x12, 0, 0})},
  };
  for (const Case& c : cases) {
    SuperSerialSettings noCts;
    noCts.lineOverride = true;
    noCts.overrideCts = false;
    SerialMachine m(noCts);
    // Each case starts from the same state: $77 read and kept as the last byte, and $55 held
    // because CTS is missing.
    m.write(commandAddress, 0x0B);
    m.receive(std::vector<u8>{0x77});
    m.read(dataAddress);
    m.write(dataAddress, 0x55);
    std::vector<u8> saved;
    m.card->saveState(saved);
    ASSERT_EQ(saved, before);

    // A wrong tag, or a body of nine bytes, leaves the record as it was. Ten body bytes load, keep
    // the old last byte, and clear the hold. A word length of 4 or 9 becomes 8, $FF becomes $07,
    // $1E becomes 14, and $F3 becomes $03.
    m.card->loadState(c.data.data(), c.data.size());
    saved.clear();
    m.card->saveState(saved);
    EXPECT_EQ(saved, c.expected) << c.what;
  }
  SerialMachine m;
  // A null pointer with a non-zero size is refused, and the card still saves its full 17 bytes.
  m.card->loadState(nullptr, 17);  // ignored
  std::vector<u8> saved;
  m.card->saveState(saved);
  EXPECT_EQ(saved.size(), 17u);
}

TEST(SuperSerialCardState, PendingSourceRaisesTheLineAtOnce) {
  SerialMachine m;
  const std::vector<u8> pending = record({0x09, 0x00, 0x00, 1, 1, 0, 8, 0, 0, 0x04, 0, 0, 0});
  // Pending byte $04 with receive interrupts on ($09) raises the line as soon as the record loads,
  // without waiting for a tick.
  m.card->loadState(pending.data(), pending.size());
  EXPECT_TRUE(m.card->irqAsserted);
  EXPECT_EQ(m.status() & (statusIrq | statusReceiveFull), statusIrq) << "not reconciled with the empty queue";
  EXPECT_FALSE(m.card->irqAsserted);
}

}  // namespace
