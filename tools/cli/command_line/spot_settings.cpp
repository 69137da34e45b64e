/*
 * Turns the text given for a target colour, a reference reading and a display white into checked
 * colour values. Each entry point tries the accepted forms in a fixed order, and a helper that
 * does not recognise its form returns nothing, so that the next form can be tried. Text that has
 * the right form but a bad value throws UsageError instead. References may also come from a JSON
 * document or a line-by-line log, and end in the same range check as those typed on the command
 * line.
 */
#include "command_line/spot_settings.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "command_line/numbers.h"
#include "input/input_file.h"
#include "output/printable.h"
#include "tqcolour/daylight.h"

namespace cli {
namespace {

constexpr double kLowestKelvin = 1000.0;
constexpr double kLargestValue = 1e9;  // as parseTriple takes
// A --json document of a long --watch, or a log of many days.
constexpr size_t kMaxReferenceBytes = 64 << 20;
constexpr double kHighestKelvin = 25000.0;

std::optional<Chromaticity> namedWhite(const std::string& text) {
  if (text == "D65" || text == "d65") return tqcolour::kD65;
  if (text == "D50" || text == "d50") return tqcolour::kD50;
  return std::nullopt;
}

// "x,y": two reals from 0 to 1, x + y at most 1 and y above 0.
std::optional<Chromaticity> pair(const std::string& text, const std::string& what) {
  // Without exactly one comma the text is some other form, and the caller goes on. With one comma
  // the choice is made, and a bad number throws: 0.7,0.4 is refused because its sum is 1.1.
  size_t comma = text.find(',');
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) {
    return std::nullopt;
  }
  Chromaticity c{parseReal(text.substr(0, comma), 0.0, 1.0, what + " x"),
                 parseReal(text.substr(comma + 1), 0.0, 1.0, what + " y")};
  // The y must be above 0 because displayWhite divides by it.
  if (c.y <= 0.0 || c.x + c.y > 1.0) {
    throw UsageError(what + ": x,y must have y above 0 and x + y at most 1 (got '" + text + "')");
  }
  return c;
}

// Gives nothing unless all three members are present and numeric, so the conversions below cannot
// throw.
std::optional<Xyz> xyzOf(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  for (const char* key : {"X", "Y", "Z"}) {
    if (!j.contains(key) || !j[key].is_number()) return std::nullopt;
  }
  return Xyz{j["X"].get<double>(), j["Y"].get<double>(), j["Z"].get<double>()};
}

// A reading in a document of the tool (the last of its "readings"), or a reading itself.
std::optional<Xyz> readingIn(const nlohmann::json& j) {
  if (j.is_object() && j.contains("readings") && j["readings"].is_array()) {
    const nlohmann::json& readings = j["readings"];
    // Searches from the end and passes over entries without a full X, Y and Z, so an incomplete
    // last entry does not hide an earlier reading.
    for (auto r = readings.rbegin(); r != readings.rend(); ++r) {
      if (std::optional<Xyz> v = xyzOf(*r)) return v;
    }
    // Once a readings array exists it alone counts; X, Y and Z beside it are not used.
    return std::nullopt;
  }
  return xyzOf(j);
}

// What --reference takes, from the command line or a file: X, Y and Z from 0 to 1e9, Y above 0.
Xyz checkedReference(const Xyz& v, const std::string& what) {
  const double values[] = {v.x, v.y, v.z};
  for (int i = 0; i < 3; ++i) {
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(values[i] >= 0.0 && values[i] <= kLargestValue)) {
      throw UsageError(
          formatted("%s: %c must be 0 to 1e+09 (got %g)", what.c_str(), "XYZ"[i], values[i]));
    }
  }
  if (v.y <= 0.0) throw UsageError(what + ": Y must be above 0");
  return v;
}

Xyz referenceFile(const std::string& path) {
  std::string text = readInputFile(path, kMaxReferenceBytes, "reference file");
  std::optional<Xyz> found;
  // With exceptions off, bad JSON gives a discarded value. A log of several objects, one a line,
  // is not one JSON document, so it lands in the branch below; a log of a single line parses here.
  nlohmann::json whole = nlohmann::json::parse(text, nullptr, false);
  if (!whole.is_discarded()) {
    found = readingIn(whole);
  } else {
    // A log: one reading a line; the last one counts.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      // Lines that do not parse or hold no reading leave the earlier find in place, so a last line
      // cut short does no harm.
      if (std::optional<Xyz> v = j.is_discarded() ? std::nullopt : readingIn(j)) found = v;
    }
  }
  std::string name = printable(path);
  if (!found) {
    throw UsageError("--reference: " + name + " holds no reading with X, Y and Z (save one with " +
                     "--json or --log)");
  }
  return checkedReference(*found, "--reference: the reading in " + name);
}

}  // namespace

// Names are tried first, then x,y, then a temperature; planckianLocus matters only for the last.
// The returned name describes the colour for display: 6500K gives "6500 K (daylight)".
Target parseTarget(const std::string& text, bool planckianLocus) {
  if (std::optional<Chromaticity> named = namedWhite(text)) return {text, *named};
  if (std::optional<Chromaticity> xy = pair(text, "--target")) {
    char name[64];
    std::snprintf(name, sizeof name, "x %.4f y %.4f", xy->x, xy->y);
    return {name, *xy};
  }
  std::string number = text;
  if (!number.empty() && (number.back() == 'K' || number.back() == 'k')) number.pop_back();
  const char* what = "--target (D65, D50, x,y or a colour temperature in K)";
  char name[48];
  if (planckianLocus) {
    double kelvin = parseReal(number, kLowestKelvin, kHighestKelvin, what);
    std::snprintf(name, sizeof name, "%.0f K (Planckian)", kelvin);
    return {name, tqcolour::planckian(kelvin)};
  }
  // The range is wide on purpose: a temperature such as 3000 passes here and reaches the message
  // below, which points to the Planckian locus, instead of a plain range error.
  double kelvin = parseReal(number, 1.0, 1e9, what);
  std::optional<Chromaticity> white = tqcolour::daylight(kelvin);
  if (!white) {
    throw UsageError(
        formatted("--target %s: CIE daylight is defined from 4000 to 25000 K; for a "
                  "black body give --locus planckian (1000 to 25000 K)",
                  text.c_str()));
  }
  std::snprintf(name, sizeof name, "%.0f K (daylight)", kelvin);
  return {name, *white};
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<std::string>& plotGamutNames() {
  static const std::vector<std::string> names = {"srgb", "p3", "rec2020"};
  return names;
}

Xyz loadReference(const std::string& text) {
  // A comma decides the form: text with one is read as numbers and never opened as a file.
  if (text.find(',') != std::string::npos) {
    std::array<double, 3> v = parseTriple(text, "--reference");
    return checkedReference({v[0], v[1], v[2]}, "--reference");
  }
  return referenceFile(text);
}

// The word first is not handled here and would throw for lack of a comma, so a caller has to deal
// with it beforehand.
Xyz displayWhite(const std::string& text) {
  size_t at = text.find('@');
  // Without an @ the position is npos, and substr then takes the whole text.
  std::string colour = text.substr(0, at);
  std::optional<Chromaticity> xy = namedWhite(colour);
  if (!xy && std::count(colour.begin(), colour.end(), ',') == 1) xy = pair(colour, "--white");
  if (xy && at == std::string::npos) {
    throw UsageError("--white " + text + " needs the white's luminance: " + text +
                     "@Y with Y in cd/m^2 (measure it, or give --white first to take the first "
                     "reading as the white)");
  }
  if (xy) {
    double y = parseReal(text.substr(at + 1), 1e-9, 1e9, "--white's luminance");
    // Scales the chromaticity to the luminance: 0.3,0.4@100 gives X = 0.3 / 0.4 * 100 = 75, Y =
    // 100 and Z = 0.3 / 0.4 * 100 = 75.
    return {xy->x / xy->y * y, y, (1.0 - xy->x - xy->y) / xy->y * y};
  }
  // An @ left over at this point follows a colour that was not recognised; X,Y,Z carries its own
  // luminance and takes none.
  if (at != std::string::npos || colour.find(',') == std::string::npos) {
    throw UsageError("--white must be X,Y,Z, D50@Y, D65@Y, x,y@Y or first (got '" + text + "')");
  }
  std::array<double, 3> w = parseTriple(text, "--white");
  if (w[1] <= 0.0) throw UsageError("--white: Y must be above 0");
  return {w[0], w[1], w[2]};
}

}  // namespace cli
