/*
 * Checks that sanitizeLogText turns control bytes into visible backslash escapes.
 */
#include <gtest/gtest.h>

#include "services/Logger.h"

TEST(SanitizeLogText, EscapesControlBytes) {
  EXPECT_EQ(sanitizeLogText(std::string("a\nb\x01") + "c\t\r\x7F"), "a\\nb\\x01c\\t\\r\\x7F");
}
