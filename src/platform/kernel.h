// The kernel services the library calls. On Windows they are the system's own; elsewhere the
// stand-in in standin/ provides the same calls over registered driver models and a virtual clock.
#pragma once

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "standin/kernel_api.h"
#endif
