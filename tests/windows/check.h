// A small check harness for the Windows test host: each case prints one line, failed checks print
// what they compared, and the host ends with one summary line.
#pragma once

#include <cstdint>
#include <cstdio>

namespace wintest {

void beginCase(const char* name);
void endCase();
void fail(const char* file, int line, const char* what);
void failValues(const char* file, int line, const char* what, unsigned long actual,
                unsigned long expected);
int passedCases();
int failedCases();

// Runs body as one case; every check inside it counts towards that case.
template <typename Body>
void runCase(const char* name, Body body) {
  beginCase(name);
  body();
  endCase();
}

}  // namespace wintest

#define WT_CHECK(condition) ((condition) ? (void)0 : wintest::fail(__FILE__, __LINE__, #condition))
#define WT_CHECK_EQ(actual, expected)                                                          \
  do {                                                                                         \
    unsigned long wtActual = (unsigned long)(actual);                                          \
    unsigned long wtExpected = (unsigned long)(expected);                                      \
    if (wtActual != wtExpected)                                                                \
      wintest::failValues(__FILE__, __LINE__, #actual " == " #expected, wtActual, wtExpected); \
  } while (0)
