/* SerialCallbacks over a POSIX terminal: raw, 115200 baud, one poll() per byte for the time-out.
 * A callback's non-zero status is an errno value, which the library reports as a system code. */
#define _DEFAULT_SOURCE /* cfmakeraw, with POSIX */
#include "serial_tty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int line = -1;

/* The instrument answers every request it received, also one whose call gave up early (a read
 * that timed out or failed, a host that stopped waiting). That late reply would be read as the
 * answer to the next request, so the line follows the reply frame of the last request through
 * the bytes it delivers, and before the next request it discards what comes until that frame has
 * passed, or until the longest time the reply could take has gone by. */
enum { OPEN1, OPEN2, HEADER, DATA, CLOSE1, CLOSE2 };
enum { CMD_MEASURE = 0xC1 };

static struct {
  int pending;          /* the last request's reply has not been seen in full */
  uint8_t request;      /* the request code of the last frame written */
  int lost_measurement; /* a measurement's reply was discarded since the last one read */
  double deadline;      /* monotonic seconds: by then the reply has come, or will not */
  int at;               /* where in the reply frame the line is */
  unsigned stored;      /* header or data bytes seen */
  unsigned length;      /* data bytes the header announced */
  uint8_t header[8];
} reply;

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static uint32_t big_endian(const uint8_t* bytes, int count) {
  uint32_t value = 0;
  int i;
  for (i = 0; i < count; ++i) value = value * 256u + bytes[i];
  return value;
}

/* Seconds a request may take to be answered: 5 s, plus the measuring time for the three
 * measurement requests (their 24-bit microsecond parameter, and CMD_MEASURE's long window). */
static double longest_answer(const uint8_t* frame, int32_t length) {
  double micros = (double)big_endian(frame + 4, 3);
  switch (frame[3]) {
    case CMD_MEASURE: /* its long window at bytes 6 and 7 of the data */
      return 5.0 + (micros + (length >= 18 ? (double)big_endian(frame + 16, 2) : 0.0)) / 1e6;
    case 0xC2: /* CMD_SCAN_LEVELS */
    case 0xC3: /* CMD_MEASURE_PERIOD */
      return 5.0 + micros / 1e6;
    default:
      return 5.0;
  }
}

static void request_sent(const uint8_t* frame, int32_t length) {
  reply.pending = 1;
  reply.request = frame[3];
  reply.deadline = now_seconds() + longest_answer(frame, length);
  reply.at = OPEN1;
}

/* Follows one byte of the reply frame: "RU", 8 header bytes (bytes 6 and 7: the data length,
 * least significant first), the data, "PO". A byte out of place starts the search again. */
static void reply_byte(uint8_t byte) {
  switch (reply.at) {
    case OPEN1:
      if (byte == 'R') reply.at = OPEN2;
      break;
    case OPEN2:
      if (byte == 'U') {
        reply.at = HEADER;
        reply.stored = 0;
      } else if (byte != 'R') {
        reply.at = OPEN1;
      }
      break;
    case HEADER:
      reply.header[reply.stored++] = byte;
      if (reply.stored == 8) {
        reply.length = reply.header[6] + 256u * reply.header[7];
        reply.stored = 0;
        reply.at = reply.length > 0 ? DATA : CLOSE1;
      }
      break;
    case DATA:
      if (++reply.stored == reply.length) reply.at = CLOSE1;
      break;
    case CLOSE1:
      reply.at = byte == 'P' ? CLOSE2 : OPEN1;
      break;
    default:
      if (byte == 'O') reply.pending = 0;
      reply.at = OPEN1;
      break;
  }
}

/* Discards the rest of an abandoned reply (see above), then whatever else the line holds. */
static int32_t TQ_CALL before_request(void) {
  if (reply.pending && reply.request == CMD_MEASURE) reply.lost_measurement = 1;
  while (reply.pending) {
    double left = reply.deadline - now_seconds();
    struct pollfd ready;
    uint8_t byte;
    ready.fd = line;
    ready.events = POLLIN;
    ready.revents = 0;
    if (left <= 0 || poll(&ready, 1, (int)(left * 1000.0) + 1) <= 0) break;
    if (read(line, &byte, 1) != 1) break;
    reply_byte(byte);
  }
  reply.pending = 0;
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
      reply_byte(buffer[0]);
      if (!reply.pending && reply.request == CMD_MEASURE) reply.lost_measurement = 0;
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
      if (done > 0) request_sent(frame, *length);
      return errno;
    }
    if (n > 0) done += (int32_t)n;
  }
  request_sent(frame, *length);
  return 0;
}

int serial_tty_totals_stale(void) {
  return reply.lost_measurement || (reply.pending && reply.request == CMD_MEASURE);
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
