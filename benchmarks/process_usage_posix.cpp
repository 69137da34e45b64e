/*
 * Reads CPU time from getrusage and resident pages from /proc, and counts heap calls by defining
 * malloc, calloc, realloc and free itself. Each of these forwards to the C library's __libc_ entry
 * and updates atomic counters that heapCounts reads. A caller takes the counts before and after
 * some work and subtracts them.
 */
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "process_usage.h"

ProcessTimes processTimes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return {cpuMs, static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024};
}

#if defined(TQSENSE_BENCH_COUNTS_HEAP)
// The process's allocator calls pass through these, on their way to the C library's own.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);
extern "C" void __libc_free(void* block);

namespace {
std::atomic<int64_t> allocations{0};
std::atomic<int64_t> frees{0};
std::atomic<int64_t> liveBytes{0};

void* counted(void* block) {
  if (block != nullptr) {
    ++allocations;
    // The usable size can exceed the one asked for; using it both here and in uncount makes a
    // block subtract what it added.
    liveBytes += static_cast<int64_t>(malloc_usable_size(block));
  }
  return block;
}
void uncount(void* block) {
  if (block == nullptr) return;
  ++frees;
  liveBytes -= static_cast<int64_t>(malloc_usable_size(block));
}
}  // namespace

extern "C" void* malloc(size_t size) {
  return counted(__libc_malloc(size));
}
extern "C" void* calloc(size_t count, size_t size) {
  return counted(__libc_calloc(count, size));
}
extern "C" void* realloc(void* block, size_t size) {
  // The old size has to be read before the call, which may release the block. Resizing an existing
  // block thus counts as one free and one allocation.
  uncount(block);
  return counted(__libc_realloc(block, size));
}
extern "C" void free(void* block) {
  uncount(block);
  __libc_free(block);
}

HeapCounts heapCounts() {
  return {allocations.load(), frees.load(), liveBytes.load()};
}
#endif
