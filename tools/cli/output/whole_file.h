// A file the tool writes as a whole (a report, an exchange file): written beside it first, then
// renamed over it, so that a reader never sees half of one.
#pragma once

#include <string>

namespace cli {

// Throws Failure naming `what` and the file when it cannot be written.
void writeWholeFile(const std::string& path, const std::string& text, const std::string& what);

}  // namespace cli
