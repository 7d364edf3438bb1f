#pragma once
// Numbers as the program's words write them, one way everywhere: a count or
// a size with its digits grouped in threes ("143,360 bytes"), and a noun
// beside a count in the singular for one ("1 colour", "2 colours").
//
// The emulated time of the run's own progress and outcome lines ("running
// 120 frames", "reached $FD1B after 20438 cycles") is the one exception: it
// keeps plain digits, which scripts read, and takes only the noun from here.

#include <string>
#include <string_view>

#include "services/Types.h"

// "143,360": the digits of `value` grouped in threes by commas.
[[nodiscard]] std::string groupedDigits(u64 value);

// The noun for `count` things: `singular` for 1, else `plural`.
[[nodiscard]] std::string nounFor(u64 count, std::string_view singular, std::string_view plural);
// The same for a noun whose plural adds an "s" ("line", "byte").
[[nodiscard]] std::string nounFor(u64 count, std::string_view singular);

// The count in grouped digits, a blank and its noun: "1 colour", "143,360 bytes".
[[nodiscard]] std::string counted(u64 count, std::string_view singular, std::string_view plural);
[[nodiscard]] std::string counted(u64 count, std::string_view singular);
