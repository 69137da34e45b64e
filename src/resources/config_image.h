// The instrument's configuration image, kept scrambled; descrambleImage restores it.
#pragma once

#include <cstdint>

namespace tqsense {

constexpr uint32_t kConfigImageLength = 6818;
constexpr uint32_t kImageStride = 2655;  // coprime to the length: every stored byte is read once
extern const uint8_t kConfigImage[kConfigImageLength];

}  // namespace tqsense
