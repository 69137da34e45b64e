# Writes OUTPUT, a C++ source that defines `extern const uint8_t SYMBOL[]`, which any source may
# declare and use, with the bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR length "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; do not edit.\n"
  "#include \"resources/config_image.h\"\n\n"
  "namespace tqsense {\n"
  "static_assert(kConfigImageLength == ${length}, \"image file and kConfigImageLength differ\");\n"
  "extern const uint8_t ${SYMBOL}[${length}] = {\n  ${bytes}\n};\n"
  "}  // namespace tqsense\n")
