#pragma once
// The recovery copy of a disk whose save was refused: a complete WOZ beside
// the image, named "<image>.recovered.woz". It never replaces a file of the
// user's: the copy is written whole and takes a name only while that is
// free (writeNewCopy), and when the name exists "<image>.recovered-2.woz",
// "-3", ... are tried, as the guest copies are. The copy this process wrote for an image is replaced by the
// next one for it (the save is retried until it succeeds) as long as the file is still as written; one
// changed or moved meanwhile is left, and a new name claimed.

#include <filesystem>
#include <span>
#include <string>

#include "services/Types.h"

// Writes `bytes` as the recovery copy of `image`, whose permission bits are
// `imageBits` (unknown: its owner's alone), which a new copy takes less the
// umask and without a set-ID bit; `path` receives its name. False with the
// reason in `error`; no empty or partial copy is left behind.
bool writeRecoveryCopy(const std::string& image, std::filesystem::perms imageBits, std::span<const u8> bytes,
                       std::string& path, std::string& error);

// The name of recovery copy number n of `image` (1 gives no number).
std::string recoveryCopyName(const std::string& image, int n);
