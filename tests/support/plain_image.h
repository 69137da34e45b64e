// The plain configuration image as tools/scramble_image wrote it next to the stored one.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace testing_support {

inline std::vector<uint8_t> plainConfigImage() {
  std::ifstream file(TQSENSE_PLAIN_IMAGE, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

}  // namespace testing_support
