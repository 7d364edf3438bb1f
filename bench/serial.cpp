// The serial card's transmit pacing end to end: a guest-side feeder keeps
// the card's transmit queue full while a socket client on 127.0.0.1 counts
// what arrives over 10 seconds. The ratio of the received rate to the
// programmed character rate should sit between 0.97 and 1.01.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "BenchSupport.h"
#include "cards/SuperSerialCard.h"
#include "cards/SuperSerialTransport.h"

namespace {

constexpr auto measuredTime = std::chrono::seconds(10);
constexpr u8 statusTransmitEmpty = 0x10;

sockaddr_in loopback(u16 port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port the kernel hands out, released again for the transport to take.
u16 kernelPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  u16 port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// Arg: the control register value (0x00 after a reset: 11,520 bytes per
// second; 0x1E: 9,600 baud, 960 bytes per second).
void BM_SerialPacing(benchmark::State& state) {
  const u8 control = static_cast<u8>(state.range(0));
  SuperSerialCard card(2);
  card.powerOn();
  card.ioWrite(11, control);
  card.ioWrite(10, 0x0B);
  card.attachTransport(qelp::makeTcpTransport(card, 2));
  const u16 port = kernelPort();
  if (!card.startTransport(port)) {
    state.SkipWithError("the transport could not listen");
    return;
  }

  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    while (feeding.load()) {
      if (card.ioRead(9) & statusTransmitEmpty) {
        card.ioWrite(8, 'x');
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });

  double received = 0;
  double seconds = 0;
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("cannot connect");
      ::close(fd);
      break;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + measuredTime;
    u8 buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received += static_cast<double>(n);
    }
    seconds = bench::secondsSince(start);
    ::close(fd);
  }
  feeding = false;
  feeder.join();
  card.attachTransport(nullptr);

  const double programmed = SuperSerialCard::bytesPerSecondFor(control & 15);
  const double rate = seconds > 0 ? received / seconds : 0.0;
  state.counters["bytes_per_second"] = rate;
  state.counters["programmed_bytes_per_second"] = programmed;
  state.counters["ratio"] = rate / programmed;
}

BENCHMARK(BM_SerialPacing)->Arg(0x1E)->Arg(0x00)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
