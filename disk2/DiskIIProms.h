#pragma once
// The Disk II card's PROM pages: the 16-sector and 13-sector boot pages
// served at $Cn00-$CnFF and the logic state sequencer's table.
//
// A card starts with the boot pages assembled for its slot. Dumps of the real
// PROMs (256 bytes each) can replace them, or add the sequencer table; the
// front end finds the default files by the data-folder names below. A loader
// never changes the data path itself: the card reads the flags at its next
// mount.

#include <array>
#include <filesystem>
#include <iosfwd>
#include <string>

#include "services/Types.h"

class DataFile;

class DiskIIProms {
 public:
  static constexpr size_t pageBytes = 256;
  using Page = std::array<u8, pageBytes>;

  // Data-folder names of the dumps.
  static constexpr const char* bootPromFile = "roms/disk2.rom";          // 341-0027, 16-sector P5
  static constexpr const char* lssPromFile = "roms/diskii_p6.rom";       // 341-0028, 16-sector P6
  static constexpr const char* boot13PromFile = "roms/disk2_13.rom";     // 341-0009, 13-sector P5
  static constexpr const char* lss13PromFile = "roms/diskii_p6_13.rom";  // 341-0010, 13-sector P6

  // The outcome of reading one dump.
  enum class ReadStatus { Ok, CannotOpen, WrongSize, ShortRead };
  struct ReadResult {
    ReadStatus status = ReadStatus::CannotOpen;
    u64 size = 0;       // the file's size in bytes, once known
    int openError = 0;  // CannotOpen: the system's error number, 0 for an entry that is no file
    std::filesystem::file_type type = std::filesystem::file_type::directory;  // that entry's kind
  };

  Page bootProm16{};                // served outside 13-sector mode
  Page bootProm13{};                // served in 13-sector mode
  bool bootProm13Valid = false;     // 13-sector mode may be entered
  Page lssProm{};                   // the sequencer's table, indexed by state and inputs
  u32 lssPromGeneration = 0;        // raised whenever lssProm is replaced (tables derived from it follow)
  bool lssPromLoaded = false;       // the sequencer runs the table rather than its behavioural form
  bool sequencerRequested = false;  // every disk runs on the sequencer

  // Installs the built-in boot pages for the slot; a page that fails to
  // assemble stays zero (and the 13-sector one not valid), with a warning.
  explicit DiskIIProms(int slot);

  // Each loader takes a 256-byte dump and returns whether it was installed.
  // A refused or unreadable file leaves the pages and flags as they were.
  // The boot PROM is asked for by the user: its refusal is not logged but
  // given in `error` ("cannot open it: <reason>", "it is a folder", "it has
  // <n> bytes, not 256", "short read") for the caller to report once.
  [[nodiscard]] bool loadBootProm(const std::string& path, std::string& error);
  [[nodiscard]] bool loadLssProm(const std::string& path, bool enableSequencer);
  [[nodiscard]] bool load13SectorBootProm(const std::string& path);
  // Checks the dump and logs the outcome; nothing reads a 13-sector sequencer table.
  [[nodiscard]] bool load13SectorLssProm(const std::string& path);
  // The same for a dump already open (a data file the search judged), named
  // by the path it was found under.
  [[nodiscard]] bool loadBootProm(DataFile& file, std::string& error);
  [[nodiscard]] bool loadLssProm(DataFile& file, bool enableSequencer);
  [[nodiscard]] bool load13SectorBootProm(DataFile& file);
  [[nodiscard]] bool load13SectorLssProm(DataFile& file);

 private:
  // What each loader does with its dump, read into its page or not.
  bool tookBootProm(const ReadResult& read, const std::string& path, std::string& error);
  bool tookLssProm(const ReadResult& read, const std::string& path, bool enableSequencer);
  bool took13SectorBootProm(const ReadResult& read, const std::string& path);
  bool took13SectorLssProm(const ReadResult& read, const std::string& path);

  Page lss13Prom{};  // the 13-sector sequencer dump, kept but unused
};

// Reads one 256-byte dump from a stream positioned anywhere: the size is taken
// from the end, and `page` receives the bytes only when all 256 arrived.
DiskIIProms::ReadResult readPromPage(std::istream& in, DiskIIProms::Page& page);

// The same for a file; a path that cannot be opened, or is a folder, gives CannotOpen.
DiskIIProms::ReadResult readPromFile(const std::string& path, DiskIIProms::Page& page);
// The same for a file already open; one that is not open gives CannotOpen.
DiskIIProms::ReadResult readPromFile(DataFile& file, DiskIIProms::Page& page);
