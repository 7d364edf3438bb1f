// The external SmartPort port's state record as a restore would meet it:
// the first byte's bits 0 and 1 put the "XSP2" or "XSP1" tag in front of the
// rest so that most inputs reach the IWM and bus records inside. Trying a
// record never changes the port; loading agrees with trying; a port that
// took a record saves bytes that a fresh port takes and saves unchanged, and
// then answers the firmware's register accesses with a unit behind it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzSupport.h"
#include "storage35/IIcExternalSmartPort.h"

namespace {

class FuzzUnit final : public SmartPortUnit {
 public:
  bool online() override { return true; }
  u32 blockCount() override { return 4; }
  bool writeProtected() override { return false; }
  bool readBlock(u32, u8 out[512]) override {
    std::memset(out, 0xA5, 512);
    return true;
  }
  bool writeBlock(u32, const u8*) override { return true; }
  bool is35() override { return true; }
  u64 mediaIdentity() override { return 7; }
  void eject() override {}
  bool available() override { return true; }
};

class FuzzCard final : public SlotPeripheral {
 public:
  FuzzUnit unit;
  std::string_view name() const override { return "fuzz card"; }
  int smartPortUnitCount() override { return 1; }
  SmartPortUnit* smartPortUnit(int index) override { return index == 0 ? &unit : nullptr; }
};

std::vector<u8> savedBy(qelp::IIcExternalSmartPort& port) {
  std::vector<u8> out;
  port.saveState(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<u8> record(data + 1, data + size);
  if ((data[0] & 3) != 0 && record.size() >= 4) std::memcpy(record.data(), data[0] & 1 ? "XSP2" : "XSP1", 4);

  static qelp::IIcExternalSmartPort::SlotTable slots = [] {
    qelp::IIcExternalSmartPort::SlotTable table;
    table[5] = std::make_unique<FuzzCard>();
    return table;
  }();
  qelp::IIcExternalSmartPort port(&slots, 5);
  const std::vector<u8> asMade = savedBy(port);
  const size_t valid = port.validateState(record.data(), record.size());
  FUZZ_CHECK(savedBy(port) == asMade, "trying a record leaves the port as it was");
  const size_t loaded = port.loadState(record.data(), record.size());
  FUZZ_CHECK(loaded == valid, "loading takes what trying took");
  if (loaded == 0) return 0;
  FUZZ_CHECK(loaded <= record.size(), "a record is never read past its end");

  const std::vector<u8> saved = savedBy(port);
  qelp::IIcExternalSmartPort fresh(nullptr, 5);
  FUZZ_CHECK(fresh.loadState(saved.data(), saved.size()) == saved.size(), "a saved port record loads whole");
  FUZZ_CHECK(savedBy(fresh) == saved, "a loaded port record saves the same");

  // The restored switches, phases and bus meet the firmware's accesses.
  u64 cycle = port.ownIwm.currentCycle;
  for (u8 reg : {9, 11, 13, 1, 0, 3, 7, 15, 14, 12, 12, 13}) {
    u8 out = 0;
    port.readRegister(reg, cycle += 4, out);
    port.writeRegister(reg | 1, 0xC3, cycle += 4);
  }
  return 0;
}
