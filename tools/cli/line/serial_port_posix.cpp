// A POSIX terminal device: locked with flock and TIOCEXCL (cleared again on close), raw 8N1 at
// 115200 baud without flow control, and used without blocking: every wait is a poll() with a
// deadline.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "line/serial_port.h"
#include "output/printable.h"

namespace cli {
namespace {

constexpr double kSliceSeconds = 0.1;
constexpr double kWriteSeconds = 2.0;  // a request frame takes a few milliseconds at 115200 baud

int sliceMs(Clock::time_point deadline) {
  double left = std::min(secondsUntil(deadline), kSliceSeconds);
  return left > 0 ? static_cast<int>(left * 1000.0) + 1 : 0;
}

bool lineGone(int error) {
  return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

LineFault failure(int error) {
  return {lineGone(error) ? LineFault::kClosed : LineFault::kSystem, static_cast<uint32_t>(error)};
}

std::string errorText(int error) {
  return std::string(std::strerror(error)) + " (errno " + std::to_string(error) + ")";
}

// "cat (pid 812)": the name a process gave itself, which may hold any byte, printable.
std::string processName(const std::string& pid) {
  std::ifstream comm("/proc/" + pid + "/comm");
  std::string name;
  std::getline(comm, name);
  return (name.empty() ? std::string("process") : printable(name)) + " (pid " + pid + ")";
}

// Who holds an flock on the file at `path`, from /proc/locks: "tqsense-cli (pid 812)".
std::string lockHolder(const std::string& path) {
  struct stat file {};
  if (stat(path.c_str(), &file) != 0) return "";
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(file.st_dev), minor(file.st_dev),
                static_cast<unsigned long>(file.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, inode;
    fields >> number >> kind >> mode >> access >> pid >> inode;
    if (kind != "FLOCK" || inode != id) continue;
    return processName(pid);
  }
  return "";
}

PortError busy(const std::string& path) {
  std::string holder = lockHolder(path);
  return PortError(path +
                   " is busy: " + (holder.empty() ? std::string("another program") : holder) +
                   " has it open for its own use");
}

// Raw 8N1 at 115200 baud: no parity, one stop bit, no hardware or software flow control, no
// hang-up on close, modem lines ignored. Reads return EAGAIN when empty and 0 on hang-up.
void configure(int fd, const std::string& path) {
  auto check = [&](int result, const char* what) {
    if (result != 0) throw PortError(path + ": " + what + " failed: " + errorText(errno));
  };
  termios line{};
  check(tcgetattr(fd, &line), "reading the line settings");
  cfmakeraw(&line);
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  line.c_cflag |= CS8 | CLOCAL | CREAD;
  line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  check(cfsetispeed(&line, B115200), "setting the input speed");
  check(cfsetospeed(&line, B115200), "setting the output speed");
  check(tcsetattr(fd, TCSANOW, &line), "applying the line settings");
  // tcsetattr succeeds when any of the settings took: read them back.
  termios now{};
  check(tcgetattr(fd, &now), "reading the line settings back");
  const tcflag_t cflags = CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL | CLOCAL | CREAD;
  const tcflag_t iflags = IXON | IXOFF | IXANY;
  if ((now.c_cflag & cflags) != (line.c_cflag & cflags) ||
      (now.c_iflag & iflags) != (line.c_iflag & iflags) || cfgetispeed(&now) != B115200 ||
      cfgetospeed(&now) != B115200) {
    throw PortError(path + ": the port did not take 115200 baud 8N1 without flow control");
  }
  check(tcflush(fd, TCIOFLUSH), "flushing the port");
}

class PosixPort : public Line {
 public:
  explicit PosixPort(int fd) : fd_(fd) {}
  // TIOCEXCL stays on the device after close: cleared, so that the next program that is not
  // root can open it.
  ~PosixPort() override {
    if (exclusive_) ioctl(fd_, TIOCNXCL);
    close(fd_);
  }
  void markExclusive() { exclusive_ = true; }
  PosixPort(const PosixPort&) = delete;
  PosixPort& operator=(const PosixPort&) = delete;

  void discardInput() override { tcflush(fd_, TCIFLUSH); }

  LineFault readByte(uint8_t* byte, double timeoutSeconds) override {
    Clock::time_point deadline = after(timeoutSeconds);
    for (;;) {
      ssize_t n = read(fd_, byte, 1);
      if (n == 1) return {};
      if (n == 0) return {LineFault::kClosed, EIO};
      if (errno != EAGAIN && errno != EINTR) return failure(errno);
      if (secondsUntil(deadline) <= 0) {
        return {LineFault::kSilent, ETIMEDOUT, timeoutSeconds};
      }
      if (!waitTick()) return {LineFault::kInterrupted, EINTR};
      pollfd ready{fd_, POLLIN, 0};
      int polled = poll(&ready, 1, sliceMs(deadline));
      if (polled < 0 && errno != EINTR) return failure(errno);
      if (polled > 0 && (ready.revents & POLLIN) == 0) return {LineFault::kClosed, EIO};
    }
  }

  LineFault write(const uint8_t* bytes, size_t count) override {
    Clock::time_point deadline = after(kWriteSeconds);
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::write(fd_, bytes + done, count - done);
      if (n > 0) {
        done += static_cast<size_t>(n);  // a short write: the rest goes in the next round
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return failure(errno);
      if (secondsUntil(deadline) <= 0) return {LineFault::kStalled, ETIMEDOUT, kWriteSeconds};
      if (!waitTick()) return {LineFault::kInterrupted, EINTR};
      pollfd room{fd_, POLLOUT, 0};
      int polled = poll(&room, 1, sliceMs(deadline));
      if (polled < 0 && errno != EINTR) return failure(errno);
      if (polled > 0 && (room.revents & POLLOUT) == 0) return {LineFault::kClosed, EIO};
    }
    return {};
  }

 private:
  int fd_;
  bool exclusive_ = false;
};

}  // namespace

std::string portUsers(const std::string& path) {
  struct stat port {};
  if (stat(path.c_str(), &port) != 0 || !S_ISCHR(port.st_mode)) return "";
  std::string users;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return "";
  std::string self = std::to_string(getpid());
  while (dirent* entry = readdir(proc)) {
    std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    std::string folder = "/proc/" + pid + "/fd";
    DIR* fds = opendir(folder.c_str());
    if (fds == nullptr) continue;  // another user's process, or gone
    bool holds = false;
    while (dirent* fd = readdir(fds)) {
      struct stat file {};
      if (fd->d_name[0] == '.') continue;
      if (stat((folder + "/" + fd->d_name).c_str(), &file) == 0 && S_ISCHR(file.st_mode) &&
          file.st_rdev == port.st_rdev) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (!holds) continue;
    if (!users.empty()) users += ", ";
    users += processName(pid);
  }
  closedir(proc);
  return users;
}

std::unique_ptr<Line> openSerialPort(const std::string& path) {
  // O_NONBLOCK: a port whose carrier is down would otherwise block the open itself.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EBUSY) throw busy(path);
  if (fd < 0) throw PortError("cannot open " + path + ": " + errorText(errno));
  auto port = std::make_unique<PosixPort>(fd);
  if (!isatty(fd)) throw PortError(path + " is not a serial port (not a terminal device)");
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw busy(path);
    throw PortError("cannot lock " + path + ": " + errorText(errno));
  }
  if (ioctl(fd, TIOCEXCL) != 0) {
    throw PortError("cannot take " + path + " for exclusive use: " + errorText(errno));
  }
  port->markExclusive();
  configure(fd, path);
  return port;
}

}  // namespace cli
