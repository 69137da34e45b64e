// The process's CPU time and resident size, and (where the C allocator can be hooked) a count of
// its heap calls.
#pragma once

#include <cstdint>

struct ProcessTimes {
  double cpuMs;        // user and system time so far
  double residentKiB;  // resident set size now
};
ProcessTimes processTimes();

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#define TQSENSE_BENCH_COUNTS_HEAP 1
struct HeapCounts {
  int64_t allocations;
  int64_t frees;
  int64_t liveBytes;
  HeapCounts operator-(const HeapCounts& o) const {
    return {allocations - o.allocations, frees - o.frees, liveBytes - o.liveBytes};
  }
};
// Every malloc, calloc, realloc and free of the process since it started, the library's included.
HeapCounts heapCounts();
#endif
