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
//
// With QELP_TEST_PLANT set to a path, another program's act is played
// after the writer judged the target and just before its new file takes
// the name: the entry at that path is renamed to the target's name (what
// was there removed first). It is run as the same user as the writer, from
// a folder that user may change, so another user's entry can be moved in.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../WriterRuns.h"
#include "acquire/MediaFetcher.h"
#include "services/TemporaryFile.h"

namespace {

std::string downloadUrl;  // where the download writer takes its image from

writerruns::Outcome asDownload(const std::string& target) {
  std::string error;
  std::filesystem::path finalPath;
  const bool written = MediaFetcher::downloadWithCurl(downloadUrl, target, error, nullptr, finalPath);
  return {written, error, {}};
}

// Plants `staged` at the target's name once, just before the first rename
// to that name.
void plantAtTheSeam(const std::filesystem::path& target, const std::filesystem::path& staged) {
  // Each placing calls a copy of the seam: the mark is shared.
  const auto planted = std::make_shared<bool>(false);
  qelp::TemporaryFile::setSeamForTests([target, staged, planted](qelp::TemporaryFile::Stage stage,
                                                                 const qelp::platform::FolderHandle&,
                                                                 const std::string&, const std::string& to) {
    if (*planted || stage != qelp::TemporaryFile::Stage::beforeRename || to != target.filename()) return;
    *planted = true;
    std::error_code ec;
    std::filesystem::remove(target, ec);
    std::filesystem::rename(staged, target, ec);
    if (ec) std::fprintf(stderr, "the plant failed: %s\n", ec.message().c_str());
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: qelp_replace_as_user <writer> <target> [<url>]\n");
    return 2;
  }
  if (argc == 4) downloadUrl = argv[3];
  if (const char* staged = std::getenv("QELP_TEST_PLANT")) plantAtTheSeam(argv[2], staged);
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
