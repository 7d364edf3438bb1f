#pragma once
// Why an entry that is no regular file cannot be read as one, in the same
// words for every input that must be a file.

#include <filesystem>
#include <string>

// "it is a folder, not a file", "it is a named pipe (FIFO), not a file",
// "it is a device, not a file", "it is a socket, not a file", else "it is
// not a regular file".
[[nodiscard]] std::string notAFileText(std::filesystem::file_type type);

// The same for an archive or a disk image, with what one is read from:
// "it is a named pipe (FIFO), not a file: an archive or image is read from a
// file" (a folder gets only "it is a folder, not a file").
[[nodiscard]] std::string notAnImageFileText(std::filesystem::file_type type);
