#pragma once
// A file's name and whole contents, carried from a reader to an installer.

#include <string>
#include <vector>

#include "services/Types.h"

struct NamedBytes {
  std::string name;       // the path the bytes came from
  std::vector<u8> bytes;  // the whole file
};
