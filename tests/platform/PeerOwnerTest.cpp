// Who owns the far end of a loopback TCP connection, asked of the kernel's
// socket table: this process's own connections over IPv4 and IPv6, a
// four-tuple no socket holds, and another user's connections, open and
// closed, made by a python3 client run as nobody. Every wait has a deadline.

#include "platform/PeerOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/Descriptor.h"
#include "platform/FileOwner.h"
#include "support/OtherUser.h"

namespace {

using qelp::platform::ConnectionEnds;
using qelp::platform::Descriptor;
using qelp::platform::PeerOwner;

constexpr int deadlineMs = 60'000;

// A socket address of `family`'s loopback at `port`.
sockaddr_storage loopback(int family, std::uint16_t port) {
  sockaddr_storage address{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
  }
  return address;
}

socklen_t sizeOf(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// A listener on `family`'s loopback at a port the kernel chose; port 0 when
// the host has no such loopback.
struct Listener {
  Descriptor socket;
  std::uint16_t port = 0;
  explicit Listener(int family) : socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage address = loopback(family, 0);
    socklen_t size = sizeOf(family);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::listen(socket.get(), 8) == 0 &&
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);  // same place in both families
  }
  // The next connection, or none after the deadline.
  Descriptor accept() const {
    pollfd entry{socket.get(), POLLIN, 0};
    if (::poll(&entry, 1, deadlineMs) <= 0) return Descriptor();
    return Descriptor(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

Descriptor connectTo(int family, std::uint16_t port) {
  Descriptor client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_storage address = loopback(family, port);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeOf(family)) != 0)
    return Descriptor();
  return client;
}

// Reads until the peer closes its end; false when it has not within the deadline.
bool readUntilClosed(int socket) {
  for (;;) {
    pollfd entry{socket, POLLIN, 0};
    if (::poll(&entry, 1, deadlineMs) <= 0) return false;
    char buffer[64];
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got == 0) return true;
    if (got < 0) return false;
  }
}

ConnectionEnds endsOf(int socket) {
  ConnectionEnds ends;
  int error = 0;
  EXPECT_TRUE(qelp::platform::connectionEndsOf(socket, ends, error)) << std::strerror(error);
  return ends;
}

TEST(PeerOwner, OwnConnectionsAreThisUsersAndAnUnheldFourTupleIsNotFound) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const Listener listener(family);
    if (listener.port == 0) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // a host without IPv6
    }
    const Descriptor client = connectTo(family, listener.port);
    ASSERT_TRUE(client.isOpen());
    const Descriptor served = listener.accept();
    ASSERT_TRUE(served.isOpen());

    const ConnectionEnds ends = endsOf(served.get());
    EXPECT_EQ(ends.family, family);
    EXPECT_EQ(ends.localPort, listener.port);
    EXPECT_EQ(ends.remotePort, endsOf(client.get()).localPort);
    const PeerOwner owner = qelp::platform::peerOwnerOf(ends);
    EXPECT_TRUE(owner.known) << owner.whyUnknown;
    EXPECT_EQ(owner.userId, qelp::platform::processUserId());

    // The same ends with a client port that no socket holds, and with the
    // listener's own port there, where the kernel's lookup falls back to
    // the listener: neither is a peer.
    const std::uint16_t unheld = Listener(family).port;
    for (const std::uint16_t port : {unheld, listener.port}) {
      ConnectionEnds elsewhere = ends;
      elsewhere.remotePort = port;
      const PeerOwner none = qelp::platform::peerOwnerOf(elsewhere);
      EXPECT_FALSE(none.known) << "user " << none.userId << " at port " << port;
      EXPECT_EQ(none.whyUnknown, "no socket on this host holds its other end");
    }
  }
}

// Nobody opens two connections and closes the second at once. The open one
// is nobody's. The closed one may name nobody for a moment (a kernel that
// keeps a closed socket's user, until the close is acknowledged), then
// leaves only a TIME_WAIT entry, which says user 0 whoever owned it: that
// must not pass for root's (or ours).
TEST(PeerOwner, AnotherUsersConnectionIsTheirsAndAClosedOneIsNobodysToClaim) {
  if (const std::string why = qelp::test::cannotActAsOtherUser(); !why.empty()) GTEST_SKIP() << why;
  const Listener listener(AF_INET);
  ASSERT_NE(listener.port, 0);
  const std::string client =
      "import socket, sys\n"
      "port = int(sys.argv[1])\n"
      "kept = socket.create_connection(('127.0.0.1', port), timeout=60)\n"
      "closed = socket.create_connection(('127.0.0.1', port), timeout=60)\n"
      "closed.sendall(b'SAVE X\\r')\n"
      "closed.close()\n"
      "kept.recv(1)\n";
  qelp::test::ProgramResult result;
  std::thread nobody([&] {
    result = qelp::test::runAsOtherUser({"/usr/bin/python3", "-c", client, std::to_string(listener.port)});
  });
  Descriptor kept = listener.accept();
  const bool keptAccepted = kept.isOpen();
  const Descriptor closed = listener.accept();
  const bool sawTheClose = closed.isOpen() && readUntilClosed(closed.get());
  PeerOwner keptOwner;
  PeerOwner closedOwner;
  if (kept.isOpen()) keptOwner = qelp::platform::peerOwnerOf(endsOf(kept.get()));
  // Asked again until the entry no longer names nobody, as the close is acknowledged.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
  while (sawTheClose) {
    closedOwner = qelp::platform::peerOwnerOf(endsOf(closed.get()));
    const bool stillNobodys = closedOwner.known && closedOwner.userId == qelp::test::otherUserId;
    if (!stillNobodys || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kept = Descriptor();  // lets the client end
  nobody.join();

  EXPECT_EQ(result.exitCode, 0) << result.err;
  ASSERT_TRUE(keptAccepted);
  EXPECT_TRUE(keptOwner.known) << keptOwner.whyUnknown;
  EXPECT_EQ(keptOwner.userId, qelp::test::otherUserId);
  ASSERT_TRUE(sawTheClose);
  EXPECT_FALSE(closedOwner.known) << "user " << closedOwner.userId;
  EXPECT_EQ(closedOwner.whyUnknown,
            "its other end is already closed, and the kernel no longer says whose it was");
}

}  // namespace
