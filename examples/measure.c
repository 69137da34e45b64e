/* Measures the display under the instrument: start-up, refresh rate, X, Y, Z, shut-down.
 *
 *   measure                the instrument's kernel driver
 *   measure /dev/ttyUSB0   a serial line, for example the pseudo-terminal of tqsense-sim
 */
#include <stdio.h>
#include <tqsense/tqsense.h>

#include "serial_tty.h"

/* Tells why the last call returned 0. Returns 1 for a warning, after which the outputs hold. */
static int report(const char* what) {
  uint8_t is_system = 0;
  uint32_t code = TQ_GetDetailedError(&is_system);
  const TQ_CodeText* text = is_system ? NULL : TQ_DescribeCode(code);
  int warning = !is_system && code >= TQ_FIRST_WARNING;
  if (text != NULL) {
    fprintf(stderr, "%s: %s: %s (%s)\n", what, warning ? "warning" : "failed", text->sentence,
            text->name);
  } else {
    fprintf(stderr, "%s: failed, %s code %lu (0x%lx)\n", what, is_system ? "system" : "library",
            (unsigned long)code, (unsigned long)code);
  }
  return warning;
}

static int measure(void) {
  float rate, x, y, z;
  /* On steady light: 0 with WARN_NO_REFRESH, and 60 Hz is used. */
  if (!TQ_GetRefreshRate(&rate) && !report("refresh rate")) return 1;
  printf("refresh rate %.2f Hz\n", rate);
  /* cd/m^2 over 20 frame periods; a warning (instrument status 1) still delivers the values. */
  if (!TQ_GetXYZ(20, &x, &y, &z) && !report("X, Y, Z")) return 1;
  printf("X %.2f  Y %.2f  Z %.2f cd/m^2\n", x, y, z);
  return 0;
}

int main(int argc, char** argv) {
  SerialCallbacks* line = NULL;
  DeviceInfo info;
  int status;
  if (argc > 1 && (line = serial_tty_open(argv[1])) == NULL) {
    perror(argv[1]);
    return 1;
  }
  if (!(line ? TQ_StartupComm(&info, line) : TQ_Startup(&info))) {
    report("start-up");
    return 1;
  }
  printf("model %u, serial number %.8s\n", info.modelCode, (const char*)info.serialNumber);
  status = measure();
  TQ_Shutdown();
  return status;
}
