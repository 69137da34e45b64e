# What the two mingw-w64 toolchain files share: Debian's cross tools named by their triple
# (TQSENSE_MINGW_TRIPLE, set by the including file) and its sysroot for libraries and headers.
set(CMAKE_SYSTEM_NAME Windows)
# The posix thread model: tqsense-cli's pattern window serves from threads (std::thread,
# std::mutex), which the win32 model of Debian's GCC 12 lacks.
set(CMAKE_C_COMPILER ${TQSENSE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TQSENSE_MINGW_TRIPLE}-g++-posix)
# Its runtime then takes winpthread (for thread_local too): executables and DLLs link it, with
# the rest of the runtime, statically, so that they need no DLL but the system's (and
# tqsense.dll).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_RC_COMPILER ${TQSENSE_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TQSENSE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
