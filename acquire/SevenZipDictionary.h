#pragma once
// The dictionaries a 7z archive's coders ask for, read from its next header
// before any decoder runs. An LZMA or LZMA2 decoder reserves its whole
// dictionary up front, whatever the data it will unpack, and a crafted
// header may ask for 4 GiB; 7-Zip itself never sets a dictionary larger
// than the data rounded up to a power of two.

#include <span>
#include <vector>

#include "services/Types.h"

// The largest LZMA or LZMA2 dictionary, in bytes, that a coder in the next
// header `header` declares: the coders of a packed header's own block, or
// of the main streams of a plain one. Where the header stops making sense
// the coders read so far count (the decoder refuses the rest); 0 when none
// declares a dictionary.
u64 largestSevenZipDictionary(std::span<const u8> header);

// Unpacks a packed next header `header` into `out` the way 7-Zip writes
// one: a single pack stream (placed in `afterStartHeader`, the bytes after
// the start header) and a single LZMA or LZMA2 coder whose dictionary and
// output are at most `limit` (the output also at most 16 MiB), matching its
// CRC-32 when one is given. False
// for a plain header, any other form, or data that does not unpack.
[[nodiscard]] bool unpackSevenZipHeader(std::span<const u8> afterStartHeader, std::span<const u8> header,
                                        u64 limit, std::vector<u8>& out);
