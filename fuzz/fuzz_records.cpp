// The machine-side state records as a restore would meet them: the first
// byte picks the loader ("MIG1" of the IIc Plus profile, "ZPIP" of the Zip
// Chip, "FCHP" of the FastChip), the rest is the record. A record that loads
// must save again as bytes that load into a fresh object and save the same;
// the loaded object then takes some guest I/O so that restored values reach
// the arithmetic behind them (windows, speed table, cycle conversion).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/FastChip.h"
#include "core/IIcClassProfile.h"
#include "core/ZipChip.h"

namespace {

// A IIc Plus image: $FBBF = 5.
const std::vector<u8>& iicPlusImage() {
  static const std::vector<u8> image = [] {
    std::vector<u8> rom(0x4000, 0x60);
    rom[0x3BC0] = 0x00;
    rom[0x3BBF] = 0x05;
    return rom;
  }();
  return image;
}

// The router's calls only need to be taken.
struct QuietRouter final : IwmDriveRouter {};

IIcClassProfile makeProfile(QuietRouter& router) {
  return IIcClassProfile(iicPlusImage().data(), iicPlusImage().size(), nullptr, nullptr, &router, false);
}

template <class Save>
void requireStableSave(Save save, const std::vector<u8>& first) {
  std::vector<u8> second;
  save(second);
  if (second != first) __builtin_trap();
}

void fuzzMig(const u8* data, size_t size) {
  QuietRouter router;
  IIcClassProfile profile = makeProfile(router);
  const size_t valid = profile.validateState(data, size);
  const size_t loaded = profile.loadState(data, size);
  if (loaded != valid || loaded > size) __builtin_trap();
  if (loaded == 0) return;
  std::vector<u8> saved;
  profile.saveState(saved);
  IIcClassProfile fresh = makeProfile(router);
  if (fresh.loadState(saved.data(), saved.size()) != saved.size()) __builtin_trap();
  requireStableSave([&](std::vector<u8>& out) { fresh.saveState(out); }, saved);

  u8 out = 0;
  (void)profile.toggleRomBank();
  for (u16 addr : {0xCE00, 0xCE25, 0xCE3F, 0xCE41, 0xCE61, 0xCC80, 0xCCC0, 0xCEA0}) {
    profile.writeCxRom(addr, 0x5A);
    (void)profile.readCxRom(addr, 0xFF, out);
  }
  if (profile.migPage % 32 != 0 || profile.migPage >= IIcClassProfile::migRamBytes) __builtin_trap();
}

template <class Board>
void fuzzBoard(const u8* data, size_t size) {
  Board board;
  const bool valid = board.validateState(data, size);
  if (board.loadState(data, size) != valid) __builtin_trap();
  if (!valid) return;
  std::vector<u8> saved;
  board.saveState(saved);
  Board fresh;
  if (!fresh.loadState(saved.data(), saved.size())) __builtin_trap();
  requireStableSave([&](std::vector<u8>& out) { fresh.saveState(out); }, saved);

  const u64 slowUntil = board.slowUntil;
  for (u8 reg : {0x5B, 0x5C, 0x5E, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x30, 0x70, 0xE0}) {
    (void)board.ioRead(reg, slowUntil, 0x81, slowUntil * 3);
    board.ioWrite(reg, static_cast<u8>(reg * 7), slowUntil);
  }
  const double speed = board.speedFactor(slowUntil);
  if (!(speed > 0.0)) __builtin_trap();
  (void)board.machineCycles(0, slowUntil);
  (void)board.machineCycles(slowUntil / 2, slowUntil + 1000000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const u8* record = data + 1;
  const size_t length = size - 1;
  switch (data[0] % 3) {
    case 0:
      fuzzMig(record, length);
      break;
    case 1:
      fuzzBoard<qelp::ZipChip>(record, length);
      break;
    default:
      fuzzBoard<qelp::FastChip>(record, length);
      break;
  }
  return 0;
}
