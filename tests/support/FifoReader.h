#pragma once
// Everything written into a FIFO, read on a thread of its own. The FIFO is
// opened at once, without waiting for a writer, together with a writing end
// of the reader's own, so it reads as ended only once `finish` gives that
// end up: writers may come and go before then. A writer that still holds
// the FIFO a minute after `finish` fails the test, and the reading stops.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/Watchdog.h"

namespace qelp::test {

class FifoReader {
 public:
  explicit FifoReader(const std::filesystem::path& fifo)
      : fifo(fifo),
        readEnd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        heldEnd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC)) {
    if (readEnd < 0 || heldEnd < 0 || ::pipe2(wake, O_CLOEXEC) != 0) return;
    reader = std::thread([this] {
      char chunk[65536];
      for (;;) {
        pollfd ready[2] = {{readEnd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) continue;
        if (ready[1].revents) break;  // told to give up
        const ssize_t got = ::read(readEnd, chunk, sizeof chunk);
        if (got == 0) break;  // every writer has closed it
        if (got > 0) bytes.append(chunk, static_cast<size_t>(got));
      }
    });
  }
  ~FifoReader() {
    (void)finish();
    for (const int fd : {readEnd, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  bool opened() const { return reader.joinable(); }

  // Call once every writer is done: all bytes written into the FIFO.
  const std::string& finish() {
    if (heldEnd >= 0) ::close(heldEnd);
    heldEnd = -1;
    if (reader.joinable()) {
      Watchdog watchdog("every writer of " + fifo.string() + " to close it",
                        [this] { (void)!::write(wake[1], "!", 1); });
      reader.join();
    }
    return bytes;
  }

 private:
  std::filesystem::path fifo;
  int readEnd;
  int heldEnd;
  int wake[2] = {-1, -1};  // a byte here ends the reading
  std::string bytes;       // read so far; complete after finish
  std::thread reader;      // reads until every writing end is closed
};

}  // namespace qelp::test
