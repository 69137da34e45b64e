// Windows: the page is printed to PDF from the browser.
#include "line/instrument.h"
#include "output/pdf.h"

namespace cli {

void printToPdf(const std::string&, const std::string&) {
  throw Failure(
      "--pdf is not available on Windows: open the HTML page in a browser and print it "
      "to PDF",
      kExitFailed);
}

}  // namespace cli
