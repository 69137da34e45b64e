// Produces the configuration image that the library carries.
//
//   scramble_image --plain PLAIN         writes the plain image (header, filler, CRC-32)
//   scramble_image PLAIN STORED          writes the stored (scrambled) form of PLAIN
//
// The stored form puts plain byte i, XORed with i mod 256, at (i * stride) mod length, which is
// what the library's descrambling undoes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tqsense_wire.h"

namespace {

constexpr uint32_t kLength = tqwire::kConfigImageLength;
constexpr uint32_t kStride = 2655;  // coprime to 6818 = 2 * 7 * 487
constexpr uint32_t kFillerSeed = 0x54514346;
constexpr uint16_t kFormatVersion = 1;
constexpr uint32_t kCrcOffset = kLength - 4;

uint32_t crc32(const uint8_t* bytes, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xFFFFFFFF;
}

void putBigEndian(std::vector<uint8_t>& image, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    image[at + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  }
}

std::vector<uint8_t> plainImage() {
  std::vector<uint8_t> image(kLength);
  std::memcpy(image.data(), "TQCF", 4);
  putBigEndian(image, 4, kFormatVersion, 2);
  putBigEndian(image, 6, kLength, 4);
  uint32_t x = kFillerSeed;
  for (uint32_t i = 10; i < kCrcOffset; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    image[i] = static_cast<uint8_t>(x);
  }
  putBigEndian(image, kCrcOffset, crc32(image.data(), kCrcOffset), 4);
  return image;
}

std::vector<uint8_t> scramble(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> stored(plain.size());
  for (uint32_t i = 0; i < plain.size(); ++i) {
    stored[(static_cast<uint64_t>(i) * kStride) % plain.size()] =
        static_cast<uint8_t>(plain[i] ^ (i & 0xFF));
  }
  return stored;
}

bool writeFile(const char* path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int usage() {
  std::fprintf(stderr, "usage: scramble_image --plain PLAIN | scramble_image PLAIN STORED\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  if (std::strcmp(argv[1], "--plain") == 0) return writeFile(argv[2], plainImage()) ? 0 : 1;
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> plain((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (plain.size() != kLength) {
    std::fprintf(stderr, "%s: %zu bytes, expected %u\n", argv[1], plain.size(), kLength);
    return 1;
  }
  return writeFile(argv[2], scramble(plain)) ? 0 : 1;
}
