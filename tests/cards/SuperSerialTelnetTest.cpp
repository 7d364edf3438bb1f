// The serial card's telnet layer as byte strings: what the guest receives
// from what a client sends, the option replies, and what the client receives
// from what the guest writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SerialTestSupport.h"

namespace {

using namespace serialtest;

using Bytes = std::vector<u8>;
constexpr u8 IAC = 0xFF, SE = 0xF0, NOP = 0xF1, SB = 0xFA, WILL = 0xFB, WONT = 0xFC, DO = 0xFD, DONT = 0xFE;
constexpr u8 BINARY = 0, ECHO = 1, SGA = 3;

// Bytes a client sends, through the filter as the transport passes them.
void fromClient(SerialMachine& m, Bytes bytes) {
  const size_t kept = m.card->telnetFilter(bytes.data(), bytes.size());
  m.card->onReceived(bytes.data(), kept, true);
}

Bytes guestReads(SerialMachine& m) {
  Bytes read;
  while (m.status() & statusReceiveFull) read.push_back(m.read(dataAddress));
  return read;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(SuperSerialTelnet, ReceiveFilterStripsCommandsAndFoldsLineEnds) {
  struct Case {
    const char* what;
    std::vector<Bytes> batches;  // as separate receives
    Bytes guest;
  };
  const Case cases[] = {
      {"CR LF", {{'A', '\r', '\n', 'B'}}, {'A', '\r', 'B'}},
      {"lone LF", {{'A', '\n', 'B'}}, {'A', '\r', 'B'}},
      {"CR NUL", {{'A', '\r', 0, 'B'}}, {'A', '\r', 'B'}},
      {"CR NUL LF", {{'A', '\r', 0, '\n', 'B'}}, {'A', '\r', 'B'}},
      {"LF LF", {{'\n', '\n'}}, {'\r', '\r'}},
      {"CR LF across batches", {{'A', '\r'}, {'\n', 'B'}}, {'A', '\r', 'B'}},
      {"escaped 255", {{IAC, IAC}}, {0xFF}},
      {"escaped 255 across batches", {{'x', IAC}, {IAC, 'y'}}, {'x', 0xFF, 'y'}},
      {"NOP dropped", {{IAC, NOP, 'x'}}, {'x'}},
      {"subnegotiation dropped", {{IAC, SB, 24, 0, 'a', IAC, IAC, 'b', IAC, SE, 'x'}}, {'x'}},
      {"unterminated subnegotiation swallows the rest", {{'a', IAC, SB, 1, 'b'}, {'c', '\r'}}, {'a'}},
      {"option bytes dropped", {{IAC, WILL, 77, 'x'}}, {'x'}},
  };
  for (const Case& c : cases) {
    SerialMachine m;
    for (const Bytes& batch : c.batches) fromClient(m, batch);
    EXPECT_EQ(guestReads(m), c.guest) << c.what;
  }
}

TEST(SuperSerialTelnet, BinaryPeerPassesLineEndsAndNuls) {
  SerialMachine m;
  fromClient(m, {IAC, WILL, BINARY, 'A', '\r', '\n', 0, 'B', '\n'});
  EXPECT_EQ(guestReads(m), Bytes({'A', '\r', '\n', 0, 'B', '\n'}));
  EXPECT_EQ(m.drain(), Bytes({IAC, DO, BINARY}));
  fromClient(m, {IAC, WONT, BINARY, 'C', '\r', '\n'});
  EXPECT_EQ(guestReads(m), Bytes({'C', '\r'})) << "NVT again";
  EXPECT_EQ(m.drain(), Bytes({IAC, DONT, BINARY}));
}

TEST(SuperSerialTelnet, OptionRepliesAcceptBinaryAndSgaOnly) {
  struct Case {
    const char* what;
    Bytes requests;
    Bytes replies;
  };
  const Case cases[] = {
      {"opening",
       {IAC, DO, SGA, IAC, WILL, SGA, IAC, DO, ECHO},
       {IAC, WILL, SGA, IAC, DO, SGA, IAC, WONT, ECHO}},
      {"repeated request", {IAC, DO, SGA, IAC, DO, SGA}, {IAC, WILL, SGA}},
      {"binary both ways", {IAC, WILL, BINARY, IAC, DO, BINARY}, {IAC, DO, BINARY, IAC, WILL, BINARY}},
      {"switched off again",
       {IAC, DO, BINARY, IAC, DONT, BINARY, IAC, DONT, BINARY},
       {IAC, WILL, BINARY, IAC, WONT, BINARY}},
      {"current state not answered", {IAC, WONT, BINARY, IAC, DONT, SGA}, {}},
      {"other options",
       {IAC, WILL, 5, IAC, WONT, 5, IAC, DO, 24, IAC, DONT, 24},
       {IAC, DONT, 5, IAC, WONT, 24}},
      {"unknown verb byte", {IAC, 0xF9, IAC, WILL, SGA}, {IAC, DO, SGA}},
  };
  for (const Case& c : cases) {
    SerialMachine m;
    fromClient(m, c.requests);
    EXPECT_EQ(m.drain(), c.replies) << c.what;
    EXPECT_TRUE(guestReads(m).empty()) << c.what;
  }
}

TEST(SuperSerialTelnet, FullReplyQueueLosesTheReplyAndKeepsTheState) {
  SerialMachine m;
  Bytes requests;
  for (int i = 0; i < 85; ++i) requests.insert(requests.end(), {IAC, DO, 5});
  requests.insert(requests.end(), {IAC, WILL, BINARY});  // the 86th reply does not fit
  fromClient(m, requests);
  EXPECT_EQ(m.drain().size(), 255u);
  fromClient(m, {IAC, WILL, BINARY});
  EXPECT_EQ(m.drain(), Bytes({IAC, DO, BINARY})) << "the binary state had not changed";
}

// Guest bytes written through the data register, then drained: NVT, binary
// and raw encodings, and replies first.
TEST(SuperSerialTelnet, TransmitEncoding) {
  struct Case {
    const char* what;
    Bytes setup;  // client bytes first
    bool raw;
    Bytes guest;
    Bytes client;
  };
  const Case cases[] = {
      {"NVT CR", {}, false, {'A', '\r', 'B'}, {'A', '\r', 0, 'B'}},
      {"NVT CR LF", {}, false, {'A', '\r', '\n', 'B'}, {'A', '\r', '\n', 'B'}},
      {"NVT CR at the end", {}, false, {'A', '\r'}, {'A', '\r', 0}},
      {"NVT 255", {}, false, {0xFF, 'x'}, {0xFF, 0xFF, 'x'}},
      {"binary CR",
       {IAC, DO, BINARY},
       false,
       {'A', '\r', 'B', 0xFF},
       {IAC, WILL, BINARY, 'A', '\r', 'B', 0xFF, 0xFF}},
      {"reply before data", {IAC, DO, SGA}, false, {'x'}, {IAC, WILL, SGA, 'x'}},
      {"raw", {}, true, {'A', '\r', 0xFF}, {'A', '\r', 0xFF}},
  };
  for (const Case& c : cases) {
    SuperSerialSettings settings;
    settings.rawMode = c.raw;
    SerialMachine m(settings);
    if (!c.setup.empty()) fromClient(m, c.setup);
    m.write(commandAddress, 0x0B);
    for (u8 b : c.guest) m.write(dataAddress, b);
    EXPECT_EQ(m.drain(), c.client) << c.what;
  }
}

// At 300 baud one byte goes per call: a CR waits for its LF in the next
// call, and gets its NUL at once when something else follows.
TEST(SuperSerialTelnet, PendingCrAcrossPacedDrains) {
  for (const bool lineFeedNext : {true, false}) {
    SerialMachine m;
    m.write(controlAddress, 0x16);  // 300 baud
    m.write(commandAddress, 0x0B);
    const u8 next = lineFeedNext ? '\n' : 'X';
    m.write(dataAddress, '\r');
    m.write(dataAddress, next);
    const Bytes first = m.drain(std::chrono::milliseconds(40));
    const Bytes second = m.drain(std::chrono::milliseconds(40));
    EXPECT_EQ(cat({first, second}), lineFeedNext ? Bytes({'\r', '\n'}) : Bytes({'\r', 0, 'X'}));
    EXPECT_EQ(first, lineFeedNext ? Bytes({'\r'}) : Bytes({'\r', 0}));
  }
}

TEST(SuperSerialTelnet, NewConnectionResetsOptionsAndReceiveState) {
  SerialMachine m;
  fromClient(m, {IAC, WILL, BINARY, IAC, DO, BINARY, 'a', IAC, SB});
  EXPECT_EQ(m.drain(), Bytes({IAC, DO, BINARY, IAC, WILL, BINARY}));
  m.card->onClientConnected();
  fromClient(m, {'b', '\r', '\n'});
  EXPECT_EQ(guestReads(m), Bytes({'b', '\r'})) << "no subnegotiation, NVT line ends, 'a' gone";
  m.write(commandAddress, 0x0B);
  m.write(dataAddress, '\r');
  EXPECT_EQ(m.drain(), Bytes({'\r', 0})) << "the card transmits NVT again";
}

}  // namespace
