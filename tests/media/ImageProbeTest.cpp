/*
 * Checks how probeImageFormat turns a file's name and bytes into an image kind, a payload region
 * and a description, or into a refusal text. Each image is built in memory: zeros padded to
 * mountable sizes, MacBinary and 2IMG headers from the shared test helpers, and ProDOS or DOS 3.3
 * catalog structures written in at fixed offsets. In these cases MacBinary is always the outer
 * layer, with 2IMG, WOZ or a bare sector image inside it, and each layer's header length adds to
 * the payload offset. looksLikeProdosVolumeDirectory, the content sniff that can override the
 * sector order the name gives, is also tested on its own.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "MediaTestFiles.h"
#include "media/ImageProbe.h"

using mediatest::Bytes;
using mediatest::concat;
using mediatest::macBinaryHeader;
using mediatest::TwoImgFields;
using mediatest::twoImgHeader;

namespace {

// What every size refusal ends with: the sizes that mount.
const std::string mountedSizes =
    ": 143,360 bytes (.dsk, .do, .po), 116,480 (13-sector .d13), 232,960 or 223,440 (.nib), also inside a "
    "2IMG "
    "or MacBinary file, or a WOZ file (WOZ1 or WOZ2 at its start)";
// Every refusal for an unmountable size ends with this text after the byte count, as in "Refused
// a.dsk: 7" + notMounted.
const std::string notMounted = " bytes, not the size of a disk image this program mounts" + mountedSizes;
// Sizes that match a 3.5-inch disk get this text instead, with kib as the size in K, e.g. "800"
// for 819,200 bytes (800 × 1024).
std::string threeAndAHalfInch(const std::string& kib) {
  return " bytes, the size of a 3.5-inch disk (" + kib + "K); this program mounts 5.25-inch disks only" +
         mountedSizes;
}

Bytes zeros(size_t n) { return Bytes(n, 0); }

// A ProDOS volume directory key block header named "BLANK" at `offset`.
void putVolumeDirectory(Bytes& image, size_t offset) {
  // The next-block link is little-endian at bytes 2-3, here 3; bytes 0-1, the previous-block link,
  // stay 0, which the sniff requires.
  image[offset + 2] = 3;  // next block
  // High nibble F marks a volume directory header and low nibble 5 is the name length, matching
  // the five letters copied next; the near-miss test shows that 0xE5 and 0xF0 both fail.
  image[offset + 4] = 0xF5;
  std::memcpy(image.data() + offset + 5, "BLANK", 5);
}

// A DOS 3.3 VTOC at track 17 sector 0, with the first catalog link either
// where DOS order keeps track 17 sector 14 or where ProDOS order keeps it.
Bytes dosCatalogImage(bool atDosPosition) {
  Bytes image = zeros(sectorImage16Bytes);
  // 69632 is 17 tracks × 16 sectors × 256 bytes, the start of track 17 sector 0; both catalog
  // images use this same VTOC offset.
  u8* vtoc = image.data() + 69632;
  // VTOC fields: first catalog track 17 sector 15, 35 tracks, 16 sectors per track, and 256 bytes
  // per sector as the little-endian pair 0x00, 0x01; 35 × 16 × 256 = 143,360, the image's size.
  vtoc[1] = 17, vtoc[2] = 15, vtoc[3] = 3, vtoc[52] = 35, vtoc[53] = 16, vtoc[54] = 0, vtoc[55] = 1;
  // 73216 = 69632 + 14 × 256, track 17 sector 14 in DOS order; 69888 = 69632 + 256 is where ProDOS
  // order keeps that same sector.
  const size_t link = atDosPosition ? 73216 : 69888;
  // The link there names track 17 sector 13, the next catalog sector down.
  image[link + 1] = 17;
  image[link + 2] = 13;
  return image;
}

}  // namespace

// The 128-byte header is stripped because the 143,360 bytes that follow it form a mountable image;
// wrapperEnd 143,488 is 128 + 143,360.
TEST(ImageProbe, MacBinaryHeaderIsStrippedWhenItFrontsADiskImage) {
  const Bytes file = concat({macBinaryHeader(0), zeros(sectorImage16Bytes)});
  const ImageProbe probe = probeImageFormat("disk.dsk", file);
  EXPECT_EQ(probe.kind, ImageKind::DosOrder);
  EXPECT_EQ(probe.payloadOffset, 128u);
  EXPECT_EQ(probe.payloadLength, sectorImage16Bytes);
  EXPECT_TRUE(probe.wrapped);
  EXPECT_EQ(probe.wrapperBegin, 128u);
  EXPECT_EQ(probe.wrapperEnd, 143488u);
  EXPECT_EQ(probe.description,
            "143,360-byte image, DOS 3.3 sector order; MacBinary 128-byte header stripped");
}

TEST(ImageProbe, MacBinaryDataForkLengthBoundsThePayload) {
  // A resource fork after the data fork: the file size alone proves nothing,
  // the data fork length does.
  const Bytes file =
      concat({macBinaryHeader(static_cast<u32>(nibImageBytes)), zeros(nibImageBytes), zeros(300)});
  // The payload starts 128 bytes in and is exactly the data fork long, so the 300 trailing bytes
  // are not part of the image.
  const ImageProbe probe = probeImageFormat("disk.nib", file);
  EXPECT_EQ(probe.kind, ImageKind::Nib);
  EXPECT_EQ(probe.payloadOffset, 128u);
  EXPECT_EQ(probe.payloadLength, nibImageBytes);
  EXPECT_EQ(probe.wrapperEnd, 128 + nibImageBytes);

  // A data fork length past the end of the file counts as 0.
  Bytes tooLong = concat({macBinaryHeader(0x7FFFFFFF), zeros(sectorImage13Bytes)});
  // With the length 0x7FFFFFFF counted as 0, the rest of the file after the header, 116,480 bytes,
  // is taken as the payload and mounts as a 13-sector image.
  EXPECT_EQ(probeImageFormat("x.d13", tooLong).kind, ImageKind::Dos13Sector);
}

TEST(ImageProbe, NotMacBinaryWhenAHeaderTestFailsOrTheSizeIsAlreadyKnown) {
  Bytes file = concat({macBinaryHeader(0), zeros(sectorImage16Bytes)});
  // Changing byte 122 fails one of the header tests, so nothing is stripped and the whole 143,488
  // bytes are judged as a bare image, a size that mounts nothing.
  file[122] = 129;
  EXPECT_EQ(probeImageFormat("disk.dsk", file).error, "Refused disk.dsk: 143,488" + notMounted);

  // A bare 143,360-byte image whose first bytes happen to look like a header.
  Bytes bare = zeros(sectorImage16Bytes);
  const Bytes header = macBinaryHeader(static_cast<u32>(sectorImage16Bytes));
  // Even a header whose data fork length matches is not stripped when the file's own size already
  // mounts: payloadOffset stays 0.
  std::copy(header.begin(), header.end(), bare.begin());
  const ImageProbe probe = probeImageFormat("disk.dsk", bare);
  EXPECT_EQ(probe.kind, ImageKind::DosOrder);
  EXPECT_EQ(probe.payloadOffset, 0u);
  EXPECT_FALSE(probe.wrapped);
}

TEST(ImageProbe, SizeRefusals) {
  struct Case {
    Bytes file;
    std::string text;
  };
  // Numbers in refusals carry thousands separators, and the empty file is refused like any other
  // unmountable size.
  const Case cases[] = {
      {{}, "Refused a.dsk: 0" + notMounted},
      {zeros(7), "Refused a.dsk: 7" + notMounted},
      {zeros(143361), "Refused a.dsk: 143,361" + notMounted},
      {zeros(1048576), "Refused a.dsk: 1,048,576" + notMounted},
      // The 3.5-inch sizes are named as such.
      {zeros(409600), "Refused a.dsk: 409,600" + threeAndAHalfInch("400")},
      {zeros(819200), "Refused a.dsk: 819,200" + threeAndAHalfInch("800")},
      {zeros(1474560), "Refused a.dsk: 1,474,560" + threeAndAHalfInch("1440")},
      // MacBinary recognised by the file size, but its data fork is one byte short.
      {concat({macBinaryHeader(static_cast<u32>(sectorImage16Bytes - 1)), zeros(sectorImage16Bytes)}),
       "Refused a.dsk: after its 128-byte MacBinary header, 143,359" + notMounted},
  };
  // Every case uses the same name, so only the bytes decide the refusal.
  for (const Case& c : cases) {
    const ImageProbe probe = probeImageFormat("a.dsk", c.file);
    EXPECT_EQ(probe.kind, ImageKind::None);
    EXPECT_EQ(probe.error, c.text);
  }
}

TEST(ImageProbe, WozMagicDecidesWhateverTheSize) {
  Bytes woz(100, 0);
  // The eight magic bytes are "WOZ2" then FF 0A 0D 0A; with them, a 100-byte file, a size no
  // sector image has, still becomes a WOZ kind whose payload is the whole file.
  std::memcpy(woz.data(), "WOZ2\xFF\x0A\x0D\x0A", 8);
  ImageProbe probe = probeImageFormat("a.woz", woz);
  EXPECT_EQ(probe.kind, ImageKind::Woz);
  EXPECT_EQ(probe.payloadLength, 100u);
  EXPECT_EQ(probe.description, "WOZ2 bit-cell image (100 bytes)");

  // Byte 5 is the second sentinel byte, 0A changed to 0B.
  woz[5] = 0x0B;  // a broken sentinel: no WOZ file, and the refusal points at the bytes
  probe = probeImageFormat("a.woz", woz);
  EXPECT_EQ(probe.kind, ImageKind::None);
  EXPECT_EQ(
      probe.error,
      "Refused a.woz: it begins with WOZ2, but its bytes at offsets 4-7 (counted from 0) are FF 0B 0D 0A, "
      "not the FF 0A 0D 0A of a WOZ header");

  std::memcpy(woz.data(), "WOZ1\xFF\x0A\x0D\x0A", 8);
  // Under a MacBinary header whose data fork length is 0, the payload is the 100 WOZ bytes after
  // the 128-byte header, so wrapperEnd is 128 + 100 = 228.
  probe = probeImageFormat("a.woz", concat({macBinaryHeader(0), woz}));
  EXPECT_EQ(probe.kind, ImageKind::Woz);
  EXPECT_EQ(probe.payloadOffset, 128u);
  EXPECT_EQ(probe.description, "WOZ1 bit-cell image (100 bytes); MacBinary 128-byte header stripped");
  EXPECT_EQ(probe.wrapperEnd, 228u);
}

TEST(ImageProbe, TwoImgPayloads) {
  struct Case {
    TwoImgFields fields;
    u64 payloadBytes;
    ImageKind kind;
    i32 prodosOrder;
    u8 volume;
    bool locked;
    std::string description;
  };
  // As these cases show, flags 0x101 gives volume 1 and no write protection, while 0x1 and
  // 0x80000000 each give write protection with the same volume 254 that flags 0 gives.
  const Case cases[] = {
      {{.format = 0, .dataLength = 143360},
       143360,
       ImageKind::TwoImgDos,
       0,
       254,
       false,
       "2IMG/.2mg wrapper, DOS 3.3 payload (143,360 bytes), volume 254"},
      {{.format = 1, .flags = 0x101, .dataLength = 143360},
       143360,
       ImageKind::TwoImgProdos,
       1,
       1,
       false,
       "2IMG/.2mg wrapper, ProDOS payload (143,360 bytes), volume 1"},
      {{.format = 0, .flags = 0x1, .dataLength = 143360},
       143360,
       ImageKind::TwoImgDos,
       0,
       254,
       true,
       "2IMG/.2mg wrapper, DOS 3.3 payload (143,360 bytes), write-protected, volume 254"},
      {{.format = 0, .flags = 0x80000000, .dataLength = 143360},
       143360,
       ImageKind::TwoImgDos,
       0,
       254,
       true,
       "2IMG/.2mg wrapper, DOS 3.3 payload (143,360 bytes), write-protected, volume 254"},
      {{.format = 2, .flags = 0x800001FE, .dataLength = 223440},
       223440,
       ImageKind::TwoImgNib,
       0,
       254,
       true,
       "2IMG/.2mg wrapper, NIB payload (223,440 bytes), write-protected, volume 254"},
      // "WOOF" images may leave the data length 0 and give a block count.
      {{.creator = "WOOF", .format = 1, .blocks = 280, .dataLength = 0},
       143360,
       ImageKind::TwoImgProdos,
       1,
       254,
       false,
       "2IMG/.2mg wrapper, ProDOS payload (143,360 bytes), volume 254"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Three bytes after the payload stand for data past the 2IMG region; wrapperEnd must still
    // stop at 64 + payload.
    const Bytes file = concat({twoImgHeader(c.fields), zeros(c.payloadBytes), {'c', 'o', 'm'}});
    const ImageProbe probe = probeImageFormat("x.2mg", file);
    EXPECT_EQ(probe.kind, c.kind);
    EXPECT_EQ(probe.error, "");
    EXPECT_EQ(probe.prodosOrder, c.prodosOrder);
    EXPECT_EQ(probe.volume, c.volume);
    EXPECT_EQ(probe.writeProtected, c.locked);
    EXPECT_EQ(probe.description, c.description);
    // The 2IMG header is 64 bytes in these files, so the payload and the wrapper both begin at 64.
    EXPECT_EQ(probe.payloadOffset, 64u);
    // For the "WOOF" case, the length comes from its block count: 280 × 512 = 143,360.
    EXPECT_EQ(probe.payloadLength, c.payloadBytes);
    EXPECT_TRUE(probe.wrapped);
    EXPECT_EQ(probe.wrapperBegin, 64u);
    EXPECT_EQ(probe.wrapperEnd, 64 + c.payloadBytes);
  }
}

TEST(ImageProbe, TwoImgRefusals) {
  struct Case {
    TwoImgFields fields;
    u64 bodyBytes;
    std::string text;
  };
  // The file= number in each text counts the 64 header bytes plus bodyBytes, e.g. 143,424 = 64 +
  // 143,360; with a "CdrP" creator, a zero data length is not replaced by the block count as it is
  // for "WOOF".
  const Case cases[] = {
      {{.headerLength = 48, .dataOffset = 48, .dataLength = 143360},
       143360,
       "Refused x.2mg: 2IMG header length 48 is too small (need \u2265 52)"},
      {{.creator = "CdrP", .format = 1, .blocks = 280, .dataLength = 0},
       143360,
       "Refused x.2mg: 2IMG header points outside the file (dataOff=64, dataLen=0, file=143424)"},
      {{.format = 0, .dataLength = 143360},
       143359,
       "Refused x.2mg: 2IMG header points outside the file (dataOff=64, dataLen=143360, file=143423)"},
      {{.format = 0, .dataOffset = 40, .dataLength = 1000},
       2000,
       "Refused x.2mg: 2IMG header points outside the file (dataOff=40, dataLen=1000, file=2064)"},
      {{.format = 0, .dataOffset = 0xFFFFFFF0, .dataLength = 0xFFFFFFF0},
       100,
       "Refused x.2mg: 2IMG header points outside the file (dataOff=4294967280, dataLen=4294967280, "
       "file=164)"},
      {{.format = 0, .dataLength = 819200},
       819200,
       "Refused x.2mg: 2IMG DOS payload must be 143,360 bytes, got 819,200"},
      {{.format = 1, .dataLength = 819200},
       819200,
       "Refused x.2mg: the ProDOS volume in this 2IMG file has 819,200" + threeAndAHalfInch("800")},
      {{.format = 2, .dataLength = 143360},
       143360,
       "Refused x.2mg: 2IMG NIB payload must be 232,960 or 223,440 bytes, got 143,360"},
      {{.format = 7, .dataLength = 143360},
       143360,
       "Refused x.2mg: 2IMG header has unsupported format byte 7"},
  };
  // dataOff 40 with 1,000 bytes ends at 1,040, inside the 2,064-byte file, and is refused all the
  // same; the two 0xFFFFFFF0 fields sum past 2^32, where a 32-bit sum would wrap to a small
  // number, and must still be refused.
  for (const Case& c : cases) {
    // Every case uses the same name, so only the header fields and the body length decide.
    const ImageProbe probe = probeImageFormat("x.2mg", concat({twoImgHeader(c.fields), zeros(c.bodyBytes)}));
    EXPECT_EQ(probe.kind, ImageKind::None);
    EXPECT_EQ(probe.error, c.text);
  }
}

TEST(ImageProbe, MacBinaryAroundTwoImgKeepsTheTwoImgRegion) {
  const Bytes twoImg = concat({twoImgHeader({.format = 0, .dataLength = 143360}), zeros(143360)});
  // The MacBinary data fork length covers exactly the 2IMG file, so the 50 bytes after it are left
  // out.
  const Bytes file = concat({macBinaryHeader(static_cast<u32>(twoImg.size())), twoImg, zeros(50)});
  const ImageProbe probe = probeImageFormat("x.2mg", file);
  EXPECT_EQ(probe.kind, ImageKind::TwoImgDos);
  // Offsets add across the layers: 128 bytes of MacBinary plus 64 of 2IMG header give 192.
  EXPECT_EQ(probe.payloadOffset, 192u);
  EXPECT_EQ(probe.wrapperBegin, 192u);
  EXPECT_EQ(probe.wrapperEnd, 192u + 143360u);
  EXPECT_EQ(
      probe.description,
      "2IMG/.2mg wrapper, DOS 3.3 payload (143,360 bytes), volume 254; MacBinary 128-byte header stripped");
}

TEST(ImageProbe, SectorOrderFromNameAndContents) {
  // 1024 is block 2 at 512 bytes per block in ProDOS order; 2816 = 11 × 256 is the sector where a
  // DOS-order file puts that same directory start.
  Bytes prodosDirectory = zeros(sectorImage16Bytes);
  putVolumeDirectory(prodosDirectory, 1024);
  Bytes dosPlacedDirectory = zeros(sectorImage16Bytes);
  putVolumeDirectory(dosPlacedDirectory, 2816);
  Bytes bothPlaces = prodosDirectory;
  putVolumeDirectory(bothPlaces, 2816);
  // A catalog placed for ProDOS order plus a directory placed for DOS order, for the last case.
  Bytes directoryAndCatalog = dosCatalogImage(false);
  putVolumeDirectory(directoryAndCatalog, 2816);

  struct Case {
    const char* name;
    const Bytes& image;
    ImageKind kind;
    bool overridden;
  };
  const Bytes blank = zeros(sectorImage16Bytes);
  const Bytes dosCatalog = dosCatalogImage(true);
  const Bytes prodosCatalog = dosCatalogImage(false);
  // Extensions compare without regard to case, and a bare "po" has no extension, so it falls to
  // DOS order. Content overrides the name only where the sniff finds the other order's structure;
  // a directory at both places leaves the name's choice.
  const Case cases[] = {
      {"disk.dsk", blank, ImageKind::DosOrder, false},
      {"disk.do", blank, ImageKind::DosOrder, false},
      {"disk.PO", blank, ImageKind::ProdosOrder, false},
      {"disk.pO", blank, ImageKind::ProdosOrder, false},
      {"po", blank, ImageKind::DosOrder, false},
      {"disk.dsk", prodosDirectory, ImageKind::ProdosOrder, true},
      {"disk.po", prodosDirectory, ImageKind::ProdosOrder, false},
      {"disk.po", dosPlacedDirectory, ImageKind::DosOrder, true},
      {"disk.dsk", dosPlacedDirectory, ImageKind::DosOrder, false},
      {"disk.dsk", bothPlaces, ImageKind::DosOrder, false},
      {"disk.po", bothPlaces, ImageKind::ProdosOrder, false},
      {"disk.po", dosCatalog, ImageKind::DosOrder, true},
      {"disk.dsk", dosCatalog, ImageKind::DosOrder, false},
      {"disk.dsk", prodosCatalog, ImageKind::ProdosOrder, true},
      {"disk.po", prodosCatalog, ImageKind::ProdosOrder, false},
      // A volume directory anywhere stops the catalog sniff: the name decides.
      {"disk.dsk", directoryAndCatalog, ImageKind::DosOrder, false},
  };
  for (const Case& c : cases) {
    // &c - cases is the row's index in the array, so a failure names the row it came from.
    SCOPED_TRACE(testing::Message() << c.name << " case " << (&c - cases));
    const ImageProbe probe = probeImageFormat(c.name, c.image);
    EXPECT_EQ(probe.kind, c.kind);
    // prodosOrder is 1 for ProDOS order and 0 otherwise, matching the order the description names.
    EXPECT_EQ(probe.prodosOrder, c.kind == ImageKind::ProdosOrder ? 1 : 0);
    const std::string order = c.kind == ImageKind::ProdosOrder ? "ProDOS" : "DOS 3.3";
    EXPECT_EQ(probe.description, "143,360-byte image, " + order + " sector order" +
                                     (c.overridden ? " (overridden by vol-dir content sniff)" : ""));
  }
}

TEST(ImageProbe, VolumeDirectorySniffRejectsNearMisses) {
  // Forty zero bytes, so bytes 0-1, the previous-block link, stay 0.
  Bytes good = zeros(40);
  putVolumeDirectory(good, 0);
  EXPECT_TRUE(looksLikeProdosVolumeDirectory(good, 0));

  // Each variant copies the good header, applies its byte changes and sniffs at offset 0.
  auto variant = [&](std::initializer_list<std::pair<int, u8>> changes) {
    Bytes b = good;
    for (auto [at, value] : changes) b[at] = value;
    return looksLikeProdosVolumeDirectory(b, 0);
  };
  EXPECT_FALSE(variant({{0, 1}}));                // a previous block
  EXPECT_FALSE(variant({{2, 0}}));                // next block 0
  // 0x17, 0x01 little-endian is 279, the last block of a 280-block volume (143,360 / 512); 0x18,
  // 0x01 is 280 and falls outside it.
  EXPECT_TRUE(variant({{2, 0x17}, {3, 0x01}}));   // next block 279
  EXPECT_FALSE(variant({{2, 0x18}, {3, 0x01}}));  // next block 280
  EXPECT_FALSE(variant({{4, 0xE5}}));             // not a volume header
  EXPECT_FALSE(variant({{4, 0xF0}}));             // empty name
  EXPECT_FALSE(variant({{7, 'a'}}));              // lower case is not legal
  // Byte 7 is the third name letter; a period is legal there, a lower-case letter is not.
  EXPECT_TRUE(variant({{7, '.'}}));
  // From offset 21, the 20 bytes the sniff reads would end at 41, one past the 40-byte buffer;
  // exactly 20 bytes at offset 0 are enough.
  EXPECT_FALSE(looksLikeProdosVolumeDirectory(good, 21));  // 20 bytes do not fit
  EXPECT_TRUE(looksLikeProdosVolumeDirectory(Bytes(good.begin(), good.begin() + 20), 0));
}
