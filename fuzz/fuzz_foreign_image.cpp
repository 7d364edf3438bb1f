// The foreign-image converter over arbitrary bytes: the content picks
// ShrinkIt, A2R or DiskCopy 4.2, and the source name (chosen by the input's
// size, so that test-data seeds stay whole) picks the error otherwise.
//
// Beyond not crashing: a success gives at least one image, a description
// and names safe on any host with their extension; a ShrinkIt data volume
// passes the ProDOS consistency check of a fresh editor; a failure says why.

#include <array>
#include <span>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "acquire/ForeignImageConverter.h"
#include "acquire/ProdosVolume.h"

namespace {

constexpr std::array<const char*, 8> sourceNames = {"GAME.SHK", "disks/Two.sdk", "flux.a2r", "Mac Disk.image",
                                                    "old.dc42", "x.BXY",         "...",      "no extension"};

bool safeName(const std::string& name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  const std::string sourceName = sourceNames[size % sourceNames.size()];
  std::vector<NamedBytes> outputs;
  std::string description;
  std::string error;
  if (!ForeignImageConverter::convert(sourceName, std::span<const u8>(data, size), outputs, description,
                                      error)) {
    FUZZ_CHECK(!error.empty(), "a refusal says why");
    return 0;
  }
  FUZZ_CHECK(!outputs.empty() && !description.empty(), "a conversion gives images and a description");
  for (const NamedBytes& output : outputs) {
    const size_t dot = output.name.rfind('.');
    FUZZ_CHECK(dot != std::string::npos && safeName(output.name.substr(0, dot)), "a safe name");
    const std::string extension = output.name.substr(dot);
    FUZZ_CHECK(extension == ".po" || extension == ".hdv" || extension == ".woz", "a known extension");
    if (extension == ".hdv") FUZZ_CHECK(output.bytes.size() > 819'200, ".hdv only above 800K");
  }
  if (description.find("on a ProDOS data volume") != std::string::npos) {
    ProdosVolume volume;
    FUZZ_CHECK(volume.open(outputs.back().bytes, error), "the data volume opens");
    FUZZ_CHECK(volume.checkConsistency(error), "the data volume is consistent");
  }
  return 0;
}
