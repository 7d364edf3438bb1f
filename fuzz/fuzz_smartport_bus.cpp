// A host's byte and REQ stream into the SmartPort bus, with two units behind
// it. The first byte sets the units up (offline, write-protected, a huge
// hard disk, the second unit unavailable); after it every byte is a host
// byte, except 00 followed by an action: 00 itself, REQ up or down, reading
// the reply until ACK drops, a unit going offline or changing its medium, a
// bus reset, a save and load of the bus. The intake never grows past the
// longest packet a record may carry, and every record the bus saves loads
// into a fresh bus and saves the same.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "storage35/SmartPortBus.h"

namespace {

class FuzzUnit final : public SmartPortUnit {
 public:
  std::vector<u8> image = std::vector<u8>(8 * 512, 0x5A);
  u32 reportedBlocks = 8;
  bool isOnline = true, isProtected = false, disk35 = true, isAvailable = true;
  u64 identity = 1;

  bool online() override { return isOnline; }
  u32 blockCount() override { return reportedBlocks; }
  bool writeProtected() override { return isProtected; }
  bool readBlock(u32 block, u8 out[512]) override {
    if (block >= 8) return false;
    std::memcpy(out, image.data() + block * 512, 512);
    return true;
  }
  bool writeBlock(u32 block, const u8 data[512]) override {
    if (block >= 8) return false;
    std::memcpy(image.data() + block * 512, data, 512);
    return true;
  }
  bool is35() override { return disk35; }
  u64 mediaIdentity() override { return identity; }
  void eject() override { isOnline = false; }
  bool available() override { return isAvailable; }
};

std::vector<u8> savedBy(const SmartPortBus& bus) {
  std::vector<u8> out;
  bus.saveState(out);
  return out;
}

void checkRecord(SmartPortBus& bus, FuzzUnit& disk, FuzzUnit& hard) {
  const std::vector<u8> record = savedBy(bus);
  SmartPortBus copy;
  copy.setUnit(0, &disk);
  copy.setUnit(1, &hard);
  copy.setUnitCount(2);
  FUZZ_CHECK(copy.loadState(record.data(), record.size()) == record.size(), "a saved bus record loads whole");
  FUZZ_CHECK(savedBy(copy) == record, "a loaded bus record saves the same");
  bus = copy;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const u8 setup = in.byte();
  FuzzUnit disk, hard;
  disk.isOnline = !(setup & 1);
  disk.isProtected = setup & 2;
  hard.disk35 = false;
  hard.reportedBlocks = setup & 4 ? 0x123456 : 8;
  hard.isAvailable = !(setup & 8);

  SmartPortBus bus;
  bus.setUnit(0, &disk);
  bus.setUnit(1, &hard);
  bus.setUnitCount(2 + ((setup >> 4) & 1));  // sometimes a count beyond the units
  const std::span<const u8> stream = in.rest();
  for (size_t i = 0; i < stream.size(); ++i) {
    const u8 b = stream[i];
    if (b != 0x00 || i + 1 == stream.size()) {
      bus.hostByte(b);
    } else {
      switch (stream[++i] % 8) {
        case 0:
          bus.hostByte(0x00);
          break;
        case 1:
          bus.setReq(true);
          break;
        case 2:
          bus.setReq(false);
          break;
        case 3:
          for (int n = 0; n < 1200 && bus.ack(); ++n) bus.readReplyByte();
          break;
        case 4:
          disk.isOnline = !disk.isOnline;
          bus.presenceChanged(1);
          break;
        case 5:
          ++disk.identity;
          break;
        case 6:
          bus.reset();
          break;
        default:
          checkRecord(bus, disk, hard);
          break;
      }
    }
    FUZZ_CHECK(bus.intake.size() <= SmartPortBus::maxRecordedBytes,
               "the intake stays within a record's limit");
  }
  checkRecord(bus, disk, hard);
  return 0;
}
