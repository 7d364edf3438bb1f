// The main of every test program: Google Test's own, and a record of each
// test for `make test`'s closing line when it asks (support/TestOutcomeLog.h).

#include <gtest/gtest.h>

#include "support/TestOutcomeLog.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qelp::test::recordTestOutcomesIfAsked();
  return RUN_ALL_TESTS();
}
