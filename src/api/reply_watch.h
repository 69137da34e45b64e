/* tqsense/reply_watch.h: for a host's serial callbacks, follows the instrument's reply frames
 * through the bytes its line delivers, and tells its beforeRequest whether the reply to the
 * request it wrote last is still owed and for how long to discard what the line delivers.
 * Header-only, over tqsense.h: nothing here is exported by the library.
 *
 * Why. The instrument answers every request it received in full, also one whose call ended early
 * (a readBytes that timed out or failed, a host that gave up, a framing error), possibly seconds
 * later: a measurement answers only when it has measured. The next request would read that late
 * reply as its own answer, and a flush of the input in beforeRequest does not help, because the
 * late reply may arrive after the flush.
 *
 * Use, with the host's own monotonic clock in seconds (any origin):
 *
 *   static TQ_ReplyWatch watch;                  (all zero: nothing owed; or TQ_ReplyWatchInit)
 *   writeBytes:  write the frame, then           TQ_ReplyWatchWritten(&watch, frame, *length, now)
 *   readBytes:   for each byte it hands over     TQ_ReplyWatchRead(&watch, byte)
 *   beforeRequest:
 *     while ((left = TQ_ReplyWatchOwed(&watch, now)) > 0) {
 *       wait at most left seconds for a byte; none, or the line failed: break;
 *       TQ_ReplyWatchDiscarded(&watch, byte);
 *     }
 *     then flush the input as usual.
 *   before a measurement: if TQ_ReplyWatchTotalsStale(&watch), take one short reading and
 *   discard it (TQ_GetReadings of 1 frame period): a lost CMD_MEASURE reply's pulses are in the
 *   instrument's running totals, and the next counts would hold both measurements.
 *
 * Request frame, as the library writes it through writeBytes (L bytes, at most 252):
 *   0-1      "KA"
 *   2        request type: 0x40 host to device, 0xC0 device to host
 *   3        request code, 0xC0 to 0xC7 (TQ_CMD_MEASURE 0xC1, TQ_CMD_SCAN_LEVELS 0xC2,
 *            TQ_CMD_MEASURE_PERIOD 0xC3 are the measurement requests)
 *   4-7      value (low byte, high byte), index (low byte, high byte); a measurement request's
 *            measuring time in microseconds is bytes 4 to 6, 24 bits, most significant first
 *   8-9      data length d, least significant first
 *   10...    d data bytes, host-to-device requests only; CMD_MEASURE's 8 bytes hold its long
 *            window in microseconds at data bytes 6-7 (frame bytes 16-17), most significant first
 *   L-2, L-1 "PO"
 * Reply frame, as the instrument sends it: any lead-in of other bytes; "R" once or more, then "U";
 * 8 header bytes, of which bytes 6 and 7 give n, least significant first; n data bytes; "PO".
 * The longest a reply takes, counted from the write: 5 s, plus for CMD_MEASURE its measuring time
 * and long window, for CMD_SCAN_LEVELS and CMD_MEASURE_PERIOD their measuring time.
 *
 * Compiles as C89 and later and as C++98 and later, as tqsense.h does. */
#ifndef TQSENSE_REPLY_WATCH_H
#define TQSENSE_REPLY_WATCH_H

#include <tqsense/tqsense.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { TQ_CMD_MEASURE = 0xC1, TQ_CMD_SCAN_LEVELS = 0xC2, TQ_CMD_MEASURE_PERIOD = 0xC3 };

/* Every reply comes within this many seconds of its request's write, plus its measuring time. */
#define TQ_REPLY_SECONDS 5.0

typedef struct TQ_ReplyWatch {
  int pending;      /* 1 while the reply to the last request written is owed */
  int totalsStale;  /* 1 once a CMD_MEASURE reply was lost, until one is read in full */
  unsigned request; /* request code of the last frame written */
  double deadline;  /* host clock: by then the owed reply has come, or never will */
  int at;           /* where in the reply frame the line is (0: looking for its opening) */
  unsigned stored;  /* header or data bytes seen */
  unsigned length;  /* data bytes the header announced */
  uint8_t header[8];
} TQ_ReplyWatch;

static TQ_INLINE void TQ_ReplyWatchInit(TQ_ReplyWatch* watch) {
  TQ_ReplyWatch nothingOwed = {0, 0, 0, 0.0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  *watch = nothingOwed;
}

static TQ_INLINE unsigned long TQ_ReplyBigEndian(const uint8_t* bytes, int count) {
  unsigned long value = 0;
  int i;
  for (i = 0; i < count; ++i) value = value * 256u + bytes[i];
  return value;
}

/* The longest time in seconds the instrument may take to answer a request frame of `length`
 * bytes, counted from its write. */
static TQ_INLINE double TQ_ReplyLongestAnswer(const uint8_t* frame, int32_t length) {
  double micros;
  if (length < 12) return TQ_REPLY_SECONDS;
  micros = (double)TQ_ReplyBigEndian(frame + 4, 3);
  switch (frame[3]) {
    case TQ_CMD_MEASURE:
      if (length >= 18) micros += (double)TQ_ReplyBigEndian(frame + 16, 2);
      return TQ_REPLY_SECONDS + micros / 1e6;
    case TQ_CMD_SCAN_LEVELS:
    case TQ_CMD_MEASURE_PERIOD:
      return TQ_REPLY_SECONDS + micros / 1e6;
    default:
      return TQ_REPLY_SECONDS;
  }
}

/* After writeBytes wrote a frame (also only part of one): its reply is owed from `now` on. */
static TQ_INLINE void TQ_ReplyWatchWritten(TQ_ReplyWatch* watch, const uint8_t* frame,
                                           int32_t length, double now) {
  watch->pending = 1;
  watch->request = length > 3 ? frame[3] : 0u;
  watch->deadline = now + TQ_ReplyLongestAnswer(frame, length);
  watch->at = 0;
}

/* Follows one byte through the reply frame; 1 when it ended the owed reply. A byte out of place
 * starts the search for the opening again. */
static TQ_INLINE int TQ_ReplyWatchFollow(TQ_ReplyWatch* watch, uint8_t byte) {
  enum { OPEN1, OPEN2, HEADER, DATA, CLOSE1, CLOSE2 };
  switch (watch->at) {
    case OPEN1:
      if (byte == 'R') watch->at = OPEN2;
      break;
    case OPEN2:
      if (byte == 'U') {
        watch->at = HEADER;
        watch->stored = 0;
      } else if (byte != 'R') {
        watch->at = OPEN1;
      }
      break;
    case HEADER:
      watch->header[watch->stored++] = byte;
      if (watch->stored == 8) {
        watch->length = watch->header[6] + 256u * watch->header[7];
        watch->stored = 0;
        watch->at = watch->length > 0 ? DATA : CLOSE1;
      }
      break;
    case DATA:
      if (++watch->stored == watch->length) watch->at = CLOSE1;
      break;
    case CLOSE1:
      watch->at = byte == 'P' ? CLOSE2 : OPEN1;
      break;
    default:
      watch->at = OPEN1;
      if (byte == 'O' && watch->pending) {
        watch->pending = 0;
        return 1;
      }
      break;
  }
  return 0;
}

/* A byte that readBytes hands to the library. A CMD_MEASURE reply read in full makes the
 * instrument's totals and the library's agree again. */
static TQ_INLINE void TQ_ReplyWatchRead(TQ_ReplyWatch* watch, uint8_t byte) {
  if (TQ_ReplyWatchFollow(watch, byte) && watch->request == TQ_CMD_MEASURE) {
    watch->totalsStale = 0;
  }
}

/* In beforeRequest: the seconds for which to go on discarding what the line delivers, because
 * the reply to the last request is still owed; 0 when nothing is owed (or its time is up), so the
 * host flushes and writes the new request. The reply of a CMD_MEASURE lost this way makes the
 * totals stale. */
static TQ_INLINE double TQ_ReplyWatchOwed(TQ_ReplyWatch* watch, double now) {
  if (!watch->pending) return 0.0;
  if (watch->request == TQ_CMD_MEASURE) watch->totalsStale = 1;
  if (now >= watch->deadline) {
    watch->pending = 0;
    return 0.0;
  }
  return watch->deadline - now;
}

/* A byte that beforeRequest discarded. */
static TQ_INLINE void TQ_ReplyWatchDiscarded(TQ_ReplyWatch* watch, uint8_t byte) {
  (void)TQ_ReplyWatchFollow(watch, byte);
}

/* 1 when a CMD_MEASURE reply was lost (or is still owed) since the last one read in full: take
 * one short reading and discard it before the next measurement. */
static TQ_INLINE int TQ_ReplyWatchTotalsStale(const TQ_ReplyWatch* watch) {
  return watch->totalsStale || (watch->pending && watch->request == TQ_CMD_MEASURE);
}

#ifdef __cplusplus
}
#endif

#endif /* TQSENSE_REPLY_WATCH_H */
