// The main of every test program: Google Test's own, a record of each test
// for `make test`'s closing line when it asks (support/TestOutcomeLog.h),
// and a data home of the program's own: no test, nor any program a test
// starts, writes into the data home of the user running the tests.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TempDir.h"
#include "support/TestOutcomeLog.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qelp::test::recordTestOutcomesIfAsked();
  const qelp::test::TempDir dataFolder;
  ::setenv("XDG_DATA_HOME", dataFolder.path().c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
  return RUN_ALL_TESTS();
}
