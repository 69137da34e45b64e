/* A C host under a storm of failed reads: in each round a read fails at a random moment of a
 * measurement (a line that drops out), and the host then makes a call whose answer it checks.
 *
 *   storm_host naive|helper ROUNDS SEED PORT
 *
 * naive: the serial callbacks most hosts write, which flush the input in beforeRequest and no
 * more. helper: the example's line (examples/serial_tty.c over tqsense/reply_watch.h), which
 * discards a late reply and takes a short reading after a lost measurement. Both see the same
 * rounds for the same SEED. Run by scripts/install-tests against tqsense-sim (modulated-120) in
 * real time; prints one line per round ("right", "wrong ...", "error ...") and then
 * "N right, N wrong, N error". Exits 0 when it could start, whatever the rounds gave. */
#define _DEFAULT_SOURCE /* cfmakeraw, with POSIX */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <tqsense/tqsense.h>
#include <unistd.h>

#include "serial_tty.h"

static SerialCallbacks* tty;  /* the helper's line */
static int naive_line = -1;   /* the naive host's terminal */
static double fail_at = -1.0; /* monotonic seconds; negative: not armed */

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int naive_open(const char* path) {
  struct termios settings;
  naive_line = open(path, O_RDWR | O_NOCTTY);
  if (naive_line < 0 || tcgetattr(naive_line, &settings) != 0) return 0;
  cfmakeraw(&settings);
  cfsetispeed(&settings, B115200);
  cfsetospeed(&settings, B115200);
  settings.c_cflag |= CLOCAL | CREAD;
  return tcsetattr(naive_line, TCSANOW, &settings) == 0;
}

static int32_t TQ_CALL naive_before(void) {
  tcflush(naive_line, TCIFLUSH);
  return 0;
}

static int32_t TQ_CALL naive_read(uint8_t* buffer, int32_t* count, int32_t reserved,
                                  float timeout_seconds) {
  struct pollfd ready;
  (void)count;
  (void)reserved;
  ready.fd = naive_line;
  ready.events = POLLIN;
  ready.revents = 0;
  switch (poll(&ready, 1, (int)(timeout_seconds * 1000.0f) + 1)) {
    case 0:
      return ETIMEDOUT;
    case 1:
      return read(naive_line, buffer, 1) == 1 ? 0 : EIO;
    default:
      return errno;
  }
}

static int32_t TQ_CALL naive_write(const uint8_t* frame, int32_t* length) {
  return write(naive_line, frame, (size_t)*length) == *length ? 0 : EIO;
}

static int32_t TQ_CALL helper_before(void) {
  return tty->beforeRequest();
}

static int32_t TQ_CALL helper_read(uint8_t* buffer, int32_t* count, int32_t reserved,
                                   float timeout_seconds) {
  return tty->readBytes(buffer, count, reserved, timeout_seconds);
}

static int32_t TQ_CALL helper_write(const uint8_t* frame, int32_t* length) {
  return tty->writeBytes(frame, length);
}

/* The read callback of either host, failing once when the armed moment has come. */
static SerialCallbacks host;
static int32_t(TQ_CALL* host_read)(uint8_t*, int32_t*, int32_t, float);

static int32_t TQ_CALL storm_read(uint8_t* buffer, int32_t* count, int32_t reserved,
                                  float timeout_seconds) {
  if (fail_at >= 0 && now_seconds() >= fail_at) {
    fail_at = -1.0;
    return EIO;
  }
  return host_read(buffer, count, reserved, timeout_seconds);
}

static int near(float value, double expected) {
  return fabs(value - expected) <= 0.005 * expected;
}

int main(int argc, char** argv) {
  DeviceInfo info;
  float rate = 0, x = 0, y = 0, z = 0;
  uint32_t counts[8], ticks[8];
  int helper, rounds, round, right = 0, wrong = 0, errors = 0;
  if (argc != 5) return 2;
  helper = strcmp(argv[1], "helper") == 0;
  rounds = atoi(argv[2]);
  srand((unsigned)atoi(argv[3]));
  if (helper) {
    SerialCallbacks line = {sizeof(SerialCallbacks), helper_before, helper_read, helper_write};
    if ((tty = serial_tty_open(argv[4])) == NULL) return 2;
    host = line;
  } else {
    SerialCallbacks line = {sizeof(SerialCallbacks), naive_before, naive_read, naive_write};
    if (!naive_open(argv[4])) return 2;
    host = line;
  }
  host_read = host.readBytes;
  host.readBytes = storm_read;
  if (!TQ_StartupComm(&info, &host) || !TQ_GetRefreshRate(&rate)) return 2;

  for (round = 0; round < rounds; ++round) {
    uint8_t byte = 0;
    /* A read fails somewhere in a measurement of 60 frame periods (0.5 s at 120 Hz). */
    fail_at = now_seconds() + 0.6 * rand() / RAND_MAX;
    TQ_GetXYZ(60, &x, &y, &z);
    fail_at = -1.0;
    if (helper && serial_tty_totals_stale()) TQ_GetReadings(1, counts, ticks, 0);
    if (round % 2 == 0) {
      x = y = z = 0;
      if (!TQ_GetXYZ(12, &x, &y, &z)) {
        printf("error xyz: code %lu\n", (unsigned long)TQ_GetDetailedError(NULL));
        ++errors;
      } else if (near(x, 76.04) && near(y, 80.0) && near(z, 87.11)) {
        printf("right\n");
        ++right;
      } else {
        printf("wrong xyz: X %.3f  Y %.3f  Z %.3f\n", x, y, z);
        ++wrong;
      }
    } else if (TQ_ReadEEPROM(8, &byte) != 1) {
      printf("error eeprom: code %lu\n", (unsigned long)TQ_GetDetailedError(NULL));
      ++errors;
    } else if (byte == 'T') {
      printf("right\n");
      ++right;
    } else {
      printf("wrong eeprom: 0x%02X at 8\n", byte);
      ++wrong;
    }
    fflush(stdout);
  }
  TQ_Shutdown();
  printf("%d right, %d wrong, %d error\n", right, wrong, errors);
  return 0;
}
