// The serial card's TCP transport with real sockets on 127.0.0.1: start and
// restart, a busy port, one client at a time with a waiting second one, a
// client leaving, and stop with a client connected. Ports come from the
// kernel; every wait has a deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cards/SerialTestSupport.h"
#include "cards/SuperSerialTransport.h"
#include "services/Logger.h"

namespace {

using namespace serialtest;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Bytes = std::vector<u8>;

// Waits end as soon as what they wait for happens; only a failure takes this long.
constexpr auto deadline = 60s;

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = deadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

sockaddr_in loopback(u16 port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket listening on a kernel-chosen port, closed with the object.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  u16 port = 0;
  Listener() {
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A port nobody listens on right now.
u16 freePort() { return Listener().port; }

// Starts the card's transport on a port the kernel chose; 0 when it would
// not start. The port is free when chosen but not held until the transport
// binds it, so another process may take it in between: then another is
// chosen.
u16 startOnAFreePort(SuperSerialCard& card) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (const u16 port = freePort(); port != 0 && card.startTransport(port)) return port;
  }
  return 0;
}

struct Client {
  int fd = -1;
  explicit Client(u16 port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Client() { close(); }
  bool connected() const { return fd >= 0; }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void send(const std::string& text) const {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  // Reads until `count` bytes came, the peer closed, or `limit` passed.
  Bytes read(size_t count, std::chrono::milliseconds limit = deadline) const {
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      u8 buffer[4096];
      const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - got.size()), 0);
      if (n <= 0) break;
      got.insert(got.end(), buffer, buffer + n);
    }
    return got;
  }
  // True when the server closed the connection within the limit.
  bool closedByPeer(std::chrono::milliseconds limit = deadline) const {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return false;
    u8 byte = 0;
    return ::recv(fd, &byte, 1, 0) == 0;
  }
};

// The card in slot 2 of a machine, with a TCP transport attached.
struct TransportMachine : SerialMachine {
  TransportMachine() : SerialMachine({}, false) {
    card->attachTransport(qelp::makeTcpTransport(*card, cardSlot));
  }
  std::string guestReads() {
    std::string text;
    while (status() & statusReceiveFull) text.push_back(static_cast<char>(read(dataAddress)));
    return text;
  }
  void guestWrites(const std::string& text) {
    write(commandAddress, 0x0B);
    for (char c : text) write(dataAddress, static_cast<u8>(c));
  }
};

Bytes bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The serial card's log lines as "LEVEL SSC: message", collected from any thread.
class ThreadLogCapture {
 public:
  ThreadLogCapture() { Logger::instance().setSink(&ThreadLogCapture::receive, this); }
  ~ThreadLogCapture() { Logger::instance().setSink(nullptr, nullptr); }
  ThreadLogCapture(const ThreadLogCapture&) = delete;
  ThreadLogCapture& operator=(const ThreadLogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex);
    return collected;
  }
  bool has(const std::string& line) {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  static void receive(void* context, int level, const char* category, const char* message) {
    static const char* const names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
    if (std::string_view(category) != "SSC") return;
    auto* self = static_cast<ThreadLogCapture*>(context);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->collected.push_back(std::string(names[level & 3]) + " " + category + ": " + message);
  }
  std::mutex mutex;
  std::vector<std::string> collected;
};

TEST(TcpTransport, StartTwiceKeepsTheListenerAndAnotherPortMovesIt) {
  ThreadLogCapture log;
  TransportMachine m;
  const u16 first = startOnAFreePort(*m.card);
  ASSERT_NE(first, 0);
  ASSERT_TRUE(m.card->startTransport(first));
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO SSC: listening on 127.0.0.1:" + std::to_string(first) +
                           " (telnet to connect to slot 2)"),
            1);
  const u16 second = startOnAFreePort(*m.card);
  ASSERT_NE(second, 0);
  EXPECT_FALSE(Client(first).connected()) << "the first listener is gone";
  Client client(second);
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(waitFor([&] { return m.card->isClientConnected(); }));
}

TEST(TcpTransport, BusyPortFailsAfterOneWarning) {
  Listener other;
  ASSERT_NE(other.port, 0);
  ThreadLogCapture log;
  TransportMachine m;
  EXPECT_FALSE(m.card->startTransport(other.port));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN SSC: bind 127.0.0.1:" + std::to_string(other.port) +
                                                  " failed: Address already in use"});

  SerialMachine bare;
  EXPECT_FALSE(bare.card->startTransport(other.port)) << "no transport attached";
}

TEST(TcpTransport, ServesOneClientAtATime) {
  ThreadLogCapture log;
  TransportMachine m;
  const u16 port = startOnAFreePort(*m.card);
  ASSERT_NE(port, 0);

  Client first(port);
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(waitFor([&] { return m.card->isClientConnected(); }));
  EXPECT_EQ(m.status() & statusDcdOff, 0) << "carrier up";
  first.send("\xFF\xFD\x01one\r\n");
  EXPECT_EQ(first.read(3), bytes("\xFF\xFC\x01"));
  std::string guest;
  EXPECT_TRUE(waitFor([&] { return (guest += m.guestReads()) == "one\r"; })) << guest;

  // A second client waits in the backlog while the first is served.
  Client second(port);
  ASSERT_TRUE(second.connected());
  second.send("\xFF\xFB\x00two\r\n"s);
  m.guestWrites("out\r\n");
  EXPECT_EQ(first.read(5), bytes("out\r\n"));
  EXPECT_TRUE(second.read(1, 300ms).empty());
  EXPECT_FALSE(m.card->hasPendingInput());

  first.close();
  ASSERT_TRUE(waitFor([&] { return log.has("INFO SSC: client disconnected"); }));
  EXPECT_EQ(second.read(3), bytes("\xFF\xFD\x00"s)) << "its own options, from a clean state";
  guest.clear();
  EXPECT_TRUE(waitFor([&] { return (guest += m.guestReads()) == "two\r\n"; })) << "binary input: " << guest;
  EXPECT_TRUE(log.has("INFO SSC: client connected from 127.0.0.1"));
}

TEST(TcpTransport, ClientLeavingMidTransferDropsTheCarrier) {
  ThreadLogCapture log;
  TransportMachine m;
  const u16 port = startOnAFreePort(*m.card);
  ASSERT_NE(port, 0);
  {
    Client client(port);
    ASSERT_TRUE(waitFor([&] { return m.card->isClientConnected(); }));
    m.guestWrites(std::string(3000, 'z'));
    EXPECT_FALSE(client.read(10).empty());
  }
  ASSERT_TRUE(waitFor([&] { return !m.card->isClientConnected(); }));
  EXPECT_EQ(m.status() & statusDcdOff, statusDcdOff);
  EXPECT_EQ(m.status() & statusTransmitEmpty, statusTransmitEmpty) << "output never blocks without a client";

  Client next(port);
  ASSERT_TRUE(next.connected());
  EXPECT_FALSE(next.read(10).empty()) << "the rest of the output goes to the next client";
}

TEST(TcpTransport, StopClosesTheClientAndEndsTheThread) {
  TransportMachine m;
  const u16 port = startOnAFreePort(*m.card);
  ASSERT_NE(port, 0);
  Client client(port);
  ASSERT_TRUE(waitFor([&] { return m.card->isClientConnected(); }));
  m.card->attachTransport(nullptr);  // stops it
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_FALSE(m.card->isClientConnected());
  EXPECT_FALSE(Client(port).connected());

  // A new transport binds the same port at once.
  m.card->attachTransport(qelp::makeTcpTransport(*m.card, cardSlot));
  EXPECT_TRUE(m.card->startTransport(port));
}

}  // namespace
