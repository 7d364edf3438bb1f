// The IIc-class disk hardware as the controller owns it: wired into Memory,
// reset in the machine's order, clocked by the video standard, its media in
// the autosave pass and its drives on the write-back queue.

#include "control/IwmMachineDrives.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ControllerTestSupport.h"
#include "control/MachineDevices.h"

namespace {

using qelp::MachineDevices;
using qelp::test::makeController;

// Records the noise events of the drives and the IWM's enable changes in one list.
struct EventRecorder final : FloppySoundSink {
  std::vector<std::string> events;
  void motorChanged(bool on, bool) override { events.push_back(on ? "drive motor on" : "drive motor off"); }
  void headStepped(int, u64) override { events.push_back("step"); }
  void diskInserted() override {}
  void diskInOut(int) override {}
  void headAtStop(u64) override {}
  void repeatNoise() override {}
};

struct Machine {
  MachineDevices* devices = new MachineDevices(true);
  std::unique_ptr<EmulationController> controller =
      makeController(std::unique_ptr<qelp::NoSlotDevices>(devices));
  qelp::IwmMachineDrives& drives = devices->drives35;
  EventRecorder recorder;

  Machine() {
    drives.setSoundSink(&recorder);
    // Chain a recorder in front of the router's enable handler.
    auto routerEnable = drives.iwm->onEnable;
    drives.iwm->onEnable = [this, routerEnable](u8 line) {
      recorder.events.push_back("iwm enable " + std::to_string(line));
      routerEnable(line);
    };
  }

  // The IWM's drive 2 running with 3.5-select on: drive0 routed, its motor on.
  void routeDrive0() {
    Iwm& iwm = *drives.iwm;
    drives.router.set35Select(true);
    iwm.currentCycle = controller->memory.cycleCounter;
    iwm.read(11);  // drive select
    iwm.read(9);   // motor on
    drives.drives[0].motorOn = true;
    recorder.events.clear();
  }
};

TEST(IwmMachineDrives, AttachedToMemoryAndTheQueue) {
  Machine m;
  ASSERT_TRUE(m.controller);
  EXPECT_EQ(m.controller->memory.iwm, m.drives.iwm.get());
  EXPECT_EQ(m.controller->memory.driveMux, &m.drives.router);
  EXPECT_TRUE(m.drives.iwm->elapsedMachineCycles);
  for (const Sony35Drive& drive : m.drives.drives) {
    EXPECT_EQ(drive.writeBackSink, &m.controller->writeBackQueue);
  }
  EXPECT_EQ(m.devices->media().size(), 3u);
  EXPECT_EQ(m.drives.router.drive0, &m.drives.drives[0]);
  EXPECT_EQ(m.drives.router.drive1, nullptr);
  EXPECT_EQ(m.drives.router.drive2, nullptr);
}

TEST(IwmMachineDrives, ResetsRunInTheMachinesOrder) {
  struct Case {
    const char* reset;
    std::vector<std::string> events;
    bool stillRouted;
  };
  // Cold boot and hard reset: the IWM first (its enable line drops), then the
  // router's power reset (the drive's motor stops). Ctrl-Reset: the router
  // lets go of the drive, whose motor keeps running.
  const Case cases[] = {{"cold", {"iwm enable 0", "drive motor off"}, false},
                        {"hard", {"iwm enable 0", "drive motor off"}, false},
                        {"soft", {}, false}};
  for (const Case& c : cases) {
    Machine m;
    ASSERT_TRUE(m.controller);
    m.routeDrive0();
    ASSERT_EQ(m.drives.iwm->sony, &m.drives.drives[0]);
    const std::string which = c.reset;
    if (which == "cold") m.controller->coldBoot();
    if (which == "hard") m.controller->hardReset();
    if (which == "soft") m.controller->softReset();
    EXPECT_EQ(m.recorder.events, c.events) << c.reset;
    EXPECT_EQ(m.drives.iwm->sony, nullptr) << c.reset;
    EXPECT_EQ(m.drives.router.routed, c.stillRouted) << c.reset;
    EXPECT_FALSE(m.drives.router.select35) << c.reset;
    EXPECT_EQ(m.drives.drives[0].motorOn, which == "soft") << c.reset;
  }
}

TEST(IwmMachineDrives, TheStandardsNominalClockSetsTheDrivePeriods) {
  Machine m;
  ASSERT_TRUE(m.controller);
  const std::array<u64, 5> pal = {154'663, 142'045, 129'104, 116'071, 103'283};  // 1,015,625 x 60 / rpm
  const std::array<u64, 5> ntsc = {155'745, 143'038, 130'007, 116'883, 104'006};
  m.controller->setVideoStandard(1);
  for (const Sony35Drive& drive : m.drives.drives) EXPECT_EQ(drive.zonePeriods, pal);
  m.controller->setVideoStandard(0);
  for (const Sony35Drive& drive : m.drives.drives) EXPECT_EQ(drive.zonePeriods, ntsc);
}

TEST(IwmMachineDrives, TheIwmIsBroughtToTheCpuAfterEachFrame) {
  Machine m;
  ASSERT_TRUE(m.controller);
  m.drives.iwm->currentCycle = m.controller->memory.cycleCounter;
  m.drives.iwm->read(9);  // motor on: the timeline runs
  m.controller->setRunState(1);
  m.controller->runFrame();
  EXPECT_EQ(m.drives.iwm->currentCycle, m.controller->memory.cycleCounter);
  EXPECT_EQ(m.drives.iwm->tick, m.controller->memory.cycleCounter * 7);
}

}  // namespace
