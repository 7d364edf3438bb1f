#pragma once
// The stamp a save snapshot of a mounted image carries to the guarded commit
// (MediaSaveRegistry.h): which file, which medium, which save, and the file
// as it was mounted. The 5.25-inch and the 3.5-inch snapshots both extend it.

#include <string>

#include "media/FileIdentity.h"
#include "media/MediaSaveRegistry.h"
#include "services/Types.h"

struct SaveTicket {
  bool valid = false;          // there is something to save; an invalid ticket commits as a success
  u64 generation = 0;          // this save's number, from mediaSaveCounter
  u64 mediumId = 0;            // the medium's identity in the save registry
  std::string path;            // the image file to write
  FileIdentity mountIdentity;  // the file as it was mounted

  // Makes the ticket valid for a save of the image at `imagePath`: draws the
  // save's number, then the medium's identity when it has none yet (its
  // first save), which `medium` keeps for the later ones.
  void stamp(u64& medium, const std::string& imagePath, const FileIdentity& mounted) {
    valid = true;
    generation = drawMediaSaveNumber();
    if (medium == 0) medium = drawMediaSaveNumber();
    mediumId = medium;
    path = imagePath;
    mountIdentity = mounted;
  }

  // The guarded commit of this save through `writer`.
  bool commitGuarded(std::string& error, std::string* divertedPath, const MediaWriter& writer) const {
    return ::commitGuarded(path, mediumId, generation, mountIdentity, error, divertedPath, writer);
  }
};
