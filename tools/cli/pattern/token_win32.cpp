#include <windows.h>

#include <bcrypt.h>

#include "pattern/pattern_server.h"
#include "pattern/token.h"

namespace cli::pattern {

std::string randomToken() {
  unsigned char bytes[16];
  if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw ServerError("the system's random source failed for the page's token");
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kDigits[b >> 4];
    token += kDigits[b & 0xF];
  }
  return token;
}

}  // namespace cli::pattern
