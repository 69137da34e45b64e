// The library's functions that the USB tests call, looked up in libtqsense.so with dlopen and
// dlsym as a host that loads the library at run time looks them up.
#pragma once

#include <dlfcn.h>

#include <string>

#include "tqsense/tqsense.h"

namespace usbtest {

struct Exports {
  decltype(&TQ_Startup) startup = nullptr;
  decltype(&TQ_StartupComm) startupComm = nullptr;
  decltype(&TQ_Shutdown) shutdown = nullptr;
  decltype(&TQ_GetDetailedError) detailedError = nullptr;
  decltype(&TQ_GetRefreshRate) refreshRate = nullptr;
  decltype(&TQ_GetXYZ) xyz = nullptr;
  decltype(&TQ_GetReadings) readings = nullptr;
};

template <typename F>
void lookUp(void* library, const char* name, F& function, std::string& missing) {
  function = reinterpret_cast<F>(dlsym(library, name));
  if (function == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
}

// Loads the library at `path` into `tq`; empty when every function was found, else why not
// (dlopen's error, or the names the library does not export).
inline std::string loadExports(const char* path, Exports& tq) {
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return dlerror();
  std::string missing;
  lookUp(h, "TQ_Startup", tq.startup, missing);
  lookUp(h, "TQ_StartupComm", tq.startupComm, missing);
  lookUp(h, "TQ_Shutdown", tq.shutdown, missing);
  lookUp(h, "TQ_GetDetailedError", tq.detailedError, missing);
  lookUp(h, "TQ_GetRefreshRate", tq.refreshRate, missing);
  lookUp(h, "TQ_GetXYZ", tq.xyz, missing);
  lookUp(h, "TQ_GetReadings", tq.readings, missing);
  return missing.empty() ? "" : "not exported: " + missing;
}

}  // namespace usbtest
