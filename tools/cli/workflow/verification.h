// A verification's results made from its run file alone: the target the settings and the
// references give, every patch against it, each set's and the whole run's figures, and the
// tolerance's verdict. verify, report and the HTML page all use this one document.
#pragma once

#include <string>

#include "workflow/run_file.h"

namespace cli {

// The document: "run", "instrument", "settings", "target", "patches", "sets", "summary",
// "tolerance", "complete", "missing". Throws UsageError when the run lacks its settings or the
// references that the target needs (white and black, and the primaries for a native one).
Json analyseRun(const RunRecords& records, const std::string& path);

// The text summary of the document, for a person.
std::string summaryText(const Json& analysis);

// True when the document holds a tolerance and any of its checks failed.
bool failsTolerance(const Json& analysis);

}  // namespace cli
