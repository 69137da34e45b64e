/* Writes tqsense/_header.py, what the Python package takes from the public header and the wire
 * header: the version, the first warning code, each library code's value, name and sentence, the
 * serial framing and the request codes. Run by the build. */
#include <stdio.h>
#include <tqsense/tqsense.h>
#include <tqsense_wire.h>

/* A Python string literal: the sentences are plain text, but quotes and backslashes would break it.
 */
static void literal(const char* text) {
  putchar('"');
  for (; *text != '\0'; ++text) {
    if (*text == '"' || *text == '\\') putchar('\\');
    putchar(*text);
  }
  putchar('"');
}

#define REQUEST(name) \
  { #name, name }

static const struct {
  const char* name;
  unsigned code;
} requests[] = {REQUEST(CMD_LOAD_CONFIG),    REQUEST(CMD_MEASURE),     REQUEST(CMD_SCAN_LEVELS),
                REQUEST(CMD_MEASURE_PERIOD), REQUEST(CMD_EEPROM_READ), REQUEST(CMD_EEPROM_WRITE),
                REQUEST(CMD_GET_STATUS),     REQUEST(CMD_RESET)};

int main(void) {
  uint32_t code;
  unsigned i;
  printf(
      "\"\"\"Written by the build from tqsense.h and tqsense_wire.h: the version, the library "
      "codes with their\nnames and sentences, the serial framing and the request codes.\"\"\"\n\n");
  printf("VERSION = \"%d.%d.%d\"\n", TQSENSE_VERSION_MAJOR, TQSENSE_VERSION_MINOR,
         TQSENSE_VERSION_PATCH);
  printf("FIRST_WARNING = 0x%X\n", (unsigned)TQ_FIRST_WARNING);
  printf("CODES = {}\n");
  for (code = 0x10000; code < 0x30000; ++code) {
    const TQ_CodeText* text = TQ_DescribeCode(code);
    if (text == NULL) continue;
    printf("%s = 0x%lX\nCODES[%s] = (", text->name, (unsigned long)text->code, text->name);
    literal(text->name);
    printf(", ");
    literal(text->sentence);
    printf(")\n");
  }
  printf("\n");
  printf(
      "# Request frames open with FRAMING[0:2] and close with [2:4]; replies with [4:6], [6:8].\n");
  printf("FRAMING = b");
  literal(TQ_WIRE_FRAMING);
  printf("\n");
  for (i = 0; i < sizeof requests / sizeof requests[0]; ++i) {
    printf("%s = 0x%X\n", requests[i].name, requests[i].code);
  }
  return 0;
}
