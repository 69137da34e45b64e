/* What the test driver (tqsimdrv.sys) shares with the programs that talk to it: its control
 * device, the I/O control codes of that device and the records they carry.
 *
 * The driver owns the instrument's two device objects. Every request that reaches them is
 * forwarded to the serving program, which keeps an IOCTL_TQSIM_NEXT_REQUEST pending on the
 * control device (the inverted call); the driver completes the request with that program's
 * IOCTL_TQSIM_ANSWER. Include after <ntddk.h> in the driver, after <windows.h> and <winioctl.h>
 * elsewhere. */
#ifndef TQSIM_DRIVER_H
#define TQSIM_DRIVER_H

#define TQSIM_CONTROL_PATH "\\\\.\\TqsimControl"

#define TQSIM_IOCTL(function) CTL_CODE(0x8000, 0x800 + (function), METHOD_BUFFERED, FILE_ANY_ACCESS)
/* The serving program: waits for the next forwarded request. Output: TqsimForward and its bytes. */
#define IOCTL_TQSIM_NEXT_REQUEST TQSIM_IOCTL(0)
/* The serving program: answers a forwarded request. Input: TqsimAnswer and its data. */
#define IOCTL_TQSIM_ANSWER TQSIM_IOCTL(1)
/* A command for the serving program, forwarded like an instrument request. Input: the command
 * text; output: the program's reply text. */
#define IOCTL_TQSIM_COMMAND TQSIM_IOCTL(2)
/* Which of the instrument's device object names exist; completions at once not yet used are
 * forgotten. Input: ULONG of TQSIM_NAME_ bits. */
#define IOCTL_TQSIM_SET_NAMES TQSIM_IOCTL(3)
/* The next control request with a given request code is completed in the dispatch routine and
 * never reaches the serving program. Input: TqsimAtOnce. */
#define IOCTL_TQSIM_AT_ONCE TQSIM_IOCTL(4)
/* The driver's counts and the events it recorded since the last call, which it then forgets.
 * Output: TqsimLog followed by its events. */
#define IOCTL_TQSIM_TAKE_LOG TQSIM_IOCTL(5)

#define TQSIM_NAME_PRIMARY 1u   /* \\.\tqsense20 */
#define TQSIM_NAME_SECONDARY 2u /* \\.\TQALT02-0 */

/* Where a forwarded request came from. */
#define TQSIM_FROM_PRIMARY 0u
#define TQSIM_FROM_SECONDARY 1u
#define TQSIM_FROM_COMMAND 2u

/* Bounds of the bytes one forwarded request carries in each of its buffers. */
#define TQSIM_MAX_BYTES 1024u
#define TQSIM_FORWARD_SIZE (sizeof(TqsimForward) + 2 * TQSIM_MAX_BYTES)

typedef struct {
  ULONG sequence;     /* numbers the driver's requests, from 1 */
  ULONG source;       /* TQSIM_FROM_ */
  ULONG ioctl;        /* the code the request arrived with */
  ULONG inputLength;  /* bytes of its input buffer, which follow this record */
  ULONG outputLength; /* size of its output buffer */
  ULONG dataLength;   /* bytes of a host-to-device data stage, which follow the input */
} TqsimForward;

typedef struct {
  ULONG sequence;    /* the forwarded request this answers */
  LONG status;       /* NTSTATUS it completes with */
  ULONG information; /* byte count it reports; more than its output buffer holds is cut */
  ULONG dataLength;  /* bytes that follow, copied into its output buffer */
} TqsimAnswer;

typedef struct {
  ULONG request; /* request code, byte 4 of the control request record */
  LONG status;
  ULONG information;
} TqsimAtOnce;

/* What happened to an instrument request. */
#define TQSIM_ARRIVED 1u   /* reached the dispatch routine */
#define TQSIM_AT_ONCE 2u   /* completed there, without the serving program */
#define TQSIM_ANSWERED 3u  /* completed with the serving program's answer */
#define TQSIM_CANCELLED 4u /* cancelled while it waited */

typedef struct {
  ULONG sequence;
  ULONG event;  /* TQSIM_ARRIVED to TQSIM_CANCELLED */
  ULONG source; /* TQSIM_FROM_PRIMARY or TQSIM_FROM_SECONDARY */
  ULONG ioctl;
  ULONG inputLength;
  ULONG outputLength;
  ULONG dataLength;  /* host-to-device data stage */
  LONG status;       /* completions: the status */
  ULONG information; /* completions: the byte count */
  UCHAR input[12];   /* the first bytes of the input buffer */
  UCHAR data[8];     /* the first bytes of the data stage */
  LONGLONG time;     /* KeQueryPerformanceCounter, the same clock as QueryPerformanceCounter */
} TqsimEvent;

typedef struct {
  ULONG openHandles; /* handles open now on the instrument's device objects */
  ULONG pending;     /* instrument requests not completed */
  ULONG count;       /* events that follow */
  ULONG lost;        /* events that did not fit, since the last call */
} TqsimLog;

#define TQSIM_LOG_CAPACITY 4096u

#endif
