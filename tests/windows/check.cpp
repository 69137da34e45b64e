/*
 * Holds the tally behind the check macros: one case runs at a time, failed checks raise its own
 * count, and endCase turns that count, however high, into a single passed or failed case.
 */
#include "check.h"

namespace wintest {
namespace {

const char* currentName = "";
int currentFailures = 0;
int passed = 0;
int failed = 0;

}  // namespace

void beginCase(const char* name) {
  currentName = name;
  currentFailures = 0;
}

void endCase() {
  if (currentFailures == 0) {
    ++passed;
    std::printf("[ ok ] %s\n", currentName);
  } else {
    ++failed;
    std::printf("[FAIL] %s\n", currentName);
  }
  // Flushing after each case keeps its lines if a later case crashes the host.
  std::fflush(stdout);
}

void fail(const char* file, int line, const char* what) {
  ++currentFailures;
  std::printf("       %s:%d: %s\n", file, line, what);
}

void failValues(const char* file, int line, const char* what, unsigned long actual,
                unsigned long expected) {
  ++currentFailures;
  std::printf("       %s:%d: %s: got 0x%lx (%lu), want 0x%lx (%lu)\n", file, line, what, actual,
              actual, expected, expected);
}

int passedCases() {
  return passed;
}
int failedCases() {
  return failed;
}

}  // namespace wintest
