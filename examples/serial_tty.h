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

#ifdef __cplusplus
}
#endif

#endif /* SERIAL_TTY_H */
