/* SerialCallbacks over a POSIX terminal: raw, 115200 baud, one poll() per byte for the time-out.
 * A callback's non-zero status is an errno value, which the library reports as a system code. */
#define _DEFAULT_SOURCE /* cfmakeraw, with POSIX */
#include "serial_tty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

static int line = -1;

/* Drops what the line still holds from an earlier reply. */
static int32_t TQ_CALL before_request(void) {
  tcflush(line, TCIFLUSH);
  return 0;
}

static int32_t TQ_CALL read_byte(uint8_t* buffer, int32_t* count, int32_t reserved,
                                 float timeout_seconds) {
  struct pollfd ready = {line, POLLIN, 0};
  int n = poll(&ready, 1, (int)(timeout_seconds * 1000.0f) + 1);
  (void)count;
  (void)reserved;
  if (n == 0) return ETIMEDOUT;
  if (n < 0) return errno;
  switch (read(line, buffer, 1)) {
    case 1:
      return 0;
    case 0:
      return EIO;
    default:
      return errno;
  }
}

static int32_t TQ_CALL write_frame(const uint8_t* frame, int32_t* length) {
  int32_t done = 0;
  while (done < *length) {
    ssize_t n = write(line, frame + done, (size_t)(*length - done));
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0) done += (int32_t)n;
  }
  return 0;
}

static SerialCallbacks callbacks = {sizeof(SerialCallbacks), before_request, read_byte,
                                    write_frame};

SerialCallbacks* serial_tty_open(const char* path) {
  struct termios settings;
  int fd = open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) return NULL;
  if (tcgetattr(fd, &settings) == 0) {
    cfmakeraw(&settings);
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    settings.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &settings);
  }
  line = fd;
  return &callbacks;
}
