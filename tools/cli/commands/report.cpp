// report and ccmx make: the results of a run file again, as text, JSON, an HTML page, CGATS or a
// PDF, and a display-type correction from a reference instrument's readings of a run's patches;
// neither needs the instrument.
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>

#include "command_line/numbers.h"
#include "commands/commands.h"
#include "input/input_file.h"
#include "output/cgats.h"
#include "output/pdf.h"
#include "output/report_html.h"
#include "platform/platform.h"
#include "tqcolour/matrices.h"
#include "workflow/results.h"
#include "workflow/uniformity.h"
#include "workflow/verification.h"

namespace cli {
namespace {

// Works from saved readings: one command rebuilds a run's results and judges them again, the other
// fits a 3x3 matrix that carries a run's XYZ values onto a reference's. Both start from the
// analysis of the run file. The first then branches on the kind of run, while the second pairs
// patches by their 8-bit R, G, B before fitting and writing the correction. The limit here caps
// the reference file at 16 MiB.
constexpr size_t kMaxCgatsBytes = 16u << 20;

}  // namespace

void runReport(const Plan& plan, Report& report) {
  const ReportSettings& s = plan.report;
  Json analysis = analyseRunFile(s.run, report);
  // An analysis holding cells is a uniformity run. It has no comparison or CGATS form, so those
  // options are refused before anything is reported or written.
  if (analysis.contains("cells")) {
    if (!s.compare.empty()) throw UsageError("--compare: " + s.run + " is a uniformity run");
    if (!s.cgats.empty()) throw UsageError("--cgats: " + s.run + " is a uniformity run");
    report.fact("uniformity", analysis);
    writeReportFiles(analysis, Json(), s.html, s.pdf, s.cgats, report);
    // Judged after the files are written, so a run that fails still leaves its report behind; the
    // tolerance check below keeps the same order.
    if (failsUniformity(analysis)) {
      throw Failure("beyond the uniformity criteria", kExitOutOfTolerance);
    }
    return;
  }
  // Stays null without a comparison, and is handed on that way to the report files.
  Json before;
  if (!s.compare.empty()) {
    before = analyseRunFile(s.compare, report);
    if (before.contains("cells"))
      throw UsageError("--compare: " + s.compare + " is a uniformity run");
    report.fact("before", before);
  }
  report.fact("verification", analysis);
  writeReportFiles(analysis, before, s.html, s.pdf, s.cgats, report);
  // Only the run itself is judged; the earlier run it is compared with does not affect the exit
  // code.
  if (failsTolerance(analysis)) {
    throw Failure("beyond the run's tolerance", kExitOutOfTolerance);
  }
}

void runCcmxMake(const Plan& plan, Report& report) {
  const CcmxMakeSettings& s = plan.ccmxMake;
  std::vector<CgatsReading> reference =
      parseCgatsReadings(readInputFile(s.reference, kMaxCgatsBytes, "CGATS file"), s.reference);
  Json analysis = analyseRunFile(s.measured, report);
  // The run's reading of each R, G, B (the last, when a colour was measured twice).
  std::map<std::array<int, 3>, Xyz> measured;
  for (const Json& p : analysis["patches"]) {
    std::array<int, 3> rgb{p["rgb"][0].get<int>(), p["rgb"][1].get<int>(), p["rgb"][2].get<int>()};
    measured[rgb] = {p["measured"]["X"].get<double>(), p["measured"]["Y"].get<double>(),
                     p["measured"]["Z"].get<double>()};
  }
  // Parallel lists: entry i of both belongs to the same colour, the run's reading in one and the
  // reference's in the other.
  std::vector<Xyz> from, to;
  for (const CgatsReading& r : reference) {
    std::array<int, 3> rgb{};
    for (int c = 0; c < 3; ++c) {
      // Reference values are percentages, brought to the run's 0 to 255 scale so that they can
      // match exactly: 20 becomes 51, and 110 is clamped to 100 and becomes 255.
      rgb[c] = static_cast<int>(std::lround(std::clamp(r.rgb[c], 0.0, 100.0) * 2.55));
    }
    auto found = measured.find(rgb);
    // A reference colour that the run did not measure is left out of the fit.
    if (found == measured.end()) continue;
    from.push_back(found->second);
    to.push_back(r.xyz);
  }
  std::optional<tqcolour::Matrix3> m = tqcolour::leastSquaresMatrix(from, to);
  // No matrix comes back when the pairs cannot determine one, and the message gives how many were
  // matched.
  if (!m) {
    throw UsageError(
        formatted("%zu patches of %s are also in %s: a CCMX needs at least three "
                  "colours that are not all greys (the primaries, say)",
                  from.size(), s.reference.c_str(), s.measured.c_str()));
  }
  // The largest difference left after the correction, over the same pairs the matrix was fitted
  // to, so it shows the quality of the fit and not of unseen colours.
  double worst = 0.0;
  for (size_t i = 0; i < from.size(); ++i) {
    Xyz fitted = tqcolour::applyMatrix(*m, from[i]);
    std::optional<double> de = tqcolour::deltaE2000(fitted, to[i], std::nullopt);
    if (de) worst = std::max(worst, *de);
  }
  std::time_t now = std::time(nullptr);
  char created[64];
  std::strftime(created, sizeof created, "%a %b %d %H:%M:%S %Y", std::gmtime(&now));
  std::string display = s.display.empty() ? "the display of " + s.measured : s.display;
  // The name goes inside quoted fields, where a quote or a line break would end the field early.
  for (char& c : display) {
    if (c == '"' || c < 0x20) c = ' ';
  }
  std::string text = "CCMX   \n\nDESCRIPTOR \"" + display + " (" + std::to_string(from.size()) +
                     " patches)\"\nORIGINATOR \"tqsense-cli " + TQSENSE_VERSION + "\"\nCREATED \"" +
                     created +
                     "\"\nKEYWORD \"INSTRUMENT\"\nINSTRUMENT \"tqsense\"\nKEYWORD \"DISPLAY\"\n"
                     "DISPLAY \"" +
                     display + "\"\nKEYWORD \"REFERENCE\"\nREFERENCE \"" + s.reference +
                     "\"\nKEYWORD \"COLOR_REP\"\nCOLOR_REP \"XYZ\"\n\n"
                     "NUMBER_OF_FIELDS 3\nBEGIN_DATA_FORMAT\nXYZ_X XYZ_Y XYZ_Z\nEND_DATA_FORMAT\n\n"
                     "NUMBER_OF_SETS 3\nBEGIN_DATA\n";
  for (const auto& row : *m) text += formatted("%.9g %.9g %.9g\n", row[0], row[1], row[2]);
  text += "END_DATA\n";
  // An existing file is not replaced: the command stops with an error and the made correction is
  // not reported.
  if (!writeNewFile(s.out, std::vector<uint8_t>(text.begin(), text.end()))) {
    throw UsageError(s.out + " exists; give a new file name");
  }
  Json fact;
  fact["file"] = s.out;
  fact["patches"] = from.size();
  fact["matrix"] = *m;
  fact["max_de2000_after"] = worst;
  report.fact("ccmx_made", fact);
}

}  // namespace cli
