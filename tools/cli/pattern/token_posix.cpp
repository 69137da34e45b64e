#include <sys/random.h>

#include <cerrno>

#include "pattern/pattern_server.h"
#include "pattern/token.h"

namespace cli::pattern {

std::string randomToken() {
  unsigned char bytes[16];
  ssize_t got;
  do {
    got = getrandom(bytes, sizeof bytes, 0);  // up to 256 bytes come whole once seeded
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof bytes))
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
