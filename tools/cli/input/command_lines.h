// The lines a program writes to a session, split as they arrive: each byte is looked at once,
// and a line longer than kMaxBytes is refused as soon as it is, its rest dropped up to its end.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace cli {

class CommandLines {
 public:
  static constexpr size_t kMaxBytes = 4096;

  struct Line {
    std::string text;      // without its newline; for a line too long, its first bytes
    bool tooLong = false;  // longer than kMaxBytes: to be refused, not run
  };

  // Takes what the input brought.
  void add(const std::string& bytes);
  // The next whole line, or none yet.
  std::optional<Line> next();
  // At the end of the input: the last line, which had no newline, if any.
  std::optional<Line> rest();

 private:
  std::deque<Line> ready_;
  std::string current_;
  bool dropping_ = false;  // in a line already refused as too long
};

}  // namespace cli
