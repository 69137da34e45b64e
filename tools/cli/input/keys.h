// Standard input of a session: keys from a terminal, taken one at a time without echo (Ctrl-C
// still interrupts), or the lines a program writes. Every wait is bounded, so that the session
// sees Ctrl-C.
#pragma once

#include <optional>
#include <string>

namespace cli {

class Input {
 public:
  // On a terminal, switches it to single keys; the destructor restores it.
  Input();
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  bool terminal() const { return terminal_; }
  // Waits up to `seconds` for input: the bytes there are, empty when none came (or Ctrl-C ended
  // the wait), none at the end of the input.
  std::optional<std::string> read(double seconds);

 private:
  bool terminal_ = false;
  bool restore_ = false;
};

// Puts the terminal back as an Input found it, when one changed it: for quitting at once, where
// no destructor runs. Async-signal-safe.
void restoreTerminal();

}  // namespace cli
