// A uniformity run: the cells of a grid lit one after the other, the centre first, and each
// cell's luminance and colour against the centre's, made from the run file alone. uniformity,
// report and the HTML page use this one document.
#pragma once

#include <string>
#include <vector>

#include "workflow/plan.h"
#include "workflow/run_file.h"

namespace cli {

constexpr const char* kUniformitySet = "uniformity";

// The cells of a grid of `grid` cells a side in the order they are measured: the centre cell,
// then the others in reading order (row by row from the top left). Each is named "cell N" with
// N its number in reading order, lit at `level` and placed where the pattern window puts a
// window of cellWindowPercent() to cover exactly that cell.
std::vector<PlannedPatch> uniformityPlan(int grid, int level);
double cellWindowPercent(int grid);

// The criteria as the run file's settings keep them: [{"quantity", "limit", "source"}, ...].
Json uniformityCriteriaJson();

// Whether the run file was written by uniformity (its first line says so).
bool isUniformityRun(const RunRecords& records);

// The document: "run", "instrument", "settings", "grid", "centre_cell", "criteria", "cells"
// (in reading order, those measured), "summary", "complete", "missing" (cell numbers). Throws
// UsageError when the run lacks its settings or holds a plan that is not a grid's.
Json analyseUniformity(const RunRecords& records, const std::string& path);

// The text of the document, for a person.
std::string uniformityText(const Json& analysis);

// True when a measured cell is beyond a criterion.
bool failsUniformity(const Json& analysis);

}  // namespace cli
