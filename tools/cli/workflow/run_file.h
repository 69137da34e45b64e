// The run file: one JSON object a line (NDJSON), the source of truth of a verification. Its
// first line says what wrote it and its format; then the settings and the patches planned, the
// instrument, and one line per reading, each written through to the disk before the next patch
// is shown, so that a run cut short keeps every reading it took.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>
#include "tqcolour/colour.h"

#include "platform/output_file.h"

namespace cli {

using Json = nlohmann::ordered_json;

constexpr int kRunFormat = 1;

// Appends lines to a run file, each one synced to the disk.
class RunWriter {
 public:
  // A new run: the file must not exist (a run is never overwritten). Throws UsageError when it
  // exists or cannot be made.
  static RunWriter create(const std::string& path);
  // Continues a run: appends to the existing file. Throws UsageError when it cannot be opened.
  static RunWriter append(const std::string& path);

  // Writes `line` as one line and syncs it; throws Failure when the write or the sync fails
  // (a line that did not fit is taken back).
  void write(const Json& line);
  // Ends a line that a run cut off, so that the next line starts on its own.
  void endTornLine();
  const std::string& path() const { return file_->path(); }

 private:
  explicit RunWriter(std::unique_ptr<OutputFile> file) : file_(std::move(file)) {}
  std::unique_ptr<OutputFile> file_;
};

struct RunRecords {
  std::vector<Json> lines;
  // Lines cut off in the middle of their writing (a crash, a full disk before a resume), by
  // number: left out, and said.
  std::vector<size_t> tornLines;
  bool endsWithNewline = true;  // else a resume starts a new line first
};

// The X, Y, Z a reading's line holds (0 for a value it lacks).
tqcolour::Xyz xyzOfLine(const Json& line);

// STEM-YYYYMMDD-HHMMSS.ndjson, in local time: a new run file's name.
std::string stampedRunName(const std::string& stem);

// The lines of a run file's text. Throws UsageError, naming the file, when the text is not a run
// file of a format this tool reads.
RunRecords parseRunFile(const std::string& text, const std::string& path);
// Reads and parses the file (up to 64 MiB).
RunRecords readRunFile(const std::string& path);

}  // namespace cli
