// How a user namespace shows user ids: uid_map texts that do and do not
// map every id, and this process's view after it enters a user namespace of
// its own, bare and with its user mapped, and where /proc is empty.

#include "platform/UserNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/KilledChild.h"
#include "support/MountNamespaceChild.h"

namespace {

using qelp::platform::UserIdView;

TEST(UserNamespace, OnlyAMapOfEveryIdMapsEveryId) {
  struct Case {
    const char* map;
    bool coversEveryId;
  };
  for (const Case& c : {
           Case{"         0          0 4294967295\n", true},   // the initial namespace
           Case{"0 1000 1000\n1000 0 4294966295\n", true},     // two ranges, all ids
           Case{"1000 0 4294966295\n0 1000 1000\n", true},     // in any order
           Case{"", false},                                    // unshare -U
           Case{"         0          0          1\n", false},  // unshare -U -r, as root
           Case{"0 100000 65536\n", false},                    // a container's subordinate ids
           Case{"0 0 4294967294\n", false},                    // one id short
           Case{"0 0 1000\n1001 1001 4294966294\n", false},    // a gap
           Case{"0 0\n", false},
           Case{"zero 0 4294967295\n", false},
           Case{"0 0 4294967295 more\n", false},
       }) {
    EXPECT_EQ(qelp::platform::uidMapCoversEveryId(c.map), c.coversEveryId) << '"' << c.map << '"';
  }
}

// What a forked child, in a user namespace of its own, finds: bit 0 its
// namespace maps every id, bit 1 its own id names one user, bit 2 root's
// does, bit 3 the overflow id is 65534. 77 when it gets no namespace.
constexpr int noUserNamespace = 77;

int viewCode(const UserIdView& view) {
  return (view.mapsEveryId ? 1 : 0) | (view.namesOneUser(static_cast<unsigned>(::geteuid())) ? 2 : 0) |
         (view.namesOneUser(0) ? 4 : 0) | (view.overflowUserId == 65534 ? 8 : 0);
}

bool writeText(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Runs in a forked child with a user namespace of its own (its own user
// mapped as root there when `mapOwnUser`); the child's viewCode, 77 when it
// gets no namespace, -1 when it does not end by itself (one that passes the
// usual cap is killed and fails the test).
int viewInOwnUserNamespace(bool mapOwnUser) {
  const std::string ownUser = std::to_string(::geteuid());
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(noUserNamespace);
    if (mapOwnUser && !writeText("/proc/self/uid_map", "0 " + ownUser + " 1\n")) ::_exit(noUserNamespace);
    ::_exit(viewCode(qelp::platform::userIdViewOfThisProcess()));
  }
  const int status = qelp::test::reapWithin(child, "a child in a user namespace of its own");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A bare namespace maps no id: the process's own id reads as the overflow
// id, as every other user's does, and names nobody. With its user mapped as
// root, root names one user, and the overflow id still names nobody.
TEST(UserNamespace, AnOwnNamespaceMapsTooFewIdsToTellTheOverflowIdApart) {
  const int bare = viewInOwnUserNamespace(false);
  if (bare == noUserNamespace) GTEST_SKIP() << "no user namespace may be made here";
  EXPECT_EQ(bare, 4 | 8) << "the process's own id is the overflow id";
  const int mapped = viewInOwnUserNamespace(true);
  ASSERT_NE(mapped, noUserNamespace);
  EXPECT_EQ(mapped, 2 | 4 | 8) << "the process is root there, and named";
}

// Without /proc nothing says every id is mapped: the overflow id names
// nobody, and is taken as 65534.
TEST(UserNamespace, WithoutProcTheOverflowIdNamesNobody) {
  const auto child = qelp::test::runInOwnMountNamespace([] {
    if (!qelp::test::mountEmptyProc()) return qelp::test::MountNamespaceChild::cannotMountHere;
    const UserIdView view = qelp::platform::userIdViewOfThisProcess();
    return view.mapsEveryId || view.namesOneUser(65534) || view.overflowUserId != 65534 ? 1 : 0;
  });
  if (child.unavailable) GTEST_SKIP() << "no mount namespace of its own here";
  ASSERT_FALSE(child.timedOut);
  EXPECT_EQ(child.exitCode, 0);
}

}  // namespace
