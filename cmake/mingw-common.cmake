# What the two mingw-w64 toolchain files share: Debian's cross tools named by their triple
# (TQSENSE_MINGW_TRIPLE, set by the including file) and its sysroot for libraries and headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${TQSENSE_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TQSENSE_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${TQSENSE_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TQSENSE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
