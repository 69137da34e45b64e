/*
 * Fills the buffer through BCryptGenRandom, whose null algorithm handle goes with the
 * system-preferred flag; a status other than 0 becomes ServerError.
 */
#include <windows.h>

#include <bcrypt.h>

#include "pattern/pattern_server.h"
#include "pattern/token.h"

namespace cli::pattern {

void randomBytes(unsigned char* bytes, size_t size) {
  NTSTATUS status =
      BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) throw ServerError("the system's random source failed for the page's token");
}

}  // namespace cli::pattern
