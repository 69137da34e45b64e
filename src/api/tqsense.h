/* tqsense: host library of the tqsense display colorimeter.
 *
 * One instrument per process. Start it with TQ_Startup (kernel driver) or TQ_StartupComm (serial
 * callbacks of the host), measure the refresh rate with TQ_GetRefreshRate, then read X, Y, Z with
 * TQ_GetXYZ or raw counts with TQ_GetReadings, and stop with TQ_Shutdown.
 *
 * Results: every function returns 1 on success and 0 on failure or warning (TQ_ReadEEPROM and
 * TQ_WriteEEPROM also 2); TQ_GetDetailedError then tells which. An export that needs the
 * instrument checks, in this order, that it is started (else ERR_NOT_STARTED), its arguments
 * (else ERR_BAD_ARGUMENT) and, for a measurement synchronised to the refresh, that a refresh rate
 * is known (else ERR_NO_REFRESH_RATE); a failed check writes no output and changes nothing else.
 *
 * The recorded code: exports do not clear it on entry; each request to the instrument clears it
 * when it starts. So it describes a call only when the call returned 0 (after a success it is
 * normally 0, or ERR_TIMEOUT when a request over the driver needed its second attempt). It
 * belongs to the last call that ran, on any thread; a refused call (below) leaves it alone.
 *
 * Blocking: every export runs on the caller's thread and returns only when it is done. A request
 * over the driver waits at most twice 5 s (plus the measuring time for a measurement); over a
 * serial line the waiting happens in the host's readBytes, with the time-out the library passes.
 *
 * Threads: the library keeps one process-wide state and serves one call at a time. A call made
 * while another call of the library is running (from another thread, or from inside a serial
 * callback) returns 0 at once, before any other check, with the system code 170 (ERROR_BUSY, flag
 * byte 1), and changes nothing else, the running call's recorded code neither; TQ_Shutdown, which
 * returns nothing, is refused the same way. The refusal is kept for the thread that made the call:
 * TQ_GetDetailedError on that thread (also from a callback) reports 170 until that thread's next
 * call runs; on other threads it reports what the calls that ran left. A host that calls the
 * library from several threads makes them take turns (one lock for all calls).
 *
 * The header compiles as C89 and later and as C++98 and later. */
#ifndef TQSENSE_H
#define TQSENSE_H

#include <stdint.h>

/* The library's version, that of the CMake package and of the Python package. */
#define TQSENSE_VERSION_MAJOR 1
#define TQSENSE_VERSION_MINOR 0
#define TQSENSE_VERSION_PATCH 0

#if defined(_WIN32)
#define TQ_CALL __cdecl
#if defined(TQSENSE_STATIC) /* linked into the host's program (add_subdirectory, static) */
#define TQ_API
#elif defined(TQSENSE_BUILDING)
#define TQ_API __declspec(dllexport)
#else
#define TQ_API __declspec(dllimport)
#endif
#else
#define TQ_CALL
#define TQ_API __attribute__((visibility("default")))
#endif

/* inline is C99 and C++; C89 compilers spell it their own way. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define TQ_INLINE inline
#elif defined(__GNUC__) || defined(__clang__)
#define TQ_INLINE __inline__
#elif defined(_MSC_VER)
#define TQ_INLINE __inline
#else
#define TQ_INLINE
#endif

/* The null pointer the header returns: nullptr where C++ has it, so that C++ hosts that warn
 * about 0 as a null pointer (-Wzero-as-null-pointer-constant) build this header cleanly. */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600))
#define TQ_NULL nullptr
#elif defined(__cplusplus) && defined(__GNUC__)
#define TQ_NULL __null
#else
#define TQ_NULL 0
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of TQ_GetDetailedError when its flag byte is 0. Errors (below TQ_FIRST_WARNING): the call
 * did not complete. Warnings (from TQ_FIRST_WARNING up): the call ran and its outputs are
 * written; WARN_ALREADY_STARTED is the exception, a refused start-up that did nothing. When the
 * flag byte is 1 the code is the operating system's (GetLastError, errno) or the status a serial
 * callback returned, and may have any value, also one of these. */
enum {
  ERR_NOT_STARTED = 0x10001,
  ERR_BAD_ARGUMENT = 0x10002,
  ERR_NO_REFRESH_RATE = 0x10003,
  ERR_BAD_REPLY = 0x10004,
  ERR_TIMEOUT = 0x10006,
  WARN_ALREADY_STARTED = 0x20001,
  WARN_DEVICE_STATUS_1 = 0x20002,
  WARN_DEVICE_STATUS_2 = 0x20003,
  WARN_NO_REFRESH = 0x20004
};

/* Library codes from this value up are warnings. */
#define TQ_FIRST_WARNING 0x20000

/* Filled by a successful start-up. */
typedef struct DeviceInfo {
  uint16_t modelCode;          /* 770 on the primary device object, 769 otherwise */
  uint16_t calibrationVersion; /* version word of the calibration memory */
  uint8_t serialNumber[8];     /* in calibration-memory order, not NUL-terminated */
} DeviceInfo;

/* The host's serial line, for TQ_StartupComm. Each request is one call of beforeRequest, one of
 * writeBytes with the whole request frame, then one readBytes per byte of the reply frame. All
 * three are called on the thread of the export that makes the request, while that call is running:
 * a callback may call TQ_GetDetailedError; any other export it calls returns 0 at once with the
 * system code 170 (ERROR_BUSY) and changes nothing else, and the running call goes on (its own
 * code is again what TQ_GetDetailedError reports once it has returned).
 *
 * Status 0 means success; any other status is the host's own error code, which the call reports
 * with the flag byte 1 (no retry). The record is kept by pointer, not copied, and read at every
 * request: it must stay valid until the next start-up. structSize must be sizeof(SerialCallbacks):
 * 16 on 32-bit Windows, 32 on 64-bit targets, where the three pointers are 8 bytes each.
 *
 * Late replies. The instrument answers every request it received in full, also one whose call
 * ended early: a readBytes that timed out or failed, a host that gave up (Ctrl-C), a framing error.
 * That reply still arrives, possibly seconds later (a measurement answers only when it has
 * measured), and the next request would read it as its own answer: wrong values as success. A
 * flush of the input in beforeRequest does not help, because the late reply may arrive after it.
 * So a host remembers whether the reply to the request it wrote last was seen in full (the reply
 * frame: "RU", 8 header bytes whose bytes 6 and 7 give n, least significant first, n data bytes,
 * "PO"); if not, its next beforeRequest discards what the line delivers until that reply has come
 * and gone or the longest time it could take has passed: 5 s plus the measuring time of a
 * measurement request, counted from the write. The request frame that writeBytes gets tells which
 * request it is and how long it measures: "KA"; the request type (0x40 or 0xC0); the request code
 * at byte 3 (0xC1 CMD_MEASURE, 0xC2 CMD_SCAN_LEVELS, 0xC3 CMD_MEASURE_PERIOD measure); value and
 * index at bytes 4 to 7, where a measurement request holds its measuring time in microseconds at
 * bytes 4 to 6, most significant first; the data length at bytes 8 and 9, least significant
 * first; the data (CMD_MEASURE: 8 bytes, its long window in microseconds at frame bytes 16 and 17,
 * most significant first); "PO". tqsense/reply_watch.h, a header-only helper installed beside
 * this header, follows the frames this way for a host's callbacks; the example's serial_tty.c uses
 * it.
 *
 * A lost CMD_MEASURE reply (request 0xC1) has one more effect: the instrument counted that
 * measurement's pulses into its running totals, and the next measurement's counts are the
 * increase since the last reply the library decoded, so they would hold both. After one, take
 * one short reading and discard it (TQ_GetReadings of 1 frame period). */
typedef struct SerialCallbacks {
  uint32_t structSize;
  /* Called once per request, before its frame is written; the result is ignored. */
  int32_t(TQ_CALL* beforeRequest)(void);
  /* Reads one byte into buffer[0]. *count is 1 before the first read of a reply (the library does
   * not read it back); reserved is always 0. Return a non-zero status when no byte came within
   * timeoutSeconds: 5 s, or 5 s plus the measuring time for the first byte of a measurement's
   * reply. */
  int32_t(TQ_CALL* readBytes)(uint8_t* buffer, int32_t* count, int32_t reserved,
                              float timeoutSeconds);
  /* Writes the whole frame of *length bytes (at most 252). */
  int32_t(TQ_CALL* writeBytes)(const uint8_t* frame, int32_t* length);
} SerialCallbacks;

/* Starts the instrument over its kernel driver. Blocks for the 500 ms pause plus about 870
 * requests (reset, calibration memory, the configuration image in 855 pieces, a first 500 us
 * measurement), each waiting at most twice 5 s. info (out) must not be NULL (ERR_BAD_ARGUMENT).
 * Without the driver the device object is not found: 0 with the system code 2. While started: 0
 * with WARN_ALREADY_STARTED. A failed start-up leaves the instrument not started; a warning of any
 * step fails it too.
 * On Linux the instrument is reached over USB through libusb-1.0 (libusb-1.0.so.0, loaded at the
 * first start-up), and the environment variable TQSENSE_USB gives its IDs in hex:
 * TQSENSE_USB=VID:PID, or VID:PID,secondary=VID:PID for a second kind of device, tried when no
 * device of the first IDs opens (it reports modelCode 0x301). Start-up claims the device's
 * interface (detaching a kernel driver bound to it, which TQ_Shutdown gives back). System codes
 * of a failed start-up there, errno values: 2 (ENOENT) TQSENSE_USB is not set, no device of its
 * IDs is plugged in, or libusb is not installed; 22 (EINVAL) TQSENSE_USB is not of that form;
 * 13 (EACCES) the user may not open the device node (install a udev rule for the IDs); 16 (EBUSY)
 * another program holds the interface. Later calls may fail with 19 (ENODEV) when the instrument
 * was unplugged (TQ_Shutdown, then TQ_Startup once it is back) and 32 (EPIPE) when it stalled a
 * request. */
TQ_API uint8_t TQ_CALL TQ_Startup(DeviceInfo* info);
/* Starts the instrument over the host's serial callbacks: as TQ_Startup, blocking for the same
 * pause and requests, each waiting in readBytes. callbacks must not be NULL and must be a whole
 * record (structSize, three functions); info must not be NULL (ERR_BAD_ARGUMENT for either). */
TQ_API uint8_t TQ_CALL TQ_StartupComm(DeviceInfo* info, SerialCallbacks* callbacks);
/* Stops the instrument; sends nothing and returns at once, in any state, also twice. Over the
 * driver it closes the device object (the recorded code becomes 0, or ERR_NOT_STARTED when none
 * was open); over the serial link it closes nothing and leaves the recorded code as it was. */
TQ_API void TQ_CALL TQ_Shutdown(void);
/* The code of the last failure or warning (0 when none is recorded). isSystemError may be NULL;
 * otherwise it receives 1 for a system or callback code, 0 for a library code. Changes nothing;
 * may be called at any time. */
TQ_API uint32_t TQ_CALL TQ_GetDetailedError(uint8_t* isSystemError);

/* Measures the display's refresh rate, which the synchronised measurements use; rate (out) must
 * not be NULL. Blocks for a level scan of 167 ms and then 100 refresh periods (1.67 s at 60 Hz,
 * 0.83 s at 120 Hz; the instrument waits at most 3.33 s for them). On steady light: 0 with
 * WARN_NO_REFRESH, *rate 60.0, which is used; status 2 of the instrument: WARN_DEVICE_STATUS_2 and
 * 60.0 as well. */
TQ_API uint8_t TQ_CALL TQ_GetRefreshRate(float* rate);

/* X, Y, Z in cd/m^2 over duration frame periods of the measured refresh rate; TQ_GetXYZ applies
 * the quadratic correction, TQ_GetXYZEx when applyCorrection is not 0. Blocks for a level scan of
 * duration / 10 + 1 frame periods and then the measurement itself. duration 0 and NULL outputs:
 * ERR_BAD_ARGUMENT. The instrument counts at most 0xFFFFFF microseconds (16.777215 s): a longer
 * duration is measured over 16.777215 s only, and the values are those of that time. Status 1 of
 * the instrument: 0 with WARN_DEVICE_STATUS_1, the values written.
 *
 * Bright light: each channel counts its pulses in a 24-bit counter, which wraps when a channel
 * counts 16,777,216 pulses or more in one measurement, that is when its pulse rate (pulses per
 * second) times the measuring time (seconds) reaches 2^24: 1 MHz for 16.8 s, 2 MHz for 8.4 s,
 * 10 MHz for 1.7 s. The count is then short by 2^24 and X, Y, Z are wrong, with success; the
 * library cannot tell from one reply. A host that measures bright light for long takes a short
 * TQ_GetReadings first (a channel's rate is its count over the reading's duration) and measures
 * in blocks that stay below the reach, averaging their values by duration. */
TQ_API uint8_t TQ_CALL TQ_GetXYZEx(uint16_t duration, float* x, float* y, float* z,
                                   uint8_t applyCorrection);
TQ_API uint8_t TQ_CALL TQ_GetXYZ(uint16_t duration, float* x, float* y, float* z);

/* Pulse counts and first-to-last edge times (microseconds) of the eight channels: counts and ticks
 * (out, not NULL) each hold 8 values. duration counts frame periods, or microseconds when
 * freeRunning is not 0: that needs no refresh rate, and when none is known yet it sets 60 Hz for
 * the synchronised measurements after it; a measured rate stays as it was. Blocks for the
 * measurement (and, synchronised, a level scan first). Longer than 0xFFFFFF microseconds: measured
 * over 16.777215 s only. duration 0: ERR_BAD_ARGUMENT. A count of 2^24 pulses or more wraps, as
 * under TQ_GetXYZEx: counts are those modulo 2^24. */
TQ_API uint8_t TQ_CALL TQ_GetReadings(uint32_t duration, uint32_t* counts, uint32_t* ticks,
                                      uint8_t freeRunning);
/* The pulse count of channel 0 over duration frame periods, as TQ_GetReadings; count (out) must
 * not be NULL. */
TQ_API uint8_t TQ_CALL TQ_GetRawUnfiltered(uint16_t duration, uint32_t* count);

/* One byte of the 64 KiB calibration memory (addresses 0 to 511 hold the calibration); value
 * (out) must not be NULL. One request, up to twice 5 s. Result 2: nothing could be read (no memory
 * for the library's scratch buffer: system code 8). */
TQ_API uint8_t TQ_CALL TQ_ReadEEPROM(uint16_t address, uint8_t* value);
/* Writes one byte. The instrument writes bytes in pairs: the write of address a also rewrites
 * a + 1 with the value read from it just before (0xFFFF pairs with 0), so a wrong read of a + 1
 * changes it. Two requests. Result 2 as TQ_ReadEEPROM, for the read of a + 1. */
TQ_API uint8_t TQ_CALL TQ_WriteEEPROM(uint16_t address, uint8_t value);

/* The name and an English sentence of a library code (flag byte 0), for messages. */
typedef struct TQ_CodeText {
  uint32_t code;
  const char* name;     /* "ERR_TIMEOUT" */
  const char* sentence; /* "the instrument did not answer in time" */
} TQ_CodeText;

/* Header-only (not an export of the library): the text of a library code, or NULL for a value
 * the library never sets. Do not pass a system code (flag byte 1): it may equal a library code. */
static TQ_INLINE const TQ_CodeText* TQ_DescribeCode(uint32_t code) {
  static const TQ_CodeText texts[] = {
      {ERR_NOT_STARTED, "ERR_NOT_STARTED", "the instrument is not started"},
      {ERR_BAD_ARGUMENT, "ERR_BAD_ARGUMENT",
       "the library refused an argument: a missing output, a duration of 0 or an unacceptable "
       "serial callback record"},
      {ERR_NO_REFRESH_RATE, "ERR_NO_REFRESH_RATE",
       "no refresh rate is known yet: measure it, or take free-running readings, first"},
      {ERR_BAD_REPLY, "ERR_BAD_REPLY", "the instrument's reply was missing or malformed"},
      {ERR_TIMEOUT, "ERR_TIMEOUT", "the instrument did not answer in time"},
      {WARN_ALREADY_STARTED, "WARN_ALREADY_STARTED",
       "the instrument is already started; the start-up was refused"},
      {WARN_DEVICE_STATUS_1, "WARN_DEVICE_STATUS_1",
       "the instrument flagged the measurement with status 1"},
      {WARN_DEVICE_STATUS_2, "WARN_DEVICE_STATUS_2",
       "the instrument flagged the period measurement with status 2, so 60 Hz is used"},
      {WARN_NO_REFRESH, "WARN_NO_REFRESH",
       "steady light: the display shows no refresh modulation, so 60 Hz is used"}};
  unsigned i;
  for (i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
    if (texts[i].code == code) return &texts[i];
  }
  return TQ_NULL;
}

#ifdef __cplusplus
}
#endif

/* The two records cross the library boundary with these sizes (a negative array size stops the
 * build otherwise; this form works in every language mode). */
typedef char TQ_DeviceInfoIs12Bytes[sizeof(DeviceInfo) == 12 ? 1 : -1];
typedef char TQ_SerialCallbacksIs16Or32Bytes
    [sizeof(SerialCallbacks) == 4 + 3 * sizeof(void*) + (sizeof(void*) == 8 ? 4 : 0) ? 1 : -1];

#endif /* TQSENSE_H */
