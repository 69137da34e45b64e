/*
 * Turns the library's numeric codes into names and sentences for messages, both looked up in one
 * table.
 */
#include "errors.h"

#include <cstdio>

#include "tqsense/tqsense.h"

namespace cli {
namespace {

struct CodeText {
  uint32_t code;
  const char* name;
  const char* sentence;
};

// The order does not matter for distinct codes, as both lookups search from the top; a new code
// needs only a row here.
const CodeText kCodes[] = {
    {ERR_NOT_STARTED, "ERR_NOT_STARTED", "the instrument is not started"},
    {ERR_BAD_ARGUMENT, "ERR_BAD_ARGUMENT", "the library refused an argument"},
    {ERR_NO_REFRESH_RATE, "ERR_NO_REFRESH_RATE", "no refresh rate is known yet"},
    {ERR_BAD_REPLY, "ERR_BAD_REPLY", "the instrument's reply was missing or malformed"},
    {ERR_TIMEOUT, "ERR_TIMEOUT", "the instrument did not answer in time"},
    {WARN_ALREADY_STARTED, "WARN_ALREADY_STARTED", "the instrument was already started"},
    {WARN_DEVICE_STATUS_1, "WARN_DEVICE_STATUS_1",
     "the instrument flagged the measurement with status 1"},
    {WARN_DEVICE_STATUS_2, "WARN_DEVICE_STATUS_2",
     "the instrument flagged the period measurement with status 2 (no steady trigger)"},
    {WARN_NO_REFRESH, "WARN_NO_REFRESH", "the light shows no refresh modulation, so 60 Hz is used"},
};

}  // namespace

// An unknown code gives an empty string, which callers can test for.
std::string libraryCodeName(uint32_t code) {
  for (const CodeText& known : kCodes) {
    if (known.code == code) return known.name;
  }
  return "";
}

std::string describeLibraryCode(uint32_t code) {
  // The longest text, 0xFFFFFFFF with its terminator, takes 11 of the 16 bytes.
  char number[16];
  std::snprintf(number, sizeof number, "0x%X", static_cast<unsigned>(code));
  for (const CodeText& known : kCodes) {
    if (known.code == code)
      return std::string(known.sentence) + " (" + known.name + ", " + number + ")";
  }
  // The number is kept in the message, so an unknown 0x2A can still be told from another.
  return std::string("the library reported an unknown code (") + number + ")";
}

}  // namespace cli
