// Numbers from the command line: decimal or 0x hexadecimal integers, decimal reals and X,Y,Z
// triples, each checked against its range with the range in the message.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace cli {

// A command line the tool cannot run; main prints it with a hint to --help and exits with 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An integer from min to max, written in decimal or as 0x followed by hexadecimal digits. A
// leading 0 before more digits is refused: it would read as octal elsewhere.
uint32_t parseInteger(const std::string& text, uint32_t min, uint32_t max, const std::string& what);

// A decimal real from min to max (both included).
double parseReal(const std::string& text, double min, double max, const std::string& what);

// printf into a std::string of whatever length the text needs.
template <typename... Args>
std::string formatted(const char* pattern, Args... args) {
  int length = std::snprintf(nullptr, 0, pattern, args...);
  if (length <= 0) return "";
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::snprintf(&text[0], text.size(), pattern, args...);
  text.pop_back();
  return text;
}

// Three non-negative decimal reals separated by commas, for example "95.05,100,108.9".
std::array<double, 3> parseTriple(const std::string& text, const std::string& what);

}  // namespace cli
