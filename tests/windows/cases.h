// The groups of cases of the Windows test host. Each group loads the DLL afresh.
#pragma once

#include "library.h"

namespace wintest {

void runExportCases(Library& library);
void runDriverCases(Library& library);
void runSerialCases(Library& library);

}  // namespace wintest
