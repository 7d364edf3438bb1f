// Media cache names and sniffs over arbitrary bytes: the file-name
// sanitiser, the cache path of a URL, the web-page test and the archive-kind
// test. The first byte chooses whether the sanitiser cuts the query; the
// rest is the URL, name or file head. Beyond not crashing, each result must
// keep the promises the cache relies on.

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "acquire/MediaCacheFiles.h"
#include "acquire/MediaCacheNames.h"
#include "services/TextEscape.h"

namespace {

void check(bool condition, const char* message) {
  if (condition) return;
  std::fprintf(stderr, "fuzz_media_names: %s\n", message);
  std::abort();
}

bool isHexDigits(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size == 0) return 0;
  const bool cutQuery = (data[0] & 1) != 0;
  const std::span<const u8> payload(data + 1, size - 1);
  const std::string text(payload.begin(), payload.end());

  const std::string name = sanitiseFileName(text, cutQuery);
  check(!name.empty(), "empty sanitised name");
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte >= 0x20 && std::string_view("/\\%<>:\"|?*").find(c) == std::string_view::npos,
          "a byte the sanitiser must replace survived");
  }
  check(sanitiseFileName(name, cutQuery) == name, "sanitising is not idempotent");
  check(escapeOutsideText(name) == name, "a line would show the sanitised name otherwise than it is");

  const std::filesystem::path cached = urlCachePath(text, "/cache");
  check(cached.parent_path() == "/cache", "a URL's cache file left the cache folder");
  const std::string fileName = cached.filename().string();
  check(fileName.size() > 33 && isHexDigits(fileName.substr(0, 32)) && fileName[32] == '-',
        "a URL's cache name does not begin with its key");

  const bool webPage = looksLikeWebPage(payload);
  check(!webPage || text.find('<') != std::string::npos, "a web page without '<'");

  const std::string kind = contentKindSuffix(payload);
  check(kind.empty() || kind == ".zip" || kind == ".gz" || kind == ".7z", "unknown kind");
  const std::filesystem::path withKind = withKindSuffix(cached, kind);
  check(withKindSuffix(withKind, kind) == withKind, "a kind suffix is added twice");
  check(withKind.parent_path() == "/cache", "a kind suffix moved the file");
  return 0;
}
