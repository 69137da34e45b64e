// The report of a verification as one self-contained HTML page: inline SVG charts and CSS, no
// script and nothing fetched, laid out to print.
#pragma once

#include <string>

#include "workflow/run_file.h"

namespace cli {

// `analysis` as analyseRun() makes it; `before`, when not null, is an earlier run of the same
// display shown beside it.
std::string htmlReport(const Json& analysis, const Json& before);

// Text made safe for HTML element content and attribute values.
std::string htmlEscape(const std::string& text);

}  // namespace cli
