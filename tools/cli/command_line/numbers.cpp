/*
 * Converts command-line text to numbers strictly: the whole text must be a number within the
 * caller's range, or a UsageError quotes what was given. The form is checked apart from the range,
 * so that each mistake gets its own message. Triples are split at their commas and each part goes
 * through the parser for reals.
 */
#include "command_line/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "output/printable.h"

namespace cli {
namespace {

std::string rangeText(const std::string& what, uint32_t min, uint32_t max) {
  return what + " must be " + std::to_string(min) + " to " + std::to_string(max);
}

std::string realRangeText(const std::string& what, double min, double max) {
  std::ostringstream text;
  text << what << " must be " << min << " to " << max;
  return text.str();
}

bool allOf(const std::string& text, size_t from, int (*accept)(int)) {
  // Without this, a bare "0x" would pass, as no character would be left to reject.
  if (from >= text.size()) return false;
  for (size_t i = from; i < text.size(); ++i) {
    if (!accept(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Takes and returns int so that it can be passed to allOf.
int isDecimalDigit(int c) {
  return c >= '0' && c <= '9';
}

int isHexDigit(int c) {
  return isDecimalDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

uint32_t parseInteger(const std::string& text, uint32_t min, uint32_t max,
                      const std::string& what) {
  const std::string given = " (got '" + printable(text) + "')";
  if (!text.empty() && text[0] == '-') {
    throw UsageError(rangeText(what, min, max) + ": negative numbers are not allowed" + given);
  }
  bool hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (hex ? !allOf(text, 2, isHexDigit) : !allOf(text, 0, isDecimalDigit)) {
    throw UsageError(what + " must be a decimal number or 0x followed by hexadecimal digits" +
                     given);
  }
  // "010" is refused because it could be meant as octal; the message offers 10 or 0x10. For "000"
  // no other digit is found, so the last zero is kept and shown.
  if (!hex && text.size() > 1 && text[0] == '0') {
    std::string digits =
        text.substr(text.find_first_not_of('0') == std::string::npos ? text.size() - 1
                                                                     : text.find_first_not_of('0'));
    throw UsageError(what + " '" + text + "' has a leading 0; numbers are decimal (" + digits +
                     ") or hexadecimal with 0x (0x" + digits + "), never octal");
  }
  errno = 0;
  // The characters are already checked, so no end pointer is needed. The wider type keeps
  // 4294967296 from being cut to 0 before it is compared with max.
  unsigned long long value = std::strtoull(text.c_str() + (hex ? 2 : 0), nullptr, hex ? 16 : 10);
  if (errno == ERANGE || value < min || value > max) {
    throw UsageError(rangeText(what, min, max) + given);
  }
  return static_cast<uint32_t>(value);
}

double parseReal(const std::string& text, double min, double max, const std::string& what) {
  const std::string given = " (got '" + printable(text) + "')";
  char* end = nullptr;
  errno = 0;
  double value = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
  // strtod also accepts hexadecimal, "inf" and "nan", which these letters exclude; "1e3" still
  // passes. The end pointer rejects trailing text such as "2.5k".
  bool decimal = !text.empty() && end == text.c_str() + text.size() &&
                 text.find_first_of("xXnNiI") == std::string::npos;
  if (!decimal || errno == ERANGE || !std::isfinite(value)) {
    throw UsageError(what + " must be a decimal number" + given);
  }
  if (value < min || value > max) throw UsageError(realRangeText(what, min, max) + given);
  return value;
}

std::array<double, 3> parseTriple(const std::string& text, const std::string& what) {
  std::array<double, 3> values{};
  size_t start = 0;
  for (size_t i = 0; i < 3; ++i) {
    size_t comma = text.find(',', start);
    bool last = i == 2;
    // The first two numbers need a comma after them and the third must have none, so both "1,2"
    // and "1,2,3,4" are refused.
    if (last != (comma == std::string::npos)) {
      throw UsageError(what + " must be three numbers X,Y,Z separated by commas (got '" + text +
                       "')");
    }
    std::string part = text.substr(start, last ? std::string::npos : comma - start);
    // The letter picked from "XYZ" names the failing component in the message. Negative values are
    // refused here.
    values[i] = parseReal(part, 0.0, 1e9, what + " " + "XYZ"[i]);
    start = comma + 1;
  }
  return values;
}

}  // namespace cli
