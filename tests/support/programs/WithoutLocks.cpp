// Runs a command where no lock can be had, as on an NFS mount whose lock
// service does not answer: every flock(2) of the command and of what it
// starts fails with ENOLCK (support/NoLocks.h).
//
//   qelp_without_locks <program> [arguments...]

#include <unistd.h>

#include <cstdio>

#include "support/NoLocks.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qelp_without_locks <program> [arguments...]\n");
    return 2;
  }
  if (!qelp::test::refuseEveryLock()) {
    std::perror("qelp_without_locks: seccomp");
    return 125;
  }
  ::execvp(argv[1], argv + 1);
  std::perror("qelp_without_locks: exec");
  return 127;
}
