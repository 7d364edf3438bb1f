#pragma once
// TCP sockets on 127.0.0.1 for the serial card's telnet listener: BSD
// sockets behind a few calls that say what the listener needs to know.
//
// Every socket is close-on-exec. The listener sets SO_REUSEADDR, so that a
// restart right after a connection does not fail on TIME_WAIT; Linux still
// refuses a second listener on the same address and port (SO_REUSEPORT is
// never set). Sends use MSG_NOSIGNAL: a client that hangs up must not end the
// process with SIGPIPE. Errors are errno values; socketErrorText turns them
// into the system's text.

#include <cstddef>
#include <string>

#include <cstdint>

namespace qelp::platform {

using SocketHandle = int;
inline constexpr SocketHandle invalidSocket = -1;

// How a failed call should be treated by a polling loop.
enum class SocketErrorKind {
  none,
  wouldBlock,      // EAGAIN / EWOULDBLOCK: nothing now, try again later
  interrupted,     // EINTR
  connectionLost,  // ECONNABORTED, ECONNRESET: the peer went away before accept
  outOfResources,  // EMFILE, ENFILE, ENOBUFS, ENOMEM: back off, then retry
  other,
};

SocketErrorKind classifySocketError(int code);

// The system's message for an errno value; "socket error <code>" when it has none.
std::string socketErrorText(int code);

// A new IPv4 stream socket; invalidSocket with `error` set on failure.
SocketHandle createTcpSocket(int& error);
// SO_REUSEADDR on; false with `error` set on failure.
bool setReuseAddress(SocketHandle socket, int& error);
// Binds to 127.0.0.1:port.
bool bindLoopback(SocketHandle socket, std::uint16_t port, int& error);
bool listenOn(SocketHandle socket, int backlog, int& error);
// The port the socket is bound to (useful after binding port 0); 0 when unknown.
std::uint16_t boundPort(SocketHandle socket);
bool setNonBlocking(SocketHandle socket, bool on, int& error);
bool setNoDelay(SocketHandle socket, int& error);

enum class WaitResult { ready, timeout, failed };
// Waits until the socket is readable or has an error condition, for at most
// timeoutMs. `failed` sets `error` (EINTR included).
WaitResult waitReadable(SocketHandle socket, int timeoutMs, int& error);

// accept4 with close-on-exec and non-blocking set on the new socket.
SocketHandle acceptClient(SocketHandle listener, int& error);

// recv / send on a non-blocking socket: the byte count, 0 for a peer that
// closed (receive only), or -1 with `error` set.
long receiveSome(SocketHandle socket, std::uint8_t* buffer, size_t length, int& error);
long sendSome(SocketHandle socket, const std::uint8_t* data, size_t length, int& error);

// The peer's IPv4 address in dotted form; "?" when it cannot be read.
std::string peerAddressText(SocketHandle socket);

// Both directions shut down; wakes a thread blocked on the socket.
void shutdownSocket(SocketHandle socket);
void closeSocket(SocketHandle socket);

}  // namespace qelp::platform
