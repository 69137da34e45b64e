// Sets of patches to show and measure: the built-in ones (greyscale:N and saturation:STEPS
// computed, the others data files in colour/patch_sets, each with its source) and a user's CSV.
#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace tqcolour {

struct Patch {
  std::string name;
  std::array<int, 3> rgb{};  // 8-bit signal, 0 to 255
};

struct PatchSet {
  std::string name;    // greyscale:21, colorchecker, the user file's name, ...
  std::string source;  // where its numbers come from
  std::vector<Patch> patches;
};

// A user file or a set name that cannot be used; the message names the line and field.
struct PatchSetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The names builtinSet() takes, as the command line lists them.
const std::vector<std::string>& builtinSetNames();

// greyscale[:N] (2 to 256 steps, 21 by default), near-black, near-white, primaries, secondaries,
// saturation[:STEPS] (1 to 20; 4 gives 25, 50, 75 and 100 %) or colorchecker. Throws
// PatchSetError for other names.
PatchSet builtinSet(const std::string& wanted);

// A CSV of R,G,B and an optional name per line, 0 to 255 each; blank lines, lines starting with
// '#' and a first line of column names (R,G,B[,name]) are skipped; a "# source: ..." line gives
// the set's source. Throws PatchSetError naming the line and the field.
PatchSet parsePatchCsv(const std::string& text, const std::string& name);

// The 8-bit code nearest to a fraction of full signal.
int signalCode(double fraction);

}  // namespace tqcolour
