#pragma once
// Raw deflate data (no zlib or gzip wrapper) inflated by zlib into an output
// of a known size.

#include <span>
#include <vector>

#include "services/Types.h"

// Inflates `packed` into `out`, which ends up exactly `expectedSize` bytes
// long on success. The output is given one spare byte, so data that would
// inflate to more than `expectedSize` fails; so does data that ends before
// its final block, or produces fewer bytes. Bytes after the final block are
// never read. `expectedSize` must be below 2^31.
[[nodiscard]] bool inflateRawExactly(std::span<const u8> packed, u64 expectedSize, std::vector<u8>& out);
