/*
 * Turns the text of --grid into the number of cells a side, refusing all but two spellings.
 */
#include "command_line/uniformity_settings.h"

#include "command_line/numbers.h"
#include "output/printable.h"

namespace cli {

int parseGrid(const std::string& text) {
  if (text == "3x3") return 3;
  if (text == "5x5") return 5;
  throw UsageError("--grid must be 3x3 or 5x5 (got '" + printable(text) + "')");
}

}  // namespace cli
