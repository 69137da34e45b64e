// The Windows test host: loads tqsense.dll the way host applications do and runs the groups of
// cases, each on a freshly loaded library. Ends with "windows: N passed, N failed".
#include <cstdio>

#include "cases.h"
#include "check.h"
#if defined(WINTEST_WITH_SIMULATOR)
#include "control.h"
#endif

namespace {

// Loads the DLL afresh for a group; a DLL that does not load is one failed case.
bool freshLoad(wintest::Library& library, const char* group) {
  if (wintest::loadLibrary(library)) return true;
  wintest::runCase(group, [] { wintest::fail(__FILE__, __LINE__, "tqsense.dll loads"); });
  return false;
}

void printLoadedPath(HMODULE module) {
  char path[MAX_PATH] = {};
  GetModuleFileNameA(module, path, sizeof path);
  std::printf("loaded %s\n", path);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  wintest::Library library;
  if (freshLoad(library, "export table")) {
    printLoadedPath(library.module);
    wintest::runExportCases(library);
  }
#if defined(WINTEST_WITH_SIMULATOR)
  // The test driver, when it runs, offers no device object name until a group asks for one.
  tqsimdrv::Control control;
  if (control.open()) control.setNames(0);
#endif
  if (freshLoad(library, "driver path")) wintest::runDriverCases(library);
#if defined(WINTEST_WITH_SIMULATOR)
  if (freshLoad(library, "serial path")) wintest::runSerialCases(library);
  if (freshLoad(library, "kernel driver")) wintest::runKernelDriverCases(library, control);
#else
  std::printf("serial path: not built (no simulator target)\n");
#endif
  wintest::unloadLibrary(library);
  std::printf("windows: %d passed, %d failed\n", wintest::passedCases(), wintest::failedCases());
  return wintest::failedCases() == 0 ? 0 : 1;
}
