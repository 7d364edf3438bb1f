// The SoftCard II's BIOS-call trace: the bytes the Z80 sends and the 6502
// answers outside boot mode, decoded into one line per call for the core's
// observer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Z80CardTestSupport.h"
#include "cards/SoftCardIICard.h"

namespace {

using z80cardtest::RecordingObserver;

// Checks how the SoftCard II turns the mailbox traffic outside boot mode into BIOS-call trace
// lines for the Z80 core's observer. TracedCard attaches a RecordingObserver and leaves boot mode.
// Its fromZ80 pushes bytes through out() as the Z80's side, and fromHost pushes them through
// register 0 as the 6502's answers, so no processor has to run. Each call is a function number and
// its arguments from the Z80 followed by the 6502's reply. A line appears only once the call is
// complete, and biosCall is back at -1 then.
struct TracedCard {
  SoftCardIICard card;
  RecordingObserver observer;
  TracedCard() {
    card.z80.observer = &observer;
    card.bootMode = false;
  }
  void fromZ80(const std::vector<u8>& bytes) {
    for (u8 byte : bytes) card.out(0, byte);
  }
  void fromHost(const std::vector<u8>& bytes) {
    for (u8 byte : bytes) card.ioWrite(0, byte);
  }
};

// head is taken by value, so appending changes a copy and the caller's vector stays as it was. It
// puts a call's leading bytes in front of a 256-byte sector.
std::vector<u8> operator+(std::vector<u8> head, const std::vector<u8>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(SoftCardIITrace, OneLinePerCompletedCall) {
  struct Case {
    std::vector<u8> z80;
    std::vector<u8> host;
    std::string line;
  };
  const std::vector<u8> sector(256, 0xE5);
  // READSEC takes track, drive, slot and sector in that order, while the line prints slot first:
  // {3,0,2,5,15} becomes S5,D2 T0 sector 15. A character is shown quoted when its low seven bits
  // are printable ($C1 gives 'A', $A5 gives '%', $20 gives ' '). Otherwise it is shown in hex
  // ($8D, $9B, $FF). Known status codes get a name, 0 is "ok", and others such as $99 stay as bare
  // hex.
  const Case cases[] = {
      {{0, 0x34, 0x12, 0xAA, 0xBB, 0xCC},
       {1, 2, 3, 0xB4},
       "SC2  CALLSUB $1234 A=$AA X=$BB Y=$CC -> A=$01 X=$02 Y=$03 P=$B4"},
      {{1, 0x00, 0xBF}, {0x5A}, "SC2  READMEM $BF00 -> $5A"},
      {{2, 0x00, 0x03, 0x7F}, {}, "SC2  WRITEMEM $0300 = $7F"},
      {{3, 0, 2, 5, 15}, {0x20}, "SC2  READSEC S5,D2 T0 sector 15 -> $20 volume mismatch"},
      {{3, 17, 1, 6, 3}, {0x40}, "SC2  READSEC S6,D1 T17 sector 3 -> $40 I/O error"},
      {std::vector<u8>{4, 34, 3, 6, 0} + sector, {0}, "SC2  WRITESEC S6,D1 T34 sector 0 -> ok"},
      {std::vector<u8>{4, 1, 0, 6, 9} + sector, {0x99}, "SC2  WRITESEC S6,D2 T1 sector 9 -> $99"},
      {{5, 2}, {0xC1}, "SC2  READSLOT S2 -> 'A'"},
      {{5, 2}, {0x9B}, "SC2  READSLOT S2 -> $9B"},
      {{5, 2}, {0xFF}, "SC2  READSLOT S2 -> $FF"},
      {{6, 3, 0x8D}, {0}, "SC2  WRITESLOT S3 $8D"},
      {{6, 3, 0xC1}, {0}, "SC2  WRITESLOT S3 'A'"},
      {{6, 3, 0xA5}, {0}, "SC2  WRITESLOT S3 '%'"},
      {{6, 3, 0x20}, {0}, "SC2  WRITESLOT S3 ' '"},
      {{7, 2}, {1}, "SC2  STATSLOT S2 -> ready"},
      {{7, 2}, {0}, "SC2  STATSLOT S2 -> not ready"},
      {{8, 1}, {}, "SC2  INITSLOT S1"},
      {{9}, std::vector<u8>(2560, 0x4C), "SC2  WSTART -> 2560 bytes"},
      {{10, 6, 1}, {0x10}, "SC2  FORMAT S6,D1 -> $10 write-protected"},
      {std::vector<u8>{11} + std::vector<u8>(34, 0x1B), {}, "SC2  UPDATE (terminal definition, 34 bytes)"},
      {{12, 100, 32}, {}, "SC2  BEEP duration 100 period 32"},
      {{13, 0x0C, 0x1F}, {}, "SC2  CLEAR $0C/$1F"},
      {{14}, {}, "SC2  INVERT"},
      {{15, 0x00, 0x20, 0x7F, 0x80}, {}, "SC2  SETPT1 $2000 XOR $7F AND $80"},
      {{16, 0x34, 0x12, 0xFF}, {}, "SC2  SETPT2 $1234 XOR $FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh card for each case keeps each case's lines apart.
    TracedCard t;
    t.fromZ80(c.z80);
    t.fromHost(c.host);
    EXPECT_EQ(t.observer.lines, std::vector<std::string>{c.line});
    // -1 shows that the call was closed after its reply and no call is still waiting.
    EXPECT_EQ(t.card.biosCall, -1);
  }
}

TEST(SoftCardIITrace, SectorReadIsWrittenAfterItsDataOrAfterAFailedStatus) {
  TracedCard t;
  t.fromZ80({3, 17, 1, 6, 3});
  t.fromHost({0});
  // A zero status means 256 data bytes follow. After 255 of them the call is still open.
  t.fromHost(std::vector<u8>(255, 0xE5));
  EXPECT_TRUE(t.observer.lines.empty()) << "not before the last data byte";
  t.fromHost({0xE5});
  EXPECT_EQ(t.observer.lines, std::vector<std::string>{"SC2  READSEC S6,D1 T17 sector 3 -> ok"});

  t.fromZ80({3, 17, 1, 6, 3});
  // A non-zero status ends the call at once, since no data follows it.
  t.fromHost({0x10});
  EXPECT_EQ(t.observer.lines.back(), "SC2  READSEC S6,D1 T17 sector 3 -> $10 write-protected");
}

TEST(SoftCardIITrace, StrayAndOutOfStepBytes) {
  TracedCard t;
  t.fromZ80({0x41, 0x42});              // no call in progress: reported once
  t.fromHost({0x99});                   // a reply with no call: ignored
  t.fromZ80({0, 1, 2, 3, 4, 5, 0x66});  // a sixth CALLSUB byte before its reply
  // The byte after a call is complete starts a new call. $43 follows the INVERT, so it begins a
  // new stray run and is reported again.
  t.fromZ80({14, 0x43});
  EXPECT_EQ(t.observer.lines, (std::vector<std::string>{
                                  "SC2  $41 (not a 6502 BIOS call)",
                                  "SC2  $66 (out of step: call abandoned)",
                                  "SC2  INVERT",
                                  "SC2  $43 (not a 6502 BIOS call)",
                              }));
}

TEST(SoftCardIITrace, OnlyOutsideBootModeAndWithAnObserver) {
  TracedCard t;
  // resetZ80 puts the card back in boot mode, where the mailbox feeds the loader and nothing is
  // traced.
  t.card.resetZ80();
  t.card.ioWrite(0, 14);  // boot mode: the 6502 feeds the loader
  t.card.out(0, 14);      // the OUT that ends boot mode
  EXPECT_TRUE(t.observer.lines.empty());
  t.fromZ80({3, 17});  // a call under way...
  t.card.resetZ80();   // ...forgotten by a Z80 reset
  t.card.bootMode = false;
  // These bytes start a fresh READMEM ($06/$03 as its address), which waits for a reply, so no
  // line yet.
  t.fromZ80({1, 6, 3});
  EXPECT_TRUE(t.observer.lines.empty());

  t.card.z80.observer = nullptr;  // the READMEM above still waits for its reply
  t.fromZ80({14});
  EXPECT_TRUE(t.observer.lines.empty());
  EXPECT_EQ(t.card.biosCall, 1) << "without an observer the trace is not fed";
}

}  // namespace
