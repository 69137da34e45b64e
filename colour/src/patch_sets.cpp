/*
 * Supplies lists of 8-bit RGB patches to measure. builtinSet() either computes a greyscale or
 * saturation set from a name with an optional step count, or hands an embedded CSV text to
 * parsePatchCsv(), which also reads text supplied by the caller. Input that does not fit ends in a
 * PatchSetError that names what was wrong and, for CSV, the line and field.
 */
#include "tqcolour/patch_sets.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "patch_set_data.h"

namespace tqcolour {
namespace {

constexpr int kDefaultGreySteps = 21;
constexpr int kDefaultSaturationSteps = 4;
constexpr size_t kMaxNameLength = 64;

// Dropping the carriage return lets files with CRLF line ends parse like the others.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t comma = line.find(',', start);
    // On the last field comma is npos, and substr cuts the oversized length at the end of the
    // line. A trailing comma therefore yields one more, empty field.
    fields.push_back(trim(line.substr(start, comma - start)));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isHeader(const std::vector<std::string>& f) {
  return f.size() >= 3 && lower(f[0]) == "r" && lower(f[1]) == "g" && lower(f[2]) == "b";
}

// Lines and fields count from 1; a field of 0 leaves the field out of the message.
[[noreturn]] void refuse(const std::string& set, size_t line, size_t field,
                         const std::string& what) {
  std::string where = set + ": line " + std::to_string(line);
  if (field > 0) where += ", field " + std::to_string(field);
  throw PatchSetError(where + ": " + what);
}

// field must be 1 to 3, as it selects the channel's letter for the message.
int channel(const std::string& text, const std::string& set, size_t line, size_t field) {
  static const char* const kNames[] = {"R", "G", "B"};
  std::string label = std::string(" (") + kNames[field - 1] + ")";
  // Only plain digits pass, so "-1", "+5" and "1.0" are refused, while "007" reads as 7. At most
  // three digits also means that atoi cannot overflow.
  bool digits = !text.empty() && text.size() <= 3 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits)
    refuse(set, line, field, "'" + text + "' is not a whole number from 0 to 255" + label);
  int v = std::atoi(text.c_str());
  if (v > 255) refuse(set, line, field, "'" + text + "' is above 255" + label);
  return v;
}

// "name:N" split into the name and N (or `fallback` without a colon), N from low to high.
int stepsOf(const std::string& wanted, const std::string& name, int fallback, int low, int high) {
  // The caller has already checked that wanted is the name alone or the name followed by a colon.
  if (wanted.size() == name.size()) return fallback;
  std::string text = wanted.substr(name.size() + 1);
  bool digits = !text.empty() && text.size() <= 3 &&
                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  // -1 lies below both lower limits in use, so text that is not a number, or nothing after the
  // colon, ends in the same error as a number out of range.
  int n = digits ? std::atoi(text.c_str()) : -1;
  if (n < low || n > high) {
    throw PatchSetError(name + ":N takes N from " + std::to_string(low) + " to " +
                        std::to_string(high) + " (got '" + text + "')");
  }
  return n;
}

std::string percent(double fraction) {
  char text[16];
  // Four significant digits: a third reads "33.33 %".
  std::snprintf(text, sizeof text, "%.4g %%", fraction * 100.0);
  return text;
}

PatchSet greyscale(int steps) {
  PatchSet set{"greyscale:" + std::to_string(steps),
               "equal steps of signal from 0 to 100 %, each rounded to the nearest 8-bit code",
               {}};
  for (int i = 0; i < steps; ++i) {
    // Needs at least 2 steps, which stepsOf() ensures. With 21 steps, i = 1 gives 0.05, or 12.75,
    // so code 13; the label keeps the exact share, not the rounded code.
    double f = static_cast<double>(i) / (steps - 1);
    int v = signalCode(f);
    set.patches.push_back({"grey " + percent(f), {v, v, v}});
  }
  return set;
}

// Each primary and secondary from a share of its saturation to full: the colour's own channels
// at full signal, the others at (1 - share) of it (white at 0 %).
PatchSet saturation(int steps) {
  struct Hue {
    const char* name;
    std::array<int, 3> on;
  };
  static const Hue kHues[] = {{"red", {1, 0, 0}},  {"green", {0, 1, 0}},   {"blue", {0, 0, 1}},
                              {"cyan", {0, 1, 1}}, {"magenta", {1, 0, 1}}, {"yellow", {1, 1, 0}}};
  PatchSet set{"saturation:" + std::to_string(steps),
               "for each primary and secondary, shares of saturation in equal steps: its own "
               "channels at full signal, the others at (1 - share), rounded to 8-bit codes",
               {}};
  for (const Hue& hue : kHues) {
    // Starts at 1 because a share of 0 would give the same white for every hue. With 4 steps the
    // first share is 0.25, the other channels get 0.75 * 255 = 191.25, and red becomes 255, 191,
    // 191.
    for (int k = 1; k <= steps; ++k) {
      double share = static_cast<double>(k) / steps;
      int off = signalCode(1.0 - share);
      std::array<int, 3> rgb{};
      for (int c = 0; c < 3; ++c) rgb[c] = hue.on[c] ? 255 : off;
      set.patches.push_back({std::string(hue.name) + " " + percent(share), rgb});
    }
  }
  return set;
}

}  // namespace

int signalCode(double fraction) {
  // Halves round up, so 0.5 gives 127.5 and then 128.
  return static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 255.0));
}

const std::vector<std::string>& builtinSetNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n{"greyscale[:N]", "saturation[:STEPS]"};
    for (const PatchSetFile& f : kPatchSetFiles) n.push_back(f.name);
    return n;
  }();
  return names;
}

PatchSet builtinSet(const std::string& wanted) {
  // The name must end there or go on with a colon, so that "greyscales" is not taken for
  // "greyscale".
  auto named = [&](const std::string& name) {
    return wanted.compare(0, name.size(), name) == 0 &&
           (wanted.size() == name.size() || wanted[name.size()] == ':');
  };
  if (named("greyscale")) return greyscale(stepsOf(wanted, "greyscale", kDefaultGreySteps, 2, 256));
  if (named("saturation")) {
    return saturation(stepsOf(wanted, "saturation", kDefaultSaturationSteps, 1, 20));
  }
  for (const PatchSetFile& f : kPatchSetFiles) {
    // Embedded sets take no step count, so their names must match in full.
    if (wanted == f.name) return parsePatchCsv(f.text, f.name);
  }
  std::string known;
  for (const std::string& n : builtinSetNames()) known += (known.empty() ? "" : ", ") + n;
  throw PatchSetError("no patch set '" + wanted + "' (the sets are " + known +
                      ", or a CSV file of R,G,B[,name])");
}

PatchSet parsePatchCsv(const std::string& text, const std::string& name) {
  PatchSet set{name, "", {}};
  size_t lineNumber = 0;
  size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = trim(text.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? text.size() : end + 1;
    // Counted before blank and comment lines are skipped, so that errors give the line as an
    // editor shows it.
    ++lineNumber;
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::string body = trim(line.substr(1));
      // If several comments name a source, the last one wins.
      if (body.compare(0, 7, "source:") == 0) set.source = trim(body.substr(7));
      continue;
    }
    std::vector<std::string> fields = splitFields(line);
    // Only the first line that is neither blank nor a comment may be a header; a later one is
    // refused as a bad channel value.
    bool header = first && isHeader(fields);
    first = false;
    if (header) continue;
    if (fields.size() < 3) {
      // Points at the first field that is absent: "255,0" has two, so the message says field 3.
      refuse(name, lineNumber, fields.size() + 1,
             "missing; a line holds R,G,B and an optional name");
    }
    if (fields.size() > 4) refuse(name, lineNumber, 5, "one field too many (R,G,B,name)");
    Patch p;
    for (size_t c = 0; c < 3; ++c) p.rgb[c] = channel(fields[c], name, lineNumber, c + 1);
    if (fields.size() == 4) {
      // The length counts bytes, so characters outside ASCII use up more than one.
      if (fields[3].size() > kMaxNameLength) {
        refuse(name, lineNumber, 4, "a name of at most 64 characters");
      }
      p.name = fields[3];
    }
    // Numbered by position among all patches, named ones included: an unnamed third patch is
    // "patch 3". Names are not checked for duplicates.
    if (p.name.empty()) p.name = "patch " + std::to_string(set.patches.size() + 1);
    set.patches.push_back(p);
  }
  if (set.patches.empty()) throw PatchSetError(name + ": holds no patch");
  return set;
}

}  // namespace tqcolour
