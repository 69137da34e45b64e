// Windows: the local time and its zone's offset.
#include <windows.h>

#include <ctime>

#include "output/log_file.h"

namespace cli {

std::tm localTime(std::time_t seconds, long* eastMinutes) {
  std::tm local{};
  localtime_s(&local, &seconds);
  TIME_ZONE_INFORMATION zone;
  DWORD kind = GetTimeZoneInformation(&zone);
  // Bias: minutes west of UTC.
  *eastMinutes = -(zone.Bias + (kind == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : 0));
  return local;
}

}  // namespace cli
