#pragma once
// Looks into /proc to prove that a test left no process behind.

#include <filesystem>
#include <string>
#include <vector>

namespace qelp::test {

// Processes (not zombies) whose process group is `groupId`.
std::vector<int> livingProcessesInGroup(int groupId);

// Children of this process, zombies included, whose command name is `name`
// (any name when it is empty).
std::vector<int> childrenNamed(const std::string& name);

// The same for the children of the process `parent`.
std::vector<int> childrenOf(int parent, const std::string& name);

}  // namespace qelp::test
