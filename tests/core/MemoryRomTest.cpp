/*
 * Tests how Memory accepts, refuses and places ROM images. It covers the accepted file sizes, the
 * refusal messages kept in lastRomError, where each image lands in main RAM or internalCxRom, how
 * cards are told about a ROM change, IIc recognition through the byte at $FBC0, and the
 * CRC-matched IRQ-vector errata patch. Tests either write a file into a TempDir for loadAppleIIRom
 * or pass a name and bytes straight to installRom, on a fresh Memory from makeMemory. The
 * file-scope factoryLog is shared by the profile tests, so each of them resets it before
 * installing.
 */
#include <gtest/gtest.h>

#include "MemoryTestSupport.h"
#include "core/RomErrata.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

using qelp::test::FakeCard;
using qelp::test::insertFake;
using qelp::test::LogCapture;
using qelp::test::makeMemory;

namespace {

// An image whose byte at offset i is (i * 7 + 3) mod 256 (never 0 at $FBC0 of a 16 KiB image).
std::vector<u8> patternImage(size_t size) {
  std::vector<u8> bytes(size);
  // The cast wraps the product into a byte, so i = 0 gives 3, i = 1 gives 10 and i = 37 gives 262
  // mod 256 = 6. Neighbouring bytes therefore differ, and a shifted placement shows up as a
  // mismatch.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<u8>(i * 7 + 3);
  return bytes;
}

// Returns the joined path as a string, because the tests both pass it to the loader and splice it
// into the expected log and error text.
std::string writeFile(const qelp::test::TempDir& dir, const std::string& name, const std::vector<u8>& bytes) {
  const auto path = dir / name;
  qelp::test::writeFileBytes(path, bytes);
  return path.string();
}

TEST(RomLoading, SizesPlaceTheImageSoItEndsAtFFFF) {
  struct Case {
    size_t size;
    u32 base;
  };
  // Each base is $10000 minus the size, so the image's last byte lands on $FFFF. For example,
  // 10240 bytes is $2800, giving $D800, and 14336 bytes is $3800, giving $C800.
  for (const Case c : {Case{2048, 0xF800}, Case{10240, 0xD800}, Case{12288, 0xD000}, Case{14336, 0xC800}}) {
    qelp::test::TempDir dir;
    auto m = makeMemory(false);
    LogCapture log;
    const auto image = patternImage(c.size);
    const std::string path = writeFile(dir, "rom.bin", image);
    // A return of 1 means accepted. Streaming the size labels whichever case fails.
    ASSERT_EQ(m->loadAppleIIRom(path.c_str(), false), 1) << c.size;
    EXPECT_EQ(m->mainRam[c.base], image[0]) << c.size;
    EXPECT_EQ(m->mainRam[0xFFFF], image.back()) << c.size;
    // Eight bytes hold the four hex digits plus the terminator, which is the "$XXXX" form the
    // debug line uses.
    char where[8];
    std::snprintf(where, sizeof where, "%04X", c.base);
    EXPECT_TRUE(log.has("DEBUG ROM: Loaded " + path + " at $" + where)) << c.size;
  }
}

TEST(RomLoading, RefusedFilesLeaveMemoryAloneAndSayWhy) {
  qelp::test::TempDir dir;
  // This is the tail shared by every size refusal. The sizes in front of it are printed with
  // thousands separators.
  const std::string sizesTaken = " bytes (taken: 12, 16, 20 or 32 KiB, or a multiple of 2 KiB up to 16 KiB)";
  struct Case {
    std::string path;
    std::string error;
  };
  // The cases are 18 KiB (a 2 KiB multiple above 16 KiB that is neither 20 nor 32), 1 KiB (below 2
  // KiB), an empty file, a missing path, a directory and a device node.
  const std::vector<Case> cases = {
      {writeFile(dir, "a.rom", std::vector<u8>(18432, 1)),
       "Unexpected ROM size: " + (dir / "a.rom").string() + ": 18,432" + sizesTaken},
      {writeFile(dir, "b.rom", std::vector<u8>(1024, 1)),
       "Unexpected ROM size: " + (dir / "b.rom").string() + ": 1,024" + sizesTaken},
      {writeFile(dir, "c.rom", {}), "Unexpected ROM size: " + (dir / "c.rom").string() + ": 0" + sizesTaken},
      {(dir / "missing.rom").string(),
       "Cannot open ROM: " + (dir / "missing.rom").string() + ": No such file or directory"},
      // A folder opens as a stream and would report a nonsense size.
      {dir.path().string(), "Cannot open ROM: " + dir.path().string() + ": it is a folder"},
      {"/dev/null", "Cannot open ROM: /dev/null: it is a device, not a file"},
  };
  for (const Case& c : cases) {
    auto m = makeMemory(false);
    FakeCard* card = insertFake(m->slotBus, 6);
    // A copy of main RAM taken before the load proves afterwards that a refused file wrote
    // nothing.
    const auto before = m->mainRam;
    LogCapture log;
    EXPECT_EQ(m->loadAppleIIRom(c.path.c_str(), false), 0);
    // The caller reports the reason, so that it is said once.
    EXPECT_TRUE(log.lines.empty()) << c.error;
    // The reason is kept on the Memory object instead of being logged.
    EXPECT_EQ(m->lastRomError, c.error);
    EXPECT_EQ(m->mainRam, before);
    EXPECT_TRUE(card->calls.empty()) << "cards hear of a ROM change only after a good read";
  }
}

TEST(RomLoading, CardsHearBeforeAndAfterTheChange) {
  auto m = makeMemory(false);
  FakeCard* card = insertFake(m->slotBus, 6);
  // The card in slot 6 must see beforeRom and then afterRom, once each and in that order, around a
  // successful install.
  ASSERT_EQ(m->installRomNotifyingCards({"x", patternImage(2048)}, false), 1);
  EXPECT_EQ(card->calls, (std::vector<std::string>{"beforeRom", "afterRom"}));
}

TEST(RomLoading, IIeSkipsTheFirstPageAndSplitsInternalRom) {
  auto m = makeMemory(true);
  // This sentinel in the first page of internal ROM must survive, showing that the image's
  // $C000-$C0FF bytes are dropped.
  m->internalCxRom[0x00] = 0x5D;
  const auto file = patternImage(20480);
  ASSERT_EQ(m->installRom({"iie.rom", file}, false), 1);
  // A 20 KiB //e file skips its first 4 KiB; the remaining 16 KiB map to $C000-$FFFF. So offset
  // $100 of the remainder is $C100, and offset $1000 is $D000.
  const u8* image = file.data() + 4096;
  EXPECT_EQ(m->internalCxRom[0x00], 0x5D) << "$C000-$C0FF of the image is not used";
  EXPECT_EQ(m->internalCxRom[0x100], image[0x100]);
  EXPECT_EQ(m->internalCxRom[0xFFF], image[0xFFF]);
  EXPECT_EQ(m->mainRam[0xD000], image[0x1000]);
  EXPECT_EQ(m->mainRam[0xFFFF], image[0x3FFF]);
  EXPECT_EQ(m->mainRam[0xC100], 0) << "the //e image does not reach $C100-$CFFF of main RAM";
}

TEST(RomLoading, A16KImageInIIModeFillsMainRamFromC100) {
  auto m = makeMemory(false);
  const auto file = patternImage(16384);
  // In II mode a 16 KiB image starts at $C000. The I/O page $C000-$C0FF is skipped, and the bytes
  // from $C100 up go to main RAM.
  ASSERT_EQ(m->installRom({"iiplus16.rom", file}, false), 1);
  EXPECT_EQ(m->mainRam[0xC0FF], 0);
  EXPECT_EQ(m->mainRam[0xC100], file[0x100]);
  EXPECT_EQ(m->mainRam[0xF000], file[0x3000]);
  EXPECT_EQ(m->internalCxRom[0x100], 0) << "internal ROM untouched";
}

TEST(RomLoading, ThirtyTwoKWithoutTwoBanksIsItsUpperHalf) {
  auto file = patternImage(32768);
  std::vector<u8> upper(file.begin() + 16384, file.end());
  auto a = makeMemory(true);
  auto b = makeMemory(true);
  // The false argument means no second bank. Loading all 32 KiB must then leave both memories
  // identical to loading only the upper half.
  ASSERT_EQ(a->installRom({"32k", file}, false), 1);
  ASSERT_EQ(b->installRom({"16k", upper}, false), 1);
  EXPECT_EQ(a->mainRam, b->mainRam);
  EXPECT_EQ(a->internalCxRom, b->internalCxRom);
}

// Records what the IIc-class profile factory was given.
struct FactoryLog {
  int calls = 0;
  size_t length = 0;
  bool alternate = false;
};
// This is shared by every test that installs fakeProfileFactory; those tests assign {} before use
// so that counts start from zero.
FactoryLog factoryLog;

// The IWM arguments are ignored. The factory only records the length and whether an alternate bank
// was passed, then returns a profile that forces internal Cx ROM.
std::unique_ptr<MemoryProfile> fakeProfileFactory(const u8*, size_t length, const u8* alternate, IwmDevice*,
                                                  IwmDriveRouter*, bool) {
  ++factoryLog.calls;
  factoryLog.length = length;
  factoryLog.alternate = alternate != nullptr;
  struct Profile final : MemoryProfile {
    bool forcesInternalCxRom() override { return true; }
  };
  return std::make_unique<Profile>();
}

TEST(RomLoading, IIcRecognitionOnlyInIIeMode) {
  auto file = patternImage(16384);
  // Offset $3BC0 of a 16 KiB image is $FBC0. Zeroing it makes the image read as IIc-class, since
  // the pattern is otherwise never zero there.
  file[0x3BC0] = 0x00;
  factoryLog = {};
  auto iie = makeMemory(true);
  iie->profileFactory = fakeProfileFactory;
  ASSERT_EQ(iie->installRom({"iic.rom", file}, false), 1);
  EXPECT_EQ(factoryLog.calls, 1);
  EXPECT_EQ(factoryLog.length, 16384u);
  EXPECT_NE(iie->profile, nullptr);
  // A profile that forces internal Cx ROM must also set the swIntCxRom switch.
  EXPECT_TRUE(iie->iieSwitches & Memory::swIntCxRom);
  EXPECT_EQ(iie->fastHigh, 0) << "a profile takes the ROM fast paths away";

  auto plus = makeMemory(false);
  plus->profileFactory = fakeProfileFactory;
  ASSERT_EQ(plus->installRom({"iic.rom", file}, false), 1);
  // The count is still 1, because in II mode the factory is not consulted even for an IIc-marked
  // image.
  EXPECT_EQ(factoryLog.calls, 1);
  EXPECT_EQ(plus->profile, nullptr);

  // Any nonzero byte at $FBC0 makes the image non-IIc, so reinstalling it must drop the existing
  // profile.
  file[0x3BC0] = 0xE0;
  ASSERT_EQ(iie->installRom({"iie.rom", file}, false), 1);
  EXPECT_EQ(iie->profile, nullptr) << "a non-IIc ROM removes the profile";
}

TEST(RomLoading, TwoBankIIcFileHandsTheUpperHalfToTheProfile) {
  auto file = patternImage(32768);
  file[0x3BC0] = 0x00;
  factoryLog = {};
  auto m = makeMemory(true);
  m->profileFactory = fakeProfileFactory;
  // The true argument asks for two banks. The upper 16 KiB goes to the factory as the alternate
  // bank, while the lower half is what gets placed.
  ASSERT_EQ(m->installRom({"iic32.rom", file}, true), 1);
  EXPECT_TRUE(factoryLog.alternate);
  EXPECT_EQ(m->mainRam[0xD000], file[0x1000]) << "the lower half runs";
}

TEST(RomErrata, Crc32OfAbc) {
  const u8 abc[] = {'a', 'b', 'c'};
  // 0x352441C2 is the well-known CRC-32 of "abc", so this checks romImageCrc32 against the
  // standard algorithm.
  EXPECT_EQ(romImageCrc32(abc, 3), 0x352441C2u);
}

// Changes four bytes at `offset` of `data` so that its CRC-32 becomes
// `target` (CRC-32 is affine over GF(2), so this is a 32x32 linear system).
void forceCrc(std::vector<u8>& data, size_t offset, u32 target) {
  // Zeroing the patch bytes first makes base the CRC of a zero patch. Every column below is then
  // measured against that base.
  for (int i = 0; i < 4; ++i) data[offset + i] = 0;
  const u32 base = romImageCrc32(data.data(), data.size());
  u32 columns[32];
  for (int bit = 0; bit < 32; ++bit) {
    // Bit n lives in byte n/8 under mask 1 << (n%8); for example, bit 11 is byte 1, mask $08. Only
    // that one bit is set while its column is measured.
    data[offset + bit / 8] = static_cast<u8>(1u << (bit % 8));
    // Because the CRC is affine, the CRC with any patch equals base XOR the columns of the patch's
    // set bits.
    columns[bit] = romImageCrc32(data.data(), data.size()) ^ base;
    data[offset + bit / 8] = 0;
  }
  // Gaussian elimination: rows are CRC bits, unknowns the 32 patch bits.
  u64 rows[32];  // low 32 bits: coefficients; bit 32: right-hand side
  const u32 want = target ^ base;
  for (int r = 0; r < 32; ++r) {
    // In row r, bit c holds bit r of column c, and bit 32 holds bit r of the change wanted.
    rows[r] = static_cast<u64>((want >> r) & 1) << 32;
    for (int c = 0; c < 32; ++c) rows[r] |= static_cast<u64>((columns[c] >> r) & 1) << c;
  }
  // r advances with c, so every column needs its own pivot. A column without one fails the
  // assertion, which returns from forceCrc only.
  for (int c = 0, r = 0; c < 32; ++c, ++r) {
    int pivot = r;
    while (pivot < 32 && !((rows[pivot] >> c) & 1)) ++pivot;
    ASSERT_LT(pivot, 32) << "singular";
    std::swap(rows[pivot], rows[r]);
    for (int k = 0; k < 32; ++k) {
      // This is Gauss-Jordan elimination: column c is cleared from every other row, so at the end
      // row n's bit 32 is the value of patch bit n.
      if (k != r && ((rows[k] >> c) & 1)) rows[k] ^= rows[r];
    }
  }
  for (int bit = 0; bit < 32; ++bit) {
    if ((rows[bit] >> 32) & 1)
      data[offset + bit / 8] = static_cast<u8>(data[offset + bit / 8] | (1u << (bit % 8)));
  }
  ASSERT_EQ(romImageCrc32(data.data(), data.size()), target);
}

TEST(RomErrata, IrqVectorOfTheKnownBadDumpIsPutBack) {
  std::vector<u8> monitor = patternImage(2048);
  // The last two bytes of the 2 KiB monitor are the IRQ/BRK vector at $FFFE-$FFFF, which reads
  // $FF59 little-endian.
  monitor[0x7FE] = 0x59;
  monitor[0x7FF] = 0xFF;
  // Forcing the image CRC to this value makes the dump match the errata entry. The patch bytes sit
  // at $F900, away from the vector.
  forceCrc(monitor, 0x100, 0xECFFD453u);
  auto m = makeMemory(false);
  LogCapture log;
  ASSERT_EQ(m->installRom({"dump.rom", monitor}, false), 1);
  EXPECT_EQ(m->mainRam[0xFFFE], 0x40);
  EXPECT_EQ(m->mainRam[0xFFFF], 0xFA);
  // This checks the CRC of the whole placed monitor after the patch, so the vector change is the
  // only difference expected.
  EXPECT_EQ(romImageCrc32(&m->mainRam[0xF800], 2048), 0x079589C4u);
  EXPECT_TRUE(
      log.has("INFO ROM: dump.rom: IRQ/BRK vector $FFFE put back to $FA40 (341-0020-00): this dump "
              "carries $FF59 (RomErrata)"));
}

TEST(RomErrata, OtherImagesWithFF59StayAsTheyAre) {
  std::vector<u8> monitor = patternImage(2048);
  monitor[0x7FE] = 0x59;
  monitor[0x7FF] = 0xFF;
  auto m = makeMemory(false);
  LogCapture log;
  // Without the forced CRC, the same $FF59 vector matches no errata entry and must load unchanged.
  ASSERT_EQ(m->installRom({"other.rom", monitor}, false), 1);
  EXPECT_EQ(m->mainRam[0xFFFE], 0x59);
  EXPECT_EQ(m->mainRam[0xFFFF], 0xFF);
  for (const auto& line : log.lines) EXPECT_EQ(line.find("RomErrata"), std::string::npos);
}

}  // namespace
