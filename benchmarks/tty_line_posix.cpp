/*
 * Serves the serial callbacks from one process-wide descriptor, which openTtyLine sets before
 * handing them out; a non-zero status is an errno value.
 */
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "tty_line.h"

namespace {

int line = -1;

int32_t TQ_CALL flushInput() {
  tcflush(line, TCIFLUSH);
  return 0;
}

int32_t TQ_CALL readOneByte(uint8_t* buffer, int32_t*, int32_t, float timeoutSeconds) {
  pollfd ready{line, POLLIN, 0};
  // poll() takes whole milliseconds: rounding up makes 0.5 ms wait 1, where truncation would not
  // wait at all.
  int polled = poll(&ready, 1, static_cast<int>(std::ceil(timeoutSeconds * 1000.0f)));
  if (polled <= 0) return polled == 0 ? ETIMEDOUT : errno;
  return read(line, buffer, 1) == 1 ? 0 : EIO;
}

int32_t TQ_CALL writeFrame(const uint8_t* frame, int32_t* length) {
  // write() may accept part of a frame: after 5 of 12 bytes the next pass sends the other 7. EINTR
  // only repeats the pass.
  for (int32_t done = 0; done < *length;) {
    ssize_t n = write(line, frame + done, static_cast<size_t>(*length - done));
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0) done += static_cast<int32_t>(n);
  }
  return 0;
}

SerialCallbacks callbacks = {sizeof(SerialCallbacks), flushInput, readOneByte, writeFrame};

}  // namespace

SerialCallbacks* openTtyLine(const std::string& path) {
  if (line >= 0) close(line);
  line = open(path.c_str(), O_RDWR | O_NOCTTY);
  termios settings{};
  if (line < 0 || tcgetattr(line, &settings) != 0) return nullptr;
  cfmakeraw(&settings);
  cfsetispeed(&settings, B115200);
  cfsetospeed(&settings, B115200);
  // CLOCAL ignores the modem control lines; CREAD enables the receiver.
  settings.c_cflag |= CLOCAL | CREAD;
  return tcsetattr(line, TCSANOW, &settings) == 0 ? &callbacks : nullptr;
}
