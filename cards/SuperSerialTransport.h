#pragma once
// The byte transport behind a Super Serial Card. The one implementation is a
// telnet listener on 127.0.0.1 (TcpTransport.cpp): one client at a time,
// served on an I/O thread named "SSC" that moves bytes between the socket
// and the card's queues and never takes the machine mutex.

#include <memory>
#include <string>

#include "services/Types.h"

class SuperSerialCard;

namespace qelp {

class SuperSerialTransport {
 public:
  virtual ~SuperSerialTransport() = default;
  // Listens on 127.0.0.1:port and starts serving; false after a logged failure.
  [[nodiscard]] virtual bool start(u16 port) = 0;
  // Stops serving and releases the sockets; returns once the I/O thread has ended.
  virtual void stop() = 0;
  virtual bool isRunning() const = 0;
  // The port last asked for.
  virtual u16 port() const = 0;
  // Spare entries; nothing calls them.
  virtual bool spareFlagA() const { return false; }
  virtual std::string spareText() const { return {}; }
  virtual bool spareFlagB() const { return false; }
};

// A TCP transport for the card, not yet listening. `slot` only names the
// card in the log.
std::unique_ptr<SuperSerialTransport> makeTcpTransport(SuperSerialCard& card, int slot);

}  // namespace qelp
