/*
 * Restores the image in one pass into a separate buffer, since its reads jump around.
 */
#include "resources/config_image.h"

namespace tqsense {

void descrambleImage(const uint8_t* stored, uint8_t* output, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    output[i] = static_cast<uint8_t>(stored[(i * kImageStride) % length] ^ (i & 0xFF));
  }
}

}  // namespace tqsense
