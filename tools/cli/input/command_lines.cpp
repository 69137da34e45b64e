/*
 * Cuts incoming bytes into lines at each '\n' and carries an unfinished tail over to the next
 * add(); rest() hands out that tail once next() has run dry.
 */
#include "input/command_lines.h"

#include <cstring>

namespace cli {

void CommandLines::add(const std::string& bytes) {
  const char* at = bytes.data();
  const char* end = at + bytes.size();
  while (at < end) {
    const char* newline = static_cast<const char*>(std::memchr(at, '\n', end - at));
    const char* stop = newline ? newline : end;
    if (!dropping_) {
      size_t room = kMaxBytes - current_.size();
      size_t taken = std::min(room, static_cast<size_t>(stop - at));
      current_.append(at, taken);
      // Exactly kMaxBytes still fits. Byte 4097 queues the first 4096 as too long, and dropping_
      // swallows what follows, across calls too, until a newline.
      if (static_cast<size_t>(stop - at) > room) {
        ready_.push_back({current_, true});
        current_.clear();
        dropping_ = true;
      }
    }
    if (!newline) break;
    if (!dropping_) ready_.push_back({current_, false});
    current_.clear();
    dropping_ = false;
    at = newline + 1;
  }
}

std::optional<CommandLines::Line> CommandLines::next() {
  if (ready_.empty()) return std::nullopt;
  Line line = std::move(ready_.front());
  ready_.pop_front();
  return line;
}

std::optional<CommandLines::Line> CommandLines::rest() {
  // A line being dropped was already queued as too long.
  if (dropping_ || current_.empty()) return std::nullopt;
  Line line{current_, false};
  current_.clear();
  return line;
}

}  // namespace cli
