/* Writes tqsense/_header.py, what the Python package takes from the public header: the version,
 * the first warning code and each code's name and sentence. Run by the build. */
#include <stdio.h>
#include <tqsense/tqsense.h>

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

int main(void) {
  uint32_t code;
  printf(
      "\"\"\"Written by the build from tqsense.h: the version, the first warning code and the "
      "library codes'\nnames and sentences.\"\"\"\n\n");
  printf("VERSION = \"%d.%d.%d\"\n", TQSENSE_VERSION_MAJOR, TQSENSE_VERSION_MINOR,
         TQSENSE_VERSION_PATCH);
  printf("FIRST_WARNING = 0x%X\n", (unsigned)TQ_FIRST_WARNING);
  printf("CODES = {\n");
  for (code = 0x10000; code < 0x30000; ++code) {
    const TQ_CodeText* text = TQ_DescribeCode(code);
    if (text == NULL) continue;
    printf("    0x%lX: (", (unsigned long)text->code);
    literal(text->name);
    printf(", ");
    literal(text->sentence);
    printf("),\n");
  }
  printf("}\n");
  return 0;
}
