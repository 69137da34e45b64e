/* tqsense: host library of the tqsense display colorimeter.
 *
 * One instrument per process. Start it with TQ_Startup (kernel driver) or TQ_StartupComm (serial
 * callbacks of the host), measure the refresh rate with TQ_GetRefreshRate, then read X, Y, Z with
 * TQ_GetXYZ or raw counts with TQ_GetReadings, and stop with TQ_Shutdown. Every function returns
 * 1 on success and 0 on failure or warning; TQ_GetDetailedError tells which. Not thread-safe: one
 * caller at a time. */
#ifndef TQSENSE_H
#define TQSENSE_H

#include <stdint.h>

#if defined(_WIN32)
#define TQ_CALL __cdecl
#if defined(TQSENSE_BUILDING)
#define TQ_API __declspec(dllexport)
#else
#define TQ_API __declspec(dllimport)
#endif
#else
#define TQ_CALL
#define TQ_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of TQ_GetDetailedError when its flag byte is 0. Errors: the call did not complete. Warnings
 * (from 0x20000 up): the call ran and its outputs are written. When the flag byte is 1 the code is
 * the operating system's or the one a serial callback returned. */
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

/* Filled by a successful start-up. */
typedef struct DeviceInfo {
  uint16_t modelCode;          /* 770 on the primary device object, 769 otherwise */
  uint16_t calibrationVersion; /* version word of the calibration memory */
  uint8_t serialNumber[8];     /* in calibration-memory order */
} DeviceInfo;

/* The host's serial line, for TQ_StartupComm. Status 0 means success; any other status is the
 * host's own error code and is reported with the flag byte 1. The record is kept by pointer and
 * must stay valid until the next start-up. structSize must be sizeof(SerialCallbacks): 16 on
 * 32-bit Windows, 32 on 64-bit targets, where the three pointers are 8 bytes each. */
typedef struct SerialCallbacks {
  uint32_t structSize;
  /* Called once per request, before its frame is written; the result is ignored. */
  int32_t(TQ_CALL* beforeRequest)(void);
  /* Reads one byte into buffer[0]. count is 1 before the first read of a reply; third argument
   * is always 0; give up with a non-zero status after timeoutSeconds. */
  int32_t(TQ_CALL* readBytes)(uint8_t* buffer, int32_t* count, int32_t reserved,
                              float timeoutSeconds);
  /* Writes the whole frame of *length bytes. */
  int32_t(TQ_CALL* writeBytes)(const uint8_t* frame, int32_t* length);
} SerialCallbacks;

TQ_API uint8_t TQ_CALL TQ_Startup(DeviceInfo* info);
TQ_API uint8_t TQ_CALL TQ_StartupComm(DeviceInfo* info, SerialCallbacks* callbacks);
TQ_API void TQ_CALL TQ_Shutdown(void);
TQ_API uint32_t TQ_CALL TQ_GetDetailedError(uint8_t* isSystemError);

/* Measures the display's refresh rate. On steady light: result 0, WARN_NO_REFRESH, *rate 60.0. */
TQ_API uint8_t TQ_CALL TQ_GetRefreshRate(float* rate);

/* X, Y, Z in cd/m^2 over duration frame periods. TQ_GetXYZ applies the quadratic correction. */
TQ_API uint8_t TQ_CALL TQ_GetXYZEx(uint16_t duration, float* x, float* y, float* z,
                                   uint8_t applyCorrection);
TQ_API uint8_t TQ_CALL TQ_GetXYZ(uint16_t duration, float* x, float* y, float* z);

/* Pulse counts and first-to-last edge times (microseconds) of the eight channels. duration counts
 * frame periods, or microseconds when freeRunning is not 0 (which also sets the rate to 60 Hz). */
TQ_API uint8_t TQ_CALL TQ_GetReadings(uint32_t duration, uint32_t* counts, uint32_t* ticks,
                                      uint8_t freeRunning);
/* The pulse count of channel 0 over duration frame periods. */
TQ_API uint8_t TQ_CALL TQ_GetRawUnfiltered(uint16_t duration, uint32_t* count);

/* One byte of the calibration memory. Result 2: nothing could be read. */
TQ_API uint8_t TQ_CALL TQ_ReadEEPROM(uint16_t address, uint8_t* value);
TQ_API uint8_t TQ_CALL TQ_WriteEEPROM(uint16_t address, uint8_t value);

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus)
static_assert(sizeof(DeviceInfo) == 12, "DeviceInfo crosses the library boundary as 12 bytes");
static_assert(sizeof(SerialCallbacks) == 4 + 3 * sizeof(void*) + (sizeof(void*) == 8 ? 4 : 0),
              "SerialCallbacks: 16 bytes on 32-bit targets, 32 on 64-bit ones");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(DeviceInfo) == 12, "DeviceInfo crosses the library boundary as 12 bytes");
#endif

#endif /* TQSENSE_H */
