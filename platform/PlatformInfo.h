#pragma once
// Small facts about the host process.

namespace qelp::platform {

// The id of the running process.
int processId();

// Whether a process with this id exists now (ours, another user's, or a
// zombie). Ids of 0 or below count as running, so nothing is ever taken for
// the leftovers of a process that might still be there.
bool processIsRunning(int pid);

}  // namespace qelp::platform
