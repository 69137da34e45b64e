// The run's secret for the page's address.
#pragma once

#include <string>

namespace cli::pattern {

// 128 bits from the system's random source, as 32 hexadecimal digits; throws ServerError when
// the source cannot be read.
std::string randomToken();

}  // namespace cli::pattern
