/* tqsimdrv.sys: the instrument's kernel driver for tests under Wine. It owns the device objects
 * \Device\tqsense20 and \Device\TQALT02-0, whose names (symbolic links) a test creates and
 * removes, and forwards their two I/O control requests to the serving program in user mode, which
 * answers them with the simulated instrument. Requests wait in cancel-safe queues, so that
 * CancelIo cancels them; the driver records what it saw for the tests. */
#include <ntddk.h>

#include "tqsense_wire.h"
#include "tqsim_driver.h"

#define POOL_TAG 0x6D697354u /* "Tsim" in a pool dump */
#define CONTROL_RECORD_SIZE 10u
#define PIPE_RECORD_SIZE 4u
#define AT_ONCE_SLOTS 8u
#define FROM_CONTROL 3u /* the control device's own requests, never forwarded */

/* A request on its way to the serving program. Its input and data bytes follow the record. */
typedef struct {
  LIST_ENTRY link;
  TqsimForward forward;
} Message;

/* What a request's DriverContext carries: its sequence and where it came from (TQSIM_FROM_). */
#define SEQUENCE(irp) ((ULONG)(ULONG_PTR)(irp)->Tail.Overlay.DriverContext[0])
#define SOURCE(irp) ((ULONG)(ULONG_PTR)(irp)->Tail.Overlay.DriverContext[1])
#define FROM_INSTRUMENT(irp) (SOURCE(irp) <= TQSIM_FROM_SECONDARY)

static KSPIN_LOCK lock;    /* guards everything below */
static LIST_ENTRY waiting; /* instrument requests and commands until answered */
static LIST_ENTRY servers; /* the serving program's IOCTL_TQSIM_NEXT_REQUEST */
static LIST_ENTRY outbox;  /* messages not yet handed to the serving program */
static ULONG lastSequence;
static ULONG openHandles;
static TqsimAtOnce atOnce[AT_ONCE_SLOTS];
static ULONG atOnceCount;
static TqsimEvent* events;
static ULONG eventCount;
static ULONG lostEvents;
static ULONG names; /* TQSIM_NAME_ bits of the links that exist; one caller sets them at a time */
static DEVICE_OBJECT* control;
static DEVICE_OBJECT* instrument[2];

static const WCHAR* const deviceNames[2] = {L"\\Device\\" TQ_WIRE_PRIMARY_DEVICE,
                                            L"\\Device\\" TQ_WIRE_SECONDARY_DEVICE};
static const WCHAR* const linkNames[2] = {L"\\DosDevices\\" TQ_WIRE_PRIMARY_DEVICE,
                                          L"\\DosDevices\\" TQ_WIRE_SECONDARY_DEVICE};
static const WCHAR controlName[] = L"\\Device\\TqsimControl";
static const WCHAR controlLink[] = L"\\DosDevices\\TqsimControl";

static ULONG minimum(ULONG a, ULONG b) {
  return a < b ? a : b;
}

static void setContext(IRP* irp, ULONG sequence, ULONG source) {
  irp->Tail.Overlay.DriverContext[0] = (PVOID)(ULONG_PTR)sequence;
  irp->Tail.Overlay.DriverContext[1] = (PVOID)(ULONG_PTR)source;
}

static ULONG newSequence(void) {
  ULONG sequence;
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  sequence = ++lastSequence;
  KeReleaseSpinLock(&lock, irql);
  return sequence;
}

/* ---- the record of events ---- */

static void record(ULONG event, IRP* irp, const UCHAR* data, ULONG dataLength) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  TqsimEvent e;
  KIRQL irql;
  RtlZeroMemory(&e, sizeof e);
  e.sequence = SEQUENCE(irp);
  e.event = event;
  e.source = SOURCE(irp);
  e.ioctl = stack->Parameters.DeviceIoControl.IoControlCode;
  e.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  e.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  e.dataLength = dataLength;
  if (event == TQSIM_ARRIVED) {
    e.status = STATUS_PENDING;
    RtlCopyMemory(e.input, irp->AssociatedIrp.SystemBuffer, minimum(e.inputLength, sizeof e.input));
    if (data != NULL) RtlCopyMemory(e.data, data, minimum(dataLength, sizeof e.data));
  } else {
    e.status = irp->IoStatus.Status;
    e.information = (ULONG)irp->IoStatus.Information;
  }
  e.time = KeQueryPerformanceCounter(NULL).QuadPart;
  KeAcquireSpinLock(&lock, &irql);
  if (eventCount < TQSIM_LOG_CAPACITY) {
    events[eventCount++] = e;
  } else {
    ++lostEvents;
  }
  KeReleaseSpinLock(&lock, irql);
}

/* Completes a request; for an instrument request the event goes on record first. */
static NTSTATUS complete(IRP* irp, ULONG event, NTSTATUS status, ULONG information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  if (FROM_INSTRUMENT(irp)) record(event, irp, NULL, 0);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* ---- the cancel-safe queues ----
 * Wine 8 exports the IoCsq functions only as stubs, so the queues are kept by hand: a queued
 * request carries the cancel routine, and whoever clears it first, the I/O manager's cancel or
 * takeFromQueue, completes the request. */

/* A request that was not yet forwarded never reaches the serving program. */
static void dropMessage(ULONG sequence) {
  LIST_ENTRY* entry;
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  for (entry = outbox.Flink; entry != &outbox; entry = entry->Flink) {
    Message* message = CONTAINING_RECORD(entry, Message, link);
    if (message->forward.sequence == sequence) {
      RemoveEntryList(entry);
      ExFreePoolWithTag(message, POOL_TAG);
      break;
    }
  }
  KeReleaseSpinLock(&lock, irql);
}

static VOID NTAPI cancelQueued(DEVICE_OBJECT* device, IRP* irp) {
  KIRQL irql;
  (void)device;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KeAcquireSpinLock(&lock, &irql);
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&lock, irql);
  if (SOURCE(irp) != FROM_CONTROL) dropMessage(SEQUENCE(irp));
  complete(irp, TQSIM_CANCELLED, STATUS_CANCELLED, 0);
}

/* Marks the request pending and queues it; one cancelled already is completed as such. */
static void putInQueue(LIST_ENTRY* queue, IRP* irp) {
  KIRQL irql;
  IoMarkIrpPending(irp);
  KeAcquireSpinLock(&lock, &irql);
  IoSetCancelRoutine(irp, cancelQueued);
  if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
    KeReleaseSpinLock(&lock, irql);
    complete(irp, TQSIM_CANCELLED, STATUS_CANCELLED, 0);
    return;
  }
  InsertTailList(queue, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&lock, irql);
}

/* Takes the first request of the queue, or the one of the given sequence, unless its
 * cancellation has begun. */
static IRP* takeFromQueue(LIST_ENTRY* queue, const ULONG* sequence) {
  LIST_ENTRY* entry;
  IRP* found = NULL;
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  for (entry = queue->Flink; entry != queue && found == NULL; entry = entry->Flink) {
    IRP* irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    if (sequence != NULL && SEQUENCE(irp) != *sequence) continue;
    if (IoSetCancelRoutine(irp, NULL) == NULL) continue;
    RemoveEntryList(entry);
    found = irp;
  }
  KeReleaseSpinLock(&lock, irql);
  return found;
}

/* ---- forwarding ---- */

static Message* takeMessage(void) {
  Message* message = NULL;
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  if (!IsListEmpty(&outbox)) message = CONTAINING_RECORD(RemoveHeadList(&outbox), Message, link);
  KeReleaseSpinLock(&lock, irql);
  return message;
}

static BOOLEAN outboxEmpty(void) {
  BOOLEAN empty;
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  empty = IsListEmpty(&outbox);
  KeReleaseSpinLock(&lock, irql);
  return empty;
}

/* Hands waiting messages to the serving program's waiting requests. */
static void pump(void) {
  while (!outboxEmpty()) {
    IRP* server = takeFromQueue(&servers, NULL);
    Message* message;
    ULONG size;
    if (server == NULL) return;
    message = takeMessage();
    if (message == NULL) {
      putInQueue(&servers, server);
      continue;
    }
    size = sizeof message->forward + message->forward.inputLength + message->forward.dataLength;
    RtlCopyMemory(server->AssociatedIrp.SystemBuffer, &message->forward, size);
    ExFreePoolWithTag(message, POOL_TAG);
    complete(server, 0, STATUS_SUCCESS, size);
  }
}

/* Queues the request for the serving program; its input buffer and the data stage go along. */
static NTSTATUS forward(IRP* irp, const UCHAR* data, ULONG dataLength) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  Message* message =
      ExAllocatePoolWithTag(NonPagedPool, sizeof *message + inputLength + dataLength, POOL_TAG);
  UCHAR* bytes;
  KIRQL irql;
  if (message == NULL) return complete(irp, TQSIM_AT_ONCE, STATUS_INSUFFICIENT_RESOURCES, 0);
  message->forward.sequence = SEQUENCE(irp);
  message->forward.source = SOURCE(irp);
  message->forward.ioctl = stack->Parameters.DeviceIoControl.IoControlCode;
  message->forward.inputLength = inputLength;
  message->forward.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  message->forward.dataLength = dataLength;
  bytes = (UCHAR*)(message + 1);
  RtlCopyMemory(bytes, irp->AssociatedIrp.SystemBuffer, inputLength);
  if (dataLength > 0) RtlCopyMemory(bytes + inputLength, data, dataLength);
  /* The request waits before its message goes out, so that no answer can come before it. */
  putInQueue(&waiting, irp);
  KeAcquireSpinLock(&lock, &irql);
  InsertTailList(&outbox, &message->link);
  KeReleaseSpinLock(&lock, irql);
  pump();
  return STATUS_PENDING;
}

/* ---- the instrument's device objects ---- */

/* The output buffer of a direct-I/O request: the data stage or the packet buffer. */
static UCHAR* outputBuffer(IRP* irp, ULONG length) {
  if (length == 0 || irp->MdlAddress == NULL) return NULL;
  return MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
}

static BOOLEAN takeAtOnce(ULONG request, TqsimAtOnce* disposition) {
  BOOLEAN found = FALSE;
  ULONG i;
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  for (i = 0; i < atOnceCount && !found; ++i) {
    if (atOnce[i].request != request) continue;
    *disposition = atOnce[i];
    RtlMoveMemory(&atOnce[i], &atOnce[i + 1], (atOnceCount - i - 1) * sizeof atOnce[0]);
    --atOnceCount;
    found = TRUE;
  }
  KeReleaseSpinLock(&lock, irql);
  return found;
}

static NTSTATUS instrumentRequest(IRP* irp, ULONG source) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
  const UCHAR* input = irp->AssociatedIrp.SystemBuffer;
  UCHAR* output = outputBuffer(irp, outputLength);
  BOOLEAN isControl = code == kIoctlControlRequest;
  BOOLEAN hostToDevice = isControl && inputLength == CONTROL_RECORD_SIZE && input[0] == 0;
  ULONG dataLength = hostToDevice ? outputLength : 0;
  TqsimAtOnce disposition;

  setContext(irp, newSequence(), source);
  record(TQSIM_ARRIVED, irp, output, dataLength);
  if (!isControl && code != kIoctlBulkRead) {
    return complete(irp, TQSIM_AT_ONCE, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  if (inputLength != (isControl ? CONTROL_RECORD_SIZE : PIPE_RECORD_SIZE) ||
      outputLength > TQSIM_MAX_BYTES || (outputLength > 0 && output == NULL)) {
    return complete(irp, TQSIM_AT_ONCE, STATUS_INVALID_PARAMETER, 0);
  }
  if (isControl && takeAtOnce(input[4], &disposition)) {
    return complete(irp, TQSIM_AT_ONCE, disposition.status,
                    minimum(disposition.information, outputLength));
  }
  return forward(irp, output, dataLength);
}

/* ---- the control device ---- */

/* The answer's data goes to the request's output buffer: the data stage or packet buffer of an
 * instrument request, the system buffer of a command. */
static NTSTATUS answer(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  const TqsimAnswer* a = irp->AssociatedIrp.SystemBuffer;
  ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
  IRP* request;
  ULONG outputLength;
  UCHAR* output;
  if (length < sizeof *a || length - sizeof *a < a->dataLength) {
    return complete(irp, 0, STATUS_INVALID_PARAMETER, 0);
  }
  request = takeFromQueue(&waiting, &a->sequence);
  if (request == NULL) return complete(irp, 0, STATUS_NOT_FOUND, 0);
  outputLength =
      IoGetCurrentIrpStackLocation(request)->Parameters.DeviceIoControl.OutputBufferLength;
  output = FROM_INSTRUMENT(request) ? outputBuffer(request, outputLength)
                                    : request->AssociatedIrp.SystemBuffer;
  if (output != NULL) RtlCopyMemory(output, a + 1, minimum(a->dataLength, outputLength));
  complete(request, TQSIM_ANSWERED, a->status, minimum(a->information, outputLength));
  return complete(irp, 0, STATUS_SUCCESS, 0);
}

static NTSTATUS nextRequest(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < TQSIM_FORWARD_SIZE) {
    return complete(irp, 0, STATUS_BUFFER_TOO_SMALL, 0);
  }
  putInQueue(&servers, irp);
  pump();
  return STATUS_PENDING;
}

static NTSTATUS command(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.InputBufferLength > TQSIM_MAX_BYTES ||
      stack->Parameters.DeviceIoControl.OutputBufferLength > TQSIM_MAX_BYTES) {
    return complete(irp, 0, STATUS_INVALID_PARAMETER, 0);
  }
  setContext(irp, newSequence(), TQSIM_FROM_COMMAND);
  return forward(irp, NULL, 0);
}

static NTSTATUS setName(ULONG index, BOOLEAN present) {
  UNICODE_STRING link;
  UNICODE_STRING device;
  ULONG bit = 1u << index;
  NTSTATUS status;
  if (((names & bit) != 0) == present) return STATUS_SUCCESS;
  RtlInitUnicodeString(&link, linkNames[index]);
  RtlInitUnicodeString(&device, deviceNames[index]);
  status = present ? IoCreateSymbolicLink(&link, &device) : IoDeleteSymbolicLink(&link);
  if (NT_SUCCESS(status)) names ^= bit;
  return status;
}

static NTSTATUS setNames(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG wanted;
  NTSTATUS status;
  KIRQL irql;
  if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof wanted) {
    return complete(irp, 0, STATUS_INVALID_PARAMETER, 0);
  }
  wanted = *(const ULONG*)irp->AssociatedIrp.SystemBuffer;
  status = setName(0, (wanted & TQSIM_NAME_PRIMARY) != 0);
  if (NT_SUCCESS(status)) status = setName(1, (wanted & TQSIM_NAME_SECONDARY) != 0);
  KeAcquireSpinLock(&lock, &irql);
  atOnceCount = 0;
  KeReleaseSpinLock(&lock, irql);
  return complete(irp, 0, status, 0);
}

static NTSTATUS armAtOnce(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  KIRQL irql;
  if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(TqsimAtOnce)) {
    return complete(irp, 0, STATUS_INVALID_PARAMETER, 0);
  }
  KeAcquireSpinLock(&lock, &irql);
  if (atOnceCount < AT_ONCE_SLOTS) {
    atOnce[atOnceCount++] = *(const TqsimAtOnce*)irp->AssociatedIrp.SystemBuffer;
    status = STATUS_SUCCESS;
  }
  KeReleaseSpinLock(&lock, irql);
  return complete(irp, 0, status, 0);
}

static ULONG waitingInstrumentRequests(void) {
  LIST_ENTRY* entry;
  ULONG count = 0;
  for (entry = waiting.Flink; entry != &waiting; entry = entry->Flink) {
    if (FROM_INSTRUMENT(CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry))) ++count;
  }
  return count;
}

static NTSTATUS takeLog(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG room = stack->Parameters.DeviceIoControl.OutputBufferLength;
  TqsimLog* log = irp->AssociatedIrp.SystemBuffer;
  ULONG fits;
  KIRQL irql;
  if (room < sizeof *log) return complete(irp, 0, STATUS_BUFFER_TOO_SMALL, 0);
  KeAcquireSpinLock(&lock, &irql);
  fits = minimum(eventCount, (room - sizeof *log) / sizeof(TqsimEvent));
  log->openHandles = openHandles;
  log->pending = waitingInstrumentRequests();
  log->count = fits;
  log->lost = lostEvents + (eventCount - fits);
  RtlCopyMemory(log + 1, events, fits * sizeof(TqsimEvent));
  eventCount = 0;
  lostEvents = 0;
  KeReleaseSpinLock(&lock, irql);
  return complete(irp, 0, STATUS_SUCCESS, sizeof *log + fits * sizeof(TqsimEvent));
}

static NTSTATUS controlRequest(IRP* irp) {
  setContext(irp, 0, FROM_CONTROL);
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TQSIM_NEXT_REQUEST:
      return nextRequest(irp);
    case IOCTL_TQSIM_ANSWER:
      return answer(irp);
    case IOCTL_TQSIM_COMMAND:
      return command(irp);
    case IOCTL_TQSIM_SET_NAMES:
      return setNames(irp);
    case IOCTL_TQSIM_AT_ONCE:
      return armAtOnce(irp);
    case IOCTL_TQSIM_TAKE_LOG:
      return takeLog(irp);
    default:
      return complete(irp, 0, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

/* ---- dispatch, load and unload ---- */

static NTSTATUS NTAPI dispatchIoctl(DEVICE_OBJECT* device, IRP* irp) {
  if (device == control) return controlRequest(irp);
  return instrumentRequest(irp,
                           device == instrument[1] ? TQSIM_FROM_SECONDARY : TQSIM_FROM_PRIMARY);
}

/* Counts the handles open on the instrument's device objects. */
static NTSTATUS NTAPI dispatchCreateClose(DEVICE_OBJECT* device, IRP* irp) {
  setContext(irp, 0, FROM_CONTROL);
  if (device != control) {
    KIRQL irql;
    BOOLEAN create = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE;
    KeAcquireSpinLock(&lock, &irql);
    openHandles = create ? openHandles + 1 : openHandles - 1;
    KeReleaseSpinLock(&lock, irql);
  }
  return complete(irp, 0, STATUS_SUCCESS, 0);
}

static void deleteDevices(void) {
  if (instrument[1] != NULL) IoDeleteDevice(instrument[1]);
  if (instrument[0] != NULL) IoDeleteDevice(instrument[0]);
  if (control != NULL) IoDeleteDevice(control);
  ExFreePoolWithTag(events, POOL_TAG);
}

static VOID NTAPI unload(DRIVER_OBJECT* driver) {
  UNICODE_STRING link;
  (void)driver;
  setName(0, FALSE);
  setName(1, FALSE);
  RtlInitUnicodeString(&link, controlLink);
  IoDeleteSymbolicLink(&link);
  deleteDevices();
}

static NTSTATUS createDevice(DRIVER_OBJECT* driver, const WCHAR* name, DEVICE_OBJECT** device) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  return IoCreateDevice(driver, 0, &text, FILE_DEVICE_UNKNOWN, 0, FALSE, device);
}

NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registryPath) {
  UNICODE_STRING link;
  UNICODE_STRING device;
  NTSTATUS status;
  (void)registryPath;
  KeInitializeSpinLock(&lock);
  InitializeListHead(&waiting);
  InitializeListHead(&servers);
  InitializeListHead(&outbox);
  events = ExAllocatePoolWithTag(NonPagedPool, TQSIM_LOG_CAPACITY * sizeof(TqsimEvent), POOL_TAG);
  if (events == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  status = createDevice(driver, controlName, &control);
  if (NT_SUCCESS(status)) status = createDevice(driver, deviceNames[0], &instrument[0]);
  if (NT_SUCCESS(status)) status = createDevice(driver, deviceNames[1], &instrument[1]);
  if (NT_SUCCESS(status)) {
    RtlInitUnicodeString(&link, controlLink);
    RtlInitUnicodeString(&device, controlName);
    status = IoCreateSymbolicLink(&link, &device);
  }
  if (!NT_SUCCESS(status)) {
    deleteDevices();
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = dispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatchCreateClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatchIoctl;
  driver->DriverUnload = unload;
  return STATUS_SUCCESS;
}
