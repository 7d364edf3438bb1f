// Replaces one file through one of the program's writers, as whichever user
// runs it: the tests run it as root and, through setpriv, as another user.
//
//   qelp_replace_as_user <writer> <target> [<url>]
//
// The target is a 232,960-byte nibble image (a whole 5.25-inch disk), so
// that every writer takes it: an output written whole, an output published
// at its open and written on (a trace), a saved disk image, an image file
// that was not there when it was mounted, a block write-back, a file of a
// served host folder, a media cache entry, a download into the cache (from
// <url>, which serves such an image). Exit 0 when the writer says it
// replaced the file, 1 (with its reason) when not, 2 for a wrong call.

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "../WriterRuns.h"
#include "acquire/MediaFetcher.h"

namespace {

std::string downloadUrl;  // where the download writer takes its image from

writerruns::Outcome asDownload(const std::string& target) {
  std::string error;
  std::filesystem::path finalPath;
  const bool written = MediaFetcher::downloadWithCurl(downloadUrl, target, error, nullptr, finalPath);
  return {written, error, {}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: qelp_replace_as_user <writer> <target> [<url>]\n");
    return 2;
  }
  if (argc == 4) downloadUrl = argv[3];
  std::vector<writerruns::Writer> writers(std::begin(writerruns::everyWriter),
                                          std::end(writerruns::everyWriter));
  writers.push_back({"download", asDownload});
  for (const writerruns::Writer& writer : writers) {
    if (std::string(argv[1]) != writer.name) continue;
    const writerruns::Outcome outcome = writer.run(argv[2]);
    if (outcome.written) return 0;
    std::fprintf(stderr, "%s\n", outcome.reason.c_str());
    return 1;
  }
  std::fprintf(stderr, "unknown writer: %s\n", argv[1]);
  return 2;
}
