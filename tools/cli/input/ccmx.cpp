// CCMX files, the CGATS text in which calibration tools keep a display-type correction: an
// identifier line (often padded with spaces), keyword lines (KEYWORD declarations among them), the
// data format XYZ_X XYZ_Y XYZ_Z and three data sets, one per line. Read here and not by Little
// CMS's IT8 parser, which follows .INCLUDE to other files, takes hexadecimal for numbers and
// returns numbers such as 1e0 glued to the word before them.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "command_line/numbers.h"
#include "input/ccmx.h"
#include "input/input_file.h"
#include "output/printable.h"

namespace cli {
namespace {

constexpr size_t kMaxFileBytes = 1 << 20;
// The longest word or string: keywords, names and numbers of a CCMX are far shorter.
constexpr size_t kMaxTokenBytes = 1024;
// A corrected white whose luminance is further than this factor from that of the D65 white it
// was given is no correction for a display.
constexpr double kWhiteFactor = 1000.0;
constexpr double kWhiteLuminance = 100.0;
const char* const kFields[] = {"XYZ_X", "XYZ_Y", "XYZ_Z"};

struct Token {
  std::string text;
  bool quoted = false;
};

struct Line {
  size_t number = 0;  // from 1
  std::vector<Token> tokens;
};

struct Property {
  std::string value;
  size_t line = 0;
};

struct Sheet {
  std::string identifier;
  std::map<std::string, Property> properties;
  std::vector<Token> fields;
  size_t formatLine = 0;
  std::vector<Line> sets;
  size_t dataLine = 0;
};

// Text for a message, as it stands, with control characters (and bytes that are no UTF-8)
// shown as \xHH.
std::string quoted(const std::string& text) {
  return "'" + printable(text) + "'";
}

// The start of a long text, for a message.
std::string shortened(const std::string& text) {
  constexpr size_t kShown = 40;
  return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

class Reader {
 public:
  Reader(std::string path, const std::string& text) : path_(std::move(path)) { split(text); }

  [[noreturn]] void fail(size_t line, const std::string& what) const {
    throw UsageError(path_ + ": line " + std::to_string(line) + ": " + what);
  }
  [[noreturn]] void fail(const std::string& what) const { throw UsageError(path_ + ": " + what); }

  Sheet read() {
    Sheet sheet;
    size_t i = 0;
    while (i < lines_.size() && lines_[i].tokens.empty()) ++i;
    if (i == lines_.size()) fail("no CGATS text in the file");
    sheet.identifier = lines_[i].tokens[0].text;
    if (sheet.identifier != "CCMX" || lines_[i].tokens[0].quoted) {
      fail(lines_[i].number, "the first word is " + quoted(sheet.identifier) + ", not CCMX");
    }
    for (++i; i < lines_.size(); ++i) {
      const Line& line = lines_[i];
      if (line.tokens.empty()) continue;
      const std::string& word = line.tokens[0].text;
      if (word == "BEGIN_DATA_FORMAT") {
        sheet.formatLine = line.number;
        i = section(i, "END_DATA_FORMAT", [&](const Line& l) {
          sheet.fields.insert(sheet.fields.end(), l.tokens.begin(), l.tokens.end());
        });
      } else if (word == "BEGIN_DATA") {
        sheet.dataLine = line.number;
        i = section(i, "END_DATA", [&](const Line& l) { sheet.sets.push_back(l); });
      } else if (word != "KEYWORD") {
        Property p;
        p.line = line.number;
        if (line.tokens.size() > 1) p.value = line.tokens[1].text;
        sheet.properties[word] = p;
      }
    }
    return sheet;
  }

 private:
  // Lines end in LF, CR LF or CR alone.
  void split(const std::string& text) {
    size_t start = 0, number = 1;
    while (start <= text.size()) {
      size_t end = text.find_first_of("\r\n", start);
      if (end == std::string::npos) end = text.size();
      lines_.push_back(tokenize(text.substr(start, end - start), number++));
      if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
      start = end + 1;
    }
  }

  // Words separated by blanks, strings in double quotes, '#' to the end of the line a comment.
  Line tokenize(const std::string& text, size_t number) {
    Line line;
    line.number = number;
    size_t i = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == ' ' || c == '\t') {
        ++i;
      } else if (c == '#') {
        break;
      } else if (c == '"') {
        size_t close = text.find('"', i + 1);
        if (close == std::string::npos)
          fail(number, "a string is not closed: " + quoted(shortened(text.substr(i))));
        add(line, text.substr(i + 1, close - i - 1), true);
        i = close + 1;
      } else {
        size_t end = text.find_first_of(" \t\"#", i);
        if (end == std::string::npos) end = text.size();
        add(line, text.substr(i, end - i), false);
        i = end;
      }
    }
    return line;
  }

  void add(Line& line, std::string text, bool isString) const {
    if (text.size() > kMaxTokenBytes) {
      fail(line.number, std::string(isString ? "a string" : "a word") + " of " +
                            std::to_string(text.size()) + " characters (" +
                            quoted(shortened(text)) + "): at most " +
                            std::to_string(kMaxTokenBytes) + " are allowed");
    }
    line.tokens.push_back({std::move(text), isString});
  }

  // The lines after lines_[begin] up to the one that starts with `endWord`; returns its index.
  template <typename Take>
  size_t section(size_t begin, const char* endWord, Take take) const {
    for (size_t i = begin + 1; i < lines_.size(); ++i) {
      if (lines_[i].tokens.empty()) continue;
      if (lines_[i].tokens[0].text == endWord) return i;
      take(lines_[i]);
    }
    fail(lines_[begin].number, lines_[begin].tokens[0].text + " has no " + endWord);
  }

  std::string path_;
  std::vector<Line> lines_;
};

// Line number (from 1) of the first ".INCLUDE", in any case, anywhere in the text; 0 for none.
// A CCMX has no business naming other files, wherever the word stands.
size_t includeLine(const std::string& text) {
  static const std::string kWord = ".include";
  size_t line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      ++line;
    }
    if (i + kWord.size() > text.size()) continue;
    bool match = true;
    for (size_t k = 0; k < kWord.size() && match; ++k) {
      match = std::tolower(static_cast<unsigned char>(text[i + k])) == kWord[k];
    }
    if (match) return line;
  }
  return 0;
}

// A CGATS real: an optional sign, digits with an optional decimal point, an optional exponent.
// One pass over the text.
bool isCgatsNumber(const std::string& text) {
  size_t i = 0, n = text.size();
  auto digits = [&]() {
    size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t whole = digits();
  size_t fraction = 0;
  if (i < n && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

std::string whyNotNumber(const std::string& text) {
  if (text.find(',') != std::string::npos)
    return " (a CGATS number takes a decimal point, not a comma)";
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return " (hexadecimal is not a CGATS number)";
  }
  return "";
}

std::string propertyOf(const Sheet& sheet, const char* keyword) {
  auto found = sheet.properties.find(keyword);
  return found == sheet.properties.end() ? "" : found->second.value;
}

class Checker {
 public:
  Checker(const Reader& reader, const Sheet& sheet) : reader_(reader), sheet_(sheet) {}

  void format() const {
    if (sheet_.properties.count("INSTRUMENT") == 0)
      reader_.fail("the keyword INSTRUMENT is missing");
    if (sheet_.properties.count("DISPLAY") == 0 && sheet_.properties.count("TECHNOLOGY") == 0) {
      reader_.fail("neither DISPLAY nor TECHNOLOGY says which display the matrix is for");
    }
    if (sheet_.formatLine == 0) reader_.fail("BEGIN_DATA_FORMAT is missing");
    std::string found;
    bool right = sheet_.fields.size() == 3;
    for (size_t i = 0; i < sheet_.fields.size(); ++i) {
      found += (i ? " " : "") + sheet_.fields[i].text;
      if (i < 3 && sheet_.fields[i].text != kFields[i]) right = false;
    }
    if (!right) {
      reader_.fail(sheet_.formatLine,
                   "the data format must be XYZ_X XYZ_Y XYZ_Z, not " + quoted(found));
    }
    auto fields = sheet_.properties.find("NUMBER_OF_FIELDS");
    if (fields != sheet_.properties.end() && fields->second.value != "3") {
      reader_.fail(fields->second.line, "NUMBER_OF_FIELDS is " + quoted(fields->second.value) +
                                            ", but the data format has 3 fields");
    }
    auto sets = sheet_.properties.find("NUMBER_OF_SETS");
    if (sets == sheet_.properties.end()) reader_.fail("the keyword NUMBER_OF_SETS is missing");
    if (sets->second.value != "3") {
      reader_.fail(sets->second.line, "a CCMX file has 3 data sets (the matrix rows), not " +
                                          quoted(sets->second.value));
    }
    if (sheet_.dataLine == 0) reader_.fail("BEGIN_DATA is missing");
    if (sheet_.sets.size() != 3) {
      reader_.fail(sheet_.dataLine, "BEGIN_DATA to END_DATA holds " +
                                        std::to_string(sheet_.sets.size()) +
                                        " data sets, but NUMBER_OF_SETS is 3");
    }
  }

  std::array<std::array<double, 3>, 3> matrix() const {
    std::array<std::array<double, 3>, 3> m{};
    for (int r = 0; r < 3; ++r) {
      const Line& row = sheet_.sets[r];
      if (row.tokens.size() != 3) {
        std::string text;
        for (const Token& t : row.tokens) text += (text.empty() ? "" : " ") + t.text;
        reader_.fail(row.number, "data set " + std::to_string(r + 1) + " has " +
                                     std::to_string(row.tokens.size()) + " fields (" +
                                     quoted(text) + "), but the data format has 3");
      }
      for (int c = 0; c < 3; ++c) m[r][c] = value(r, c);
      if (!(m[r][r] > 0.0)) {
        reader_.fail(row.number,
                     field(r, r) + ": a diagonal entry of a correction must be above 0");
      }
    }
    checkSingular(m);
    checkWhite(m);
    return m;
  }

 private:
  std::string field(int r, int c) const {
    return std::string(kFields[c]) + " of data set " + std::to_string(r + 1) + " is " +
           quoted(shortened(sheet_.sets[r].tokens[c].text));
  }

  double value(int r, int c) const {
    const Token& token = sheet_.sets[r].tokens[c];
    size_t line = sheet_.sets[r].number;
    if (token.quoted || !isCgatsNumber(token.text)) {
      reader_.fail(line, field(r, c) + ", not a number" + whyNotNumber(token.text));
    }
    double v = std::strtod(token.text.c_str(), nullptr);
    if (!std::isfinite(v)) reader_.fail(line, field(r, c) + ", too large for a number");
    return v;
  }

  // Singular, or so nearly that its inverse would amplify noise beyond use.
  void checkSingular(const std::array<std::array<double, 3>, 3>& m) const {
    double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                 m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                 m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    double bound = 1.0;  // Hadamard's bound on |det|: the product of the rows' lengths
    for (const auto& row : m) bound *= std::hypot(row[0], row[1], row[2]);
    if (std::abs(det) <= 1e-9 * bound) {
      char text[64];
      std::snprintf(text, sizeof text, "%.6g", det);
      reader_.fail("the matrix of data sets 1 to 3 (lines " +
                   std::to_string(sheet_.sets[0].number) + " to " +
                   std::to_string(sheet_.sets[2].number) + ") is singular (determinant " + text +
                   "): it cannot be a correction");
    }
  }

  // The matrix applied to a D65 white of 100 cd/m^2 must give a white: X, Y and Z above 0 and
  // the luminance within kWhiteFactor of what it was given. Corrections of a chromaticity, even
  // strong ones, pass.
  void checkWhite(const std::array<std::array<double, 3>, 3>& m) const {
    double given[3] = {
        tqcolour::kD65.x / tqcolour::kD65.y * kWhiteLuminance, kWhiteLuminance,
        (1.0 - tqcolour::kD65.x - tqcolour::kD65.y) / tqcolour::kD65.y * kWhiteLuminance};
    double white[3];
    bool positive = true;
    for (int r = 0; r < 3; ++r) {
      white[r] = m[r][0] * given[0] + m[r][1] * given[1] + m[r][2] * given[2];
      positive = positive && white[r] > 0.0 && std::isfinite(white[r]);
    }
    if (positive && white[1] >= kWhiteLuminance / kWhiteFactor &&
        white[1] <= kWhiteLuminance * kWhiteFactor) {
      return;
    }
    reader_.fail(
        formatted("the matrix turns a D65 white of %.0f cd/m^2 (X %.2f, Y %.2f, Z %.2f) "
                  "into X %.6g, Y %.6g, Z %.6g, which is no white: X, Y and Z must be "
                  "above 0 and Y %g to %g cd/m^2, so it is no correction for a display",
                  kWhiteLuminance, given[0], given[1], given[2], white[0], white[1], white[2],
                  kWhiteLuminance / kWhiteFactor, kWhiteLuminance * kWhiteFactor));
  }

  const Reader& reader_;
  const Sheet& sheet_;
};

std::optional<bool> refreshDisplay(const Reader& reader, const Sheet& sheet) {
  auto found = sheet.properties.find("DISPLAY_TYPE_REFRESH");
  if (found == sheet.properties.end()) return std::nullopt;
  std::string value = found->second.value;
  for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (value == "YES") return true;
  if (value == "NO") return false;
  reader.fail(found->second.line,
              "DISPLAY_TYPE_REFRESH is " + quoted(found->second.value) + ", not YES or NO");
}

}  // namespace

Ccmx loadCcmx(const std::string& path) {
  return parseCcmx(path, readInputFile(path, kMaxFileBytes, "CCMX file"));
}

Ccmx parseCcmx(const std::string& path, const std::string& text) {
  std::string name = printable(path);
  if (size_t line = includeLine(text)) {
    throw UsageError(name + ": line " + std::to_string(line) +
                     ": .INCLUDE is not allowed in a CCMX file");
  }
  Reader reader(name, text);
  Sheet sheet = reader.read();
  Checker checker(reader, sheet);
  checker.format();
  Ccmx ccmx;
  ccmx.file = path;
  ccmx.descriptor = propertyOf(sheet, "DESCRIPTOR");
  ccmx.instrument = propertyOf(sheet, "INSTRUMENT");
  ccmx.display = propertyOf(sheet, "DISPLAY");
  ccmx.technology = propertyOf(sheet, "TECHNOLOGY");
  ccmx.reference = propertyOf(sheet, "REFERENCE");
  ccmx.refreshDisplay = refreshDisplay(reader, sheet);
  ccmx.matrix = checker.matrix();
  return ccmx;
}

}  // namespace cli
