#pragma once
// Raw deflate data (no zlib or gzip wrapper) inflated by zlib, into an output
// of a known size or up to a limit.

#include <span>
#include <vector>

#include "services/Types.h"

// Inflates `packed` into `out`, which ends up exactly `expectedSize` bytes
// long on success. The output is given one spare byte, so data that would
// inflate to more than `expectedSize` fails; so does data that ends before
// its final block, or produces fewer bytes. Bytes after the final block are
// never read. `expectedSize` must be below 2^31.
[[nodiscard]] bool inflateRawExactly(std::span<const u8> packed, u64 expectedSize, std::vector<u8>& out);

enum class InflateOutcome { done, tooLarge, damaged };

// Inflates the deflate data at the start of `packed` up to its final block,
// appending the bytes to `out`; `consumed` becomes the number of packed
// bytes that data took, so what follows it can be read. More than `limit`
// bytes out is `tooLarge`, data that ends early or does not inflate is
// `damaged`; either leaves `out` as it was.
[[nodiscard]] InflateOutcome inflateRawMember(std::span<const u8> packed, u64 limit, std::vector<u8>& out,
                                              u64& consumed);
