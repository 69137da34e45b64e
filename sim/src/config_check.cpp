// The instrument's check of the configuration stream: 855 pieces of 8 bytes whose first 6,818
// bytes are the image (header "TQCF", format 1, its length, CRC-32 over the rest) and whose last
// bytes are 0xFF.
#include <cstring>

#include "model.h"

namespace tqsim {
namespace detail {

uint32_t crc32(const uint8_t* bytes, size_t count) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFF;
}

namespace {

constexpr size_t kStreamLength = tqwire::kConfigStreamLength;

uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void ConfigCheck::reset() {
  stream_.clear();
  malformed_ = false;
  started_ = false;
}

void ConfigCheck::piece(const std::vector<uint8_t>& data) {
  started_ = true;
  if (data.size() != 8 || stream_.size() + 8 > kStreamLength) {
    malformed_ = true;
    return;
  }
  stream_.insert(stream_.end(), data.begin(), data.end());
}

uint8_t ConfigCheck::status() const {
  if (!started_) return 1;
  if (malformed_ || stream_.size() != kStreamLength) return 2;
  const uint8_t* s = stream_.data();
  bool header = std::memcmp(s, "TQCF", 4) == 0 && s[4] == 0x00 && s[5] == 0x01 &&
                bigEndian32(s + 6) == kConfigImageLength;
  bool crc = crc32(s, kConfigImageLength - 4) == bigEndian32(s + kConfigImageLength - 4);
  bool padding = true;
  for (size_t i = kConfigImageLength; i < kStreamLength; ++i) padding = padding && s[i] == 0xFF;
  return header && crc && padding ? 0 : 2;
}

}  // namespace detail
}  // namespace tqsim
