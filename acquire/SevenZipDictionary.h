#pragma once
// The dictionaries a 7z archive's coders ask for, read from its next header
// before any decoder runs. An LZMA or LZMA2 decoder reserves its whole
// dictionary up front, whatever the data it will unpack, and a crafted
// header may ask for 4 GiB; 7-Zip itself never sets a dictionary larger
// than the data rounded up to a power of two.

#include <span>

#include "services/Types.h"

// The largest LZMA or LZMA2 dictionary, in bytes, that a coder in the next
// header `header` declares: the coders of a packed header's own block, or
// of the main streams of a plain one. Where the header stops making sense
// the coders read so far count (the decoder refuses the rest); 0 when none
// declares a dictionary.
u64 largestSevenZipDictionary(std::span<const u8> header);
