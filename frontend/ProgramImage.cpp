/*
 * Reads each --load file, unwraps an AppleSingle to its data fork, settles the load address, and
 * checks that the bytes fit below $C000 before anything is placed. readProgramImages runs
 * readProgramImage on each image in turn and then fills in a run address that was left unset.
 * placeProgramImages later writes the checked bytes one at a time through the caller's store.
 */
#include "frontend/ProgramImage.h"

#include "frontend/AppleSingle.h"
#include "frontend/FilePrefix.h"
#include "services/CountText.h"
#include "services/TextEscape.h"

namespace qelp {

bool readProgramImage(ProgramImage& image, std::FILE* err) {
  const std::string shownPath = escapeOutsideText(image.path);  // every message escapes the name
  const char* path = shownPath.c_str();
  std::vector<u8> file;
  if (std::error_code ec; !readFilePrefix(image.path, programImageReadLimitBytes, file, ec)) {
    std::fprintf(err, "--load: cannot open %s: %s\n", path, ec.message().c_str());
    return false;
  }
  if (file.empty()) {
    std::fprintf(err, "--load %s: the file is empty\n", path);
    return false;
  }

  // The address is checked in 64 bits: an AppleSingle's aux type is 32-bit.
  i64 address = image.address;
  if (isAppleSingle(file.data(), file.size())) {
    AppleSingleFile parsed;
    std::string error;
    if (!parseAppleSingle(file, parsed, error)) {
      std::fprintf(err, "--load %s: %s\n", path, escapeOutsideText(error).c_str());
      return false;
    }
    // An address given on the command line wins over the file's own. Only when none was given
    // (still -1) is the ProDOS aux type used.
    if (address < 0) {
      if (!parsed.hasProdosInfo) {
        std::fprintf(err,
                     "--load %s: an AppleSingle with no ProDOS file info carries no address; write addr:%s\n",
                     path, path);
        return false;
      }
      address = parsed.auxType;
    }
    file = std::move(parsed.dataFork);
    if (file.empty()) {
      std::fprintf(err, "--load %s: the AppleSingle's data fork is empty\n", path);
      return false;
    }
  } else if (address < 0) {
    std::fprintf(err, "--load %s: a raw binary needs an address (--load addr:%s)\n", path, path);
    return false;
  }

  // Worked example: 0x1000 bytes at $B800 would end at $C800, past programImageRamEnd, so they are
  // refused. The same bytes at $B000 end exactly at $C000 and fit. The address is non-negative
  // here, so the cast to u64 cannot wrap.
  if (static_cast<u64>(address) + file.size() > programImageRamEnd) {
    std::fprintf(err, "--load %s: %s at $%04lX %s not fit in $0000-$BFFF\n", path,
                 counted(file.size(), "byte").c_str(), static_cast<unsigned long>(address),
                 file.size() == 1 ? "does" : "do");
    return false;
  }
  // The fit check above keeps the address below $C000, so narrowing it to int cannot overflow.
  image.address = static_cast<int>(address);
  image.bytes = std::move(file);
  return true;
}

bool readProgramImages(std::vector<ProgramImage>& images, int& runAddress, std::FILE* err) {
  for (ProgramImage& image : images) {
    if (!readProgramImage(image, err)) return false;
  }
  if (runAddress < 0 && !images.empty()) runAddress = images.front().address;
  return true;
}

void placeProgramImages(const std::vector<ProgramImage>& images,
                        const std::function<void(u16 address, u8 value)>& storeMainRam) {
  for (const ProgramImage& image : images) {
    for (size_t i = 0; i < image.bytes.size(); ++i) {
      // For images that passed readProgramImage, address + i stays below $C000, so the u16 cast
      // never wraps.
      storeMainRam(static_cast<u16>(image.address + i), image.bytes[i]);
    }
  }
}

}  // namespace qelp
