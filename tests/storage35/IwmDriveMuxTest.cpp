// The drive router: which drive the IWM's enable line and the two switches
// route, what reaches a drive while nothing is routed, and the resets.

#include "storage35/IwmDriveMux.h"

#include <gtest/gtest.h>

#include "storage35/Iwm.h"
#include "storage35/Sony35Drive.h"

namespace {

struct Router {
  Iwm iwm;
  Sony35Drive drives[3];
  IwmDriveMux mux;
  Router(bool allThree) {
    mux.attach(&iwm);
    mux.setDrives(&drives[0], allThree ? &drives[1] : nullptr, allThree ? &drives[2] : nullptr);
  }
  // The IWM's enable line: 0 motor off, 1 drive 1, 2 drive 2.
  void enable(int line) {
    iwm.currentCycle += 10;
    iwm.read(line == 2 ? 11 : 10);
    iwm.read(line == 0 ? 8 : 9);
    if (line == 0) {
      iwm.modeRegister = Iwm::modeNoDelay;  // the motor stops at once
      iwm.read(9);
      iwm.read(8);
    }
  }
  int routedIndex() const {
    for (int i = 0; i < 3; ++i) {
      if (mux.routedDrive == &drives[i]) return i;
    }
    return -1;
  }
};

TEST(IwmDriveMux, RoutesByEnableLineAndSwitches) {
  struct Case {
    int line;
    bool select35, internal, allThree;
    bool routed;
    int drive;  // -1 none
  };
  const Case cases[] = {
      {2, true, false, false, true, 0},                                      // 3.5-select on drive 2: drive0
      {2, false, false, false, false, -1}, {2, false, true, true, true, 2},  // internal drive on drive 2
      {2, false, true, false, true, -1},  // ... which this machine does not have
      {1, false, false, true, false, -1},  {1, false, true, true, true, 1},
      {1, false, true, false, true, -1},  // routed, but no drive1: the IWM is detached
      {0, true, true, true, false, -1},
  };
  for (const Case& c : cases) {
    Router r(c.allThree);
    r.mux.set35Select(c.select35);
    r.mux.setInternalDrive(c.internal);
    r.enable(c.line);
    EXPECT_EQ(r.mux.routed, c.routed) << c.line << c.select35 << c.internal << c.allThree;
    EXPECT_EQ(r.routedIndex(), c.drive) << c.line << c.select35 << c.internal << c.allThree;
    EXPECT_EQ(r.iwm.sony, c.drive >= 0 ? &r.drives[c.drive] : nullptr);
  }
}

TEST(IwmDriveMux, TurningSelectOffDetachesTheDrive) {
  Router r(false);
  r.mux.set35Select(true);
  r.enable(2);
  ASSERT_EQ(r.iwm.sony, &r.drives[0]);
  r.mux.set35Select(false);
  EXPECT_FALSE(r.mux.routed);
  EXPECT_EQ(r.iwm.sony, nullptr);
}

TEST(IwmDriveMux, HeadSelectAndPhasesReachOnlyARoutedDrive) {
  Router r(false);
  r.mux.setHeadSelect(true);
  EXPECT_FALSE(r.drives[0].headSelect);
  // A phase change while nothing is routed reaches no drive.
  r.iwm.read(1);
  EXPECT_EQ(r.drives[0].phaseLatch, 0);
  // Routed: the drive gets the stored head select, then the phases.
  r.mux.set35Select(true);
  r.enable(2);
  EXPECT_TRUE(r.drives[0].headSelect);
  EXPECT_TRUE(r.drives[0].driveSelect);
  r.iwm.read(3);
  EXPECT_EQ(r.drives[0].phaseLatch, 0x03);
}

TEST(IwmDriveMux, ResetsClearTheSwitches) {
  Router r(false);
  r.mux.set35Select(true);
  r.mux.setHeadSelect(true);
  r.enable(2);
  r.drives[0].motorOn = true;
  r.mux.softReset();
  EXPECT_FALSE(r.mux.select35);
  EXPECT_FALSE(r.mux.headSelect);
  EXPECT_EQ(r.mux.enableLine, 2);  // the IWM's line, kept
  EXPECT_EQ(r.iwm.sony, nullptr);
  EXPECT_TRUE(r.drives[0].motorOn);
  r.mux.powerReset();
  EXPECT_EQ(r.mux.enableLine, 0);
  EXPECT_FALSE(r.drives[0].motorOn);
}

}  // namespace
