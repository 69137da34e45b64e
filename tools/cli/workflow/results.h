// What verify, uniformity and report share of a run's results: the analysis of a run file
// (a verification's, or a uniformity run's when its first line says so), its torn lines warned
// about, and the files the results go to (HTML, CGATS, PDF).
#pragma once

#include <string>

#include "output/report.h"
#include "workflow/run_file.h"

namespace cli {

Json analyseRunFile(const std::string& path, Report& report);
// Writes those of the files that are named (empty: not asked for) and reports them as "files".
void writeReportFiles(const Json& analysis, const Json& before, const std::string& html,
                      const std::string& pdf, const std::string& cgats, Report& report);

}  // namespace cli
