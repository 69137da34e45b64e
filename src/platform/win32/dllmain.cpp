// Entry point of tqsense.dll. The state record is initialised statically, so there is nothing to
// do for any reason, and unloading leaves the instrument and any open device object as they are.
#include "platform/kernel.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
  return TRUE;
}
