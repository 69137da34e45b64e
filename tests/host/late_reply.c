/* The example's serial line when a read fails once in the middle of a measurement (a line that
 * drops out 0.5 s into TQ_GetXYZ(240)): the instrument still sends that measurement's reply, and
 * the next answers must be right all the same. Run by scripts/install-tests against tqsense-sim
 * in real time; prints what it measured and exits 0 when every answer is right. */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <time.h>
#include <tqsense/tqsense.h>

#include "serial_tty.h"

static SerialCallbacks* tty;
static double fail_at = -1.0; /* monotonic seconds; negative: not armed */

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int32_t TQ_CALL before_request(void) {
  return tty->beforeRequest();
}

static int32_t TQ_CALL read_byte(uint8_t* buffer, int32_t* count, int32_t reserved,
                                 float timeout_seconds) {
  if (fail_at >= 0 && now_seconds() >= fail_at) {
    fail_at = -1.0;
    return EIO;
  }
  return tty->readBytes(buffer, count, reserved, timeout_seconds);
}

static int32_t TQ_CALL write_frame(const uint8_t* frame, int32_t* length) {
  return tty->writeBytes(frame, length);
}

static int near(float value, double expected) {
  return fabs(value - expected) <= 0.005 * expected;
}

int main(int argc, char** argv) {
  SerialCallbacks line = {sizeof(SerialCallbacks), before_request, read_byte, write_frame};
  DeviceInfo info;
  float rate = 0, x = 0, y = 0, z = 0;
  uint32_t counts[8], ticks[8];
  uint8_t is_system = 0, serial_first = 0;
  uint32_t code;
  int right;
  if (argc != 2 || (tty = serial_tty_open(argv[1])) == NULL) return 2;
  if (!TQ_StartupComm(&info, &line) || !TQ_GetRefreshRate(&rate)) return 1;

  fail_at = now_seconds() + 0.5;
  if (TQ_GetXYZ(240, &x, &y, &z)) {
    printf("the measurement did not fail\n");
    return 1;
  }
  code = TQ_GetDetailedError(&is_system);
  printf("interrupted measurement: %s code %lu\n", is_system ? "system" : "library",
         (unsigned long)code);

  if (serial_tty_totals_stale() && !TQ_GetReadings(1, counts, ticks, 0)) return 1;
  right = TQ_GetXYZ(20, &x, &y, &z) == 1 && near(x, 76.04) && near(y, 80.0) && near(z, 87.11);
  printf("next measurement: X %.3f  Y %.3f  Z %.3f\n", x, y, z);
  right = right && TQ_ReadEEPROM(8, &serial_first) == 1 && serial_first == 'T';
  printf("calibration memory at 8: 0x%02X\n", serial_first);
  TQ_Shutdown();
  return right && is_system && code == EIO ? 0 : 1;
}
