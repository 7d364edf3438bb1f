/*
 * Formats counts for messages: groupedDigits puts a comma before every group of three digits
 * counted from the right, and counted joins that number with the singular or plural noun that
 * nounFor picks.
 */
#include "services/CountText.h"

std::string groupedDigits(u64 value) {
  const std::string digits = std::to_string(value);
  std::string grouped;
  grouped.reserve(digits.size() + digits.size() / 3);
  for (std::size_t at = 0; at < digits.size(); ++at) {
    // Example: 1234567 has seven digits; commas go where 6 and then 3 digits remain, giving
    // 1,234,567.
    if (at > 0 && (digits.size() - at) % 3 == 0) grouped += ',';
    grouped += digits[at];
  }
  return grouped;
}

std::string nounFor(u64 count, std::string_view singular, std::string_view plural) {
  return std::string(count == 1 ? singular : plural);
}

std::string nounFor(u64 count, std::string_view singular) {
  std::string noun(singular);
  // Only a count of exactly 1 is singular; 0 takes the plural.
  if (count != 1) noun += 's';
  return noun;
}

std::string counted(u64 count, std::string_view singular, std::string_view plural) {
  return groupedDigits(count) + ' ' + nounFor(count, singular, plural);
}

std::string counted(u64 count, std::string_view singular) {
  return groupedDigits(count) + ' ' + nounFor(count, singular);
}
