// A host that links tqsense.dll through its import library instead of loading it by name: every
// export must resolve at load time, and the library must answer through the imported functions.
#include <cstdio>

#include "tqsense/tqsense.h"

int main() {
  const void* volatile imported[] = {reinterpret_cast<const void*>(&TQ_Startup),
                                     reinterpret_cast<const void*>(&TQ_StartupComm),
                                     reinterpret_cast<const void*>(&TQ_Shutdown),
                                     reinterpret_cast<const void*>(&TQ_GetDetailedError),
                                     reinterpret_cast<const void*>(&TQ_GetRefreshRate),
                                     reinterpret_cast<const void*>(&TQ_GetXYZEx),
                                     reinterpret_cast<const void*>(&TQ_GetXYZ),
                                     reinterpret_cast<const void*>(&TQ_GetReadings),
                                     reinterpret_cast<const void*>(&TQ_GetRawUnfiltered),
                                     reinterpret_cast<const void*>(&TQ_ReadEEPROM),
                                     reinterpret_cast<const void*>(&TQ_WriteEEPROM)};
  int missing = 0;
  for (const void* function : imported) missing += function == nullptr;
  uint8_t isSystem = 0xEE;
  uint32_t fresh = TQ_GetDetailedError(&isSystem);
  TQ_Shutdown();
  uint32_t afterShutdown = TQ_GetDetailedError(nullptr);
  bool ok = missing == 0 && fresh == 0 && isSystem == 0 && afterShutdown == ERR_NOT_STARTED;
  std::printf("import library: %d missing, codes 0x%lx then 0x%lx\n", missing,
              static_cast<unsigned long>(fresh), static_cast<unsigned long>(afterShutdown));
  return ok ? 0 : 1;
}
