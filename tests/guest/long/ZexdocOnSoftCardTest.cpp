// ZEXDOC, the documented-flags Z80 exerciser, as a CP/M program on the
// SoftCard under our minimal CP/M system, for two billion Apple cycles: its
// banner and the tests it gets through, none failing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../Z80CardGuestSupport.h"

namespace {

using namespace z80guest;

class ZexdocOnSoftCard : public ::testing::Test, public Z80CardGuestRun {};

TEST_F(ZexdocOnSoftCard, PrintsItsBannerAndNoError) {
  QELP_REQUIRE_TESTDATA("z80/zex/zexdoc.com");
  std::vector<std::string> args = {"--softcard", "4", "--test-port", "3", "--cycles", "2000000000"};
  for (const std::string& arg : cpmSystem((qelp::test::testdataDir() / "z80/zex/zexdoc.com").string()))
    args.push_back(arg);
  const auto run = headless(args, 600);
  EXPECT_EQ(run.exitCode, 4) << "the exerciser runs for longer than the budget\n" << run.err;
  EXPECT_NE(run.out.find("Z80 instruction exerciser"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("add hl,<bc,de,hl,sp>..........  OK"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out;
}

}  // namespace
