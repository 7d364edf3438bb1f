#include <algorithm>

#include "acquire/RawInflate.h"
#include "acquire/ZipArchive.h"
#include "core/ByteStream.h"
#include "services/CountText.h"

namespace {

constexpr u64 smallestGzip = 18;  // a 10-byte header and the 8-byte trailer
constexpr u64 fixedHeaderBytes = 10;
constexpr u64 trailerBytes = 8;
constexpr u64 largestUnpacked = 2'147'483'646;
constexpr u8 flagHeaderCrc = 0x02;
constexpr u8 flagExtra = 0x04;
constexpr u8 flagName = 0x08;
constexpr u8 flagComment = 0x10;

// The position after the zero-terminated text at `position` (the end of
// the input when there is no zero byte), appending the text to `*text`.
u64 skipZeroTerminated(std::span<const u8> input, u64 position, std::string* text) {
  const auto begin = input.begin() + static_cast<std::ptrdiff_t>(std::min<u64>(position, input.size()));
  const auto zero = std::find(begin, input.end(), u8{0});
  if (text) text->append(begin, zero);
  const u64 end = static_cast<u64>(zero - input.begin());
  return zero == input.end() ? end : end + 1;
}

// A member header (deflate method) starts at `position`, with room for the
// smallest member.
bool memberStartsAt(std::span<const u8> input, u64 position) {
  return position <= input.size() && input.size() - position >= smallestGzip && input[position] == 0x1F &&
         input[position + 1] == 0x8B && input[position + 2] == 0x08;
}

// The texts of the first member read as before; later members name their number.
std::string memberError(int member, const std::string& what) {
  return member == 1 ? "gzip: " + what : "gzip: member " + std::to_string(member) + ": " + what;
}

}  // namespace

// Members follow one another (RFC 1952 2.2: `cat a.gz b.gz`, pigz, bgzip);
// each is a header, deflate data and a trailer holding its own CRC-32 and size.
bool gunzip(std::span<const u8> input, std::vector<u8>& out, std::string& error, u64 cap,
            std::string* storedName) {
  out.clear();
  const u64 size = input.size();
  if (!memberStartsAt(input, 0)) {
    error = "not a gzip stream";
    return false;
  }
  const u64 limit = std::min(cap, largestUnpacked);
  std::vector<u8> unpacked;
  u64 start = 0;
  for (int member = 1; start < size; ++member) {
    if (member > 1 && !memberStartsAt(input, start)) {
      error = memberError(member, "not a gzip member (trailing data)");
      return false;
    }
    const u8 flags = input[start + 3];
    u64 position = start + fixedHeaderBytes;
    if (flags & flagExtra) position = start + 12 + u64{readU16LE(input.data() + start + 10)};
    if (flags & flagName) position = skipZeroTerminated(input, position, member == 1 ? storedName : nullptr);
    if (flags & flagComment) position = skipZeroTerminated(input, position, nullptr);
    if (flags & flagHeaderCrc) position += 2;
    if (position + trailerBytes > size) {
      error = memberError(member, "truncated");
      return false;
    }
    // No member may unpack past the limit, so a last trailer beyond it is
    // refused before anything is inflated.
    if (const u64 lastSize = readU32LE(input.data() + size - 4); member == 1 && lastSize > limit) {
      error = "gzip: declares " + counted(lastSize, "byte") + " unpacked, more than the " +
              groupedDigits(limit) + " allowed";
      return false;
    }
    const size_t memberStart = unpacked.size();
    u64 consumed = 0;
    const InflateOutcome outcome = inflateRawMember(input.subspan(position, size - trailerBytes - position),
                                                    limit - memberStart, unpacked, consumed);
    if (outcome == InflateOutcome::tooLarge) {
      error = "gzip: more than " + counted(limit, "byte") + " unpacked is more than allowed";
      return false;
    }
    if (outcome == InflateOutcome::damaged) {
      error = memberError(member, "inflate failed");
      return false;
    }
    const u8* trailer = input.data() + position + consumed;
    const std::span<const u8> memberBytes(unpacked.data() + memberStart, unpacked.size() - memberStart);
    if (archiveCrc32(memberBytes) != readU32LE(trailer)) {
      error = memberError(member, "CRC mismatch");
      return false;
    }
    if (readU32LE(trailer + 4) != static_cast<u32>(memberBytes.size())) {
      error = memberError(member, "size mismatch");
      return false;
    }
    start = position + consumed + trailerBytes;
  }
  out = std::move(unpacked);
  return true;
}
