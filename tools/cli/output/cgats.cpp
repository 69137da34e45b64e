/*
 * Turns an analysed run into CGATS text and reads such text back into RGB and XYZ readings. Both
 * directions share one quoting rule: the writer replaces inner double quotes, so the reader's word
 * splitter sees a quoted name as one field. The reader walks the lines with a state machine that
 * only moves forward, from the field list to the data rows, and finds the six needed columns by
 * name, so their order in the file is free.
 */
#include "output/cgats.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>

#include "command_line/numbers.h"
#include "output/printable.h"

namespace cli {
namespace {

// Words of a line; a quoted string is one word without its quotes.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size()) break;
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      // An unterminated quote runs to the end of the line; `i` then becomes size() + 1, which
      // still ends the outer loop.
      if (end == std::string::npos) end = line.size();
      out.push_back(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      size_t end = line.find_first_of(" \t\r", i);
      if (end == std::string::npos) end = line.size();
      out.push_back(line.substr(i, end - i));
      i = end;
    }
  }
  return out;
}

// An inner double quote would end the field early for words(), so it becomes a single quote and
// cannot be restored on reading.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '"' ? '\'' : c;
  return out + "\"";
}

}  // namespace

std::string cgatsOf(const Json& a) {
  std::string out = "CGATS.17\n";
  out += "ORIGINATOR " + quoted(std::string("tqsense-cli ") + TQSENSE_VERSION) + "\n";
  out += "DESCRIPTOR " +
         quoted("display verification, target " + a["target"].value("title", std::string())) + "\n";
  out += "CREATED " + quoted(a["run"].value("started", std::string())) + "\n";
  out += "INSTRUMENTATION \"tqsense\"\n";
  out += "KEYWORD \"LUMINANCE_XYZ_CDM2\"\n";
  const Json& w = a["summary"]["white"];
  out += formatted("LUMINANCE_XYZ_CDM2 \"%.6f %.6f %.6f\"\n", w.value("X", 0.0), w.value("Y", 0.0),
                   w.value("Z", 0.0));
  out +=
      "NUMBER_OF_FIELDS 8\nBEGIN_DATA_FORMAT\n"
      "SAMPLE_ID SAMPLE_NAME RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z\nEND_DATA_FORMAT\n";
  out += "NUMBER_OF_SETS " + std::to_string(a["patches"].size()) + "\nBEGIN_DATA\n";
  for (const Json& p : a["patches"]) {
    const Json& rgb = p["rgb"];
    const Json& m = p["measured"];
    // Device codes become percent of 255: 255 gives 100.0000 and 128 gives 50.1961.
    out += formatted("%d ", p["index"].get<int>()) + quoted(p.value("name", std::string())) +
           formatted(" %.4f %.4f %.4f %.6f %.6f %.6f\n", rgb[0].get<int>() * 100.0 / 255.0,
                     rgb[1].get<int>() * 100.0 / 255.0, rgb[2].get<int>() * 100.0 / 255.0,
                     m["X"].get<double>(), m["Y"].get<double>(), m["Z"].get<double>());
  }
  return out + "END_DATA\n";
}

std::vector<CgatsReading> parseCgatsReadings(const std::string& text, const std::string& path) {
  static const char* const kNeeded[] = {"RGB_R", "RGB_G", "RGB_B", "XYZ_X", "XYZ_Y", "XYZ_Z"};
  std::vector<CgatsReading> readings;
  std::map<std::string, size_t> column;
  enum { kHead, kFormat, kBetween, kData, kDone } state = kHead;
  std::istringstream in(text);
  std::string line;
  size_t number = 0, fields = 0;
  while (std::getline(in, line)) {
    ++number;
    std::vector<std::string> w = words(line);
    if (w.empty() || w[0][0] == '#') continue;
    auto where = [&](size_t field) {
      return printable(path) + ": line " + std::to_string(number) +
             (field ? ", field " + std::to_string(field) : std::string());
    };
    if (state == kHead && w[0] == "BEGIN_DATA_FORMAT") {
      state = kFormat;
    } else if (state == kFormat && w[0] == "END_DATA_FORMAT") {
      for (const char* n : kNeeded) {
        if (!column.count(n)) throw UsageError(where(0) + ": the data format has no " + n);
      }
      state = kBetween;
    } else if (state == kFormat) {
      // A name's position is its column in the data rows. A list spread over several lines keeps
      // counting, and a repeated name keeps its last position.
      for (const std::string& f : w) column[f] = fields++;
    } else if (state == kBetween && w[0] == "BEGIN_DATA") {
      state = kData;
    } else if (state == kData && w[0] == "END_DATA") {
      state = kDone;
    } else if (state == kData) {
      // Checked before any indexing: the stored columns are all below `fields`, so a row of
      // exactly that many words makes w[c] valid.
      if (w.size() != fields) {
        throw UsageError(where(0) + ": " + std::to_string(w.size()) +
                         " fields where the format has " + std::to_string(fields));
      }
      CgatsReading r;
      double values[6];
      for (int k = 0; k < 6; ++k) {
        size_t c = column[kNeeded[k]];
        char* end = nullptr;
        values[k] = std::strtod(w[c].c_str(), &end);
        // strtod stops at the first character it cannot use, so '1.5x' leaves `end` at 'x' and is
        // refused. An empty word needs its own test, since there `end` points at the terminator
        // too. Columns count from 0, messages from 1.
        if (w[c].empty() || *end != '\0' || !std::isfinite(values[k])) {
          throw UsageError(where(c + 1) + ": " + kNeeded[k] + " '" + printable(w[c]) +
                           "' is not a number");
        }
      }
      r.rgb = {values[0], values[1], values[2]};
      r.xyz = {values[3], values[4], values[5]};
      readings.push_back(r);
    }
  }
  // Text that stops before END_DATA is refused even when rows were read, so a cut-off file does
  // not pass as a shorter one.
  if (state != kDone)
    throw UsageError(printable(path) + ": no complete CGATS data (BEGIN_DATA to END_DATA)");
  return readings;
}

}  // namespace cli
