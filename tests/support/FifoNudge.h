#pragma once
// A Watchdog's nudge for a call blocked on a FIFO: each nudge opens the
// FIFO's reading end (once, kept) and reads everything waiting there, so a
// writer blocked at the open or at a full pipe goes on; and opens a writing
// end and closes it at once, so a reader blocked at the open goes on and
// then reads the end of the file.
//
//   FifoNudge nudge(fifo);
//   Watchdog watchdog("the save to return", [&] { nudge(); });

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

namespace qelp::test {

class FifoNudge {
 public:
  explicit FifoNudge(std::filesystem::path fifo) : fifo(std::move(fifo)) {}
  ~FifoNudge() {
    if (readEnd >= 0) ::close(readEnd);
  }
  FifoNudge(const FifoNudge&) = delete;
  FifoNudge& operator=(const FifoNudge&) = delete;

  void operator()() {
    if (readEnd < 0) readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    char sink[65536];
    while (readEnd >= 0 && ::read(readEnd, sink, sizeof sink) > 0) {
    }
    const int writeEnd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writeEnd >= 0) ::close(writeEnd);
  }

  // Whether a nudge opened the FIFO: the wait it ended was the test's failure.
  bool nudged() const { return readEnd >= 0; }

 private:
  std::filesystem::path fifo;
  int readEnd = -1;
};

}  // namespace qelp::test
