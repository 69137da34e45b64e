// Every file the tool writes goes through here, in one of three ways: a new file that must not
// exist (eeprom dump --out, backups), a file replaced as a whole or made (--plot, --trace), and a
// file appended to or made (--log). Each is a regular file: a device, FIFO, socket, directory or
// symbolic link at the path is refused, by outputRefusal() before the instrument is started and
// again when the file is written, where no link is followed and no open can block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

enum class OutputKind { kNew, kReplace, kAppend };

// Why `path` cannot take an output of `kind`, as a sentence that names it ("/dev/full is a
// device, not a regular file"); empty when it can. Looks only: creates and changes nothing.
std::string outputRefusal(const std::string& path, OutputKind kind);

// Creates `path` and writes `bytes` to it, flushed to the disk. False when the file exists; an
// existing file, or a link in its place, is never overwritten. Throws std::runtime_error on any
// other failure.
bool writeNewFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Puts `bytes` in place of `path` as a whole: written to a private temporary beside it (made
// exclusively, so that nothing planted there is followed), flushed, and renamed over `path` only
// while that is a regular file or absent. Throws std::runtime_error with the sentence.
void replaceFile(const std::string& path, const std::string& bytes);

// A file written as the run goes: kReplace puts a new file in place of `path` at once (as
// replaceFile does), kAppend opens `path` at its end or makes it. Throws std::runtime_error with
// the refusal or the system's error.
class OutputFile {
 public:
  OutputFile(const std::string& path, OutputKind kind);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `text`; kAppend under an exclusive lock at the end of the file, so that the
  // writes of several runs never interleave, and not at all when it fails. 0, or the system's
  // code of the failure.
  uint32_t write(const std::string& text);
  // Puts what was written on the disk itself (a run file's reading survives a crash). 0, or the
  // system's code of the failure.
  uint32_t sync();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  OutputKind kind_;
  long long handle_;  // a file descriptor, or a Windows HANDLE
};

}  // namespace cli
