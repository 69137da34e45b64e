// The kernel services the library calls. On Windows they are the system's own; on POSIX systems
// posix/kernel.cpp provides the same calls over the C library, with the device objects as the
// instrument's USB devices through libusb. The tests link a stand-in of these calls instead.
#pragma once

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "platform/posix/kernel_api.h"
#endif
