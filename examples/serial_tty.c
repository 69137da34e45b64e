/* SerialCallbacks over a POSIX terminal: raw, 115200 baud, one poll() per byte for the time-out.
 * A callback's non-zero status is an errno value, which the library reports as a system code. */
#define _DEFAULT_SOURCE /* cfmakeraw, with POSIX */
#include "serial_tty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <tqsense/reply_watch.h>
#include <unistd.h>

static int line = -1;

/* The instrument answers every request it received, also one whose call gave up early; the watch
 * (tqsense/reply_watch.h) follows the reply frames through what the line delivers, so that before
 * the next request the line discards a late reply until it has passed, or until the longest time
 * it could take has gone by, instead of handing it to the library as the next answer. */
static TQ_ReplyWatch watch;

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Discards the rest of an abandoned reply (see above), then whatever else the line holds. */
static int32_t TQ_CALL before_request(void) {
  double left;
  while ((left = TQ_ReplyWatchOwed(&watch, now_seconds())) > 0) {
    struct pollfd ready;
    uint8_t byte;
    ready.fd = line;
    ready.events = POLLIN;
    ready.revents = 0;
    if (poll(&ready, 1, (int)(left * 1000.0) + 1) < 0 && errno != EINTR) break;
    if ((ready.revents & POLLIN) == 0) continue; /* the time left decides */
    if (read(line, &byte, 1) != 1) break;
    TQ_ReplyWatchDiscarded(&watch, byte);
  }
  tcflush(line, TCIFLUSH);
  return 0;
}

static int32_t TQ_CALL read_byte(uint8_t* buffer, int32_t* count, int32_t reserved,
                                 float timeout_seconds) {
  struct pollfd ready;
  int n;
  (void)count;
  (void)reserved;
  ready.fd = line;
  ready.events = POLLIN;
  ready.revents = 0;
  n = poll(&ready, 1, (int)(timeout_seconds * 1000.0f) + 1);
  if (n == 0) return ETIMEDOUT;
  if (n < 0) return errno;
  switch (read(line, buffer, 1)) {
    case 1:
      TQ_ReplyWatchRead(&watch, buffer[0]);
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
    if (n < 0 && errno != EINTR) {
      int failure = errno;
      if (done > 0) TQ_ReplyWatchWritten(&watch, frame, *length, now_seconds());
      return failure;
    }
    if (n > 0) done += (int32_t)n;
  }
  TQ_ReplyWatchWritten(&watch, frame, *length, now_seconds());
  return 0;
}

int serial_tty_totals_stale(void) {
  return TQ_ReplyWatchTotalsStale(&watch);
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
