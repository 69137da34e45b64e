#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "input/keys.h"

namespace cli {
namespace {

// The terminal's settings before the session; also read by the handler that quits at once.
termios saved{};
std::atomic<bool> changed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads it");

}  // namespace

Input::Input() : terminal_(isatty(STDIN_FILENO) == 1) {
  termios settings{};
  if (!terminal_ || tcgetattr(STDIN_FILENO, &settings) != 0) return;
  saved = settings;
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  restore_ = tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0;
  changed = restore_;
}

Input::~Input() {
  if (!restore_) return;
  changed = false;
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

void restoreTerminal() {
  if (changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

std::optional<std::string> Input::read(double seconds) {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  int ready = poll(&in, 1, static_cast<int>(seconds * 1000));
  if (ready <= 0) return std::string();  // nothing yet, or a signal
  char buffer[4096];
  ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return std::string();
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace cli
