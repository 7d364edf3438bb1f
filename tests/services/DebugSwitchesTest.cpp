/*
 * Tests each environment rule behind the debug switches: first character, presence,
 * on-unless-zero, and the parsing of a positive integer. In each case a probe variable is set or
 * unset only for that case. It then checks that the two reboot-trace copies are cached apart, and,
 * in a child process, that the whole switch set is parsed before main while the trace files stay
 * unopened.
 */
#include "services/DebugSwitches.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "ChildProcess.h"
#include "support/FileContents.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

// One variable name is shared by every case; each ScopedEnv restores it when its case ends, so no
// value carries into the next case.
constexpr const char* probe = "QELP_TEST_SWITCH_PROBE";

struct FlagCase {
  std::optional<std::string> value;  // empty: unset
  bool expected;
};

// Quotes a set value so that an empty one prints as "" and cannot be confused with unset.
std::string describe(const std::optional<std::string>& value) {
  return value ? "\"" + *value + "\"" : "(unset)";
}

TEST(DebugSwitches, FirstCharacterRule) {
  // QELP_DEBUG_DISK and QELP_TRACE_IIE_REBOOT: only the first character counts.
  const FlagCase cases[] = {{std::nullopt, false}, {"", false}, {"0", false},  {"00", false},
                            {"01", false},         {"1", true}, {"yes", true}, {"no", true}};
  for (const FlagCase& c : cases) {
    ScopedEnv env(probe, c.value);
    // "0", "00" and "01" are off because they start with '0'; "no" is on because its first
    // character is 'n'.
    EXPECT_EQ(envFlagFirstCharOn(probe), c.expected) << describe(c.value);
  }
}

TEST(DebugSwitches, PresenceRule) {
  // QELP_TRACE_HANG, QELP_TRACE_ILLEGAL, QELP_TRACE_BANK: any value, even empty or "0".
  const FlagCase cases[] = {{std::nullopt, false}, {"", true}, {"0", true}, {"1", true}};
  for (const FlagCase& c : cases) {
    ScopedEnv env(probe, c.value);
    EXPECT_EQ(envIsSet(probe), c.expected) << describe(c.value);
  }
}

TEST(DebugSwitches, OnUnlessZeroRule) {
  // QELP_IWM_AUTHORITATIVE: an empty value is on; unset keeps the default.
  const FlagCase cases[] = {{"", true}, {"0", false}, {"00", false}, {"1", true}, {"no", true}};
  for (const FlagCase& c : cases) {
    ScopedEnv env(probe, c.value);
    // The default only applies when the variable is unset: an empty value is on even with a
    // default of false.
    EXPECT_EQ(envFlagOnUnlessZero(probe, false), c.expected) << describe(c.value);
  }
  ScopedEnv unset(probe, std::nullopt);
  EXPECT_TRUE(envFlagOnUnlessZero(probe, true));
  EXPECT_FALSE(envFlagOnUnlessZero(probe, false));
}

TEST(DebugSwitches, TracePcMaxParsing) {
  // Unset, zero, negative, empty or non-numeric text falls back to 3000000. Digits stop at the
  // first non-digit ("12abc" gives 12), a leading space or '+' is accepted, and overflow clamps to
  // INT_MAX.
  const std::pair<const char*, int> cases[] = {
      {nullptr, 3000000}, {"0", 3000000},
      {"-5", 3000000},    {"abc", 3000000},
      {"", 3000000},      {"12abc", 12},
      {" 42", 42},        {"+7", 7},
      {"500", 500},       {"99999999999999999999", INT_MAX},  // too large for an int: the largest one
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parsePositiveIntOr(text, 3000000), expected) << (text ? text : "(unset)");
}

TEST(DebugSwitches, IieRebootCopiesAreReadOnceEachOnFirstUse) {
  ScopedEnv on("QELP_TRACE_IIE_REBOOT", "1");
  EXPECT_TRUE(traceIieRebootForCpu());
  ScopedEnv off("QELP_TRACE_IIE_REBOOT", "0");
  EXPECT_TRUE(traceIieRebootForCpu());      // kept from its first read
  EXPECT_FALSE(traceIieRebootForMemory());  // its own copy, read now
}

// The trace files are only named before main: the run judges and opens them.
TEST(DebugSwitches, ReadBeforeMainLeavingTheTraceFilesAlone) {
  qelp::test::TempDir dir;
  const auto pcTrace = dir / "pc.txt";
  std::ofstream(pcTrace) << "old trace";
  const auto lssTrace = dir / "lss.txt";

  qelp::test::RunOptions options;
  options.setEnv = {{"QELP_DEBUG_DISK", "yes"},
                    {"QELP_TRACE_HANG", ""},
                    {"QELP_TRACE_PC_MAX", "12abc"},
                    {"QELP_TRACE_PC", pcTrace.string()},
                    {"QELP_TRACE_LSS", lssTrace.string()},
                    {"QELP_DEBUG_DISK_STREAM", ""}};
  // Unset on purpose so that a value inherited from the parent's environment cannot turn illegal=0
  // into 1.
  options.unsetEnv = {"QELP_TRACE_ILLEGAL"};
  auto result = runChildScenario("switches", options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The child applies the same rules as the unit tests above: "yes" gives 1, an empty
  // QELP_TRACE_HANG is on, and "12abc" gives 12.
  EXPECT_EQ(result.out, "debugDisk=1 lss=" + lssTrace.string() + " hang=1 pcMax=12 pc=" + pcTrace.string() +
                            " illegal=0 stream=\n");
  // Only the names are read, so the existing PC trace keeps its text and the LSS file is never
  // created.
  EXPECT_EQ(qelp::test::readFileText(pcTrace), "old trace");
  EXPECT_FALSE(std::filesystem::exists(lssTrace));

  qelp::test::RunOptions unset;
  unset.unsetEnv = {"QELP_DEBUG_DISK", "QELP_TRACE_HANG",    "QELP_TRACE_PC_MAX",     "QELP_TRACE_PC",
                    "QELP_TRACE_LSS",  "QELP_TRACE_ILLEGAL", "QELP_DEBUG_DISK_STREAM"};
  result = runChildScenario("switches", unset);
  // With every switch unset, the defaults are all flags off, empty paths and the fallback 3000000.
  EXPECT_EQ(result.out, "debugDisk=0 lss= hang=0 pcMax=3000000 pc= illegal=0 stream=\n");
}

}  // namespace
