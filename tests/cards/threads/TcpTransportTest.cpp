// The serial card's TCP transport with real sockets on 127.0.0.1: start and
// restart, a busy port, one client at a time with a waiting second one, a
// client leaving, stop with a client connected, and another user's
// connections (python3 clients run as nobody), one while the owner's client
// is served and a flood. Ports come from the kernel; every wait has a
// deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cards/SerialTestSupport.h"
#include "cards/SuperSerialTransport.h"
#include "services/Logger.h"
#include "support/OtherUser.h"
#include "support/TempDir.h"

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
  // How often the connection resent a segment, its opening SYN included:
  // one more than none means its SYN was dropped at a full backlog.
  unsigned retransmissions() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return ~0u;
    return info.tcpi_total_retrans;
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

const std::string nobodyRefused =
    "WARN SSC: refused a connection from another user (nobody, user 65534): only the user running QELP may "
    "use its console";

// Nobody connects while the owner's client is served: its connection is
// refused then, not kept until the owner leaves, and the owner is served on.
TEST(TcpTransport, AnotherUsersConnectionIsRefusedWhileTheOwnersIsServed) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  ThreadLogCapture log;
  TransportMachine m;
  const u16 port = startOnAFreePort(*m.card);
  ASSERT_NE(port, 0);
  Client owner(port);
  ASSERT_TRUE(owner.connected());
  ASSERT_TRUE(waitFor([&] { return m.card->isClientConnected(); }));

  const std::string attempt =
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=20)\n"
      "s.sendall(b'SAVE X\\r')\n"
      "try:\n"
      "    got = s.recv(100)\n"
      "except ConnectionResetError:\n"
      "    got = b''\n"
      "sys.exit(0 if got == b'' else 1)\n";
  qelp::test::RunOptions options;
  options.timeoutSeconds = 60;
  const qelp::test::ProgramResult nobody =
      qelp::test::runAsOtherUser({"/usr/bin/python3", "-c", attempt, std::to_string(port)}, options);
  EXPECT_EQ(nobody.exitCode, 0) << "nobody's connection was not closed while the owner's was served\n"
                                << nobody.err;
  EXPECT_TRUE(log.has(nobodyRefused));
  EXPECT_TRUE(m.card->isClientConnected());
  EXPECT_FALSE(m.card->hasPendingInput());
  m.guestWrites("still\r\n");
  EXPECT_EQ(owner.read(7), bytes("still\r\n"));
}

// Nobody's clients, run in the background from 32 threads, each connecting
// again as soon as its last connection is refused, until the stop file
// appears or a minute has passed: never more of them wait at once than the
// threads, so a backlog of room for them all never drops another's SYN. On
// standard output: how many connections were refused; exit code 1 when one
// was served or failed otherwise (one that found the backlog full for 20 s).
class NobodysFlood {
 public:
  explicit NobodysFlood(u16 port)
      : stopFile((qelp::test::makeSharedFolder(scratch, "flood") / "stop").string()) {
    const std::string flood =
        "import os, socket, sys, threading, time\n"
        "port, stop = int(sys.argv[1]), sys.argv[2]\n"
        "end = time.monotonic() + 60\n"
        "counts, failures = [], []\n"
        "def hammer():\n"
        "    count = 0\n"
        "    try:\n"
        "        while not os.path.exists(stop) and time.monotonic() < end:\n"
        "            with socket.create_connection(('127.0.0.1', port), timeout=20) as s:\n"
        "                try:\n"
        "                    if s.recv(1) != b'':\n"
        "                        failures.append('served')\n"
        "                except ConnectionResetError:\n"
        "                    pass\n"
        "            count += 1\n"
        "    except OSError as problem:\n"
        "        failures.append(str(problem))\n"
        "    counts.append(count)\n"
        "threads = [threading.Thread(target=hammer) for _ in range(32)]\n"
        "for t in threads: t.start()\n"
        "for t in threads: t.join()\n"
        "print(sum(counts))\n"
        "print(failures[:3])\n"
        "sys.exit(1 if failures else 0)\n";
    runner = std::thread([this, flood, port] {
      qelp::test::RunOptions options;
      options.timeoutSeconds = 120;
      result = qelp::test::runAsOtherUser({"/usr/bin/python3", "-c", flood, std::to_string(port), stopFile},
                                          options);
    });
  }
  ~NobodysFlood() { finish(); }
  NobodysFlood(const NobodysFlood&) = delete;
  NobodysFlood& operator=(const NobodysFlood&) = delete;

  // Stops the flood and waits for its end.
  const qelp::test::ProgramResult& finish() {
    if (runner.joinable()) {
      std::ofstream(stopFile).put('\n');
      runner.join();
    }
    return result;
  }

 private:
  qelp::test::TempDir scratch;
  const std::string stopFile;
  qelp::test::ProgramResult result;
  std::thread runner;
};

// The refusals a log line accounts for: one for a line in full, N for
// "refused N more connections ...", none for any other line.
std::uint64_t refusalsIn(const std::string& line) {
  if (line == nobodyRefused) return 1;
  static const std::regex summary(
      "WARN SSC: refused ([0-9]+) more connections? from another user \\(nobody, user 65534\\) in the last "
      "minute");
  std::smatch match;
  return std::regex_match(line, match, summary) ? std::stoull(match[1]) : 0;
}

// While nobody floods the console, the owner connects a hundred times: each
// connection gets in at once (neither its SYN nor its first bytes, which
// would complete a handshake whose last step was dropped, wait for room in
// the backlog, and so none is sent twice) and is served. The flood costs the log its first refusal and a
// summary a minute, which, with the one as the listener stops, account for every connection nobody made.
TEST(TcpTransport, AnotherUsersFloodCostsABoundedLogAndNeverHoldsUpTheOwner) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  ThreadLogCapture log;
  TransportMachine m;
  const u16 port = startOnAFreePort(*m.card);
  ASSERT_NE(port, 0);
  const auto started = std::chrono::steady_clock::now();
  NobodysFlood flood(port);
  ASSERT_TRUE(waitFor([&] { return log.has(nobodyRefused); })) << "the flood never began";

  for (int session = 0; session < 100; ++session) {
    SCOPED_TRACE("the owner's connection " + std::to_string(session + 1));
    Client owner(port);
    ASSERT_TRUE(owner.connected());
    owner.send("\xFF\xF1");  // a telnet no-op, which completes the handshake again if its end was dropped
    ASSERT_TRUE(waitFor([&] { return m.card->isClientConnected(); }));
    m.guestWrites("served\r\n");
    ASSERT_EQ(owner.read(8), bytes("served\r\n"));
    EXPECT_EQ(owner.retransmissions(), 0u) << "the backlog was full: its SYN or its first bytes were dropped";
    owner.close();
    ASSERT_TRUE(waitFor([&] { return !m.card->isClientConnected(); }));
  }
  const qelp::test::ProgramResult& nobody = flood.finish();
  ASSERT_EQ(nobody.exitCode, 0) << nobody.out << nobody.err;
  m.card->attachTransport(nullptr);  // stops it, logging what is still counted
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - started);

  std::uint64_t accounted = 0;
  size_t refusalLines = 0;
  for (const std::string& line : log.lines()) {
    if (!line.starts_with("WARN SSC: refused")) continue;
    ++refusalLines;
    const std::uint64_t refusals = refusalsIn(line);
    EXPECT_NE(refusals, 0u) << line;
    accounted += refusals;
  }
  EXPECT_EQ(std::to_string(accounted), nobody.out.substr(0, nobody.out.find('\n')));
  EXPECT_LE(refusalLines, 2 + static_cast<size_t>(minutes.count()))
      << "one line a minute, and one at the end";
}

}  // namespace
