#pragma once
// Small facts about the host process.

namespace qelp::platform {

// The id of the running process.
int processId();

}  // namespace qelp::platform
