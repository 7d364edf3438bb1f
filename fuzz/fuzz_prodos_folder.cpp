// libFuzzer target: decodeVolumeToFolder, the ProDOS volume to host folder
// pass, on arbitrary volumes into a scratch folder in /dev/shm.
//
// The input is the volume (padded with zeros to whole blocks of at least
// seven, so that most inputs get past the size checks); a hash of it picks
// the pass's options (line-end conversion, a last sync time, a fingerprint
// registry). The served folder starts each run empty but for two links to
// a file and a folder beside it, and the run checks the property the pass
// promises above all: nothing outside the served folder changes, whatever
// the volume holds. The served folder is emptied again afterwards.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "FuzzSupport.h"
#include "media/ProdosFolderDecoder.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t blockBytes = 512;
constexpr size_t smallestVolume = 7 * blockBytes;

struct Scratch {
  fs::path root;
  fs::path served;
  fs::path outside;
};

const Scratch& scratch() {
  static const Scratch paths = [] {
    Scratch s;
    s.root = "/dev/shm/qelp-fuzz-folder-" + std::to_string(::getpid());
    s.served = s.root / "served";
    s.outside = s.root / "outside";
    fs::remove_all(s.root);
    fs::create_directories(s.outside / "dir");
    std::ofstream(s.outside / "secret.txt") << "outside";
    std::ofstream(s.outside / "dir" / "A.bin") << "outside A";
    return s;
  }();
  return paths;
}

// Every entry beside the served folder: kind, size and modification time.
std::map<std::string, std::string> outsideState() {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(scratch().outside)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    state[entry.path().string()] = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                                   std::to_string(info.st_mtim.tv_sec) + "." +
                                   std::to_string(info.st_mtim.tv_nsec);
  }
  return state;
}

void resetServed() {
  const Scratch& s = scratch();
  std::error_code ec;
  // Read-only files do not stop removal; their folders are writable.
  fs::remove_all(s.served, ec);
  fs::create_directories(s.served);
  fs::create_symlink(s.outside / "secret.txt", s.served / "HELLO.txt");
  fs::create_directory_symlink(s.outside / "dir", s.served / "SUB");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  std::vector<u8> volume(data, data + size);
  volume.resize(std::max(smallestVolume, (size + blockBytes - 1) / blockBytes * blockBytes), 0);
  const u64 choice = fuzz::hashOf(data, std::min<size_t>(size, 256)) ^ size;

  static const std::map<std::string, std::string> before = (resetServed(), outsideState());
  qelp::FingerprintRegistry registry;
  const std::optional<i64> lastSync =
      (choice & 2) ? std::optional<i64>(133'000'000'000'000'000) : std::nullopt;
  try {
    (void)qelp::decodeVolumeToFolder(volume, scratch().served.string(), lastSync,
                                     (choice & 4) ? &registry : nullptr, (choice & 1) != 0, nullptr);
  } catch (const fs::filesystem_error&) {
    // A folder that fails while it is listed ends the pass; never the case here.
    FUZZ_CHECK(false, "no listing fails in the scratch folder");
  }
  FUZZ_CHECK(outsideState() == before, "nothing outside the served folder changes");
  resetServed();
  return 0;
}
