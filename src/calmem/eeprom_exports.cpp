// Byte access to the calibration memory for the host.
#include "api/instrument_state.h"
#include "calmem/calmem.h"

using namespace tqsense;

extern "C" TQ_API uint8_t TQ_CALL TQ_ReadEEPROM(uint16_t address, uint8_t* value) {
  return exclusiveCall([&] {
    if (state.started == 0) return fail(ERR_NOT_STARTED);
    if (value == nullptr) return fail(ERR_BAD_ARGUMENT);
    // The caller's byte is stored only on status 1; a failed scratch allocation comes back as 2,
    // not 0.
    return readCalibrationByte(address, value);
  });
}

extern "C" TQ_API uint8_t TQ_CALL TQ_WriteEEPROM(uint16_t address, uint8_t value) {
  return exclusiveCall([&] {
    if (state.started == 0) return fail(ERR_NOT_STARTED);
    // Reads the byte at address + 1 first, since the write carries both; if that read fails, its
    // status is returned and no write is sent.
    return writeCalibrationByte(address, value);
  });
}
