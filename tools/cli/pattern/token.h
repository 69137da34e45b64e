// The run's secret for the page's address.
#pragma once

#include <cstddef>
#include <string>

namespace cli::pattern {

// 128 bits from the system's random source, as 32 hexadecimal digits; throws ServerError when
// the source cannot be read.
std::string randomToken();

// Fills `bytes` from the system's random source (token_posix.cpp, token_win32.cpp); throws
// ServerError when the source cannot be read.
void randomBytes(unsigned char* bytes, size_t size);

}  // namespace cli::pattern
