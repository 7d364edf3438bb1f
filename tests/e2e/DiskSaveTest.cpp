// Guest writes saved back into real disk images. A guest program (assembled
// with ca65) writes sectors through the Disk II and exits through the test
// port; after qelp_headless returns, the image differs from the original in
// exactly those sectors, in its own format, and boots as it did before. A
// file another program changed while mounted is left alone (the guest's disk
// goes to a guest copy), and a track that no longer decodes is refused with
// a recovery WOZ beside the image.

#include <gtest/gtest.h>

#include <set>

#include "ChildProcess.h"
#include "DiskSaveSupport.h"
#include "support/Eventually.h"
#include "support/FailureExcerpt.h"

namespace qelp::test {
namespace {

std::set<DiskSector> writtenSet() { return {sectorsToWrite.begin(), sectorsToWrite.end()}; }

class DiskSave : public DiskSaveRun {};

}  // namespace

// Sector images: the file changes in exactly the written sectors' 256 bytes,
// at the positions the image's sector order gives them; a 2IMG envelope
// stays byte for byte. The card writes through its nibble gate, or through
// the logic state sequencer when the 341-0028 PROM is at hand.
TEST_F(DiskSave, SectorImagesTakeBackExactlyTheWrittenSectors) {
  QELP_REQUIRE_TESTDATA("disks/525/dos33-disk.2mg");
  QELP_REQUIRE_TESTDATA("disks/525/ProDOS_2_4_2.po");
  QELP_REQUIRE_TESTDATA(sequencerProm);
  const Bytes twoImg = readFileBytes(shared("disks/525/dos33-disk.2mg"));
  const Bytes dos33(twoImg.begin() + 64, twoImg.begin() + 64 + 143360);
  struct Case {
    const char* name;
    Bytes file;
    size_t payloadOffset;
    const std::array<int, 16>* order;
    const char* bootsTo;  // DOS 3.3 enters its cold start, ProDOS's boot block reaches PRODOS
    bool sequencer;
  };
  const Case cases[] = {
      {"dos33.dsk", dos33, 0, &dosOrder, "$9D84", false},
      {"prodos.po", readFileBytes(shared("disks/525/ProDOS_2_4_2.po")), 0, &prodosOrder, "$2000", false},
      {"dos33.2mg", twoImg, 64, &dosOrder, "$9D84", false},
      {"sequenced.dsk", dos33, 0, &dosOrder, "$9D84", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sequencer) useSequencerProm();
    const std::string disk = (dir / c.name).string();
    writeFileBytes(disk, c.file);
    const std::string originalBoot = bootRegisters(disk, c.bootsTo);

    const ProgramResult run = writeSectors(disk, writerParams(1, sectorsToWrite));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "SECTORS WRITTEN\n");
    EXPECT_EQ(count(run.err, "[INFO] Disk II: Saved 4 modified tracks to " + disk), 1) << run.err;

    const Bytes saved = readFileBytes(disk);
    ASSERT_EQ(saved.size(), c.file.size());
    std::set<size_t> changedBlocks;
    for (size_t i = 0; i < saved.size(); ++i) {
      if (saved[i] != c.file[i]) {
        ASSERT_GE(i, c.payloadOffset) << "the envelope is kept";
        ASSERT_LT(i, c.payloadOffset + 143360) << "the envelope is kept";
        changedBlocks.insert((i - c.payloadOffset) / 256);
      }
    }
    std::set<size_t> expectedBlocks;
    for (const DiskSector& s : sectorsToWrite) {
      const size_t block = static_cast<size_t>(s.track * 16 + (*c.order)[static_cast<size_t>(s.physical)]);
      expectedBlocks.insert(block);
      const Bytes sector(saved.begin() + static_cast<std::ptrdiff_t>(c.payloadOffset + block * 256),
                         saved.begin() + static_cast<std::ptrdiff_t>(c.payloadOffset + block * 256 + 256));
      EXPECT_EQ(sector, writtenContents(s, 1)) << "track " << s.track << " sector " << s.physical;
    }
    EXPECT_EQ(changedBlocks, expectedBlocks);
    EXPECT_EQ(bootRegisters(disk, c.bootsTo), originalBoot) << "the saved disk boots as before";
  }
}

// Nibble and WOZ images are written whole; read back through our loader,
// every sector but the written ones is the original's, and a WOZ carries a
// correct CRC-32. The WOZ's bit cells are written through the 341-0028
// sequencer PROM.
TEST_F(DiskSave, NibbleAndWozImagesTakeBackTheWrittenSectors) {
  QELP_REQUIRE_TESTDATA("disks/525/dos33-disk.2mg");
  QELP_REQUIRE_TESTDATA("disks/525/dos33-master.nb2");
  QELP_REQUIRE_TESTDATA("disks/woz/dos33master_1.woz");
  QELP_REQUIRE_TESTDATA(sequencerProm);
  // The DOS-order disk as a 6,656-per-track nibble image, as it mounts.
  const Bytes twoImg = readFileBytes(shared("disks/525/dos33-disk.2mg"));
  DiskImage encoded;
  ASSERT_TRUE(loadSectorImageFromBuffer(encoded, twoImg.data() + 64, 143360, 0, 254, "dos33.dsk"));
  const Bytes nib(encoded.nibbleTracks.begin(), encoded.nibbleTracks.end());
  struct Case {
    const char* name;
    Bytes file;
    const char* saveLine;
    const char* bootsTo;  // the DOS 3.3 masters' relocator, or DOS's cold start
  };
  const Case cases[] = {
      {"dos33.nib", nib, "Saved (.nib): ", "$9D84"},
      {"master.nb2", readFileBytes(shared("disks/525/dos33-master.nb2")),
       "Saved (.nib CNib2 6384/track): ", "$1B03"},
      {"master.woz", writableWoz(readFileBytes(shared("disks/woz/dos33master_1.woz"))),
       "Saved 4 modified quarter-tracks to ", "$1B03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name).ends_with(".woz")) useSequencerProm();
    const std::string disk = (dir / c.name).string();
    writeFileBytes(disk, c.file);
    const std::string originalBoot = bootRegisters(disk, c.bootsTo);
    const auto original = readSectors(*mountForReading(disk));
    ASSERT_EQ(original.size(), 35u * 16u);

    const ProgramResult run = writeSectors(disk, writerParams(1, sectorsToWrite));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(count(run.err, c.saveLine), 1) << run.err;

    const auto reloaded = mountForReading(disk);
    EXPECT_TRUE(reloaded->damageNote.empty()) << reloaded->damageNote;
    const Bytes saved = readFileBytes(disk);
    ASSERT_EQ(saved.size(), c.file.size());
    if (reloaded->isWoz) {
      const u32 stored = saved[8] | saved[9] << 8 | saved[10] << 16 | static_cast<u32>(saved[11]) << 24;
      EXPECT_EQ(stored, crc32(saved.data() + 12, saved.size() - 12));
    }
    const auto sectors = readSectors(*reloaded);
    ASSERT_EQ(sectors.size(), 35u * 16u);
    const std::set<DiskSector> written = writtenSet();
    for (const auto& [where, data] : sectors) {
      if (written.count(where)) {
        EXPECT_EQ(data, writtenContents(where, 1)) << "track " << where.track << " sector " << where.physical;
      } else {
        EXPECT_EQ(data, original.at(where)) << "track " << where.track << " sector " << where.physical;
      }
    }
    EXPECT_EQ(bootRegisters(disk, c.bootsTo), originalBoot);
  }
}

// Another program rewrites the image while the guest works on it: that
// file stays as the other program wrote it, the guest's disk goes to a
// ".guest-" copy beside it, and the warning comes once however often the
// disk is saved (in the background after the guest's first pass, and at exit).
TEST_F(DiskSave, AFileChangedByAnotherProgramIsNeverOverwritten) {
  QELP_REQUIRE_TESTDATA("disks/525/dos33-disk.2mg");
  const Bytes twoImg = readFileBytes(shared("disks/525/dos33-disk.2mg"));
  const Bytes image(twoImg.begin() + 64, twoImg.begin() + 64 + 143360);
  const std::string disk = (dir / "shared.dsk").string();
  writeFileBytes(disk, image);

  // Two passes with a pause after each: more than a second of quiet, so the
  // first pass is saved in the background before the second.
  std::vector<std::string> args =
      writerArgs(disk, writerParams(2, sectorsToWrite, WriterFlags::none, quietWaits));
  args.insert(args.end(), {"--frames", "100000"});
  ChildProcess run(headlessBinary(), args, dir.path(), options.setEnv, dir / "out.txt", dir / "err.txt");
  ASSERT_TRUE(run.started());
  const auto mounted = [&] {
    return readFileText(dir / "err.txt").find("Loaded " + disk) != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return mounted() || !run.running(); })) << "no mount within a minute";
  ASSERT_TRUE(mounted()) << readFileText(dir / "err.txt");
  Bytes theirs = image;
  theirs.resize(theirs.size() + 512, 0x42);  // no longer even a disk image
  writeFileBytes(disk, theirs);
  ASSERT_EQ(run.wait(capForWriterPauses(2 * quietWaits)), 0) << readFileText(dir / "err.txt");

  const std::string err = readFileText(dir / "err.txt");
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileBytes(disk), theirs);
  std::vector<std::filesystem::path> copies;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("shared.guest-", 0) == 0) copies.push_back(entry.path());
  }
  ASSERT_EQ(copies.size(), 1u) << err;
  const std::string copy = copies[0].string();
  EXPECT_EQ(count(err, "[WARN] Media: " + disk + " was changed by another program while it was mounted."), 1)
      << err;
  EXPECT_EQ(count(err, "the disk as the guest sees it is saved to " + copy + " from now on."), 1) << err;
  EXPECT_GE(count(err, "Saved the guest's copy to " + copy), 1) << err;  // 2 unless the pause was short

  const Bytes guest = readFileBytes(copy);
  ASSERT_EQ(guest.size(), image.size());
  for (size_t block = 0; block < 560; ++block) {
    const Bytes got(guest.begin() + static_cast<std::ptrdiff_t>(block * 256),
                    guest.begin() + static_cast<std::ptrdiff_t>(block * 256 + 256));
    const int track = static_cast<int>(block / 16);
    const int logical = static_cast<int>(block % 16);
    const int physical =
        static_cast<int>(std::find(dosOrder.begin(), dosOrder.end(), logical) - dosOrder.begin());
    if (writtenSet().count({track, physical})) {
      EXPECT_EQ(got, writtenContents({track, physical}, 2)) << "the second pass reached the copy";
    } else {
      EXPECT_TRUE(
          std::equal(got.begin(), got.end(), image.begin() + static_cast<std::ptrdiff_t>(block * 256)))
          << "block " << block;
    }
  }
}

// A written track that no longer decodes into sectors cannot go back into a
// sector image: the image stays as it was, the refusal names the track, the
// whole disk goes into a recovery WOZ that mounts and boots, and the run
// fails, since the image did not get the guest's writes.
TEST_F(DiskSave, AnUndecodableTrackIsRefusedWithARecoveryWoz) {
  QELP_REQUIRE_TESTDATA("disks/525/dos33-disk.2mg");
  const Bytes twoImg = readFileBytes(shared("disks/525/dos33-disk.2mg"));
  const Bytes image(twoImg.begin() + 64, twoImg.begin() + 64 + 143360);
  const std::string disk = (dir / "disk.dsk").string();
  writeFileBytes(disk, image);

  const ProgramResult run = writeSectors(disk, writerParams(1, {{17, 3}}, WriterFlags::spoilChecksums));
  ASSERT_EQ(run.exitCode, 1) << run.err;
  EXPECT_TRUE(run.err.ends_with("ERROR: the guest's writes to " + disk +
                                " were not saved; the image keeps its last saved contents\n"))
      << run.err;
  const std::string recovery = disk + ".recovered.woz";
  EXPECT_EQ(count(run.err,
                  "[WARN] Disk II: Save refused \u2014 track 17 was modified but its nibble stream no "
                  "longer decodes into a full set of sectors"),
            1)
      << run.err;
  EXPECT_NE(run.err.find("The complete disk as the guest sees it was saved to " + recovery +
                         ", which mounts as it is."),
            std::string::npos)
      << run.err;
  EXPECT_PRED_FORMAT2(qelp::test::sameContents, readFileBytes(disk), image);

  const auto recovered = mountForReading(recovery);
  EXPECT_TRUE(recovered->isWoz);
  EXPECT_TRUE(recovered->damageNote.empty()) << recovered->damageNote;
  const auto sectors = readSectors(*recovered);
  EXPECT_EQ(sectors.size(), 35u * 16u - 1) << "all but the spoiled sector read back";
  EXPECT_FALSE(sectors.count({17, 3}));
  // It boots as the image does, through the sequencer rather than the nibble gate, so in its own time.
  auto withoutCycles = [](const std::string& registers) {
    return registers.substr(0, registers.find(" CYCLES="));
  };
  EXPECT_EQ(withoutCycles(bootRegisters(recovery, "$9D84")), withoutCycles(bootRegisters(disk, "$9D84")));
}

}  // namespace qelp::test
