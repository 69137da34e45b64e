// The groups of cases of the Windows test host. Each group loads the DLL afresh.
#pragma once

#include "library.h"

namespace tqsimdrv {
class Control;
}

namespace wintest {

void runExportCases(Library& library);
void runDriverCases(Library& library);
void runSerialCases(Library& library);
// The driver path over the test driver tqsimdrv.sys, scripted through its control device.
void runKernelDriverCases(Library& library, tqsimdrv::Control& control);

}  // namespace wintest
