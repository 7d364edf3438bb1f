/*
 * Parses the stat file of each /proc entry into id, command name, state, parent and process group,
 * then filters those records by group or by parent.
 */
#include "support/ProcessScan.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace qelp::test {

namespace {

struct ProcStat {
  int pid = 0;
  std::string name;
  char state = '?';
  int parent = 0;
  int group = 0;
};

std::vector<ProcStat> allProcesses() {
  std::vector<ProcStat> list;
  std::error_code ec;
  // Entries that are not processes, and processes that end mid-scan, have no readable stat line
  // and are skipped.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('(');
    // The name sits in parentheses and may itself contain ')', so the last one closes it: "12 (a)
    // b) S 1 12" gives the name "a) b".
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ProcStat stat;
    stat.pid = std::atoi(line.c_str());
    stat.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    rest >> stat.state >> stat.parent >> stat.group;
    if (rest) list.push_back(stat);
  }
  return list;
}

}  // namespace

std::vector<int> livingProcessesInGroup(int groupId) {
  std::vector<int> pids;
  for (const ProcStat& stat : allProcesses())
    if (stat.group == groupId && stat.state != 'Z') pids.push_back(stat.pid);
  return pids;
}

std::vector<int> childrenNamed(const std::string& name) { return childrenOf(::getpid(), name); }

std::vector<int> childrenOf(int parent, const std::string& name) {
  std::vector<int> pids;
  for (const ProcStat& stat : allProcesses())
    if (stat.parent == parent && (name.empty() || stat.name == name)) pids.push_back(stat.pid);
  return pids;
}

}  // namespace qelp::test
