// CCMX files through Little CMS's IT8/CGATS parser: the sheet type, the four keywords, the data
// format XYZ_X XYZ_Y XYZ_Z and three data sets, each value a number.
#include <lcms2.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <type_traits>
#include <vector>

#include "colour.h"
#include "numbers.h"

namespace cli {
namespace {

constexpr size_t kMaxFileBytes = 1 << 20;
const char* const kKeywords[] = {"DESCRIPTOR", "INSTRUMENT", "DISPLAY", "REFERENCE"};
const char* const kFields[] = {"XYZ_X", "XYZ_Y", "XYZ_Z"};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string firstWord(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word;
}

// Binary mode keeps the bytes as they are in the file. A text of exactly 1 << 20 bytes still
// passes; the limit also means that the size fits the 32-bit count given to the parser.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read the CCMX file " + path + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) throw UsageError(path + ": the CCMX file is empty");
  if (text.size() > kMaxFileBytes) throw UsageError(path + ": too large for a CCMX file");
  return text;
}

// The parser follows .INCLUDE to any file it names; a matrix file has no business doing that.
void refuseIncludes(const std::string& path, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (firstWord(lines[i]) == ".INCLUDE") {
      throw UsageError(path + ": line " + std::to_string(i + 1) +
                       ": .INCLUDE is not allowed in a CCMX file");
    }
  }
}

// Line number (from 1) of data set `row` (from 0), counted from BEGIN_DATA; 0 when not found.
size_t dataLine(const std::vector<std::string>& lines, int row) {
  // seen stays -1 until BEGIN_DATA, then counts the data lines passed; blank lines and lines
  // starting with '#' are left out. For row 1 the first data line compares 0 with 1 and raises
  // seen to 1, then the second compares 1 with 1 and its number is returned.
  int seen = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string word = firstWord(lines[i]);
    if (seen < 0) {
      if (word == "BEGIN_DATA") seen = 0;
    } else if (!word.empty() && word[0] != '#' && seen++ == row) {
      return i + 1;
    }
  }
  return 0;
}

// The user data is the string that loadCcmx gave to cmsCreateContext. The first message is kept
// and later ones are dropped.
void onParserError(cmsContext context, cmsUInt32Number, const char* text) {
  auto* message = static_cast<std::string*>(cmsGetContextUserData(context));
  if (message->empty()) *message = text;
}

struct ContextFree {
  void operator()(cmsContext c) const { cmsDeleteContext(c); }
};
struct SheetFree {
  void operator()(void* h) const { cmsIT8Free(h); }
};

// The parser's message starts with the (empty) name of the memory block: ": Line 12, ...".
std::string parserMessage(const std::string& path, std::string message) {
  size_t start = message.find_first_not_of(": ");
  size_t end = message.find_last_not_of(" \n");
  message = start == std::string::npos ? "" : message.substr(start, end + 1 - start);
  if (message.empty()) return path + ": not a CGATS text file";
  if (message.compare(0, 5, "Line ") == 0) message[0] = 'l';
  return path + ": " + message;
}

// Must pass before loadCcmx copies the properties: cmsIT8GetProperty gives null for an absent
// keyword, and a std::string cannot be made from null.
void checkFormat(const std::string& path, cmsHANDLE sheet) {
  if (std::strcmp(cmsIT8GetSheetType(sheet), "CCMX") != 0) {
    throw UsageError(path + ": the first word is '" + cmsIT8GetSheetType(sheet) + "', not CCMX");
  }
  for (const char* keyword : kKeywords) {
    if (cmsIT8GetProperty(sheet, keyword) == nullptr) {
      throw UsageError(path + ": the keyword " + keyword + " is missing");
    }
  }
  char** names = nullptr;
  int count = cmsIT8EnumDataFormat(sheet, &names);
  std::string found;
  bool right = count == 3;
  for (int i = 0; i < count; ++i) {
    found += (i ? " " : "") + std::string(names[i]);
    if (i < 3 && std::strcmp(names[i], kFields[i]) != 0) right = false;
  }
  if (!right) {
    throw UsageError(path + ": the data format must be XYZ_X XYZ_Y XYZ_Z, not '" + found + "'");
  }
  const char* sets = cmsIT8GetProperty(sheet, "NUMBER_OF_SETS");
  // Compared as text, so 3.0 is refused as well.
  if (sets == nullptr || std::strcmp(sets, "3") != 0) {
    throw UsageError(path + ": a CCMX file has 3 data sets (the matrix rows), not " +
                     (sets ? sets : "none"));
  }
}

double value(const std::string& path, const std::vector<std::string>& lines, cmsHANDLE sheet,
             int row, int column) {
  const char* text = cmsIT8GetDataRowCol(sheet, row, column);
  std::string word = text ? text : "";
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would be
  // taken for a failure of this number.
  errno = 0;
  double v = word.empty() ? 0.0 : std::strtod(word.c_str(), &end);
  // An empty word leaves end null, so word.empty() has to be tested before *end. 1.5x is refused
  // because end stops at the x, 1e999 because of ERANGE, and nan or inf by isfinite.
  if (word.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) {
    throw UsageError(path + ": line " + std::to_string(dataLine(lines, row)) + ": " +
                     kFields[column] + " of data set " + std::to_string(row + 1) + " is '" + word +
                     "', not a number");
  }
  return v;
}

}  // namespace

// Turns away .INCLUDE before Little CMS parses the same text from memory, then checks the format
// before taking the values. lines is kept beside the parsed sheet because value() needs it to find
// the line number for a message.
Ccmx loadCcmx(const std::string& path) {
  std::string text = readFile(path);
  std::vector<std::string> lines = linesOf(text);
  refuseIncludes(path, lines);
  std::string message;
  // Declared after message and before sheet, so destruction runs sheet, context, message: the
  // sheet goes before the context it was made in, and the string outlives the handler that writes
  // to it.
  std::unique_ptr<std::remove_pointer_t<cmsContext>, ContextFree> context(
      cmsCreateContext(nullptr, &message));
  // Set on this context alone, and before loading, so that parse errors land in message.
  cmsSetLogErrorHandlerTHR(context.get(), onParserError);
  std::unique_ptr<void, SheetFree> sheet(
      cmsIT8LoadFromMem(context.get(), text.data(), static_cast<cmsUInt32Number>(text.size())));
  if (!sheet) throw UsageError(parserMessage(path, message));
  checkFormat(path, sheet.get());
  Ccmx ccmx;
  ccmx.file = path;
  ccmx.descriptor = cmsIT8GetProperty(sheet.get(), "DESCRIPTOR");
  ccmx.instrument = cmsIT8GetProperty(sheet.get(), "INSTRUMENT");
  ccmx.display = cmsIT8GetProperty(sheet.get(), "DISPLAY");
  ccmx.reference = cmsIT8GetProperty(sheet.get(), "REFERENCE");
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) ccmx.matrix[r][c] = value(path, lines, sheet.get(), r, c);
  }
  return ccmx;
}

}  // namespace cli
