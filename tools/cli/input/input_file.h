// Files the tool reads (a CCMX, an image to restore): regular files only, up to a size that suits
// what they hold, read whole before the instrument is started.
#pragma once

#include <cstddef>
#include <string>

namespace cli {

// The bytes of `path`. Throws UsageError, naming the file and `what` it should be ("CCMX file"),
// for a missing or unreadable file, a directory, a device, FIFO or socket, an empty file, or one
// of more than maxBytes.
std::string readInputFile(const std::string& path, size_t maxBytes, const std::string& what);

}  // namespace cli
