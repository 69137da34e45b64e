/* The instrument's wire, declared once for both ends of every link: the request codes, the
 * driver's two I/O control codes and device objects, the serial framing, the calibration-memory
 * write guard and address shift, the serial number's address, and the lengths of the
 * configuration image and of the stream that carries it. The library, the simulator, the test
 * driver and its server, the tools and the tests all take them from here.
 * Values only, no code: the simulator includes it without depending on the library. C and C++
 * (the test driver is C); in C++ the names live in namespace tqwire. */
#ifndef TQSENSE_WIRE_H
#define TQSENSE_WIRE_H

/* The device objects' names. A user-mode open puts "\\.\" before them, the driver "\Device\". */
#define TQ_WIRE_PRIMARY_DEVICE "tqsense20"
#define TQ_WIRE_SECONDARY_DEVICE "TQALT02-0"

/* Characters 1 and 2 open a request frame, 3 and 4 close it, 5 and 6 open a reply frame, 7 and 8
 * close it. */
#define TQ_WIRE_FRAMING "KAPORUPO"

#ifdef __cplusplus
namespace tqwire {
#endif

/* The instrument's eight requests. */
enum TqWireRequest {
  CMD_LOAD_CONFIG = 0xC0,
  CMD_MEASURE = 0xC1,
  CMD_SCAN_LEVELS = 0xC2,
  CMD_MEASURE_PERIOD = 0xC3,
  CMD_EEPROM_READ = 0xC4,
  CMD_EEPROM_WRITE = 0xC5,
  CMD_GET_STATUS = 0xC6,
  CMD_RESET = 0xC7
};

enum TqWireConstant {
  /* The driver's I/O control codes: a control request record in, its data stage in or out; a
   * pipe record in, one 8-byte reply packet out. */
  kIoctlControlRequest = 0x222059,
  kIoctlBulkRead = 0x22204E,
  /* Bytes 0-1 and 4-5 of a calibration-memory write's payload: "TQWR", most significant first. */
  kWriteGuard = 0x54515752,
  /* Serial requests carry a calibration-memory address plus this. */
  kSerialAddressOffset = 0x1F00,
  /* Where calibration memory holds the unit's serial number, eight bytes. */
  kSerialNumberAddress = 8,
  /* The configuration image as start-up sends it, before its padding. */
  kConfigImageLength = 6818,
  /* Start-up sends it in pieces of 8 bytes, from each offset below its length + 20, padded with
   * 0xFF: the stream is 855 pieces, 6,840 bytes. */
  kConfigPieceBytes = 8,
  kConfigStreamLength =
      kConfigPieceBytes * ((kConfigImageLength + 20 + kConfigPieceBytes - 1) / kConfigPieceBytes)
};

#ifdef __cplusplus
constexpr const char* kPrimaryDeviceName = "\\\\.\\" TQ_WIRE_PRIMARY_DEVICE;
constexpr const char* kSecondaryDeviceName = "\\\\.\\" TQ_WIRE_SECONDARY_DEVICE;
constexpr char kSerialFraming[] = TQ_WIRE_FRAMING;
static_assert(sizeof kSerialFraming == 9, "eight framing characters");
constexpr uint8_t kOpenRequest1 = kSerialFraming[0];
constexpr uint8_t kOpenRequest2 = kSerialFraming[1];
constexpr uint8_t kCloseRequest1 = kSerialFraming[2];
constexpr uint8_t kCloseRequest2 = kSerialFraming[3];
constexpr uint8_t kOpenReply1 = kSerialFraming[4];
constexpr uint8_t kOpenReply2 = kSerialFraming[5];
constexpr uint8_t kCloseReply1 = kSerialFraming[6];
constexpr uint8_t kCloseReply2 = kSerialFraming[7];
}  // namespace tqwire
#endif

#endif
