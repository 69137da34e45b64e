/*
 * Spells 16 random bytes as lowercase hex, high half first: 0x0A gives "0a", so the length stays
 * 32.
 */
#include "pattern/token.h"

namespace cli::pattern {

std::string randomToken() {
  unsigned char bytes[16];
  randomBytes(bytes, sizeof bytes);
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kDigits[b >> 4];
    token += kDigits[b & 0xF];
  }
  return token;
}

}  // namespace cli::pattern
