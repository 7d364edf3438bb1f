#pragma once
// Everything written into a FIFO, read on a thread of its own. The FIFO is
// opened at once, without waiting for a writer, together with a writing end
// of the reader's own, so it reads as ended only once `finish` gives that
// end up: writers may come and go before then.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace qelp::test {

class FifoReader {
 public:
  explicit FifoReader(const std::filesystem::path& fifo)
      : readEnd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
        heldEnd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC)) {
    if (readEnd < 0 || heldEnd < 0) return;
    ::fcntl(readEnd, F_SETFL, 0);  // blocking reads from here on
    reader = std::thread([this] {
      char chunk[65536];
      for (;;) {
        const ssize_t got = ::read(readEnd, chunk, sizeof chunk);
        if (got <= 0) break;
        bytes.append(chunk, static_cast<size_t>(got));
      }
    });
  }
  ~FifoReader() {
    (void)finish();
    if (readEnd >= 0) ::close(readEnd);
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  bool opened() const { return reader.joinable(); }

  // Call once every writer is done: all bytes written into the FIFO.
  const std::string& finish() {
    if (heldEnd >= 0) ::close(heldEnd);
    heldEnd = -1;
    if (reader.joinable()) reader.join();
    return bytes;
  }

 private:
  int readEnd;
  int heldEnd;
  std::string bytes;   // read so far; complete after finish
  std::thread reader;  // reads until every writing end is closed
};

}  // namespace qelp::test
