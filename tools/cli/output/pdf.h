// The HTML report printed to PDF by Chromium (headless), where it is installed.
#pragma once

#include <string>

namespace cli {

// Prints the page at `htmlPath` to `pdfPath`. Throws Failure saying so when no Chromium is
// installed or it fails.
void printToPdf(const std::string& htmlPath, const std::string& pdfPath);

}  // namespace cli
