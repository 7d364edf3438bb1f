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
// and raw encodings, and replies first. In NVT the guest's CR ends a line, so
// the client gets CR LF; an LF the guest writes after its CR is that same
// line end.
TEST(SuperSerialTelnet, TransmitEncoding) {
  struct Case {
    const char* what;
    Bytes setup;  // client bytes first
    bool raw;
    Bytes guest;
    Bytes client;
  };
  const Case cases[] = {
      {"NVT CR", {}, false, {'A', '\r', 'B'}, {'A', '\r', '\n', 'B'}},
      {"NVT CR LF", {}, false, {'A', '\r', '\n', 'B'}, {'A', '\r', '\n', 'B'}},
      {"NVT CR at the end", {}, false, {'A', '\r'}, {'A', '\r', '\n'}},
      {"NVT CR CR", {}, false, {'\r', '\r'}, {'\r', '\n', '\r', '\n'}},
      {"NVT CR LF LF: a blank line", {}, false, {'\r', '\n', '\n'}, {'\r', '\n', '\n'}},
      {"NVT lone LF", {}, false, {'A', '\n', 'B'}, {'A', '\n', 'B'}},
      {"NVT NUL", {}, false, {'A', 0, 'B'}, {'A', 0, 'B'}},
      {"NVT 255", {}, false, {0xFF, 'x'}, {0xFF, 0xFF, 'x'}},
      {"binary CR",
       {IAC, DO, BINARY},
       false,
       {'A', '\r', 'B', '\r', '\n', 0xFF},
       {IAC, WILL, BINARY, 'A', '\r', 'B', '\r', '\n', 0xFF, 0xFF}},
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

// The line end goes out with the CR, whatever comes next and whenever: at
// 300 baud one byte goes per call, and a guest LF after its CR, in a later
// call or written only after the CR went, adds nothing.
TEST(SuperSerialTelnet, LineEndDoesNotWaitForTheNextByte) {
  struct Case {
    const char* what;
    u8 next;
    bool writtenAfterFirstDrain;
    Bytes second;
  };
  const Case cases[] = {
      {"LF queued behind the CR", '\n', false, {}},
      {"LF written later", '\n', true, {}},
      {"other byte queued", 'X', false, {'X'}},
      {"other byte written later", 'X', true, {'X'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SerialMachine m;
    m.write(controlAddress, 0x16);  // 300 baud
    m.write(commandAddress, 0x0B);
    m.write(dataAddress, '\r');
    if (!c.writtenAfterFirstDrain) m.write(dataAddress, c.next);
    EXPECT_EQ(m.drain(std::chrono::milliseconds(40)), Bytes({'\r', '\n'}));
    if (c.writtenAfterFirstDrain) m.write(dataAddress, c.next);
    EXPECT_EQ(m.drain(std::chrono::milliseconds(40)), c.second);
    m.write(dataAddress, '\n');
    EXPECT_EQ(m.drain(std::chrono::milliseconds(40)), Bytes({'\n'})) << "a second LF is a line of its own";
  }
}

// Binary transmission sends the guest's bytes as they are; back in NVT, an LF
// is not taken for the line end of a CR sent before or during binary.
TEST(SuperSerialTelnet, BinaryAndBackKeepsLineEndsApart) {
  SerialMachine m;
  m.write(commandAddress, 0x0B);
  m.write(dataAddress, '\r');
  EXPECT_EQ(m.drain(), Bytes({'\r', '\n'}));
  fromClient(m, {IAC, DO, BINARY});
  m.write(dataAddress, 'x');
  m.write(dataAddress, '\r');
  EXPECT_EQ(m.drain(), Bytes({IAC, WILL, BINARY, 'x', '\r'}));
  fromClient(m, {IAC, DONT, BINARY});
  m.write(dataAddress, '\n');
  m.write(dataAddress, '\r');
  EXPECT_EQ(m.drain(), Bytes({IAC, WONT, BINARY, '\n', '\r', '\n'}));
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
  EXPECT_EQ(m.drain(), Bytes({'\r', '\n'})) << "the card transmits NVT again";
}

}  // namespace
