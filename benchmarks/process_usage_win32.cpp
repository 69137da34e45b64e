// clang-format off
#include <windows.h>  // first: psapi.h needs its types
#include <psapi.h>
// clang-format on

#include "process_usage.h"

// Adds the process's kernel and user CPU time, in milliseconds, and returns the sum with the
// current working set in KiB.
ProcessTimes processTimes() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  auto ms = [](const FILETIME& t) {
    // FILETIME counts 100 ns units, so 25,000 of them give 2.5 ms.
    return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
  };
  PROCESS_MEMORY_COUNTERS memory{};
  GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  return {ms(kernel) + ms(user), memory.WorkingSetSize / 1024.0};
}
