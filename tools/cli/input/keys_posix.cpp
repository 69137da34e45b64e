#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cerrno>

#include "input/keys.h"

namespace cli {
namespace {

// The terminal's settings before the session and the session's own; also read by the handlers
// that quit at once, stop and continue.
termios saved{};
termios keys{};
std::atomic<bool> changed{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads it");

void handle(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Ctrl-Z: the shell gets its terminal back as it was, then the tool stops as it would have;
// once continued, the keys' mode is set again.
void onStop(int) {
  int error = errno;
  if (changed) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  handle(SIGTSTP, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);
  handle(SIGTSTP, onStop);
  if (changed) tcsetattr(STDIN_FILENO, TCSANOW, &keys);
  errno = error;
}

// `fg` after any stop (SIGSTOP too): the shell may have reset the terminal meanwhile.
void onContinue(int) {
  int error = errno;
  if (changed) tcsetattr(STDIN_FILENO, TCSANOW, &keys);
  errno = error;
}

}  // namespace

Input::Input() : terminal_(isatty(STDIN_FILENO) == 1) {
  termios settings{};
  if (!terminal_ || tcgetattr(STDIN_FILENO, &settings) != 0) return;
  saved = settings;
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  keys = settings;
  restore_ = tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0;
  changed = restore_;
  if (!restore_) return;
  handle(SIGTSTP, onStop);
  handle(SIGCONT, onContinue);
}

Input::~Input() {
  if (!restore_) return;
  handle(SIGTSTP, SIG_DFL);
  handle(SIGCONT, SIG_DFL);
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
