#pragma once
// Who owns the other end of a TCP connection made on this host. The kernel's
// socket table answers through NETLINK_SOCK_DIAG (an inet_diag lookup of the
// exact four-tuple, what `ss -e` shows) without reading /proc. A listener on
// 127.0.0.1 uses it to serve only its own user: loopback keeps other
// machines out, not the other users of this one.

#include <array>
#include <cstdint>
#include <string>

#include "platform/LoopbackSocket.h"

namespace qelp::platform {

// The two ends of a TCP connection as one side sees them. Addresses are in
// network order; an IPv4 address fills the first 4 bytes.
struct ConnectionEnds {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> localAddress{};
  std::uint16_t localPort = 0;
  std::array<std::uint8_t, 16> remoteAddress{};
  std::uint16_t remotePort = 0;
};

// The ends of a connected socket; false with `error` (an errno value) set
// when they cannot be read or the socket is not IPv4 or IPv6.
bool connectionEndsOf(SocketHandle socket, ConnectionEnds& ends, int& error);

struct PeerOwner {
  bool known = false;      // userId holds the owner
  unsigned userId = 0;     // the user id of the socket at the far end
  std::string whyUnknown;  // when not known: why, in words
};

// The owner of the socket on this host whose own end is `ends`' remote end
// and whose peer is `ends`' local end. Unknown when there is no such
// socket, when its owner has closed it and the kernel no longer keeps whose
// it was, or when the kernel cannot be asked.
PeerOwner peerOwnerOf(const ConnectionEnds& ends);

}  // namespace qelp::platform
