// The SoftCard II in slot 4 talking to a 6502 server (our guest, built with
// ca65 and z80asm): the server feeds a loader through the boot window and
// serves BIOS calls 1, 6 and 14; the characters the Z80 writes to slot 3
// reach the test port there, and a test observer on the card's core collects
// the BIOS-call trace.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Z80CardTestSupport.h"
#include "cards/SoftCardIICard.h"
#include "cards/TestPortCard.h"
#include "guest/z80/SoftCardIIServerTrace.h"
#include "support/FileContents.h"

namespace {

using namespace z80cardtest;

constexpr u16 serverAddress = 0x0800;

TEST(SoftCardIIConversation, ServerFeedsTheLoaderAndAnswersBiosCalls) {
  Z80CardMachine m;
  ASSERT_TRUE(m.romLoaded);
  const std::string server =
      qelp::test::readFileText(qelp::test::binaryDir() / "tests/guest/z80/softcard2-server.bin");
  ASSERT_FALSE(server.empty());
  m.place(serverAddress, std::vector<u8>(server.begin(), server.end()));

  SoftCardIICard* card = m.plug<SoftCardIICard>(4);
  auto port = makeTestPortCard(3);
  const qelp::TestPortCard* testPort = port.get();
  m.memory->slotBus.insertCard(3, std::move(port));
  RecordingObserver observer;
  m.memory->slotBus.setZ80Observer(&observer);
  ASSERT_EQ(card->z80.observer, &observer);

  m.cpu->PC = serverAddress;
  for (int frame = 0; frame < 60 && !testPort->finished; ++frame) m.run(17'030);

  ASSERT_TRUE(testPort->finished);
  EXPECT_EQ(testPort->exitStatus, 0);
  EXPECT_EQ(testPort->lines, z80guest::softCardIIServerOutput);
  EXPECT_EQ(observer.lines, z80guest::softCardIIServerTrace);
  EXPECT_FALSE(card->bootMode);
  EXPECT_EQ(observer.instructions.front(), 0x0000) << "the loader ran from the boot window";
}

}  // namespace
