// POSIX: strerror for system codes, the signals that end a run, isatty for terminals.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "input/keys.h"
#include "line/interrupt.h"
#include "output/errors.h"
#include "output/exit_codes.h"
#include "platform/platform.h"

namespace cli {
namespace {

// Uses write rather than stdio because onInterrupt calls this from a signal handler, and the
// interrupted code may be in the middle of a stdio call.
void say(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// The first press only prints a notice and returns, so the running call can finish. Once
// interrupt::press returns anything but 1, the handler restores the terminal, writes the quit
// output and ends the process without returning.
void onInterrupt(int signal) {
  if (interrupt::press(signal) == 1) {
    say(signal == SIGINT ? "\ntqsense-cli: interrupted: finishing the running call (Ctrl-C again "
                           "to quit at once)\n"
        : signal == SIGTERM ? "\ntqsense-cli: SIGTERM: finishing the running call\n"
                            : "\ntqsense-cli: SIGHUP: finishing the running call\n");
    return;
  }
  say("\ntqsense-cli: interrupted again: quitting now\n");
  restoreTerminal();
  const std::string& output = interrupt::quitOutput(signal);
  for (size_t done = 0; done < output.size();) {
    ssize_t n = write(STDOUT_FILENO, output.data() + done, output.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // _exit runs no atexit handlers and flushes no stdio buffers, which is why the output above goes
  // straight to the descriptor. The status follows the shell's convention: SIGINT (2) gives 130,
  // SIGTERM (15) gives 143.
  _exit(128 + signal);
}

}  // namespace

const uint32_t interrupt::kStatus = EINTR;

void interrupt::install() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking wait returns EINTR and sees the press
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // A closed pipe or a file size limit fails the write instead of killing the tool mid-way.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

std::string describeSystemCode(uint32_t code) {
  return systemCodeText(code) + " (errno " + std::to_string(code) + ")";
}

std::string systemCodeText(uint32_t code) {
  return std::strerror(static_cast<int>(code));
}

std::string systemCodeName(uint32_t code) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
  // Returns null for a number that has no name, which must not reach the std::string constructor.
  const char* name = strerrorname_np(static_cast<int>(code));
  return name ? name : "";
#else
  (void)code;
  return "";
#endif
}

void guardStandardStreams() {
  // Ascending order matters: open takes the lowest free descriptor, so once the lower ones are in
  // use a closed 2 gets number 2 directly. Should another number come back, dup2 moves it into
  // place and the spare is closed.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

int terminalColumns(FILE* stream) {
  struct winsize size {};
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool isTerminal(FILE* stream) {
  return isatty(fileno(stream)) == 1;
}

std::string libraryVersionText() {
  return "";
}

std::string defaultBackupFolder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME counts as unset and HOME is tried instead, so the folder
  // never depends on the current directory. With /data the result is /data/tqsense/backups.
  if (data != nullptr && data[0] == '/') return std::string(data) + "/tqsense/backups";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    throw std::runtime_error(
        "neither XDG_DATA_HOME nor HOME is an absolute path: give --backup-dir");
  }
  return std::string(home) + "/.local/share/tqsense/backups";
}

}  // namespace cli
