#pragma once
// What a failed check prints of a file or a program's output: enough to
// show the fault, never the whole of a large file (a trace of megabytes, a
// disk image).
//
//   EXPECT_PRED_FORMAT2(sameContents, readFileText(path), expected);
//   EXPECT_EQ(run.exitCode, 0) << excerpt(run.err);

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "services/Types.h"

namespace qelp::test {

// The text itself when it is at most `limit` bytes; otherwise its start and
// its end (where a program's last words are), with how much was left out.
std::string excerpt(std::string_view text, size_t limit = 4096);

// Passes when both hold the same bytes. A failure gives both sizes, where
// they first differ (byte and line), the bytes just before that and each
// side's bytes from there, in C string form.
::testing::AssertionResult sameContents(const char* actualExpression, const char* expectedExpression,
                                        std::string_view actual, std::string_view expected);
::testing::AssertionResult sameContents(const char* actualExpression, const char* expectedExpression,
                                        const std::vector<u8>& actual, const std::vector<u8>& expected);

}  // namespace qelp::test
