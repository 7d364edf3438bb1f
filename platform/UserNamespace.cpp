/*
 * Builds a UserIdView from /proc/self/uid_map and /proc/sys/kernel/overflowuid. The map text goes
 * through uidMapCoversEveryId, which splits it into lines, reads each line with nextNumber as
 * inside id, outside id and count, sorts the ranges and checks that they join up from 0 with no
 * gap up to idCount. An unreadable file or a malformed line falls back: the map then counts as not
 * covering every id, and the overflow id stays 65534.
 */
#include "platform/UserNamespace.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qelp::platform {

namespace {

// A map that covers ids 0 up to 4294967294 ends with `covered` equal to this count, which is what
// the final check compares against.
constexpr std::uint64_t idCount = 4'294'967'295;  // ids 0 .. 4294967294
constexpr unsigned defaultOverflowUserId = 65534;

std::optional<std::string> fileText(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Reading to the end sets the end-of-file flag, which is expected here, so only badbit counts as
  // a failed read.
  if (file.bad()) return std::nullopt;
  return text;
}

// The next unsigned number in `text` after blanks; empty at the end of the
// line or before anything else.
std::optional<std::uint64_t> nextNumber(std::string_view& text) {
  // Only spaces and tabs are skipped; text after the number, such as the newline of overflowuid,
  // is left in place.
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  std::uint64_t value = 0;
  // from_chars takes no sign, so "-1" or any other non-digit yields nothing, and so does a value
  // too large for 64 bits.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{}) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

}  // namespace

bool uidMapCoversEveryId(std::string_view mapText) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // first inside id, count
  while (!mapText.empty()) {
    const size_t lineEnd = mapText.find('\n');
    std::string_view line = mapText.substr(0, lineEnd);
    mapText.remove_prefix(lineEnd == std::string_view::npos ? mapText.size() : lineEnd + 1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    const auto inside = nextNumber(line);
    const auto outside = nextNumber(line);
    const auto count = nextNumber(line);
    // Exactly three numbers and nothing after them; any other line makes the whole map count as
    // not covering every id.
    if (!inside || !outside || !count || line.find_first_not_of(" \t") != std::string_view::npos)
      return false;
    ranges.emplace_back(*inside, *count);
  }
  // Sorting by first id lets one sweep grow the covered prefix. Example: (0, 1000) and (1000,
  // 4294966295) take covered to 1000 and then to 4294967295, so every id is mapped; (0, 1000) and
  // (1001, ...) stop at 1001 > 1000.
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t covered = 0;  // ids 0 .. covered-1 are mapped
  for (const auto& [first, count] : ranges) {
    if (first > covered) return false;
    // max keeps a range nested inside an earlier one from shrinking the prefix; overlapping ranges
    // are accepted.
    covered = std::max(covered, first + count);
  }
  return covered >= idCount;
}

UserIdView userIdViewOfThisProcess() {
  UserIdView view;
  const std::optional<std::string> map = fileText("/proc/self/uid_map");
  view.mapsEveryId = map && uidMapCoversEveryId(*map);
  view.overflowUserId = defaultOverflowUserId;
  if (const std::optional<std::string> overflow = fileText("/proc/sys/kernel/overflowuid")) {
    std::string_view text = *overflow;
    // An overflow id of 4294967295 or more, or text that is not a number, keeps the default.
    if (const auto id = nextNumber(text); id && *id < idCount)
      view.overflowUserId = static_cast<unsigned>(*id);
  }
  return view;
}

}  // namespace qelp::platform
