// Text from outside the tool (names of other processes, device attributes, paths, what a file or
// a program wrote) made safe to print on a terminal.
#pragma once

#include <string>

namespace cli {

// `text` with every control character shown as \xHH: C0 controls and DEL, C1 controls written in
// UTF-8, and bytes that are not UTF-8. Printable UTF-8 (and backslashes) stays as it is.
std::string printable(const std::string& text);

}  // namespace cli
