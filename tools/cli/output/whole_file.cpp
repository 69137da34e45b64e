/*
 * Replaces a file in one step, giving the new text its final name only after it has been written
 * out.
 */
#include "output/whole_file.h"

#include <filesystem>
#include <fstream>

#include "line/session.h"

namespace cli {

void writeWholeFile(const std::string& path, const std::string& text, const std::string& what) {
  std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing brings a write error to light before the old file is replaced; the scope then
    // closes the stream ahead of the rename.
    if (!out.flush()) throw Failure("cannot write the " + what + " " + partial, kExitFailed);
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) {
    std::filesystem::remove(partial, error);
    throw Failure("cannot write the " + what + " " + path + ": " + error.message(), kExitFailed);
  }
}

}  // namespace cli
