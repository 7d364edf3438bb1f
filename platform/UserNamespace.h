#pragma once
// How this process's user namespace shows user ids. The kernel reports an id
// (a file's owner, a socket's) as the asking process's namespace sees it, and
// one the namespace does not map reads as the overflow id
// (/proc/sys/kernel/overflowuid, 65534 by default): there that id tells
// nobody apart, the run's own user included when it is not mapped. The
// initial namespace maps every id, and 65534 there is the user it names
// (usually nobody).

#include <string_view>

namespace qelp::platform {

struct UserIdView {
  bool mapsEveryId = false;         // the namespace's map covers every id
  unsigned overflowUserId = 65534;  // what an id the namespace does not map reads as

  // Whether `userId`, as the kernel reports it in this namespace, names one user.
  bool namesOneUser(unsigned userId) const { return mapsEveryId || userId != overflowUserId; }
};

// This process's view, from /proc/self/uid_map and
// /proc/sys/kernel/overflowuid. A map that cannot be read counts as one that
// does not map every id, and an overflow id that cannot be read as 65534.
UserIdView userIdViewOfThisProcess();

// Whether a uid_map text (lines of "first-inside first-outside count")
// covers every id from 0 to 4294967294 (4294967295 is no id); false for a
// text it cannot read.
bool uidMapCoversEveryId(std::string_view mapText);

}  // namespace qelp::platform
