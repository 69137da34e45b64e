#include <cstdio>

#include "pattern/pattern_server.h"
#include "pattern/token.h"

namespace cli::pattern {

std::string randomToken() {
  unsigned char bytes[16];
  std::FILE* source = std::fopen("/dev/urandom", "rb");
  bool read = source && std::fread(bytes, 1, sizeof bytes, source) == sizeof bytes;
  if (source) std::fclose(source);
  if (!read) throw ServerError("cannot read /dev/urandom for the page's token");
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kDigits[b >> 4];
    token += kDigits[b & 0xF];
  }
  return token;
}

}  // namespace cli::pattern
