// Dispatch by content, the ShrinkIt and DiskCopy conversions and the
// description lines. The ShrinkIt data volume is built in
// ForeignImageVolume.cpp.

#include "acquire/ForeignImageConverter.h"

#include "acquire/A2rFluxConverter.h"
#include "acquire/DiskCopy42.h"
#include "acquire/ForeignImageVolume.h"
#include "acquire/NufxArchive.h"
#include "services/CountText.h"
#include "services/TextEscape.h"

namespace {

// Sizes up to largestPoImage (819,200 bytes) get ".po" and anything larger gets ".hdv": a
// 143,360-byte disk becomes NAME.po, a 1,474,560-byte one NAME.hdv.
std::string imageName(std::string_view name, size_t imageBytes) {
  return sanitiseOutputName(baseNameOrDisk(name)) +
         (imageBytes <= ForeignImageConverter::largestPoImage ? ".po" : ".hdv");
}

bool convertShrinkIt(const std::string& sourceName, std::span<const u8> bytes,
                     std::vector<NamedBytes>& outputs, std::string& description, std::string& error) {
  std::vector<NufxEntry> records;
  // Disk records give up their data by move. File and folder records stay in records and fileList
  // points into it, which holds because records is not resized after this read.
  if (!NufxArchive::read(bytes, records, error, ForeignImageConverter::nufxExpansionLimit)) return false;

  size_t disks = 0;
  size_t resourceForks = 0;
  std::vector<const NufxEntry*> fileList;
  for (NufxEntry& record : records) {
    if (record.isDisk) {
      const size_t size = record.data.size();
      // A disk record without a name takes the archive's own name.
      outputs.push_back(
          {imageName(record.name.empty() ? sourceName : record.name, size), std::move(record.data)});
      ++disks;
      continue;
    }
    // Folders go into the list too, so empty ones are still created on the volume. Only non-folder
    // records count as files, and only files cause a volume to be built.
    fileList.push_back(&record);
    if (record.hasResourceFork) ++resourceForks;
  }
  size_t files = 0;
  for (const NufxEntry* record : fileList)
    if (!record->isDirectory) ++files;

  if (files > 0) {
    std::vector<u8> image;
    if (!buildDataVolumeOfFittingSize(fileList, toProdosName(baseNameOrDisk(sourceName)), image, error))
      return false;
    const size_t size = image.size();
    outputs.push_back({imageName(sourceName, size), std::move(image)});
  }
  // Nothing is output only when there were no disks and no files, as for an archive holding only
  // folders.
  if (outputs.empty()) {
    error = "the ShrinkIt archive holds no disk and no file";
    return false;
  }

  description = "ShrinkIt archive:";
  // With 2 disks and 3 files the line is "ShrinkIt archive:", the two counted phrases joined by "
  // and", then the volume note; a fork count adds a clause after a semicolon.
  if (disks > 0) description += " " + counted(disks, "disk");
  if (disks > 0 && files > 0) description += " and";
  if (files > 0)
    description.append(" " + counted(files, "file"))
        .append(
            " on a ProDOS data volume (no boot code, and only one disk can be mounted here, so these "
            "files cannot be run here as they are)");
  if (resourceForks > 0)
    description.append(";").append(" " + counted(resourceForks, "GS/OS resource fork")).append(" left out");
  return true;
}

bool convertDiskCopy42(const std::string& sourceName, std::span<const u8> bytes,
                       std::vector<NamedBytes>& outputs, std::string& description, std::string& error) {
  std::vector<u8> data;
  if (!DiskCopy42::extract(bytes, data, error)) return false;
  // Every DiskCopy image is named ".po", a 1440K one included.
  outputs.push_back({sanitiseOutputName(baseNameOrDisk(sourceName)) + ".po", std::move(data)});
  description = "DiskCopy 4.2 image";
  const std::string name = DiskCopy42::volumeName(bytes);
  if (!name.empty()) description += " \"" + escapeOutsideText(name) + "\"";
  return true;
}

}  // namespace

bool ForeignImageConverter::convert(const std::string& sourceName, std::span<const u8> bytes,
                                    std::vector<NamedBytes>& outputs, std::string& description,
                                    std::string& error) {
  outputs.clear();
  description.clear();
  // Content is tested in a fixed order (NuFX, then A2R, then DiskCopy), so the first format that
  // matches wins whatever the name says.
  if (NufxArchive::isNufx(bytes)) return convertShrinkIt(sourceName, bytes, outputs, description, error);
  if (isA2r(bytes)) {
    std::vector<u8> woz;
    if (!A2rFluxConverter::toWoz(bytes, woz, description, error)) return false;
    outputs.push_back({sanitiseOutputName(baseNameOrDisk(sourceName)) + ".woz", std::move(woz)});
    return true;
  }
  if (DiskCopy42::probe(bytes)) return convertDiskCopy42(sourceName, bytes, outputs, description, error);
  // Only when no content test matched does the extension choose which refusal text is shown.
  const std::string extension = lowerExtension(sourceName);
  if (extension == ".a2r")
    error = "not an A2R 2 or A2R 3 flux capture";
  else if (extension == ".dc" || extension == ".dc42" || extension == ".image")
    error = "not a DiskCopy 4.2 image (its header or its size does not match)";
  else
    error = "not a ShrinkIt archive";
  return false;
}
