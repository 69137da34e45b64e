# Writes OUTPUT, a C++ source that defines `extern const uint8_t SYMBOL[]`, which any source may
# declare and use, with the bytes of INPUT. With SIZE_SYMBOL it defines that as the byte count
# too, in NAMESPACE; without, it checks the count against kConfigImageLength.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
if(DEFINED SIZE_SYMBOL)
  file(WRITE ${OUTPUT}
    "// Generated from ${INPUT}; do not edit.\n"
    "#include <cstddef>\n#include <cstdint>\n\n"
    "namespace ${NAMESPACE} {\n"
    "extern const uint8_t ${SYMBOL}[${length}];\n"
    "extern const size_t ${SIZE_SYMBOL};\n"
    "const uint8_t ${SYMBOL}[${length}] = {\n  ${bytes}\n};\n"
    "const size_t ${SIZE_SYMBOL} = ${length};\n"
    "}  // namespace ${NAMESPACE}\n")
  return()
endif()
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"resources/config_image.h\"\n\n"
  "namespace tqsense {\n"
  "static_assert(kConfigImageLength == ${length}, \"image file and kConfigImageLength differ\");\n"
  "extern const uint8_t ${SYMBOL}[${length}] = {\n  ${bytes}\n};\n"
  "}  // namespace tqsense\n")
