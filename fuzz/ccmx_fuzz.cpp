// Feeds arbitrary text to tqsense-cli's CCMX reader. A text is either refused with a sentence
// (UsageError) that names the file, holds no control character and stays short, or read into a
// matrix of finite numbers with a positive diagonal that turns a D65 white of 100 cd/m^2 into a
// white of 0.1 to 100,000 cd/m^2.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command_line/numbers.h"
#include "input/ccmx.h"
#include "output/printable.h"

namespace {

const char kName[] = "fuzz.ccmx";

void check(bool ok) {
  if (!ok) std::abort();
}

void checkRefusal(const std::string& message) {
  check(message.rfind(std::string(kName) + ": ", 0) == 0);
  check(message.size() < 4096);
  check(cli::printable(message) == message);  // no control character, all of it UTF-8
}

void checkMatrix(const cli::Ccmx& c) {
  const double d65[3] = {95.0429, 100.0, 108.8895};
  for (int r = 0; r < 3; ++r) {
    double white = 0.0;
    for (int k = 0; k < 3; ++k) {
      check(std::isfinite(c.matrix[r][k]));
      white += c.matrix[r][k] * d65[k];
    }
    check(c.matrix[r][r] > 0.0);
    check(white > 0.0);
    if (r == 1) check(white >= 0.0999 && white <= 100001.0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    checkMatrix(cli::parseCcmx(kName, text));
  } catch (const cli::UsageError& e) {
    checkRefusal(e.what());
  }
  return 0;
}
