// tqsense.dll as a host application sees it: loaded by name with LoadLibraryA, each export looked
// up with GetProcAddress. Reloading gives the library's state record its initial values again.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "tqsense/tqsense.h"

namespace wintest {

constexpr int kExportCount = 11;

// SerialCallbacks and the image's machine on this target: four 4-byte fields on 32-bit Windows,
// a 4-byte size padded to 8 and three 8-byte pointers on 64-bit Windows.
#if defined(_WIN64)
constexpr uint32_t kCallbacksSize = 32;
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
#else
constexpr uint32_t kCallbacksSize = 16;
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
#endif
extern const char* const kExportNames[kExportCount];

struct Library {
  HMODULE module = nullptr;
  decltype(&TQ_Startup) startup = nullptr;
  decltype(&TQ_StartupComm) startupComm = nullptr;
  decltype(&TQ_Shutdown) shutdown = nullptr;
  decltype(&TQ_GetDetailedError) getDetailedError = nullptr;
  decltype(&TQ_GetRefreshRate) getRefreshRate = nullptr;
  decltype(&TQ_GetXYZEx) getXYZEx = nullptr;
  decltype(&TQ_GetXYZ) getXYZ = nullptr;
  decltype(&TQ_GetReadings) getReadings = nullptr;
  decltype(&TQ_GetRawUnfiltered) getRawUnfiltered = nullptr;
  decltype(&TQ_ReadEEPROM) readEEPROM = nullptr;
  decltype(&TQ_WriteEEPROM) writeEEPROM = nullptr;

  // True when every export was found.
  bool complete() const;
};

// Loads tqsense.dll freshly (unloading a previous load first) and resolves the exports; a missing
// export stays null. Returns false when the DLL itself does not load.
bool loadLibrary(Library& library);
void unloadLibrary(Library& library);

// The code and flag that TQ_GetDetailedError reports now.
struct Detailed {
  uint32_t code;
  uint8_t isSystem;
};
Detailed detailedError(const Library& library);
// Checks, as part of the current case, that TQ_GetDetailedError reports this code and flag.
void checkError(const Library& library, uint32_t code, uint8_t isSystem);

}  // namespace wintest
