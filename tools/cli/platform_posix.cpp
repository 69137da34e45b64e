// POSIX: strerror for system codes, SIGINT for Ctrl-C, isatty for terminals, new files.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "errors.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "platform.h"

namespace cli {
namespace {

void say(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// Runs in signal context. A first press leaves the running call alone; a later one writes what
// interrupt::quitOutput returns and never goes back to the interrupted code.
void onInterrupt(int) {
  if (interrupt::press() == 1) {
    say("\ntqsense-cli: interrupted: finishing the running call (Ctrl-C again to quit at once)\n");
    return;
  }
  say("\ntqsense-cli: interrupted again: quitting now\n");
  const std::string& output = interrupt::quitOutput();
  // write may take only part of the text, so the loop resumes at the first unwritten byte. A
  // result of 0 or below gives up, so that a failing standard output cannot keep the process from
  // quitting.
  for (size_t done = 0; done < output.size();) {
    ssize_t n = write(STDOUT_FILENO, output.data() + done, output.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  _exit(kExitInterrupted);
}

}  // namespace

const uint32_t interrupt::kStatus = EINTR;

void interrupt::install() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking wait returns EINTR and sees the press
  // Only SIGINT is caught here; other signals keep the disposition they had.
  sigaction(SIGINT, &action, nullptr);
}

std::string describeSystemCode(uint32_t code) {
  return systemCodeText(code) + " (errno " + std::to_string(code) + ")";
}

std::string systemCodeText(uint32_t code) {
  return std::strerror(static_cast<int>(code));
}

std::string systemCodeName(uint32_t code) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
  const char* name = strerrorname_np(static_cast<int>(code));
  return name ? name : "";
#else
  (void)code;
  return "";
#endif
}

void guardStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Only EBADF means that the descriptor is closed; one that is open, whatever it refers to, is
    // left untouched.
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
  // The request fails on a file or a pipe, which gives 0. A terminal that does not know its size
  // may succeed and report 0 columns, so callers get the same value for both.
  if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool isTerminal(FILE* stream) {
  return isatty(fileno(stream)) == 1;
}

std::string libraryVersionText() {
  return "";
}

bool writeNewFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // O_EXCL makes the test for an existing file and the creation one step, so a file already there
  // is never overwritten: the caller gets false. Every other failure throws.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) return false;
  if (fd < 0) throw std::runtime_error("cannot create " + path + ": " + describeSystemCode(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // A press can interrupt write, since install sets no SA_RESTART; the same bytes are then tried
    // again. After a partial write, say 600 of 1000 bytes, the next call starts at byte 600 with
    // 400 left.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // fsync runs only once every byte has been accepted, so true is returned only after the system
  // was asked to put the data on the device.
  bool written = done == bytes.size() && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 || !written) {
    throw std::runtime_error("cannot write " + path + ": " + describeSystemCode(error));
  }
  return true;
}

}  // namespace cli
