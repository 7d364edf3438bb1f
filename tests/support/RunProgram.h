#pragma once
// Runs a program with arguments and captures its standard output, standard
// error and exit status; used by tests that drive qelp_headless.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qelp::test {

struct ProgramResult {
  int exitCode = -1;  // exit status, or -1 when the program did not exit normally
  int signal = 0;     // terminating signal, 0 when it exited
  std::string out;    // standard output
  std::string err;    // standard error
};

// SDL_AUDIODRIVER is "dummy" unless the test's environment or setEnv says
// otherwise, so no run reaches the host's sound device. Google Test's shard
// and filter variables are not passed on (support/ChildEnvironment.h).
//
// A program still running `timeoutSeconds` after its start, even one that
// has closed its output, is killed with SIGKILL (with its process group when
// it leads one), and the test fails naming its command line and the time
// waited.
struct RunOptions {
  std::filesystem::path workDir;              // empty: the current folder
  std::map<std::string, std::string> setEnv;  // variables to set
  std::vector<std::string> unsetEnv;          // variables to remove
  std::string input;                          // bytes fed to standard input
  bool outputReaderGone = false;              // standard output is a pipe nobody reads any more
  int timeoutSeconds = 120;                   // the child is killed after this, failing the test
};

ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const RunOptions& options = {});

// The qelp_headless binary of this build.
std::filesystem::path headlessBinary();
// The command that runs the program it is given where no lock can be had
// (every flock fails with ENOLCK, as on NFS without its lock service).
std::filesystem::path withoutLocksProgram();

}  // namespace qelp::test
