# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain. x86-64 computes in SSE2 from
# the start, as the 32-bit build asks for it.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TQSENSE_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
