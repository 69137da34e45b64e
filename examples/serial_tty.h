/* SerialCallbacks over a POSIX terminal, such as a USB serial adapter (/dev/ttyUSB0) or the
 * pseudo-terminal of tqsense-sim: what a host with its own serial line hands to TQ_StartupComm. */
#ifndef SERIAL_TTY_H
#define SERIAL_TTY_H

#include <tqsense/tqsense.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the terminal raw at 115200 baud and returns callbacks that use it; NULL with errno set
 * when it cannot be opened. One line per process: it stays open until the process ends. */
SerialCallbacks* serial_tty_open(const char* path);

/* 1 when a measurement's reply was lost (its call failed while reading it) since the last
 * measurement read in full. The instrument counted that measurement's pulses into its running
 * totals all the same, and the library takes each measurement's counts as the increase of those
 * totals since the last reply it decoded, so the next measurement would count both: take one
 * short reading first and discard it, for example TQ_GetReadings(1, counts, ticks, 0). */
int serial_tty_totals_stale(void);

#ifdef __cplusplus
}
#endif

#endif /* SERIAL_TTY_H */
