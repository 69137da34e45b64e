#include <sys/random.h>

#include <cerrno>

#include "pattern/pattern_server.h"
#include "pattern/token.h"

namespace cli::pattern {

void randomBytes(unsigned char* bytes, size_t size) {
  ssize_t got;
  do {
    got = getrandom(bytes, size, 0);  // up to 256 bytes come whole once seeded
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(size))
    throw ServerError("the system's random source failed for the page's token");
}

}  // namespace cli::pattern
