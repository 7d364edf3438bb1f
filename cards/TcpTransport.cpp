// The Super Serial Card's telnet listener on 127.0.0.1.
//
// The "SSC" I/O thread alternates between two loops:
//
//   accept loop      poll the listener (200 ms), accept one client
//   connection loop  every 2 ms: recv <= 256 bytes -> telnet filter -> card;
//                    card.drainTransmit -> send (a partial send keeps the
//                    rest, and no new drain happens until it is gone)
//
// One client at a time: while one is served the listener is not looked at
// and a second client waits in the backlog of 1. A client whose socket
// belongs to another user of the host is closed as soon as it is accepted.
// stop() on another thread sets stopRequested and shuts both sockets down,
// which wakes a blocked poll or recv; the thread then sees the flag within
// about 200 ms.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cards/SuperSerialCard.h"
#include "cards/SuperSerialTransport.h"
#include "platform/FileOwner.h"
#include "platform/LoopbackSocket.h"
#include "platform/PeerOwner.h"
#include "services/Logger.h"
#include "services/NamedThread.h"
#include "services/UserText.h"

namespace qelp {

namespace {

namespace net = platform;

constexpr int listenBacklog = 1;
constexpr int acceptPollMs = 200;
constexpr auto connectionPollPeriod = std::chrono::milliseconds(2);
constexpr auto outOfResourcesBackoff = std::chrono::milliseconds(100);
constexpr size_t receiveChunkBytes = 256;
constexpr const char* logCategory = "SSC";

// The console serves only the user running QELP, and root, who can read its
// disks anyway: 127.0.0.1 keeps other machines out, not the other users of
// this one. The client's socket is judged before the card hears of the
// connection, so a refused client gets none of the guest's output (nor the
// output that waited for a client) and none of its bytes reach the guest.
// Empty when the client may stay, else the log line that refuses it.
std::string refusalOf(net::SocketHandle client) {
  const std::string consoleIsPrivate = ": only the user running QELP may use its console";
  net::ConnectionEnds ends;
  int error = 0;
  if (!net::connectionEndsOf(client, ends, error))
    return "refused a connection whose user cannot be told (its addresses cannot be read: " +
           net::socketErrorText(error) + ")" + consoleIsPrivate;
  const net::PeerOwner owner = net::peerOwnerOf(ends);
  if (!owner.known)
    return "refused a connection whose user cannot be told (" + owner.whyUnknown + ")" + consoleIsPrivate;
  if (owner.userId == net::processUserId() || owner.userId == net::rootUserId) return {};
  return "refused a connection from another user (" + userText(owner.userId) + ")" + consoleIsPrivate;
}

class TcpTransport final : public SuperSerialTransport {
 public:
  TcpTransport(SuperSerialCard& card, int slot) : card(card), slot(slot) {}
  ~TcpTransport() override { stop(); }
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  bool start(u16 port) override;
  void stop() override;
  bool isRunning() const override { return running.load(); }
  u16 port() const override { return listenPort; }

 private:
  void run();
  // Serves the connected client until it leaves, fails or stop is asked.
  void serveClient();
  void endConnection();

  u16 listenPort = 0;                      // port of the last start
  std::atomic<bool> running{false};        // listening and the I/O thread not finished
  SuperSerialCard& card;                   // the card served
  const int slot;                          // the card's slot, for the log line
  std::atomic<bool> stopRequested{false};  // the I/O thread must end
  std::atomic<net::SocketHandle> listenSocket{net::invalidSocket};
  std::atomic<net::SocketHandle> clientSocket{net::invalidSocket};
  std::mutex socketMutex;  // replacing, shutting down and closing the two handles
  NamedThread thread;      // the I/O thread, "SSC"
};

bool TcpTransport::start(u16 port) {
  if (running.load() && port == listenPort && thread.joinable()) return true;
  stop();
  listenPort = port;

  int error = 0;
  const net::SocketHandle listener = net::createTcpSocket(error);
  if (listener == net::invalidSocket) {
    logWarn(logCategory, "socket() failed: " + net::socketErrorText(error));
    return false;
  }
  listenSocket = listener;
  auto giveUp = [this](const std::string& message) {
    logWarn(logCategory, message);
    std::lock_guard<std::mutex> lock(socketMutex);
    net::closeSocket(listenSocket.exchange(net::invalidSocket));
    return false;
  };
  // Lets a restart bind at once while an old connection sits in TIME_WAIT;
  // a second listener on the port is still refused.
  (void)net::setReuseAddress(listener, error);
  if (!net::bindLoopback(listener, port, error))
    return giveUp("bind 127.0.0.1:" + std::to_string(port) + " failed: " + net::socketErrorText(error));
  if (!net::listenOn(listener, listenBacklog, error))
    return giveUp("listen() failed: " + net::socketErrorText(error));
  if (!net::setNonBlocking(listener, true, error))
    return giveUp("listen() failed: " + net::socketErrorText(error));

  stopRequested = false;
  running = true;
  std::error_code threadError;
  if (!thread.start(
          "SSC", [this] { run(); }, threadError)) {
    running = false;
    return giveUp("cannot start the I/O thread: " + threadError.message());
  }
  logInfo(logCategory, "listening on 127.0.0.1:" + std::to_string(port) + " (telnet to connect to slot " +
                           std::to_string(slot) + ")");
  return true;
}

void TcpTransport::stop() {
  if (!running.load() && !thread.joinable()) return;
  stopRequested = true;
  {
    std::lock_guard<std::mutex> lock(socketMutex);
    net::shutdownSocket(clientSocket.load());
    net::shutdownSocket(listenSocket.load());
  }
  thread.join();
  {
    std::lock_guard<std::mutex> lock(socketMutex);
    net::closeSocket(listenSocket.exchange(net::invalidSocket));
    net::closeSocket(clientSocket.exchange(net::invalidSocket));
  }
  running = false;
}

void TcpTransport::run() {
  while (!stopRequested.load()) {
    const net::SocketHandle listener = listenSocket.load();
    if (listener == net::invalidSocket) break;

    int error = 0;
    const net::WaitResult waited = net::waitReadable(listener, acceptPollMs, error);
    if (waited == net::WaitResult::timeout) continue;
    if (waited == net::WaitResult::failed) {
      if (net::classifySocketError(error) == net::SocketErrorKind::interrupted) continue;
      if (!stopRequested.load())
        logWarn(logCategory,
                "poll() failed: " + net::socketErrorText(error) + "; the telnet listener has stopped");
      break;
    }
    if (stopRequested.load()) break;

    const net::SocketHandle client = net::acceptClient(listener, error);
    if (client == net::invalidSocket) {
      const net::SocketErrorKind kind = net::classifySocketError(error);
      if (kind == net::SocketErrorKind::wouldBlock || kind == net::SocketErrorKind::interrupted ||
          kind == net::SocketErrorKind::connectionLost)
        continue;
      if (kind == net::SocketErrorKind::outOfResources) {
        std::this_thread::sleep_for(outOfResourcesBackoff);
        continue;
      }
      if (!stopRequested.load())
        logWarn(logCategory,
                "accept() failed: " + net::socketErrorText(error) + "; the telnet listener has stopped");
      break;
    }
    if (const std::string refusal = refusalOf(client); !refusal.empty()) {
      logWarn(logCategory, refusal);
      net::closeSocket(client);
      continue;
    }
    (void)net::setNoDelay(client, error);
    {
      std::lock_guard<std::mutex> lock(socketMutex);
      if (stopRequested.load()) {
        net::closeSocket(client);
        break;
      }
      clientSocket = client;
    }
    card.onClientConnected();
    logInfo(logCategory, "client connected from " + net::peerAddressText(client));
    serveClient();
  }
  running = false;
}

void TcpTransport::serveClient() {
  std::vector<u8> output;
  u8 buffer[receiveChunkBytes];
  while (!stopRequested.load()) {
    const net::SocketHandle client = clientSocket.load();
    if (client == net::invalidSocket) break;

    int error = 0;
    const long received = net::receiveSome(client, buffer, sizeof buffer, error);
    if (received > 0) {
      size_t kept = static_cast<size_t>(received);
      if (!card.rawMode()) kept = card.telnetFilter(buffer, kept);
      card.onReceived(buffer, kept, !card.rawMode());
    } else if (received == 0) {
      logInfo(logCategory, "client disconnected");
      break;
    } else {
      const net::SocketErrorKind kind = net::classifySocketError(error);
      if (kind != net::SocketErrorKind::wouldBlock && kind != net::SocketErrorKind::interrupted) {
        logInfo(logCategory, "recv error: " + net::socketErrorText(error));
        break;
      }
    }

    if (output.empty()) card.drainTransmit(output);
    if (!output.empty()) {
      const long sent = net::sendSome(client, output.data(), output.size(), error);
      if (sent > 0) {
        output.erase(output.begin(), output.begin() + sent);
      } else if (sent == 0) {
        logInfo(logCategory, "send error: " + net::socketErrorText(0));
        break;
      } else {
        const net::SocketErrorKind kind = net::classifySocketError(error);
        if (kind != net::SocketErrorKind::wouldBlock && kind != net::SocketErrorKind::interrupted) {
          logInfo(logCategory, "send error: " + net::socketErrorText(error));
          break;
        }
      }
    }
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + connectionPollPeriod);
  }
  endConnection();
}

void TcpTransport::endConnection() {
  {
    std::lock_guard<std::mutex> lock(socketMutex);
    const net::SocketHandle client = clientSocket.exchange(net::invalidSocket);
    if (client != net::invalidSocket) {
      net::shutdownSocket(client);
      net::closeSocket(client);
    }
  }
  card.onClientDisconnected();
}

}  // namespace

std::unique_ptr<SuperSerialTransport> makeTcpTransport(SuperSerialCard& card, int slot) {
  return std::make_unique<TcpTransport>(card, slot);
}

}  // namespace qelp
