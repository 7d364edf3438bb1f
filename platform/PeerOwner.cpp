#include "platform/PeerOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "platform/Descriptor.h"

namespace qelp::platform {

namespace {

using Address = std::array<std::uint8_t, 16>;

// The kernel answers while the request is sent; the wait only bounds a
// socket table that never answers.
constexpr int answerWaitMs = 2000;
// A request socket (half-open connection) has a table entry of its own,
// with no user in it; glibc's <netinet/tcp.h> does not name the state.
constexpr std::uint8_t stateNewSynReceived = 12;

bool readEnd(const sockaddr_storage& stored, int& family, Address& address, std::uint16_t& port) {
  family = stored.ss_family;
  address = {};
  if (family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(stored);
    std::memcpy(address.data(), &v4.sin_addr, sizeof v4.sin_addr);
    port = ntohs(v4.sin_port);
    return true;
  }
  if (family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(stored);
    std::memcpy(address.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
    port = ntohs(v6.sin6_port);
    return true;
  }
  return false;
}

// An address as IPv6 writes it: IPv4 as ::ffff:a.b.c.d, so that a socket of
// either family that serves an IPv4 connection compares equal.
Address asIpv6(int family, const void* address) {
  Address bytes{};
  if (family == AF_INET) {
    bytes[10] = bytes[11] = 0xFF;
    std::memcpy(bytes.data() + 12, address, 4);
  } else {
    std::memcpy(bytes.data(), address, bytes.size());
  }
  return bytes;
}

PeerOwner unknown(std::string why) { return PeerOwner{false, 0, std::move(why)}; }

std::string cannotAsk(int error) {
  return "the kernel's socket table cannot be asked: " + socketErrorText(error);
}

const std::string noSuchSocket = "no socket on this host holds its other end";

// The owner named by the table's entry, when it is the socket asked about.
// The lookup falls back to a listener when no connection matches, and a
// half-open request has an entry of its own: neither is the peer. A socket
// its owner has closed has no file (inode 0) any more; a kernel that keeps
// its user still names it, but one that does not (and a closed socket
// waiting out TIME_WAIT, on any kernel) says user 0, which then stands for
// anyone, root included.
PeerOwner ownerFrom(const inet_diag_msg& entry, const ConnectionEnds& ends) {
  if (entry.idiag_state == TCP_LISTEN || entry.idiag_state == stateNewSynReceived)
    return unknown(noSuchSocket);
  const bool sameEnds =
      ntohs(entry.id.idiag_sport) == ends.remotePort && ntohs(entry.id.idiag_dport) == ends.localPort &&
      asIpv6(entry.idiag_family, entry.id.idiag_src) == asIpv6(ends.family, ends.remoteAddress.data()) &&
      asIpv6(entry.idiag_family, entry.id.idiag_dst) == asIpv6(ends.family, ends.localAddress.data());
  if (!sameEnds) return unknown(noSuchSocket);
  if (entry.idiag_state == TCP_TIME_WAIT || (entry.idiag_inode == 0 && entry.idiag_uid == 0))
    return unknown("its other end is already closed, and the kernel no longer says whose it was");
  return PeerOwner{true, entry.idiag_uid, {}};
}

}  // namespace

bool connectionEndsOf(SocketHandle socket, ConnectionEnds& ends, int& error) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localSize = sizeof local;
  socklen_t remoteSize = sizeof remote;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
    error = errno;
    return false;
  }
  int remoteFamily = 0;
  if (!readEnd(local, ends.family, ends.localAddress, ends.localPort) ||
      !readEnd(remote, remoteFamily, ends.remoteAddress, ends.remotePort) || remoteFamily != ends.family) {
    error = EAFNOSUPPORT;
    return false;
  }
  return true;
}

PeerOwner peerOwnerOf(const ConnectionEnds& ends) {
  if (ends.family != AF_INET && ends.family != AF_INET6) return unknown(cannotAsk(EAFNOSUPPORT));
  const Descriptor table(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!table.isOpen()) return unknown(cannotAsk(errno));

  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<std::uint8_t>(ends.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  // The far socket's own end is this side's remote end.
  request.body.id.idiag_sport = htons(ends.remotePort);
  request.body.id.idiag_dport = htons(ends.localPort);
  std::memcpy(request.body.id.idiag_src, ends.remoteAddress.data(), ends.remoteAddress.size());
  std::memcpy(request.body.id.idiag_dst, ends.localAddress.data(), ends.localAddress.size());
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(table.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request))
    return unknown(cannotAsk(errno));

  pollfd waiting{table.get(), POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&waiting, 1, answerWaitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return unknown(cannotAsk(errno));
  if (ready == 0) return unknown("the kernel's socket table did not answer");

  alignas(nlmsghdr) std::uint8_t answer[8192];
  ssize_t received = 0;
  do {
    received = ::recv(table.get(), answer, sizeof answer, 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return unknown(cannotAsk(errno));

  size_t offset = 0;
  const size_t length = static_cast<size_t>(received);
  while (length - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header{};
    std::memcpy(&header, answer + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > length - offset) break;
    const std::uint8_t* payload = answer + offset + NLMSG_HDRLEN;
    const size_t payloadSize = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
    if (header.nlmsg_type == NLMSG_ERROR && payloadSize >= sizeof(nlmsgerr)) {
      nlmsgerr failure{};
      std::memcpy(&failure, payload, sizeof failure);
      return unknown(failure.error == -ENOENT ? noSuchSocket : cannotAsk(-failure.error));
    }
    if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && payloadSize >= sizeof(inet_diag_msg)) {
      inet_diag_msg entry{};
      std::memcpy(&entry, payload, sizeof entry);
      return ownerFrom(entry, ends);
    }
    offset += NLMSG_ALIGN(header.nlmsg_len);
    if (offset > length) break;
  }
  return unknown("the kernel's socket table gave no answer about it");
}

}  // namespace qelp::platform
