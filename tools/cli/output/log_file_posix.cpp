// POSIX: the local time and its zone's offset.
#include <ctime>

#include "output/log_file.h"

namespace cli {

std::tm localTime(std::time_t seconds, long* eastMinutes) {
  std::tm local{};
  localtime_r(&seconds, &local);
  *eastMinutes = local.tm_gmtoff / 60;
  return local;
}

}  // namespace cli
