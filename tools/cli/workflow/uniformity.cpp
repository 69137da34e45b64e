/*
 * Plans the cell-by-cell measurement of a grid and turns the finished or partial run into one JSON
 * document, which is then judged and printed. The plan puts the centre first because the other
 * cells are compared with it. The analysis works from the run's lines alone: it takes the grid and
 * the plan from the settings line, matches readings to cells through the patch index, and rates
 * each measured cell against the centre. Values that can't be judged become null rather than
 * false, and the failure test and the text both rely on that difference.
 */
#include "workflow/uniformity.h"

#include <cmath>
#include <cstdlib>
#include <map>

#include "command_line/numbers.h"
#include "output/printable.h"
#include "tqcolour/uniformity.h"

namespace cli {
namespace {

using tqcolour::Xyz;

// Cells count from 1 in reading order, so a 3x3 grid gives (9 + 1) / 2 = 5 and a 5x5 grid 13. Only
// an odd grid has a middle cell: 4 would give 8, which is not in the middle.
int centreOf(int grid) {
  return (grid * grid + 1) / 2;
}

// The result is a fraction of the window's travel, 0 at the left or top edge and 1 at the right or
// bottom, which is why it divides by grid - 1. Cell 6 of a 3x3 grid is row 1, column 2 counted
// from 0, so it gives {1.0, 0.5}. A grid of 1 would divide by zero.
std::array<double, 2> placeOf(int grid, int cell) {
  int row = (cell - 1) / grid, column = (cell - 1) % grid;
  return {static_cast<double>(column) / (grid - 1), static_cast<double>(row) / (grid - 1)};
}

}  // namespace

Json uniformityCriteriaJson() {
  Json list = Json::array();
  for (const tqcolour::UniformityCriterion& c : tqcolour::uniformityCriteria()) {
    list.push_back({{"quantity", c.quantity}, {"limit", c.limit}, {"source", c.source}});
  }
  return list;
}

namespace {

// The run's limit of `quantity` (the run keeps the criteria it was measured against).
const Json& criterion(const Json& criteria, const std::string& quantity, const std::string& path) {
  // An entry without a numeric limit is passed over, so callers may read "limit" as a number
  // unchecked. The reference returned points into `criteria`, which has to outlive it.
  for (const Json& c : criteria) {
    if (c.value("quantity", "") == quantity && c.contains("limit") && c["limit"].is_number()) {
      return c;
    }
  }
  throw UsageError(printable(path) + ": the run holds no " + quantity + " criterion");
}

Json xyzJson(const Xyz& v) {
  Json j = {{"X", v.x}, {"Y", v.y}, {"Z", v.z}};
  double sum = v.x + v.y + v.z;
  // With no light the chromaticity is undefined, so x and y become null instead of the result of a
  // division by zero.
  j["x"] = sum > 0.0 ? Json(v.x / sum) : Json();
  j["y"] = sum > 0.0 ? Json(v.y / sum) : Json();
  return j;
}

// The cell number of a planned patch named "cell N" of a grid, or 0.
int cellOf(const PlannedPatch& p, int grid) {
  if (p.set != kUniformitySet || p.name.rfind("cell ", 0) != 0) return 0;
  // atoi gives 0 when no digits follow "cell ", and the range check below turns that and numbers
  // beyond the grid into 0, the mark for "not a cell".
  int n = std::atoi(p.name.c_str() + 5);
  return n >= 1 && n <= grid * grid ? n : 0;
}

}  // namespace

double cellWindowPercent(int grid) {
  // This is a share of the screen's area, not of its side: a 3x3 grid gives 11.1 % and a 5x5 grid
  // 4 %.
  return 100.0 / (grid * grid);
}

std::vector<PlannedPatch> uniformityPlan(int grid, int level) {
  std::vector<PlannedPatch> plan;
  int centre = centreOf(grid);
  auto add = [&](int cell) {
    PlannedPatch p;
    // Indexes start at 1 and follow the measuring order, not the cell numbers. In a 3x3 grid index
    // 1 is cell 5 and index 2 is cell 1, so a reading finds its cell through the plan and not by
    // its index.
    p.index = static_cast<uint32_t>(plan.size() + 1);
    p.set = kUniformitySet;
    p.name = "cell " + std::to_string(cell);
    p.rgb = {level, level, level};
    p.at = placeOf(grid, cell);
    plan.push_back(p);
  };
  add(centre);
  for (int cell = 1; cell <= grid * grid; ++cell) {
    // The centre is already in the plan; adding it again would plan the cell twice, which the
    // analysis rejects.
    if (cell != centre) add(cell);
  }
  return plan;
}

bool isUniformityRun(const RunRecords& records) {
  return !records.lines.empty() && records.lines.front().value("command", "") == "uniformity";
}

Json analyseUniformity(const RunRecords& records, const std::string& path) {
  Json settings, instrument = Json::object();
  std::map<uint32_t, Json> latest;
  for (const Json& line : records.lines) {
    std::string type = line.value("type", "");
    if (type == "settings") {
      settings = line;
    } else if (type == "instrument") {
      instrument = line;
    } else if (type == "patch" && line.contains("index") && line["index"].is_number_unsigned()) {
      // A later line for the same index replaces the earlier one, so a patch taken again counts
      // with its last reading.
      latest[line["index"].get<uint32_t>()] = line;
    }
  }
  if (settings.is_null()) throw UsageError(printable(path) + ": the run holds no settings line");
  int grid = settings.value("grid", 0);
  if (grid != 3 && grid != 5) {
    throw UsageError(printable(path) + ": the run's grid is not 3x3 or 5x5");
  }
  std::vector<PlannedPatch> plan = planFromJson(settings["patches"], path);
  std::map<int, const PlannedPatch*> byCell;
  for (const PlannedPatch& p : plan) {
    int cell = cellOf(p, grid);
    // A second patch for the same cell is refused as well, since it would be unclear which reading
    // is the cell's.
    if (cell == 0 || byCell.count(cell)) {
      throw UsageError(printable(path) + ": planned patch " + std::to_string(p.index) +
                       " is not a cell of the grid");
    }
    // The map points into `plan`, so the vector must not grow or be reassigned after this.
    byCell[cell] = &p;
  }
  int centre = centreOf(grid);
  // The cells are distinct and within 1 to grid * grid, so the right count means that none is
  // lacking. The lookups with byCell[cell] below depend on this: on an absent cell, operator[]
  // would insert a null pointer.
  if (byCell.size() != static_cast<size_t>(grid * grid)) {
    throw UsageError(printable(path) + ": the run does not plan every cell of its grid");
  }
  // The run's own limits take precedence, so a run is judged by what it was measured against; the
  // built-in list serves only when the settings have none.
  Json criteria = settings.contains("criteria") ? settings["criteria"] : uniformityCriteriaJson();
  double luminanceLimit = criterion(criteria, "luminance", path)["limit"].get<double>();
  double deLimit = criterion(criteria, "de2000", path)["limit"].get<double>();

  auto reading = [&](int cell) -> const Json* {
    auto found = latest.find(byCell[cell]->index);
    return found == latest.end() ? nullptr : &found->second;
  };
  const Json* centreLine = reading(centre);
  std::optional<Xyz> centreXyz;
  if (centreLine) centreXyz = xyzOfLine(*centreLine);
  // Deviations are relative to the centre, so without a centre reading that has light no cell can
  // be judged, though its measured values are still listed.
  bool centreLit = centreXyz && centreXyz->y > 0.0;

  Json cells = Json::array(), missing = Json::array();
  int worstLuminanceCell = 0, worstDeCell = 0;
  double worstLuminance = 0.0, worstDe = 0.0;
  bool luminancePass = true, dePass = true;
  for (int cell = 1; cell <= grid * grid; ++cell) {
    const Json* line = reading(cell);
    if (!line) {
      missing.push_back(cell);
      continue;
    }
    Xyz v = xyzOfLine(*line);
    Json c;
    c["cell"] = cell;
    c["row"] = (cell - 1) / grid + 1;
    c["column"] = (cell - 1) % grid + 1;
    c["centre"] = cell == centre;
    c["measured"] = xyzJson(v);
    if (centreLit) {
      tqcolour::AreaDeviation d = tqcolour::areaDeviation(*centreXyz, v);
      // The deviation is signed and counts in both directions, limit included: with a limit of 10,
      // -10 passes and -10.5 fails.
      bool lOk = std::abs(d.luminancePercent) <= luminanceLimit;
      bool deOk = d.de2000 <= deLimit;
      c["luminance_deviation_percent"] = d.luminancePercent;
      c["de2000"] = d.de2000;
      c["luminance_pass"] = lOk;
      c["de2000_pass"] = deOk;
      c["pass"] = lOk && deOk;
      luminancePass = luminancePass && lOk;
      dePass = dePass && deOk;
      // The test for 0 takes the first measured cell even when its deviation is zero, so the
      // summary names a real cell. On a tie the lower cell number stays. The sign is kept for the
      // text.
      if (worstLuminanceCell == 0 || std::abs(d.luminancePercent) > std::abs(worstLuminance)) {
        worstLuminance = d.luminancePercent;
        worstLuminanceCell = cell;
      }
      if (worstDeCell == 0 || d.de2000 > worstDe) {
        worstDe = d.de2000;
        worstDeCell = cell;
      }
    } else {
      // Null means "not judged". False here would make a run without a centre reading count as
      // failed.
      c["luminance_deviation_percent"] = Json();
      c["de2000"] = Json();
      c["luminance_pass"] = Json();
      c["de2000_pass"] = Json();
      c["pass"] = Json();
    }
    c["time"] = line->value("time", "");
    cells.push_back(c);
  }
  Json summary;
  summary["centre"] = centreXyz ? xyzJson(*centreXyz) : Json();
  if (centreLit) {
    summary["worst_luminance"] = {{"cell", worstLuminanceCell},
                                  {"percent", worstLuminance},
                                  {"limit", luminanceLimit},
                                  {"pass", luminancePass}};
    summary["worst_de2000"] = {
        {"cell", worstDeCell}, {"value", worstDe}, {"limit", deLimit}, {"pass", dePass}};
    // The verdict covers the cells measured so far; "complete" tells whether that is the whole
    // grid.
    summary["pass"] = luminancePass && dePass;
  } else {
    summary["worst_luminance"] = Json();
    summary["worst_de2000"] = Json();
    summary["pass"] = Json();
  }
  Json doc;
  doc["run"] = records.lines.front();
  doc["instrument"] = instrument;
  doc["settings"] = settings;
  // The plan is dropped and the criteria move to the document's top level. These erase from the
  // document's copy, so `settings` itself keeps both.
  doc["settings"].erase("patches");
  doc["settings"].erase("criteria");
  doc["grid"] = grid;
  doc["centre_cell"] = centre;
  doc["criteria"] = criteria;
  doc["complete"] = missing.empty();
  doc["missing"] = missing;
  doc["torn_lines"] = records.tornLines;
  doc["cells"] = cells;
  doc["summary"] = summary;
  return doc;
}

bool failsUniformity(const Json& a) {
  const Json& pass = a["summary"]["pass"];
  // A null verdict is not a failure, so the type is tested before the value is read.
  return pass.is_boolean() && !pass.get<bool>();
}

std::string uniformityText(const Json& a) {
  std::string text;
  auto line = [&](const std::string& s) { text += s + "\n"; };
  int grid = a["grid"].get<int>();
  const Json& centre = a["summary"]["centre"];
  const Json& s = a["settings"];
  // The strings behind the inner c_str() calls are temporaries that live until the end of the full
  // expression. They must stay inside the outer call; a pointer kept in a variable would dangle.
  line(formatted("uniformity of a %dx%d grid at level %d on %d, against the centre (cell %d)%s",
                 grid, grid, s.value("level", 0), s.value("background", 0),
                 a["centre_cell"].get<int>(),
                 centre.is_object() && centre["x"].is_number()
                     ? formatted(": %.2f cd/m^2, x %.4f y %.4f", centre["Y"].get<double>(),
                                 centre["x"].get<double>(), centre["y"].get<double>())
                           .c_str()
                     : ""));
  line(formatted("%4s %3s %6s %12s %10s %7s  %s", "cell", "row", "column", "Y cd/m^2", "deviation",
                 "dE2000", "result"));
  for (const Json& c : a["cells"]) {
    // The numbers of an unjudged cell are null, and get<double>() would throw on them, so each
    // column tests this first.
    bool judged = c["pass"].is_boolean();
    line(formatted(
        "%4d %3d %6d %12.4f %10s %7s  %s", c["cell"].get<int>(), c["row"].get<int>(),
        c["column"].get<int>(), c["measured"]["Y"].get<double>(),
        judged ? formatted("%+.2f %%", c["luminance_deviation_percent"].get<double>()).c_str()
               : "-",
        judged ? formatted("%.2f", c["de2000"].get<double>()).c_str() : "-",
        c["centre"].get<bool>() ? "centre"
        : !judged               ? "-"
        : c["pass"].get<bool>()
            ? "pass"
            : formatted("FAIL (%s)",
                        !c["luminance_pass"].get<bool>()
                            ? (!c["de2000_pass"].get<bool>() ? "luminance, dE2000" : "luminance")
                            : "dE2000")
                  .c_str()));
  }
  const Json& sum = a["summary"];
  auto source = [&](const char* quantity) {
    for (const Json& c : a["criteria"]) {
      if (c.value("quantity", "") == quantity) return c.value("source", std::string());
    }
    return std::string();
  };
  if (sum["worst_luminance"].is_object()) {
    const Json& w = sum["worst_luminance"];
    line(formatted("largest luminance deviation: %+.2f %% (cell %d), limit %g %%: %s",
                   w["percent"].get<double>(), w["cell"].get<int>(), w["limit"].get<double>(),
                   w["pass"].get<bool>() ? "pass" : "FAIL"));
    line("  (" + source("luminance") + ")");
    const Json& d = sum["worst_de2000"];
    line(formatted("largest dE2000 against the centre: %.2f (cell %d), limit %g: %s",
                   d["value"].get<double>(), d["cell"].get<int>(), d["limit"].get<double>(),
                   d["pass"].get<bool>() ? "pass" : "FAIL"));
    line("  (" + source("de2000") + ")");
    line(std::string("uniformity: ") + (sum["pass"].get<bool>() ? "pass" : "FAIL"));
  } else {
    line("no reading of the centre yet: nothing to compare with");
  }
  if (!a["complete"].get<bool>()) {
    line(formatted("incomplete: %zu cells not measured yet (--resume continues the run)",
                   a["missing"].size()));
  }
  return text;
}

}  // namespace cli
