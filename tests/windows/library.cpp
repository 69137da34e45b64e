/*
 * Loads tqsense.dll by name and fills a Library with one function pointer per export, which the
 * groups of cases then call. Loading starts by releasing the previous module, so one Library
 * serves for group after group. The error helpers read the DLL's last error through the same
 * pointers.
 */
#include "library.h"

#include "check.h"

namespace wintest {

// A new export needs an entry here, a pointer test in complete() and a resolve call in
// loadLibrary.
const char* const kExportNames[kExportCount] = {
    "TQ_Startup",          "TQ_StartupComm", "TQ_Shutdown",   "TQ_GetDetailedError",
    "TQ_GetRefreshRate",   "TQ_GetXYZEx",    "TQ_GetXYZ",     "TQ_GetReadings",
    "TQ_GetRawUnfiltered", "TQ_ReadEEPROM",  "TQ_WriteEEPROM"};

namespace {

// An export that is not found leaves a null pointer and no message.
template <typename Pointer>
void resolve(HMODULE module, const char* name, Pointer& pointer) {
  pointer = reinterpret_cast<Pointer>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

bool Library::complete() const {
  return startup && startupComm && shutdown && getDetailedError && getRefreshRate && getXYZEx &&
         getXYZ && getReadings && getRawUnfiltered && readEEPROM && writeEEPROM;
}

// Returns true once the module is loaded, even if some exports did not resolve; complete() tells.
bool loadLibrary(Library& library) {
  unloadLibrary(library);
  library.module = LoadLibraryA("tqsense.dll");
  if (library.module == nullptr) {
    std::printf("       LoadLibraryA(\"tqsense.dll\") failed: %lu\n", GetLastError());
    return false;
  }
  HMODULE m = library.module;
  resolve(m, "TQ_Startup", library.startup);
  resolve(m, "TQ_StartupComm", library.startupComm);
  resolve(m, "TQ_Shutdown", library.shutdown);
  resolve(m, "TQ_GetDetailedError", library.getDetailedError);
  resolve(m, "TQ_GetRefreshRate", library.getRefreshRate);
  resolve(m, "TQ_GetXYZEx", library.getXYZEx);
  resolve(m, "TQ_GetXYZ", library.getXYZ);
  resolve(m, "TQ_GetReadings", library.getReadings);
  resolve(m, "TQ_GetRawUnfiltered", library.getRawUnfiltered);
  resolve(m, "TQ_ReadEEPROM", library.readEEPROM);
  resolve(m, "TQ_WriteEEPROM", library.writeEEPROM);
  return true;
}

void unloadLibrary(Library& library) {
  if (library.module != nullptr) FreeLibrary(library.module);
  // Clears the pointers too, since they would point into an unmapped module.
  library = Library();
}

void checkError(const Library& library, uint32_t code, uint8_t isSystem) {
  Detailed error = detailedError(library);
  WT_CHECK_EQ(error.code, code);
  WT_CHECK_EQ(error.isSystem, isSystem);
}

Detailed detailedError(const Library& library) {
  // Starting values that show when the DLL wrote nothing or the export is absent.
  Detailed result = {0xFFFFFFFFu, 0xEE};
  if (library.getDetailedError != nullptr) result.code = library.getDetailedError(&result.isSystem);
  return result;
}

}  // namespace wintest
