#pragma once
// Programs placed straight into guest RAM by --load: raw binaries at a given
// address, or AppleSingle files (cc65's apple2 output) that carry their own.
// They are read and checked before the machine is built, so that a bad file
// fails the run before anything starts; the launch copies them into main RAM
// when the ROM first waits for a key.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "services/Types.h"

namespace qelp {

// The Monitor's KEYIN: a ROM about to execute it is waiting for its first key,
// which is the moment a loaded program is launched.
inline constexpr u16 kKeyboardWaitAddress = 0xFD1B;

inline constexpr size_t programImageReadLimitBytes = 65537;  // a longer file is cut, then fails the fit
inline constexpr u64 programImageRamEnd = 0xC000;            // images end at or below $BFFF

// One --load argument and, once read, its bytes.
struct ProgramImage {
  int address = -1;       // load address; -1 when the argument named none
  std::string path;       // file as given on the command line
  std::vector<u8> bytes;  // the raw file, or an AppleSingle's data fork
};

// Reads and checks one image: fills `bytes` and, for an AppleSingle without an
// address on the command line, `address`. On failure prints the reason to
// `err` and returns false.
[[nodiscard]] bool readProgramImage(ProgramImage& image, std::FILE* err);

// Reads every image in command-line order, stopping at the first failure; then
// a run address not given (-1) becomes the first image's address.
[[nodiscard]] bool readProgramImages(std::vector<ProgramImage>& images, int& runAddress, std::FILE* err);

// Copies the images in order through `storeMainRam` (a write into the main
// 64 KiB bank that bypasses the soft switches), so where two overlap the later
// one wins.
void placeProgramImages(const std::vector<ProgramImage>& images,
                        const std::function<void(u16 address, u8 value)>& storeMainRam);

}  // namespace qelp
