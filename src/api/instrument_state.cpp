#include "api/instrument_state.h"

namespace tqsense {

InstrumentState state;

}  // namespace tqsense
