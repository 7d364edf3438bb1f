// The IWM's state record ("IWM1"/"IWM2") as a restore meets it: checked,
// then applied to an IWM that the router connects to a Sony drive holding a
// writable block image that lives for this run only (so nothing is saved).
// A refused record must leave the IWM as it was; a loaded one must save as
// bytes that load into a fresh IWM and save the same. The loaded IWM then
// runs guest accesses: reads, a handshaking write, the motor off and on, a
// step, so restored timelines and flux reach the shifters and the drive.
//
// The 800 KB disk is made once per process. The IWM, the drive and the
// router are new for every input; the disk is mounted again from its first
// contents only after an input changed or ejected it, so every input meets
// the same disk.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "storage35/Disk35Image.h"
#include "storage35/Iwm.h"
#include "storage35/IwmDriveMux.h"
#include "storage35/Sony35Drive.h"

namespace {

// The disk every input starts from: 1,600 blocks of a fixed pattern.
class SessionDisk {
 public:
  qelp::Disk35Image image;

  SessionDisk() : firstBlocks(1600 * 512) {
    for (size_t i = 0; i < firstBlocks.size(); ++i) firstBlocks[i] = static_cast<u8>(i * 13 + (i >> 9));
    mountFirstContents();
  }

  // Mounts the first contents again when the last input changed or ejected the disk.
  void restore() {
    if (!image.mounted || image.dirty) mountFirstContents();
  }

 private:
  std::vector<u8> firstBlocks;

  void mountFirstContents() {
    qelp::Disk35Image::LoadedDisk disk;
    disk.path = "fuzz-iwm-state.po";
    disk.blocks = firstBlocks;
    FUZZ_CHECK(image.mount(std::move(disk)), "the session disk mounts");
    image.sessionOnly = true;
    image.autosaveEnabled = true;
  }
};

struct Rig {
  Sony35Drive drive;
  Iwm iwm;
  IwmDriveMux mux;

  explicit Rig(qelp::Disk35Image& image) {
    drive.attachImage(&image);
    mux.attach(&iwm);
    mux.setDrives(&drive, nullptr, nullptr);
    mux.set35Select(true);
  }
};

std::vector<u8> recordOf(Iwm& iwm) {
  std::vector<u8> out;
  iwm.saveState(out);
  return out;
}

// About a thousand cycles of a driver at work, from the restored cycle on.
void runGuestAccesses(Rig& rig) {
  Iwm& iwm = rig.iwm;
  u64 cycle = iwm.currentCycle;
  const auto read = [&](u8 reg) {
    cycle += 7;
    iwm.currentCycle = cycle;
    iwm.advanceTo(cycle);
    return iwm.read(reg);
  };
  const auto write = [&](u8 reg, u8 value) {
    cycle += 7;
    iwm.currentCycle = cycle;
    iwm.advanceTo(cycle);
    iwm.write(reg, value);
  };
  for (int i = 0; i < 40; ++i) (void)read(12);  // in whatever mode the record left
  (void)read(11);
  (void)read(9);
  for (const u8 reg : {1, 3, 7, 6, 0, 2}) (void)read(reg);  // a strobe of command 3
  for (int i = 0; i < 40; ++i) (void)read(12);
  (void)read(13);
  write(15, 0xFF);  // write mode
  for (int i = 0; i < 8; ++i) {
    for (int wait = 0; wait < 4 && !(read(12) & Iwm::handshakeEmpty); ++wait) {
    }
    write(13, static_cast<u8>(0x96 + i));
  }
  (void)read(14);  // back to reading: the flux goes to the drive
  (void)read(12);
  (void)read(8);  // motor off, timing out
  for (int i = 0; i < 20; ++i) (void)read(12);
  iwm.reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SessionDisk disk;
  disk.restore();
  Rig rig(disk.image);
  const std::vector<u8> before = recordOf(rig.iwm);
  const bool valid = rig.iwm.loadState(data, size, false);
  FUZZ_CHECK(recordOf(rig.iwm) == before, "checking a record changed the IWM");
  const bool loaded = rig.iwm.loadState(data, size, true);
  FUZZ_CHECK(loaded == valid, "a checked record loads differently");
  if (!loaded) {
    FUZZ_CHECK(recordOf(rig.iwm) == before, "a refused record changed the IWM");
    return 0;
  }
  const std::vector<u8> saved = recordOf(rig.iwm);
  Iwm fresh;
  FUZZ_CHECK(fresh.loadState(saved.data(), saved.size(), true), "a saved record is refused");
  FUZZ_CHECK(recordOf(fresh) == saved, "a saved record does not save the same");
  runGuestAccesses(rig);
  return 0;
}
