// Byte access to the calibration memory for the host.
#include "api/instrument_state.h"
#include "calmem/calmem.h"

using namespace tqsense;

extern "C" TQ_API uint8_t TQ_CALL TQ_ReadEEPROM(uint16_t address, uint8_t* value) {
  if (state.started == 0) {
    setError(ERR_NOT_STARTED, 0);
    return 0;
  }
  if (value == nullptr) {
    setError(ERR_BAD_ARGUMENT, 0);
    return 0;
  }
  return readCalibrationByte(address, value);
}

extern "C" TQ_API uint8_t TQ_CALL TQ_WriteEEPROM(uint16_t address, uint8_t value) {
  if (state.started == 0) {
    setError(ERR_NOT_STARTED, 0);
    return 0;
  }
  return writeCalibrationByte(address, value);
}
