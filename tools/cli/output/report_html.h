// The report of a verification as one self-contained HTML page: inline SVG charts and CSS, no
// script and nothing fetched, laid out to print.
#pragma once

#include <string>

#include "workflow/run_file.h"

namespace cli {

// `analysis` as analyseRun() makes it; `before`, when not null, is an earlier run of the same
// display shown beside it.
std::string htmlReport(const Json& analysis, const Json& before);

// A uniformity run's page (analyseUniformity()'s document): the grid drawn with each cell's
// numbers and verdict, and the table, in the same form.
std::string uniformityHtmlReport(const Json& analysis);

// A whole page of the reports' form (their style, nothing fetched, A4) around `body`.
std::string reportPage(const std::string& title, const std::string& body);

// Text made safe for HTML element content and attribute values.
std::string htmlEscape(const std::string& text);

}  // namespace cli
