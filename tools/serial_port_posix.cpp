// SerialCallbacks over a POSIX tty: raw, 115200 baud, one poll() per byte for the time-out.
#include "serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tool {
namespace {

// Set by openSerialPort() and shared by the callbacks, which get no handle of their own; a second
// open redirects them all.
int portFd = -1;

int32_t TQ_CALL discardStaleInput() {
  tcflush(portFd, TCIFLUSH);
  return 0;
}

int32_t TQ_CALL readOneByte(uint8_t* buffer, int32_t*, int32_t, float timeoutSeconds) {
  pollfd ready{portFd, POLLIN, 0};
  // poll() takes whole milliseconds; rounding up keeps a short wait from becoming none: 0.0004 s
  // gives 1 ms, not 0.
  int waitMs = static_cast<int>(std::ceil(timeoutSeconds * 1000.0f));
  int n = poll(&ready, 1, waitMs);
  if (n == 0) return ETIMEDOUT;
  if (n < 0) return errno;
  ssize_t got = read(portFd, buffer, 1);
  if (got == 1) return 0;
  // A read of 0 bytes is end of file and leaves errno unset, so it needs a code of its own.
  return got == 0 ? EIO : errno;
}

int32_t TQ_CALL writeFrame(const uint8_t* frame, int32_t* length) {
  int32_t done = 0;
  while (done < *length) {
    ssize_t n = write(portFd, frame + done, static_cast<size_t>(*length - done));
    // write() may take part of the frame or be interrupted by a signal; both go round again from
    // the first unsent byte.
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0) done += static_cast<int32_t>(n);
  }
  return 0;
}

SerialCallbacks callbacks = {sizeof(SerialCallbacks), discardStaleInput, readOneByte, writeFrame};

}  // namespace

SerialCallbacks* openSerialPort(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  termios line{};
  if (tcgetattr(fd, &line) == 0) {
    cfmakeraw(&line);
    cfsetispeed(&line, B115200);
    cfsetospeed(&line, B115200);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver.
    line.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &line);
  }
  portFd = fd;
  return &callbacks;
}

}  // namespace tool
