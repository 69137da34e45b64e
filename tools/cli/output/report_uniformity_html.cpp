// The report page of a uniformity run: the grid as the screen shows it, each cell with its
// luminance, its deviation from the centre, its dE2000 against the centre and its verdict in
// colour; then the criteria with their sources and the table of every cell.
#include <string>

#include "command_line/numbers.h"
#include "output/report_html.h"

namespace cli {
namespace {

const char kPassFill[] = "#e5f5e0";
const char kFailFill[] = "#fcd5d0";
const char kCentreFill[] = "#dbe7f5";
const char kMissingFill[] = "#f4f4f4";

// Text from the run is escaped here before it enters the page. A value that is not a string, such
// as null, gives an empty string instead of throwing.
std::string str(const Json& v) {
  return v.is_string() ? htmlEscape(v.get<std::string>()) : std::string();
}

// A value that is not a number, such as null, prints as a dash. The pattern is printf's, so a
// literal percent sign in it must be doubled.
std::string num(const Json& v, const char* pattern) {
  return v.is_number() ? formatted(pattern, v.get<double>()) : std::string("&ndash;");
}

// Searches by the cell's own number, so the order of the array does not matter. The result points
// into `a` and is null for a cell that has no entry, which callers must test.
const Json* cellOf(const Json& a, int number) {
  for (const Json& c : a["cells"]) {
    if (c["cell"].get<int>() == number) return &c;
  }
  return nullptr;
}

// The order of the tests matters: the centre is the reference and gets no verdict, and the two
// separate flags are read only once `pass` is known to be a boolean, since get on a null throws.
// cellTable picks its colour from these texts, so the prefix FAIL and the exact word pass must
// stay.
std::string verdictOf(const Json& c) {
  if (c["centre"].get<bool>()) return "centre";
  if (!c["pass"].is_boolean()) return "&ndash;";
  if (c["pass"].get<bool>()) return "pass";
  if (!c["luminance_pass"].get<bool>() && !c["de2000_pass"].get<bool>()) {
    return "FAIL: luminance, dE2000";
  }
  // Both failing is handled above, so a passing luminance here leaves dE2000 as the cause.
  return !c["luminance_pass"].get<bool>() ? "FAIL: luminance" : "FAIL: dE2000";
}

// The screen drawn with its grid, 16:9, each cell with its numbers.
std::string gridPicture(const Json& a) {
  int grid = a["grid"].get<int>();
  // The sizes are doubles so that the division keeps its fraction: a 3x3 grid has cells of 213.3
  // by 120, a 5x5 grid of 128 by 72.
  const double width = 640, height = 360, cellW = width / grid, cellH = height / grid;
  const double font = grid == 3 ? 13 : 10, step = font * 1.3;
  // The two extra units leave a margin of one on each side, matching the 1 added to x and y below,
  // so that the outer cells' strokes are not cut off.
  std::string svg = formatted(
      "<svg xmlns='http://www.w3.org/2000/svg' width='%.0f' height='%.0f' viewBox='0 0 %.0f %.0f' "
      "font-family='DejaVu Sans,Arial' font-size='%.0f' role='img'>",
      width + 2, height + 2, width + 2, height + 2, font);
  svg += "<title>The screen's grid: each cell against the centre</title>";
  for (int number = 1; number <= grid * grid; ++number) {
    // In a 3x3 grid, cell 6 gives row 5 / 3 = 1 and column 5 % 3 = 2, so its corner is at x =
    // 427.7, y = 121.
    int row = (number - 1) / grid, column = (number - 1) % grid;
    double x = 1 + column * cellW, y = 1 + row * cellH;
    const Json* c = cellOf(a, number);
    // The null test must come first, because the others dereference `c`. A measured cell without a
    // verdict gets the same grey as one not measured.
    const char* fill = !c                           ? kMissingFill
                       : (*c)["centre"].get<bool>() ? kCentreFill
                       : !(*c)["pass"].is_boolean() ? kMissingFill
                       : (*c)["pass"].get<bool>()   ? kPassFill
                                                    : kFailFill;
    svg += formatted("<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='%s' stroke='#777'/>",
                     x, y, cellW, cellH, fill);
    std::vector<std::string> lines;
    lines.push_back("<tspan font-weight='bold'>cell " + std::to_string(number) + "</tspan>");
    if (!c) {
      lines.push_back("not measured");
    } else {
      lines.push_back(num((*c)["measured"]["Y"], "%.2f&#160;cd/m&#178;"));
      if ((*c)["centre"].get<bool>()) {
        lines.push_back("centre");
      } else {
        // Each number beyond its limit in red; the verdict below.
        auto marked = [&](const char* passKey, const std::string& text) {
          // A null flag does not count as beyond the limit, so an unjudged number stays plain.
          bool beyond = (*c)[passKey].is_boolean() && !(*c)[passKey].get<bool>();
          return beyond ? "<tspan fill='#c62828' font-weight='bold'>" + text + "</tspan>" : text;
        };
        lines.push_back(
            marked("luminance_pass", num((*c)["luminance_deviation_percent"], "%+.1f&#160;%%")) +
            ", " + marked("de2000_pass", "dE " + num((*c)["de2000"], "%.2f")));
        // The flag is read only behind `judged`, which keeps a null from throwing and leaves three
        // outcomes: pass, FAIL and a dash.
        bool judged = (*c)["pass"].is_boolean(), passed = judged && (*c)["pass"].get<bool>();
        lines.push_back(std::string("<tspan font-weight='bold' fill='") +
                        (passed   ? "#1a7f37'>pass"
                         : judged ? "#c62828'>FAIL"
                                  : "#555'>&#8211;") +
                        "</tspan>");
      }
    }
    // Centres the block of lines in the cell. SVG places text by its baseline, so 0.35 of the font
    // size moves it down to look centred. With four lines at font 13 the step is 16.9, and the
    // first baseline lies 25.35 - 4.55 = 20.8 above the middle.
    double top = y + cellH / 2 - step * (lines.size() - 1) / 2 + font * 0.35;
    for (size_t i = 0; i < lines.size(); ++i) {
      // Only the coordinates pass through the pattern; the line is appended afterwards, so a
      // percent sign in it is not taken for a conversion.
      svg += formatted("<text x='%.1f' y='%.1f' text-anchor='middle'>", x + cellW / 2,
                       top + i * step) +
             lines[i] + "</text>";
    }
  }
  return svg + "</svg>";
}

std::string criteriaSection(const Json& a) {
  const Json& s = a["summary"];
  std::string out;
  // While `pass` is null there is no banner at all, rather than a FAIL.
  if (s["pass"].is_boolean()) {
    bool pass = s["pass"].get<bool>();
    out += std::string("<div class='verdict ") + (pass ? "pass'>PASS" : "fail'>FAIL") + "</div>";
  }
  out +=
      "<table><tr><th class='l'>criterion</th><th>limit</th><th>largest</th><th>cell</th>"
      "<th></th><th class='l'>source</th></tr>";
  for (const Json& c : a["criteria"]) {
    std::string quantity = c.value("quantity", "");
    // Every quantity other than luminance is treated as dE2000, so a third kind of criterion needs
    // its own branch here.
    bool luminance = quantity == "luminance";
    const Json& worst = s[luminance ? "worst_luminance" : "worst_de2000"];
    // Without an object for the worst cell the row still shows its limit and source, with dashes
    // for the figures and an empty verdict.
    bool judged = worst.is_object();
    out +=
        "<tr><td class='l'>" +
        std::string(luminance ? "luminance deviation from the centre"
                              : "dE2000 against the centre") +
        "</td><td>" + num(c["limit"], luminance ? "%g&nbsp;%%" : "%g") + "</td><td>" +
        (judged ? num(worst[luminance ? "percent" : "value"], luminance ? "%+.2f&nbsp;%%" : "%.2f")
                : "&ndash;") +
        "</td><td>" + (judged ? std::to_string(worst["cell"].get<int>()) : "&ndash;") +
        "</td><td class='" +
        (judged ? (worst["pass"].get<bool>() ? "pass'>pass" : "fail'>fail") : "'>") +
        "</td><td class='l small'>" + str(c["source"]) + "</td></tr>";
  }
  out += "</table>";
  // A run without the key counts as complete. `missing` is read only when the flag is false, and
  // must then be present.
  if (!a.value("complete", true)) {
    out += "<p class='fail'>Incomplete run: " + std::to_string(a["missing"].size()) +
           " cells not measured yet (--resume continues it).</p>";
  }
  return out;
}

std::string cellTable(const Json& a) {
  std::string out =
      "<table class='patches'><tr><th>cell</th><th>row</th><th>column</th><th>X</th><th>Y</th>"
      "<th>Z</th><th>x</th><th>y</th><th>luminance vs centre</th><th>dE2000 vs centre</th>"
      "<th class='l'>result</th></tr>";
  // Rows follow the order of the array, and a cell without an entry has no row, whereas
  // gridPicture walks the numbers and draws it as not measured.
  for (const Json& c : a["cells"]) {
    const Json& m = c["measured"];
    std::string verdict = verdictOf(c);
    // Searching backwards from position 0 tests only the start of the text, so all three FAIL
    // forms match. The centre and the dash get no colour class.
    const char* cls = verdict.rfind("FAIL", 0) == 0 ? "fail" : verdict == "pass" ? "pass" : "";
    out += "<tr><td>" + std::to_string(c["cell"].get<int>()) + "</td><td>" +
           std::to_string(c["row"].get<int>()) + "</td><td>" +
           std::to_string(c["column"].get<int>()) + "</td><td>" + num(m["X"], "%.4f") +
           "</td><td>" + num(m["Y"], "%.4f") + "</td><td>" + num(m["Z"], "%.4f") + "</td><td>" +
           num(m["x"], "%.4f") + "</td><td>" + num(m["y"], "%.4f") + "</td><td>" +
           (c["centre"].get<bool>() ? "&ndash;"
                                    : num(c["luminance_deviation_percent"], "%+.2f&nbsp;%%")) +
           "</td><td>" + (c["centre"].get<bool>() ? "&ndash;" : num(c["de2000"], "%.2f")) +
           "</td><td class='l " + cls + "'>" + verdict + "</td></tr>";
  }
  return out + "</table>";
}

std::string metaSection(const Json& a) {
  const Json& inst = a["instrument"];
  const Json& s = a["settings"];
  int grid = a["grid"].get<int>();
  std::string out = "<table class='meta'>";
  // Appends both texts as they are, so callers must escape values from the run with str() first.
  auto row = [&](const std::string& k, const std::string& v) {
    out += "<tr><td><b>" + k + "</b></td><td>" + v + "</td></tr>";
  };
  if (inst.contains("device")) {
    // A missing serial number falls back to null, which str() turns into an empty string.
    row("instrument", "serial number " + str(inst["device"].value("serial_number", Json())) +
                          formatted(", model %d", inst["device"].value("model", 0)));
  }
  if (inst.contains("ccmx") && inst["ccmx"].is_string()) row("correction", str(inst["ccmx"]));
  row("started", str(a["run"].value("started", Json())));
  row("written by",
      str(a["run"].value("writer", Json())) + " " + str(a["run"].value("version", Json())));
  row("grid", formatted("%dx%d, each cell lit alone at level %d (R = G = B) on %d, the centre "
                        "(cell %d) first",
                        grid, grid, s.value("level", 0), s.value("background", 0),
                        a["centre_cell"].get<int>()));
  row("settle", s["settle_ms"].is_number() ? num(s["settle_ms"], "%.0f ms") : "automatic");
  const Json& centre = a["summary"]["centre"];
  // The row is left out until the summary holds an object for the centre.
  if (centre.is_object()) {
    row("centre", num(centre["Y"], "%.2f cd/m&#178;") + ", x " + num(centre["x"], "%.4f") + ", y " +
                      num(centre["y"], "%.4f"));
  }
  return out + "</table>";
}

}  // namespace

// Nothing is judged here: the summary, the criteria and each cell's flags must already be in `a`,
// and the sections only lay them out.
std::string uniformityHtmlReport(const Json& a) {
  std::string body = "<h1>Display uniformity</h1>" + metaSection(a);
  body += "<section><h2>Summary</h2>" + criteriaSection(a) + "</section>";
  body += "<section><h2>The screen</h2><div class='chart'>" + gridPicture(a) +
          "</div><p class='small'>Cells as the screen shows them, seen from the front: green "
          "within both criteria, red beyond one (its number in red), blue the centre, grey not "
          "measured.</p></section>";
  body += "<section><h2>Every cell</h2>" + cellTable(a) + "</section>";
  body +=
      "<p class='small'>Luminance deviation: Y of the cell over Y of the centre, less 1, in %. "
      "dE2000 (CIEDE2000, Little CMS) in CIELAB with the centre's X, Y, Z as the white, so "
      "that it holds the lightness difference too. Cells are numbered row by row from the top "
      "left.</p>";
  return reportPage("Display uniformity " + str(a["run"].value("started", Json())), body);
}

}  // namespace cli
