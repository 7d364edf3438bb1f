#pragma once
// The Disk II side of machine assembly: the disk argument resolved into a
// file the card can mount, the card in slot 6 with its PROMs and disk, and
// the heads homed after the reset.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "frontend/MachineAssembly.h"

class DiskIICard;
class M6502;
class Memory;

namespace qelp {

// A disk argument that is a URL, an archive or a foreign image is fetched,
// unpacked or converted into the media cache: "[QELP headless] <argument>:
// <what was done> -> <path>" is printed, `disk` becomes the path and
// `diskFile` the copy the cache opened and judged, which is what is
// mounted. False, with "--disk <argument>: <reason>" printed, when that
// fails. Any other argument stays as it is.
//
// A media cache that another user controls (a folder on the way to it, or
// a copy in it, belongs to a user who is neither this user nor root) is
// neither read nor written: one warning says so, and the run works from
// copies of its own in a private temporary folder, which `privateFolder`
// then holds; it is removed, with the guest's writes, when the last holder
// lets it go (platform/PrivateTempFolder.h: only the copies the cache made
// go, and a folder holding anything else is left with a warning). The
// temporary folder is judged before anything in it is touched: one in a
// folder another user controls (TMPDIR there) ends the run with the reason
// instead.
[[nodiscard]] bool resolveDiskArgument(std::string& disk, std::shared_ptr<DataFile>& diskFile,
                                       std::shared_ptr<platform::PrivateTempFolder>& privateFolder,
                                       std::FILE* err);

// Builds the Disk II card for slot 6: the boot PROM (paths.prom, else the
// built-in one), the sequencer and 13-sector PROMs found among the data
// files, and paths.disk in drive 1 when it is not empty; then puts it into
// the slot. Null, with "Disk II boot PROM <path>: <reason>" or "the Disk II
// cannot mount the disk: <reason>" printed, when the card cannot be set up.
// The PROMs found among the data files are added to `inputs`.
[[nodiscard]] DiskIICard* plugDiskII(const MachinePaths& paths, Memory& memory,
                                     std::vector<MachineInput>& inputs, std::FILE* err);

// After the machine reset: both heads on track 0, the IWM mirror (IIc-class
// machines) brought up to date, and a reset vector in the Monitor's last page
// redirected to the boot PROM at $C600 so that the disk boots at once.
void homeDiskII(DiskIICard& card, M6502& cpu);

}  // namespace qelp
