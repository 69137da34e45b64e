/*
 * Text is copied in runs that a terminal can show: printable ASCII byte by byte, and well-formed
 * UTF-8 a whole sequence at a time. What is left goes through escape().
 */
#include "output/printable.h"

#include <cstdio>

namespace cli {
namespace {

void escape(std::string& out, unsigned char byte) {
  // Backslash, x, two hex digits and the terminating null fill the five exactly.
  char text[5];
  std::snprintf(text, sizeof text, "\\x%02X", byte);
  out += text;
}

// Length of the well-formed UTF-8 sequence at `at` (2 to 4), or 0.
size_t sequenceLength(const std::string& s, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(at);
  size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  // Tested before any later byte is read, so a sequence cut off by the end of the text gives 0.
  if (length == 0 || at + length > s.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = byte(at + 1);
  // Overlong forms, UTF-16 surrogates and code points above U+10FFFF.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
      (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += text[i++];
      continue;
    }
    size_t length = c >= 0x80 ? sequenceLength(text, i) : 0;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
    bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (length == 0 || c1) {
      // A C1 control uses up both its bytes, so U+0085 becomes \xC2\x85. Otherwise one byte is
      // given up, and the scan resumes at the next, which may begin a valid character.
      size_t bytes = c1 ? 2 : 1;
      for (size_t k = 0; k < bytes; ++k) escape(out, static_cast<unsigned char>(text[i + k]));
      i += bytes;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

}  // namespace cli
