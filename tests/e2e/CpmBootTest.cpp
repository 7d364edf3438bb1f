// A real CP/M master (CP/AM 5.1, copyrighted: read from the test material at
// run time, booted from a scratch copy) on the II+ fixture ROM: without a Z80
// card it stops at its message that none was found; with the SoftCard in
// slot 4 it gets past its card search.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "HeadlessRunFixture.h"
#include "support/TestPaths.h"

namespace {

constexpr const char* cpamMaster = "disks/cpm/CPAM51a.do";
constexpr const char* noCardMessage = "NO A.E. Z-80 PLUS CARD";

class CpmBootTest : public qelp::test::HeadlessRunFixture {
 protected:
  void SetUp() override {
    HeadlessRunFixture::SetUp();
    if (!qelp::test::haveTestdata(cpamMaster)) return;
    std::filesystem::copy_file(qelp::test::testdataDir() / cpamMaster, dir / "cpam.do");
  }
};

TEST_F(CpmBootTest, WithoutAZ80CardItSaysNoneWasFound) {
  QELP_REQUIRE_TESTDATA(cpamMaster);
  const auto run =
      headless({"--rom", qelp::test::fixtureRom, "--disk", "cpam.do", "--frames", "600", "--screen-text"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find(noCardMessage), std::string::npos) << run.out;
}

TEST_F(CpmBootTest, WithTheSoftCardItGetsPastItsCardSearch) {
  QELP_REQUIRE_TESTDATA(cpamMaster);
  const auto run = headless({"--rom", qelp::test::fixtureRom, "--disk", "cpam.do", "--softcard", "4",
                             "--frames", "600", "--screen-text"});
  // CP/M's console is an 80-column card in slot 3, which this machine lacks:
  // the 40-column screen stays empty (exit 3, one flat colour).
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_EQ(run.out.find(noCardMessage), std::string::npos) << run.out;
}

}  // namespace
