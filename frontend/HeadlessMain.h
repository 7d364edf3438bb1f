#pragma once

namespace qelp {

// Runs the headless program on a command line; returns the process exit code.
int headlessMain(int argc, char** argv);

}  // namespace qelp
