// The instrument's configuration image, kept scrambled, and the rule that restores it.
#pragma once

#include <cstdint>

#include "tqsense_wire.h"

namespace tqsense {

using tqwire::kConfigImageLength;
constexpr uint32_t kImageStride = 2655;  // coprime to the length: every stored byte is read once
extern const uint8_t kConfigImage[kConfigImageLength];

// output[i] = stored[(i * kImageStride) mod length] XOR (i mod 256), the product wrapping at 2^32.
void descrambleImage(const uint8_t* stored, uint8_t* output, uint32_t length);

}  // namespace tqsense
