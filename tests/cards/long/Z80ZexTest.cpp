// ZEXDOC and ZEXALL, run to the end on the core over its virtual bus (the
// path the cards take). Each checks every instruction group against CRCs
// taken from a real Z80: ZEXDOC the documented flags, ZEXALL flag bits 5 and
// 3 as well. Billions of T-states each: these tests are labelled "long".

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ZexMachine.h"
#include "support/TestPaths.h"

namespace {

class Z80Exerciser : public testing::TestWithParam<const char*> {};

TEST_P(Z80Exerciser, EveryGroupPasses) {
  const std::string relative = std::string("z80/zex/") + GetParam();
  QELP_REQUIRE_TESTDATA(relative);
  ZexMachine machine;
  ASSERT_TRUE(machine.load(qelp::test::testdataDir() / relative));
  // Each run takes about 47 billion T-states; twice that is a hang.
  machine.run(100'000'000'000ULL);
  ASSERT_TRUE(machine.finished) << "still running after " << machine.tStates << " T-states:\n"
                                << machine.output;

  const std::vector<std::string> lines = machine.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("instruction exerciser"), std::string::npos) << lines.front();
  const auto passed = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.size() >= 4 && line.compare(line.size() - 4, 4, "  OK") == 0;
  });
  EXPECT_EQ(passed, 67) << machine.output;
  EXPECT_EQ(machine.output.find("ERROR"), std::string::npos) << machine.output;
  EXPECT_EQ(lines.back(), "Tests complete");
  std::printf("%s: %llu T-states\n", GetParam(), static_cast<unsigned long long>(machine.tStates));
}

INSTANTIATE_TEST_SUITE_P(Zex, Z80Exerciser, testing::Values("zexdoc.com", "zexall.com"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(0, 6);
                         });

}  // namespace
