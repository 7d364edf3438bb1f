/*
 * Thin POSIX wrappers for the listener's TCP sockets: each call returns its result and, on
 * failure, copies errno into `error`, so the caller can use classifySocketError to decide whether
 * to retry, back off or give up. A listener is built with createTcpSocket, setReuseAddress before
 * bindLoopback so that it applies to the bind, then listenOn. Clients come from acceptClient
 * already non-blocking.
 */
#include "platform/LoopbackSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qelp::platform {

namespace {

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills
// the buffer); these overloads accept either.
[[maybe_unused]] const char* errorTextFrom(const char* gnuResult, const char*) { return gnuResult; }
// The XSI form returns 0 on success and leaves the text in the buffer; any other result gives no
// text.
[[maybe_unused]] const char* errorTextFrom(int xsiResult, const char* buffer) {
  return xsiResult == 0 ? buffer : nullptr;
}

// For calls that return 0 on success: on failure errno is copied before another call can change
// it.
bool succeeded(int result, int& error) {
  if (result == 0) return true;
  error = errno;
  return false;
}

}  // namespace

SocketErrorKind classifySocketError(int code) {
  switch (code) {
    case 0:
      return SocketErrorKind::none;
    // Where the two values are equal, a second case label with the same value would not compile.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return SocketErrorKind::wouldBlock;
    case EINTR:
      return SocketErrorKind::interrupted;
    case ECONNABORTED:
    case ECONNRESET:
      return SocketErrorKind::connectionLost;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return SocketErrorKind::outOfResources;
    default:
      return SocketErrorKind::other;
  }
}

std::string socketErrorText(int code) {
  char buffer[256] = {};
  const char* text = errorTextFrom(strerror_r(code, buffer, sizeof buffer), buffer);
  // A missing or empty text gives a numbered message: code 5 yields "socket error 5".
  if (!text || !*text) return "socket error " + std::to_string(code);
  std::string result(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

SocketHandle createTcpSocket(int& error) {
  const SocketHandle s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    error = errno;
    return invalidSocket;
  }
  return s;
}

bool setReuseAddress(SocketHandle socket, int& error) {
  const int on = 1;
  return succeeded(::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), error);
}

bool bindLoopback(SocketHandle socket, std::uint16_t port, int& error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // INADDR_LOOPBACK in network byte order, so only connections from this host reach the listener.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return succeeded(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), error);
}

bool listenOn(SocketHandle socket, int backlog, int& error) {
  return succeeded(::listen(socket, backlog), error);
}

std::uint16_t boundPort(SocketHandle socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // A failed lookup returns 0, the same value a socket not yet bound reports.
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

bool setNonBlocking(SocketHandle socket, bool on, int& error) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags < 0) {
    error = errno;
    return false;
  }
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // When the flag is already as wanted, no F_SETFL call is made and the result is true.
  return wanted == flags || succeeded(::fcntl(socket, F_SETFL, wanted), error);
}

bool setNoDelay(SocketHandle socket, int& error) {
  const int on = 1;
  return succeeded(::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), error);
}

WaitResult waitReadable(SocketHandle socket, int timeoutMs, int& error) {
  pollfd entry{};
  entry.fd = socket;
  entry.events = POLLIN | POLLPRI;
  // A negative timeoutMs waits without limit; 0 returns at once.
  const int result = ::poll(&entry, 1, timeoutMs);
  if (result < 0) {
    error = errno;
    return WaitResult::failed;
  }
  return result == 0 ? WaitResult::timeout : WaitResult::ready;
}

SocketHandle acceptClient(SocketHandle listener, int& error) {
  // The peer's address is not asked for here; peerAddressText reads it later with getpeername.
  const SocketHandle s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (s < 0) {
    error = errno;
    return invalidSocket;
  }
  return s;
}

long receiveSome(SocketHandle socket, std::uint8_t* buffer, size_t length, int& error) {
  const ssize_t n = ::recv(socket, buffer, length, 0);
  if (n < 0) error = errno;
  return static_cast<long>(n);
}

long sendSome(SocketHandle socket, const std::uint8_t* data, size_t length, int& error) {
  // MSG_NOSIGNAL turns a peer that has closed into EPIPE in `error` instead of SIGPIPE.
  const ssize_t n = ::send(socket, data, length, MSG_NOSIGNAL);
  if (n < 0) error = errno;
  return static_cast<long>(n);
}

std::string peerAddressText(SocketHandle socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      address.sin_family != AF_INET)
    return "?";
  // Room for the longest dotted IPv4 text, 15 characters, and its terminator.
  char text[22] = {};
  if (!::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) return "?";
  return text;
}

void shutdownSocket(SocketHandle socket) {
  // The guard makes a call with invalidSocket do nothing, so a handle that was never opened can be
  // passed here and to closeSocket.
  if (socket != invalidSocket) ::shutdown(socket, SHUT_RDWR);
}

void closeSocket(SocketHandle socket) {
  if (socket != invalidSocket) ::close(socket);
}

}  // namespace qelp::platform
