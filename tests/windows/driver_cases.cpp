// The driver path through the real Win32 calls: no device object is installed, so start-up fails
// at the open with the system's code, and shut-down then finds no open device object.
#include <cstring>
#include <initializer_list>

#include "cases.h"
#include "check.h"

namespace wintest {
namespace {

// Calls every export that needs the instrument with null pointers where it takes any; each must
// refuse with ERR_NOT_STARTED (before looking at its arguments) and flag 0.
void checkAllRefuseUnstarted(const Library& l) {
  struct Call {
    const char* name;
    uint8_t (*invoke)(const Library&);
  };
  static const Call calls[] = {
      {"TQ_GetRefreshRate", [](const Library& l) { return l.getRefreshRate(nullptr); }},
      {"TQ_GetXYZEx",
       [](const Library& l) { return l.getXYZEx(20, nullptr, nullptr, nullptr, 1); }},
      {"TQ_GetXYZ", [](const Library& l) { return l.getXYZ(20, nullptr, nullptr, nullptr); }},
      {"TQ_GetReadings", [](const Library& l) { return l.getReadings(500, nullptr, nullptr, 1); }},
      {"TQ_GetRawUnfiltered", [](const Library& l) { return l.getRawUnfiltered(20, nullptr); }},
      {"TQ_ReadEEPROM", [](const Library& l) { return l.readEEPROM(0, nullptr); }},
      {"TQ_WriteEEPROM", [](const Library& l) { return l.writeEEPROM(0x100, 0x5A); }}};
  for (const Call& call : calls) {
    uint8_t result = call.invoke(l);
    Detailed error = detailedError(l);
    if (result != 0 || error.code != ERR_NOT_STARTED || error.isSystem != 0)
      std::printf("       %s: result %u, code 0x%lx, flag %u\n", call.name, result,
                  (unsigned long)error.code, error.isSystem);
    WT_CHECK_EQ(result, 0);
    WT_CHECK_EQ(error.code, ERR_NOT_STARTED);
    WT_CHECK_EQ(error.isSystem, 0);
  }
}

}  // namespace

void runDriverCases(Library& l) {
  if (!l.complete()) {
    runCase("driver path: all exports present",
            [] { wintest::fail(__FILE__, __LINE__, "the driver path needs all eleven exports"); });
    return;
  }

  runCase("after loading: no error recorded, nothing started", [&] {
    uint8_t flag = 0xEE;
    WT_CHECK_EQ(l.getDetailedError(&flag), 0);
    WT_CHECK_EQ(flag, 0);
    checkAllRefuseUnstarted(l);
  });

  runCase("TQ_Shutdown right after loading: closeDevice finds no device object", [&] {
    l.shutdown();
    checkError(l, ERR_NOT_STARTED, 0);
  });

  runCase("TQ_Startup(NULL): ERR_BAD_ARGUMENT before any open", [&] {
    WT_CHECK_EQ(l.startup(nullptr), 0);
    checkError(l, ERR_BAD_ARGUMENT, 0);
  });

  runCase("TQ_Startup without a device object: the system's code 2 of the second open", [&] {
    DeviceInfo info;
    std::memset(&info, 0xA5, sizeof info);
    WT_CHECK_EQ(l.startup(&info), 0);
    checkError(l, ERROR_FILE_NOT_FOUND, 1);
    // The failed start-up writes nothing to the host's record.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&info);
    for (size_t i = 0; i < sizeof info; ++i) WT_CHECK_EQ(bytes[i], 0xA5);
    // TQ_GetDetailedError(NULL) reports the code without writing anywhere.
    WT_CHECK_EQ(l.getDetailedError(nullptr), ERROR_FILE_NOT_FOUND);
    checkAllRefuseUnstarted(l);
  });

  runCase("TQ_Shutdown after the failed start-up, twice: ERR_NOT_STARTED each time", [&] {
    DeviceInfo info = {};
    WT_CHECK_EQ(l.startup(&info), 0);
    l.shutdown();
    checkError(l, ERR_NOT_STARTED, 0);
    l.shutdown();
    checkError(l, ERR_NOT_STARTED, 0);
    checkAllRefuseUnstarted(l);
  });

  runCase("start-up may run again after shut-down: same system code", [&] {
    DeviceInfo info = {};
    WT_CHECK_EQ(l.startup(&info), 0);
    checkError(l, ERROR_FILE_NOT_FOUND, 1);
    l.shutdown();
    checkError(l, ERR_NOT_STARTED, 0);
  });

  runCase("TQ_StartupComm refuses records of any other size than this target's", [&] {
    DeviceInfo info = {};
    SerialCallbacks callbacks = {};
    WT_CHECK_EQ(l.startupComm(&info, nullptr), 0);
    checkError(l, ERR_BAD_ARGUMENT, 0);
    // The other target's layout, and a record lacking its last pointer.
    for (uint32_t size : {0u, kCallbacksSize - uint32_t{sizeof(void*)}, 48u - kCallbacksSize}) {
      callbacks.structSize = size;
      WT_CHECK_EQ(l.startupComm(&info, &callbacks), 0);
      checkError(l, ERR_BAD_ARGUMENT, 0);
    }
    callbacks.structSize = sizeof callbacks;
    WT_CHECK_EQ(l.startupComm(&info, &callbacks), 0);
    checkError(l, ERR_BAD_ARGUMENT, 0);
    // The refused records left the driver link in place: shut-down still closes through it.
    l.shutdown();
    checkError(l, ERR_NOT_STARTED, 0);
  });
}

}  // namespace wintest
