// The IIc-class profile: recognition from the ROM, the ROM bank switch, the
// IIc Plus MIG windows seen through Memory, the built-in drive port with fake
// devices, resets and the "MIG1" record.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MemoryTestSupport.h"
#include "core/IIcClassProfile.h"
#include "core/SoundDevices.h"
#include "core/Storage35Devices.h"

using qelp::test::makeMemory;

namespace {

// Logs every call as text so a step can compare the latest one; a read returns value and logs the
// cycle the device was at.
struct RecordingIwm final : IwmDevice {
  std::vector<std::string> calls;
  u8 value = 0x5C;
  u8 read(u8 reg) override {
    calls.push_back("read " + std::to_string(reg) + " at " + std::to_string(currentCycle));
    return value;
  }
  void write(u8 reg, u8 v) override {
    calls.push_back("write " + std::to_string(reg) + "=" + std::to_string(v) + " own " +
                    std::to_string(busOwnsWrite));
  }
  void advanceTo(u64 cycle) override { calls.push_back("advance " + std::to_string(cycle)); }
  void reset() override { calls.push_back("reset"); }
};

// Logs each routing switch as "internal", "35" or "head" with on or off, the strings the MIG steps
// expect.
struct RecordingRouter final : IwmDriveRouter {
  std::vector<std::string> calls;
  void setInternalDrive(bool on) override { calls.push_back(std::string("internal ") + (on ? "on" : "off")); }
  void set35Select(bool on) override { calls.push_back(std::string("35 ") + (on ? "on" : "off")); }
  void setHeadSelect(bool on) override { calls.push_back(std::string("head ") + (on ? "on" : "off")); }
};

// Answers register reads with $40 plus the register number, logs writes, resets and shared writes,
// and saves a six-byte record starting "XSP2" that it accepts back only when those six bytes match
// at the front.
struct FakePort final : qelp::SmartPortBusPort {
  std::vector<std::string> calls;
  bool claims = false;
  std::vector<u8> record{'X', 'S', 'P', '2', 9, 9};
  bool readRegister(u8 reg, u64, u8& out) override {
    out = static_cast<u8>(0x40 + reg);
    return true;
  }
  bool writeRegister(u8 reg, u8 value, u64) override {
    calls.push_back("port write " + std::to_string(reg) + "=" + std::to_string(value));
    return true;
  }
  void reset() override { calls.push_back("reset"); }
  void saveState(std::vector<u8>& out) override { out.insert(out.end(), record.begin(), record.end()); }
  size_t validateState(const u8* data, size_t size) override {
    return size >= record.size() && std::memcmp(data, record.data(), record.size()) == 0 ? record.size() : 0;
  }
  size_t loadState(const u8* data, size_t size) override { return validateState(data, size); }
  void setDetached(bool detached) override {
    calls.push_back(std::string("detached ") + (detached ? "1" : "0"));
  }
  bool claimsSharedIwm(IwmDevice&) override { return claims; }
  void sharedIwmWrite(IwmDevice&, u8 reg, u8 value, bool claimed) override {
    calls.push_back("shared write " + std::to_string(reg) + "=" + std::to_string(value) + " claimed " +
                    std::to_string(claimed));
  }
};

// Counts output toggles so the test can show the bank switch never reaches the cassette.
struct CountingCassette final : CassettePort {
  int toggles = 0;
  u8 toggleOutput() override {
    ++toggles;
    return 0;
  }
};

// A 16 KiB //e-layout image: $FBC0 = $00 makes it IIc-class, $FBBF = 5 a IIc Plus.
std::vector<u8> iicImage(bool plus) {
  // The image covers $C000-$FFFF, so offset $3BC0 is $FBC0, $3BBF is $FBBF and $0100 is $C100; the
  // $60 filler sets the marked bytes apart from the rest.
  std::vector<u8> rom(0x4000, 0x60);
  rom[0x3BC0] = 0x00;
  rom[0x3BBF] = plus ? 0x05 : 0xEA;
  rom[0x0100] = 0x11;  // $C100 of the internal ROM
  return rom;
}

std::unique_ptr<Memory> iicMachine(bool plus) {
  auto m = makeMemory(true);
  EXPECT_EQ(m->installRom({"iic.rom", iicImage(plus)}, false), 1);
  return m;
}

// dynamic_cast on a reference throws std::bad_cast when the installed profile is of another type.
IIcClassProfile& profileOf(Memory& m) { return dynamic_cast<IIcClassProfile&>(*m.profile); }

TEST(IIcClassProfile, RecognisedFromTheRomAndTogglesItsBankInsteadOfTheCassette) {
  auto m = iicMachine(false);
  ASSERT_TRUE(m->profile);
  IIcClassProfile& profile = profileOf(*m);
  EXPECT_FALSE(profile.isIIcPlus());
  CountingCassette cassette;
  m->cassette = &cassette;
  (void)m->readFast(0xC028);
  // Here the $C028 read turns the alternate bank on and the $C02F write turns it off, and the
  // counter staying at zero shows neither access reached the cassette.
  EXPECT_TRUE(profile.alternateBankSelected);
  m->writeFast(0xC02F, 0);
  EXPECT_FALSE(profile.alternateBankSelected);
  EXPECT_EQ(cassette.toggles, 0);
  m->cassette = nullptr;

  m->writeFast(0xC006, 0);  // SLOTCXROM: a IIc keeps its internal ROM
  EXPECT_EQ(m->readFast(0xC100), 0x11);

  auto plus = iicMachine(true);
  EXPECT_TRUE(plus->profile && plus->profile->isIIcPlus());
  auto iie = makeMemory(true);
  std::vector<u8> iieRom = iicImage(true);
  // Only $FBC0 is changed, to $E0, so the missing profile comes from that byte alone, with $FBBF
  // still marking a Plus.
  iieRom[0x3BC0] = 0xE0;
  ASSERT_EQ(iie->installRom({"iie.rom", iieRom}, false), 1);
  EXPECT_FALSE(iie->profile) << "$FBC0 other than $00 is a //e";
}

TEST(IIcClassProfile, MigWindowsOfTheIIcPlusThroughMemory) {
  auto m = iicMachine(true);
  IIcClassProfile& profile = profileOf(*m);
  RecordingIwm iwm;
  RecordingRouter router;
  m->attachIwm(&iwm);
  profile.attachDriveMux(&router);

  // Before the bank switch the MIG is not there: writes do nothing.
  m->writeFast(0xCE00, 0x77);
  EXPECT_EQ(profile.migRam[0], 0);
  (void)m->readFast(0xC028);

  // Each step is one access checked by its value, the MIG page after it and the last IWM or router
  // call it caused, with an empty event when it caused none.
  struct Step {
    const char* what;
    bool write;
    u16 addr;
    u8 value;           // written, or expected when read ($FF = the bus value, not checked)
    u16 pageAfter;      // migPage afterwards
    std::string event;  // last IWM or router call afterwards
  };
  // The low five bits of the address pick the byte in the current page, accesses at $CE20 and
  // $CE3F move the page on by 32 after the access, and $CEA0 goes back to page 0; so $CE05 after
  // the move stores at 32 + 5 = 37 and $CE3F on page 0 stores at 31.
  const Step steps[] = {
      {"$CE00 stores at the page", true, 0xCE00, 0xA5, 0, ""},
      {"$CE20 reads it and moves on", false, 0xCE20, 0xA5, 32, ""},
      {"$CE05 is the next page", true, 0xCE05, 0x3C, 32, ""},
      {"$CEA0 goes back to page 0", false, 0xCEA0, 0xFF, 0, ""},
      {"$CE00 again", false, 0xCE00, 0xA5, 0, ""},
      {"$CC40 resets the IWM", true, 0xCC40, 0x00, 0, "iwm reset"},
      {"$CC80 selects 3.5-inch", true, 0xCC80, 0x00, 0, "35 on"},
      {"$CE40 write turns the internal drive on", true, 0xCE40, 0x00, 0, "internal on"},
      {"$CE60 read sets head select", false, 0xCE60, 0xFF, 0, "head on"},
      {"$CE3F writes and moves on", true, 0xCE3F, 0x99, 32, ""},
  };
  for (const Step& step : steps) {
    // Counts are taken before the access, so only calls the access itself made count as its event.
    const size_t iwmCalls = iwm.calls.size();
    const size_t routerCalls = router.calls.size();
    if (step.write) {
      m->writeFast(step.addr, step.value);
    } else {
      const u8 got = m->readFast(step.addr);
      if (step.value != 0xFF) {
        EXPECT_EQ(got, step.value) << step.what;
      }
    }
    EXPECT_EQ(profile.migPage, step.pageAfter) << step.what;
    std::string event;
    if (iwm.calls.size() > iwmCalls) event = "iwm " + iwm.calls.back();
    // When an access causes both an IWM and a router call, the router call is the one compared,
    // being assigned last.
    if (router.calls.size() > routerCalls) event = router.calls.back();
    EXPECT_EQ(event, step.event) << step.what;
  }
  EXPECT_EQ(profile.migRam[32 + 5], 0x3C);
  EXPECT_EQ(profile.migRam[31], 0x99);

  // Cleared so the comparison below holds only the calls the bank switch-off made.
  router.calls.clear();
  (void)m->readFast(0xC028);  // the bank goes off
  EXPECT_FALSE(profile.alternateBankSelected);
  EXPECT_EQ(profile.migPage, 0);
  EXPECT_FALSE(profile.mig35Select);
  EXPECT_FALSE(profile.migInternalDrive);
  // Turning the bank off resets the page and clears the 3.5-inch and internal drive selections,
  // telling the router about both.
  EXPECT_EQ(router.calls, (std::vector<std::string>{"35 off", "internal off"}));
  m->attachIwm(nullptr);
}

TEST(IIcClassProfile, ColdResetKeepsMigRamAndPage) {
  auto m = iicMachine(true);
  IIcClassProfile& profile = profileOf(*m);
  (void)m->readFast(0xC028);
  // The write goes to byte 0 of page 0 and moves the page to 32; $CC80 then sets the 3.5-inch
  // select.
  m->writeFast(0xCE20, 0x42);
  m->writeFast(0xCC80, 0);
  m->resetSwitches(true);
  EXPECT_TRUE(profile.alternateBankSelected) << "a warm reset keeps the bank";
  m->resetSwitches(false);
  EXPECT_FALSE(profile.alternateBankSelected);
  EXPECT_FALSE(profile.mig35Select);
  EXPECT_EQ(profile.migPage, 32);
  EXPECT_EQ(profile.migRam[0], 0x42);
  EXPECT_TRUE(m->iieSwitches & Memory::swIntCxRom) << "INTCXROM is set again at reset";
}

TEST(IIcClassProfile, SecondRomBankAndTheBuiltInDrivePort) {
  // A 32 KiB two-bank file: the lower half runs, the upper is the second bank.
  std::vector<u8> file = iicImage(true);
  std::vector<u8> second(0x4000, 0xB0);
  file.insert(file.end(), second.begin(), second.end());
  auto m = makeMemory(true);
  ASSERT_EQ(m->installRom({"iicplus-32k.rom", file}, true), 1);
  IIcClassProfile& profile = profileOf(*m);
  RecordingIwm iwm;
  RecordingRouter router;
  FakePort port;
  profile.attachIwm(&iwm);
  profile.attachDriveMux(&router);
  profile.attachSmartPort(&port);
  profile.setIwmAuthoritative(true);

  // The file's lower 16 KiB, filled with $60, answers until $C028 switches to the upper 16 KiB,
  // filled with $B0.
  EXPECT_EQ(m->readFast(0xE000), 0x60);
  (void)m->readFast(0xC028);
  EXPECT_EQ(m->readFast(0xE000), 0xB0) << "the second bank shows above $D000";
  EXPECT_EQ(m->readFast(0xC500), 0xB0) << "and under $C100-$CFFF outside the MIG windows";

  u8 out = 0;
  // $C0EC is register 12; the IWM is still brought up to cycle 500 and read, but with no drive
  // routed readC0Ex returns false and leaves the access to the slot.
  EXPECT_FALSE(profile.readC0Ex(0xC0EC, 500, out)) << "no drive routed: left to the slot";
  EXPECT_EQ(iwm.calls, (std::vector<std::string>{"advance 500", "read 12 at 500"}));
  router.routed = true;
  ASSERT_TRUE(profile.readC0Ex(0xC0EC, 600, out));
  EXPECT_EQ(out, iwm.value) << "a routed drive's IWM answers";

  iwm.calls.clear();
  // With the port claiming the shared IWM, a write to $C0ED (register 13, $1F = 31) reaches the
  // IWM marked as bus-owned and is passed to the port with claimed set.
  port.claims = true;
  EXPECT_TRUE(profile.writeC0Ex(0xC0ED, 0x1F, 700));
  EXPECT_EQ(iwm.calls, (std::vector<std::string>{"advance 700", "write 13=31 own 1"}));
  EXPECT_EQ(port.calls.back(), "shared write 13=31 claimed 1");

  profile.iicPlus = false;  // a plain IIc: the SmartPort port alone
  // With iicPlus cleared, $C0E3 goes to the SmartPort port alone, whose fake answers $40 + 3 =
  // $43.
  ASSERT_TRUE(profile.readC0Ex(0xC0E3, 0, out));
  EXPECT_EQ(out, 0x43);
}

TEST(IIcClassProfile, MigRecordLengthsAndRoundTrip) {
  // Built with null pointers for the devices, the router among them, so saving gives the bare
  // 2061-byte record.
  IIcClassProfile profile(iicImage(true).data(), 0x4000, nullptr, nullptr, nullptr, false);
  profile.migRam[100] = 0x5A;
  profile.migPage = 0x7E0;
  profile.alternateBankSelected = true;
  profile.migInternalDrive = true;
  std::vector<u8> saved;
  profile.saveState(saved);
  ASSERT_EQ(saved.size(), 2061u);
  EXPECT_EQ(profile.validateState(saved.data(), saved.size()), 2061u);

  struct Case {
    size_t length;
    size_t valid;
  };
  // Only lengths 2054, 2057 and the full 2061 validate, each returning its own length; those
  // between them, and 2053, return 0.
  const Case cases[] = {{2053, 0}, {2054, 2054}, {2055, 0}, {2056, 0}, {2057, 2057}, {2059, 0}, {2061, 2061}};
  for (const Case& c : cases) EXPECT_EQ(profile.validateState(saved.data(), c.length), c.valid) << c.length;

  IIcClassProfile fresh(iicImage(true).data(), 0x4000, nullptr, nullptr, nullptr, false);
  ASSERT_EQ(fresh.loadState(saved.data(), saved.size()), 2061u);
  std::vector<u8> again;
  fresh.saveState(again);
  EXPECT_EQ(again, saved);

  std::vector<u8> untouched;
  IIcClassProfile(iicImage(true).data(), 0x4000, nullptr, nullptr, nullptr, false).saveState(untouched);
  std::vector<u8> wrongTag = saved;
  // Changing byte 3 of the tag to '2' must make the record unknown.
  wrongTag[3] = '2';
  // A 2056-byte cut, which lies between valid lengths, and a wrong tag must both load nothing and
  // leave a fresh profile unchanged.
  for (const auto& [bytes, length] :
       {std::pair{saved.data(), size_t{2056}}, std::pair{wrongTag.data(), wrongTag.size()}}) {
    IIcClassProfile target(iicImage(true).data(), 0x4000, nullptr, nullptr, nullptr, false);
    EXPECT_EQ(target.loadState(bytes, length), 0u);
    std::vector<u8> after;
    target.saveState(after);
    EXPECT_EQ(after, untouched);
  }

  // With a SmartPort port its record sits between the flags and "S35".
  FakePort port;
  RecordingRouter router;
  profile.attachSmartPort(&port);
  std::vector<u8> withPort;
  profile.saveState(withPort);
  // The port's six bytes are added to the 2061, starting at offset 2057, before the last four
  // bytes.
  ASSERT_EQ(withPort.size(), 2061u + port.record.size());
  IIcClassProfile target(iicImage(true).data(), 0x4000, nullptr, nullptr, &router, false);
  target.attachSmartPort(&port);
  // Loading pushes the saved drive selections to the router at once: internal on, as saved, then
  // 3.5-inch and head select off.
  EXPECT_EQ(target.loadState(withPort.data(), withPort.size()), withPort.size());
  EXPECT_TRUE(target.migInternalDrive);
  EXPECT_EQ(router.calls, (std::vector<std::string>{"internal on", "35 off", "head off"}));
  // Offset 2057 + 3 is the port record's fourth byte, so the port's own check fails and the whole
  // record is refused.
  withPort[2057 + 3] = '9';  // "XSP9": the port refuses it
  EXPECT_EQ(target.validateState(withPort.data(), withPort.size()), 0u);
}

}  // namespace
