/*
 * Looks a library code up in the library's own table and words it as a sentence; a code missing
 * there still yields its hexadecimal number.
 */
#include "output/errors.h"

#include <cstdio>

#include "tqsense/tqsense.h"

namespace cli {

std::string libraryCodeName(uint32_t code) {
  const TQ_CodeText* known = TQ_DescribeCode(code);
  return known ? known->name : "";
}

std::string describeLibraryCode(uint32_t code) {
  char number[16];
  std::snprintf(number, sizeof number, "0x%X", static_cast<unsigned>(code));
  if (const TQ_CodeText* known = TQ_DescribeCode(code)) {
    return std::string(known->sentence) + " (" + known->name + ", " + number + ")";
  }
  // Tested after the lookup, so a table entry for 0 would win.
  if (code == 0) return "the library recorded no code (0x0)";
  return std::string("the library reported an unknown code (") + number + ")";
}

}  // namespace cli
