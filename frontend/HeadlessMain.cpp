#include "frontend/HeadlessMain.h"

#include <cstdio>
#include <cstring>

namespace qelp {

namespace {

constexpr const char* versionText = "v1.2.7";

void printUsage() {
  std::fprintf(stderr,
               "usage: qelp_headless [options]\n"
               "  --version   Print the version and exit.\n"
               "  -h, --help  Print this help and exit.\n");
}

}  // namespace

int headlessMain(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("QELP headless: %s\n", versionText);
      return 0;
    }
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      printUsage();
      return 0;
    }
    std::fprintf(stderr, "unknown arg: %s\n", argv[i]);
    return 1;
  }
  printUsage();
  return 1;
}

}  // namespace qelp
