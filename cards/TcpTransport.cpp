// The Super Serial Card's telnet listener on 127.0.0.1.
//
// The "SSC" I/O thread alternates between two loops:
//
//   accept loop      poll the listener (200 ms), take in what waits there
//   connection loop  every 2 ms: recv <= 256 bytes -> telnet filter -> card;
//                    card.drainTransmit -> send (a partial send keeps the
//                    rest, and no new drain happens until it is gone);
//                    take in what waits on the listener
//
// Taking in accepts every pending connection (up to a pass's share) and
// judges it at once: one whose socket belongs to another user of the host is
// closed, one of the run's own user waits in a short queue for its turn. So
// other users' connections never fill the kernel's backlog ahead of the
// owner's, whether or not a client is being served. One client at a time is
// served; the next waits in the queue (or, with the queue full, in the
// backlog). stop() on another thread sets stopRequested and shuts the
// listener and the served client down, which wakes a blocked poll or recv;
// the thread then sees the flag within about 200 ms.

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cards/ConsoleRefusalLog.h"
#include "cards/SuperSerialCard.h"
#include "cards/SuperSerialTransport.h"
#include "platform/Descriptor.h"
#include "platform/FileOwner.h"
#include "platform/LoopbackSocket.h"
#include "platform/PeerOwner.h"
#include "platform/UserNamespace.h"
#include "services/Logger.h"
#include "services/NamedThread.h"
#include "services/UserText.h"

namespace qelp {

namespace {

namespace net = platform;

// Room for a burst of connections between two passes; the kernel caps it at
// net.core.somaxconn.
constexpr int listenBacklog = 4096;
constexpr int acceptPollMs = 200;
constexpr auto connectionPollPeriod = std::chrono::milliseconds(2);
constexpr auto outOfResourcesBackoff = std::chrono::milliseconds(100);
constexpr size_t receiveChunkBytes = 256;
// Connections judged in one pass, so that serving the client goes on under a flood.
constexpr int acceptsPerPass = 64;
// The owner's own clients accepted while another is served; more wait in the backlog.
constexpr size_t waitingClientsHeld = 8;
constexpr const char* logCategory = "SSC";

// The console serves only the user running QELP, and root, who can read its
// disks anyway: 127.0.0.1 keeps other machines out, not the other users of
// this one. The client's socket is judged before the card hears of the
// connection, so a refused client gets none of the guest's output (nor the
// output that waited for a client) and none of its bytes reach the guest.
// Inside a user namespace that does not map every id, each id it does not
// map reads as the overflow id, which then names nobody in particular: such
// a peer is refused even when the run's own id reads the same.
// Empty when the client may stay, else who the refused connection came from,
// in words ("from another user (nobody, user 65534)").
std::string refusedSourceOf(net::SocketHandle client, const net::UserIdView& userIds) {
  net::ConnectionEnds ends;
  int error = 0;
  if (!net::connectionEndsOf(client, ends, error))
    return "whose user cannot be told (its addresses cannot be read: " + net::socketErrorText(error) + ")";
  const net::PeerOwner owner = net::peerOwnerOf(ends);
  if (!owner.known) return "whose user cannot be told (" + owner.whyUnknown + ")";
  if (!userIds.namesOneUser(owner.userId))
    return "from a user this user namespace does not map (its id reads as the overflow id " +
           std::to_string(userIds.overflowUserId) + ")";
  if (owner.userId == net::processUserId() || owner.userId == net::rootUserId) return {};
  return "from another user (" + userText(owner.userId) + ")";
}

void logWarnings(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) logWarn(logCategory, line);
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
  enum class Intake { drained, outOfResources, failed };

  void run();
  // Accepts what waits on the listener: refuses other users' connections,
  // queues the owner's.
  Intake takeInWaiting();
  // Serves the client until it leaves, fails or stop is asked.
  void serveClient(net::Descriptor client);
  void endConnection();

  u16 listenPort = 0;                      // port of the last start
  std::atomic<bool> running{false};        // listening and the I/O thread not finished
  SuperSerialCard& card;                   // the card served
  const int slot;                          // the card's slot, for the log line
  net::UserIdView userIds;                 // how this namespace shows peers' ids; set by start
  ConsoleRefusalLog refusals;              // I/O thread only
  std::deque<net::Descriptor> waiting;     // I/O thread only: the owner's clients accepted, not yet served
  bool listenerFailed = false;             // I/O thread only: no more accepts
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

  userIds = net::userIdViewOfThisProcess();
  listenerFailed = false;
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
  if (!userIds.namesOneUser(net::processUserId()))
    logWarn(logCategory,
            "the console can serve nobody: this user namespace does not map the user running "
            "QELP (its id reads as the overflow id " +
                std::to_string(userIds.overflowUserId) +
                ", as every unmapped user's does); run QELP with its user mapped (unshare -U "
                "-r) or outside the namespace");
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
    if (!waiting.empty()) {
      net::Descriptor next = std::move(waiting.front());
      waiting.pop_front();
      serveClient(std::move(next));
      continue;
    }
    const net::SocketHandle listener = listenSocket.load();
    if (listener == net::invalidSocket || listenerFailed) break;

    int error = 0;
    const net::WaitResult waited = net::waitReadable(listener, acceptPollMs, error);
    if (waited == net::WaitResult::timeout) {
      logWarnings(refusals.due(ConsoleRefusalLog::Clock::now()));
      continue;
    }
    if (waited == net::WaitResult::failed) {
      if (net::classifySocketError(error) == net::SocketErrorKind::interrupted) continue;
      if (!stopRequested.load())
        logWarn(logCategory,
                "poll() failed: " + net::socketErrorText(error) + "; the telnet listener has stopped");
      break;
    }
    if (stopRequested.load()) break;
    if (takeInWaiting() == Intake::outOfResources) std::this_thread::sleep_for(outOfResourcesBackoff);
  }
  logWarnings(refusals.finish());
  waiting.clear();
  running = false;
}

TcpTransport::Intake TcpTransport::takeInWaiting() {
  const net::SocketHandle listener = listenSocket.load();
  Intake intake = Intake::drained;
  for (int taken = 0; taken < acceptsPerPass && waiting.size() < waitingClientsHeld; ++taken) {
    int error = 0;
    net::Descriptor client(net::acceptClient(listener, error));
    if (!client.isOpen()) {
      const net::SocketErrorKind kind = net::classifySocketError(error);
      if (kind == net::SocketErrorKind::connectionLost) continue;
      if (kind == net::SocketErrorKind::outOfResources) {
        intake = Intake::outOfResources;
      } else if (kind != net::SocketErrorKind::wouldBlock && kind != net::SocketErrorKind::interrupted) {
        if (!stopRequested.load())
          logWarn(logCategory,
                  "accept() failed: " + net::socketErrorText(error) + "; the telnet listener has stopped");
        listenerFailed = true;
        intake = Intake::failed;
      }
      break;
    }
    if (const std::string source = refusedSourceOf(client.get(), userIds); !source.empty()) {
      logWarnings(refusals.refused(source, ConsoleRefusalLog::Clock::now()));
      continue;
    }
    (void)net::setNoDelay(client.get(), error);
    waiting.push_back(std::move(client));
  }
  logWarnings(refusals.due(ConsoleRefusalLog::Clock::now()));
  return intake;
}

void TcpTransport::serveClient(net::Descriptor accepted) {
  {
    std::lock_guard<std::mutex> lock(socketMutex);
    if (stopRequested.load()) return;
    clientSocket = accepted.release();
  }
  const net::SocketHandle client = clientSocket.load();
  card.onClientConnected();
  logInfo(logCategory, "client connected from " + net::peerAddressText(client));

  std::vector<u8> output;
  u8 buffer[receiveChunkBytes];
  while (!stopRequested.load()) {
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
    if (!listenerFailed) (void)takeInWaiting();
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
