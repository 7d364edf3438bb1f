/*
 * Maps a file type to the shared reason text. notAnImageFileText adds where an archive or image is
 * read from for pipes, devices and sockets, but not for a folder.
 */
#include "services/NotAFileText.h"

namespace fs = std::filesystem;

std::string notAFileText(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory:
      return "it is a folder, not a file";
    case fs::file_type::fifo:
      return "it is a named pipe (FIFO), not a file";
    case fs::file_type::block:
    case fs::file_type::character:
      return "it is a device, not a file";
    case fs::file_type::socket:
      return "it is a socket, not a file";
    // Regular files, links, and unknown or missing types get the generic text.
    default:
      return "it is not a regular file";
  }
}

std::string notAnImageFileText(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
    case fs::file_type::block:
    case fs::file_type::character:
    case fs::file_type::socket:
      return notAFileText(type) + ": an archive or image is read from a file";
    default:
      return notAFileText(type);
  }
}
