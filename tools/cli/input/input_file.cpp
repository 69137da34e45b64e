#include "input/input_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "command_line/numbers.h"
#include "output/printable.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

std::string sizeText(size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// Refuses what is not a regular file before it is opened: a FIFO would block the open, a device
// such as /dev/zero never ends.
void checkKind(const std::string& file, const std::string& path, const std::string& what) {
  std::error_code error;
  fs::file_status status = fs::status(file, error);
  if (error) {
    throw UsageError("cannot read the " + what + " " + path + ": " + error.message());
  }
  if (status.type() == fs::file_type::directory) {
    throw UsageError(path + " is a directory, not a " + what);
  }
  if (status.type() != fs::file_type::regular) {
    throw UsageError(path + " is not a regular file (a device, FIFO or socket), so not a " + what);
  }
}

}  // namespace

std::string readInputFile(const std::string& file, size_t maxBytes, const std::string& what) {
  std::string path = printable(file);  // as messages show it
  checkKind(file, path, what);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw UsageError("cannot read the " + what + " " + path + ": " + std::strerror(errno));
  // One byte more than allowed tells a file that is too large, however large it is.
  std::string bytes(maxBytes + 1, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) throw UsageError("cannot read the " + what + " " + path);
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.empty()) throw UsageError(path + ": the " + what + " is empty");
  if (bytes.size() > maxBytes) {
    throw UsageError(path + " is larger than a " + what + " can be (at most " + sizeText(maxBytes) +
                     ")");
  }
  return bytes;
}

}  // namespace cli
