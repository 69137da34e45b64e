/*
 * Turns the JSON of a verification run, and optionally of a second run to set beside it, into one
 * HTML page with its charts as inline SVG. htmlReport() joins the sections, each built as a
 * string, and reportPage() wraps them with the stylesheet. Strings from the JSON are escaped by
 * str() or htmlEscape(), and num() formats optional numbers; the row, legend and chart helpers
 * insert what they are given as markup. The charts draw on Chart, which maps data units to pixels
 * and collects elements until svg() is called.
 */
#include "output/report_html.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "command_line/numbers.h"
#include "tqcolour/cie1931.h"
#include "tqcolour/eotf.h"
#include "tqcolour/matrices.h"
#include "tqcolour/patch_sets.h"
#include "tqcolour/spaces.h"

namespace cli {
namespace {

using tqcolour::Chromaticity;
using tqcolour::Xyz;

const char kMeasuredColour[] = "#1f5fa8";
const char kTargetColour[] = "#d7301f";
const char kGridColour[] = "#d9d9d9";
const char kBeforeColour[] = "#9e9e9e";
// Indexed by channel in the order R, G, B, like the balance array of a patch.
const char* const kChannelColours[] = {"#d7301f", "#1a9641", "#2c7bb6"};

// Embedded in the page because the content policy in reportPage() admits inline styles but no
// linked ones. The class names are those the section builders write into their markup, so a rename
// has to be made in both places.
const char kStyle[] = R"css(
body{font-family:"DejaVu Sans",Arial,sans-serif;font-size:13px;color:#222;margin:24px auto;max-width:1100px;padding:0 16px}
h1{font-size:22px;margin:0 0 4px}h2{font-size:16px;margin:28px 0 8px;border-bottom:1px solid #bbb;padding-bottom:3px}
table{border-collapse:collapse;margin:6px 0}td,th{border:1px solid #ccc;padding:3px 7px;text-align:right;font-variant-numeric:tabular-nums}
th{background:#f0f0f0}td.l,th.l{text-align:left}.pass{color:#1a7f37;font-weight:bold}.fail{color:#c62828;font-weight:bold}
.verdict{font-size:18px;padding:6px 12px;display:inline-block;border:2px solid;margin:8px 0}
.charts{display:flex;flex-wrap:wrap;gap:12px;align-items:flex-start}.chart{break-inside:avoid;page-break-inside:avoid}
.sw{display:inline-block;width:28px;height:20px;border:1px solid #999;vertical-align:middle}
.swatches{display:flex;flex-wrap:wrap;gap:6px}.pair{text-align:center;font-size:10px;width:72px;break-inside:avoid}
.pair div{display:flex}.pair span{flex:1;height:34px}
.meta td{text-align:left;border:none;padding:1px 10px 1px 0}.small{font-size:11px;color:#555}
section{break-inside:auto}h2{break-after:avoid;page-break-after:avoid}tr{break-inside:avoid;page-break-inside:avoid}
table.patches td,table.patches th{padding:2px 4px;font-size:11px}
@page{size:A4;margin:12mm}
@media print{table.patches td,table.patches th{font-size:8px;padding:1px 2px}.charts .chart svg{width:320px;height:auto}body{margin:0;max-width:none;font-size:11px}h2{margin-top:16px}}
)css";

// A value that is not a number, null included, becomes an en dash, so callers can pass optional
// quantities untested. The pattern may carry a unit, even one with HTML entities, since the result
// goes into the page as markup.
std::string num(const Json& v, const char* pattern) {
  if (!v.is_number()) return "&ndash;";
  std::string text = formatted(pattern, v.get<double>());
  // A value that rounds to zero is shown without the sign it had.
  size_t digits = text.find_first_not_of("+-0123456789.");
  // Only the leading number is searched, because the unit may hold digits of its own, as in
  // "%.0f:1". With "%+.2f", -0.001 gives "-0.00", which has no digit from 1 to 9 and becomes
  // "0.00"; "-0.01" keeps its sign.
  if ((text[0] == '-' || text[0] == '+') &&
      text.substr(0, digits).find_first_of("123456789") == std::string::npos) {
    text.erase(0, 1);
  }
  return text;
}

// Null or any other value that is not a string gives empty text. The result is already escaped and
// must not go through htmlEscape() again.
std::string str(const Json& v) {
  return v.is_string() ? htmlEscape(v.get<std::string>()) : std::string();
}

// sRGB hex of a colour seen against `white` (Y of the white at 1), for a swatch.
std::string swatch(const Json& xyz, double whiteY) {
  // XYZ to linear sRGB, the inverse of the matrix derived from the sRGB primaries and white. It is
  // computed on the first call and kept for the rest of the process.
  static const tqcolour::Matrix3 toRgb = [] {
    const tqcolour::RgbSpace& s = *tqcolour::findSpace("srgb");
    return *tqcolour::inverse(*tqcolour::rgbToXyz(s.red, s.green, s.blue, s.white));
  }();
  // Scales the colour so that the white's Y is 1: with a white of 200, a Y of 50 becomes 0.25. A
  // missing component counts as 0.
  Xyz v{xyz.value("X", 0.0) / whiteY, xyz.value("Y", 0.0) / whiteY, xyz.value("Z", 0.0) / whiteY};
  Xyz rgb = tqcolour::applyMatrix(toRgb, v);
  auto code = [](double c) {
    // Colours outside sRGB, or brighter than the white, give components below 0 or above 1; they
    // are clipped before encoding, so such a swatch is only the nearest per channel.
    return tqcolour::signalCode(tqcolour::srgbFromLinear(std::clamp(c, 0.0, 1.0)));
  };
  return formatted("#%02x%02x%02x", code(rgb.x), code(rgb.y), code(rgb.z));
}

// A chart: axes from (x0, y0) to (x1, y1) in data units on a w x h plot area.
class Chart {
 public:
  Chart(double x0, double x1, double y0, double y1, double w = 390, double h = 230)
      : x0_(x0), x1_(x1), y0_(y0), y1_(y1), w_(w), h_(h) {}
  // Pixels from the left edge of the SVG, with the margin included. On a 0 to 1 axis of the
  // default width, 0.5 lands at 56 + 195 = 251.
  double px(double x) const { return kLeft + (x - x0_) / (x1_ - x0_) * w_; }
  // SVG counts y downwards, so the axis is flipped: on a 0 to 1 axis of the default height, 1 lies
  // at 40, 0 at 270 and 0.25 at 212.5.
  double py(double y) const { return kTop + (y1_ - y) / (y1_ - y0_) * h_; }

  // Elements are painted in the order they are added, so the grid has to come before the curves
  // and dots that should lie over it.
  void grid(double xStep, double yStep, const char* xFormat, const char* yFormat) {
    // The small allowance keeps the last line: adding a step such as 0.1 repeatedly can end
    // slightly above the axis limit.
    for (double x = x0_; x <= x1_ + 1e-9; x += xStep) {
      body_ += formatted("<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s'/>", px(x),
                         py(y0_), px(x), py(y1_), kGridColour);
      body_ += formatted("<text x='%.1f' y='%.1f' text-anchor='middle'>", px(x), py(y0_) + 14) +
               formatted(xFormat, x) + "</text>";
    }
    for (double y = y0_; y <= y1_ + 1e-9; y += yStep) {
      body_ += formatted("<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s'/>", px(x0_),
                         py(y), px(x1_), py(y), kGridColour);
      body_ += formatted("<text x='%.1f' y='%.1f' text-anchor='end'>", px(x0_) - 4, py(y) + 4) +
               formatted(yFormat, y) + "</text>";
    }
  }
  // Expects ya to be the lower value. Both ends are clamped to the axis, so a band wholly outside
  // the range shrinks to height 0 instead of leaving the plot area.
  void band(double ya, double yb, const char* fill) {
    ya = std::clamp(ya, y0_, y1_);
    yb = std::clamp(yb, y0_, y1_);
    body_ += formatted("<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='%s'/>", px(x0_),
                       py(yb), w_, py(ya) - py(yb), fill);
  }
  void polyline(const std::vector<std::pair<double, double>>& points, const char* colour,
                const char* dash = "") {
    if (points.empty()) return;
    std::string p;
    // Only y is clamped: a value beyond the axis runs along the edge of the plot, while x has to
    // be in range already.
    for (auto [x, y] : points) p += formatted("%.1f,%.1f ", px(x), py(std::clamp(y, y0_, y1_)));
    body_ += formatted(
        "<polyline points='%s' fill='none' stroke='%s' stroke-width='1.6' "
        "stroke-dasharray='%s'/>",
        p.c_str(), colour, dash);
  }
  void dot(double x, double y, const char* colour, double r = 3.0) {
    body_ += formatted("<circle cx='%.1f' cy='%.1f' r='%.1f' fill='%s'/>", px(x),
                       py(std::clamp(y, y0_, y1_)), r, colour);
  }
  // x is the bar's centre, and width is in data units like x. The bar stands on 0, or on the
  // bottom of the axis when that lies higher. The title, shown by browsers as a tooltip, is
  // inserted as markup, so callers escape it first.
  void bar(double x, double width, double y, const std::string& fill, const std::string& title) {
    double top = py(std::clamp(y, y0_, y1_));
    body_ += formatted("<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='%s'>",
                       px(x - width / 2), top, px(x + width / 2) - px(x - width / 2),
                       py(std::max(y0_, 0.0)) - top, fill.c_str()) +
             "<title>" + title + "</title></rect>";
  }
  // Coordinates in the fragment must already be pixels, from px() and py().
  void raw(const std::string& svg) { body_ += svg; }
  std::string svg(const std::string& title, const std::string& xLabel, const std::string& yLabel,
                  const std::string& legend) const {
    // Room for the margins, the axis labels and the title: the default plot area of 390 by 230
    // gives an SVG of 466 by 314. The title and the legend take the two text lines above the plot,
    // and the frame is added after the body so that it lies on top.
    double width = kLeft + w_ + 20, height = kTop + h_ + 44;
    return formatted(
               "<svg xmlns='http://www.w3.org/2000/svg' width='%.0f' height='%.0f' "
               "viewBox='0 0 %.0f %.0f' font-size='11' font-family='DejaVu Sans,Arial'>",
               width, height, width, height) +
           "<text x='" + formatted("%.0f", kLeft) + "' y='16' font-size='13' font-weight='bold'>" +
           title + "</text>" + "<text x='" + formatted("%.0f", kLeft + w_) +
           "' y='32' text-anchor='end'>" + legend + "</text>" + body_ +
           formatted(
               "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='none' "
               "stroke='#888'/>",
               kLeft, kTop, w_, h_) +
           formatted("<text x='%.1f' y='%.1f' text-anchor='middle'>", kLeft + w_ / 2,
                     kTop + h_ + 34) +
           xLabel + "</text>" +
           formatted("<text transform='translate(14 %.1f) rotate(-90)' text-anchor='middle'>",
                     kTop + h_ / 2) +
           yLabel + "</text></svg>";
  }

 private:
  static constexpr double kLeft = 56, kTop = 40;
  double x0_, x1_, y0_, y1_, w_, h_;
  std::string body_;
};

// Only the marker takes the colour; the text keeps the default one. The dashed form matches curves
// drawn with a dash pattern.
std::string legendItem(const char* colour, const std::string& text, bool dashed = false) {
  return std::string("<tspan fill='") + colour + "'>" + (dashed ? "- - " : "&#9679; ") +
         "</tspan>" + text + " ";
}

// A grey is recognised by its "balance" entry, and patches of the reference set are left out. The
// pointers lead into the given document, which has to outlive the result and stay unmodified while
// it is used.
std::vector<const Json*> greys(const Json& a) {
  std::vector<const Json*> g;
  for (const Json& p : a["patches"]) {
    if (p.value("set", "") != "reference" && p.contains("balance")) g.push_back(&p);
  }
  // Ordered by level so that a polyline through the steps runs from left to right. The sort is
  // stable: patches of equal level stay in document order.
  std::stable_sort(g.begin(), g.end(), [](const Json* x, const Json* y) {
    return (*x)["rgb"][0].get<int>() < (*y)["rgb"][0].get<int>();
  });
  return g;
}

// R stands for all three channels, so this is meant for the patches greys() returns. A level of 51
// gives 0.2.
double signalOf(const Json& p) {
  return p["rgb"][0].get<int>() / 255.0;
}

std::string chromaticityChart(const Json& a) {
  // 400 pixels for 0.8 and 450 for 0.9 are both 500 pixels per unit; a change to one range or size
  // needs the matching change to the other.
  Chart c(0.0, 0.8, 0.0, 0.9, 400, 450);  // one scale on both axes
  c.grid(0.1, 0.1, "%.1f", "%.1f");
  std::vector<std::pair<double, double>> locus;
  for (int nm = 380; nm <= 700; nm += 5) {
    Chromaticity xy = tqcolour::spectralLocus(nm);
    locus.push_back({xy.x, xy.y});
  }
  // Returning to the first point draws the purple line, which closes the locus.
  locus.push_back(locus.front());
  c.polyline(locus, "#777");
  const Json& pr = a["target"]["primaries"];
  std::vector<std::pair<double, double>> gamut;
  // Red comes twice to close the triangle.
  for (const char* k : {"red", "green", "blue", "red"}) {
    gamut.push_back({pr[k]["x"].get<double>(), pr[k]["y"].get<double>()});
  }
  c.polyline(gamut, kTargetColour, "5 3");
  for (const Json& p : a["patches"]) {
    // The greys are left out, as are patches without a measured chromaticity. A patch whose target
    // has none still gets its measured circle.
    if (!p.contains("measured_xy") || p.contains("balance")) continue;
    const Json& t = p["target_xy"];
    const Json& m = p["measured_xy"];
    if (t.is_object()) c.dot(t["x"].get<double>(), t["y"].get<double>(), kTargetColour, 2.5);
    // An open ring, so that a target dot beneath it stays visible when the two nearly coincide.
    c.raw(formatted("<circle cx='%.1f' cy='%.1f' r='3.5' fill='none' stroke='%s' "
                    "stroke-width='1.5'><title>",
                    c.px(m["x"].get<double>()), c.py(m["y"].get<double>()), kMeasuredColour) +
          str(p["name"]) + "</title></circle>");
  }
  const Json& w = a["target"]["white"];
  c.dot(w["x"].get<double>(), w["y"].get<double>(), kTargetColour, 3.5);
  const Json& mw = a["summary"]["white"];
  c.dot(mw["x"].get<double>(), mw["y"].get<double>(), kMeasuredColour, 3.5);
  return c.svg("Chromaticity (CIE 1931 x, y)", "x", "y",
               legendItem(kTargetColour, "target gamut, colours, white", true) +
                   legendItem(kMeasuredColour, "measured"));
}

// The greys' Y over the white's, at their signal.
std::vector<std::pair<double, double>> toneOf(const Json& a) {
  // The white is the measured one, not the target's: with a white of 180, a grey of 45 gives 0.25
  // whatever luminance was aimed at.
  double white = a["summary"]["white"]["Y"].get<double>();
  std::vector<std::pair<double, double>> m;
  for (const Json* p : greys(a)) {
    m.push_back({signalOf(*p), (*p)["measured"]["Y"].get<double>() / white});
  }
  return m;
}

// With `before`, that run's greys too, in grey, and `a`'s are "after".
std::string toneChart(const Json& a, const Json& before = Json()) {
  Chart c(0.0, 1.0, 0.0, 1.0);
  c.grid(0.1, 0.1, "%.1f", "%.1f");
  double luminance = a["target"]["luminance"].get<double>();
  std::vector<std::pair<double, double>> m = toneOf(a), t;
  for (const Json* p : greys(a)) {
    // The target greys are divided by the target's luminance as the measured ones are by the
    // measured white, so the two curves compare in shape even when the display is brighter or
    // dimmer than its target.
    t.push_back({signalOf(*p), (*p)["target"]["Y"].get<double>() / luminance});
  }
  c.polyline(t, kTargetColour, "5 3");
  std::string legend = legendItem(kTargetColour, "target " + str(a["target"]["eotf"]), true);
  // Added before the curve of `a`, so that the newer run is painted over the older one.
  if (!before.is_null()) {
    std::vector<std::pair<double, double>> b = toneOf(before);
    c.polyline(b, kBeforeColour);
    for (auto [x, y] : b) c.dot(x, y, kBeforeColour);
    legend += legendItem(kBeforeColour, "before");
  }
  c.polyline(m, kMeasuredColour);
  for (auto [x, y] : m) c.dot(x, y, kMeasuredColour);
  return c.svg("Tone response", "signal", "Y / Y of white",
               legend + legendItem(kMeasuredColour, before.is_null() ? "measured" : "after"));
}

std::string gammaChart(const Json& a) {
  std::vector<const Json*> g = greys(a);
  std::vector<std::pair<double, double>> m, t;
  // The axis shows at least 1.8 to 2.8 and grows in tenths to hold every point, measured or
  // target: a gamma of 1.73 moves the lower end to 1.7.
  double low = 1.8, high = 2.8;
  for (const Json* p : g) {
    // Gamma is log(Y/Y of white)/log(signal), and log(signal) is 0 at full signal, so a step may
    // have no number. Where there is one, "target_gamma" must be a number too, or get() throws.
    if (!(*p)["gamma"].is_number()) continue;
    double gm = (*p)["gamma"].get<double>(), gt = (*p)["target_gamma"].get<double>();
    m.push_back({signalOf(*p), gm});
    t.push_back({signalOf(*p), gt});
    low = std::min({low, std::floor(gm * 10) / 10, std::floor(gt * 10) / 10});
    high = std::max({high, std::ceil(gm * 10) / 10, std::ceil(gt * 10) / 10});
  }
  // Limits the axis to 0 to 5, so that one extreme step does not flatten the rest; points beyond
  // are drawn on the edge.
  low = std::max(low, 0.0);
  high = std::min(high, 5.0);
  Chart c(0.0, 1.0, low, high);
  c.grid(0.1, (high - low) > 2 ? 0.5 : 0.1, "%.1f", "%.1f");
  c.polyline(t, kTargetColour, "5 3");
  c.polyline(m, kMeasuredColour);
  for (auto [x, y] : m) c.dot(x, y, kMeasuredColour);
  return c.svg("Point gamma per step", "signal", "gamma",
               legendItem(kTargetColour, "target", true) + legendItem(kMeasuredColour, "measured"));
}

std::string balanceChart(const Json& a) {
  std::vector<const Json*> g = greys(a);
  // At least 90 to 110 %, widened to multiples of 5: a channel at 87 % moves the lower end to 85.
  double low = 90, high = 110;
  std::vector<std::pair<double, double>> lines[3];
  for (const Json* p : g) {
    // Black is skipped even if it carries a balance, as are greys whose balance is not an array.
    if ((*p)["rgb"][0].get<int>() == 0 || !(*p)["balance"].is_array()) continue;
    for (int ch = 0; ch < 3; ++ch) {
      double v = (*p)["balance"][ch].get<double>();
      lines[ch].push_back({signalOf(*p), v});
      low = std::min(low, std::floor(v / 5) * 5);
      high = std::max(high, std::ceil(v / 5) * 5);
    }
  }
  // The axis stays within 0 to 200 %; polyline() and dot() hold larger values at its edge.
  low = std::max(low, 0.0);
  high = std::min(high, 200.0);
  Chart c(0.0, 1.0, low, high);
  c.grid(0.1, high - low > 40 ? 10 : 5, "%.1f", "%.0f");
  c.polyline({{0.0, 100.0}, {1.0, 100.0}}, "#444", "2 2");
  const char* names[] = {"R", "G", "B"};
  std::string legend;
  for (int ch = 0; ch < 3; ++ch) {
    c.polyline(lines[ch], kChannelColours[ch]);
    for (auto [x, y] : lines[ch]) c.dot(x, y, kChannelColours[ch], 2.5);
    legend += legendItem(kChannelColours[ch], names[ch]);
  }
  return c.svg("RGB balance against the target white", "signal", "%", legend);
}

std::string cctChart(const Json& a) {
  std::vector<const Json*> g = greys(a);
  std::vector<std::pair<double, double>> m;
  // At least 5000 to 8000 K, widened to multiples of 500: a step at 4820 K moves the lower end to
  // 4500. The limits of 1000 and 25000 K below keep a stray dark step from stretching the axis.
  double low = 5000, high = 8000;
  for (const Json* p : g) {
    if (!(*p)["cct"].is_number()) continue;
    double k = (*p)["cct"].get<double>();
    m.push_back({signalOf(*p), k});
    low = std::min(low, std::floor(k / 500) * 500);
    high = std::max(high, std::ceil(k / 500) * 500);
  }
  low = std::max(low, 1000.0);
  high = std::min(high, 25000.0);
  Chart c(0.0, 1.0, low, high);
  c.grid(0.1, (high - low) > 6000 ? 2000 : 500, "%.1f", "%.0f");
  const Json& w = a["target"]["white"];
  // The target's temperature is computed from its white's x, y. When there is no result, both the
  // line and its legend entry are left out.
  std::optional<tqcolour::Temperature> target =
      tqcolour::colourTemperature(w["x"].get<double>(), w["y"].get<double>());
  if (target) c.polyline({{0.0, target->kelvin}, {1.0, target->kelvin}}, kTargetColour, "5 3");
  c.polyline(m, kMeasuredColour);
  for (auto [x, y] : m) c.dot(x, y, kMeasuredColour);
  return c.svg("Correlated colour temperature per step", "signal", "K",
               (target ? legendItem(kTargetColour, formatted("target %.0f K", target->kelvin), true)
                       : std::string()) +
                   legendItem(kMeasuredColour, "measured"));
}

// dump() keeps the quotes around the strings and escapes those within, so the three parts cannot
// run together: "a" with "bc" and "ab" with "c" give different keys.
std::string patchKey(const Json& p) {
  return p["set"].dump() + p["name"].dump() + p["rgb"].dump();
}

// The difference of each patch of `before` (no reference), by its set, name and R, G, B.
std::map<std::string, double> differencesOf(const Json& before) {
  std::map<std::string, double> de;
  if (before.is_null()) return de;
  for (const Json& p : before["patches"]) {
    // Patches that share a key overwrite one another, so the last one's difference is the one
    // compared.
    if (p.value("set", "") != "reference") de[patchKey(p)] = p["de"].get<double>();
  }
  return de;
}

// With `before`, each patch's difference in that run stands beside it in grey.
std::string deChart(const Json& a, const Json& before = Json()) {
  std::vector<const Json*> ps;
  std::map<std::string, double> earlier = differencesOf(before);
  for (const Json& p : a["patches"]) {
    if (p.value("set", "") == "reference") continue;
    // In a comparison only patches found in both runs are shown. It also means that the lookup by
    // key further down always finds an entry and adds none to the map.
    if (before.is_null() || earlier.count(patchKey(p))) ps.push_back(&p);
  }
  // Starts at 4 so that the three bands always fit, and rises to the next whole number above the
  // largest difference: 5.3 gives 6.
  double high = 4.0;
  for (const Json* p : ps) high = std::max(high, std::ceil((*p)["de"].get<double>()));
  for (const auto& [key, de] : earlier) high = std::max(high, std::ceil(de));
  // Nine pixels a patch, kept between 440 and 900: 60 patches give 540.
  double width = std::max(440.0, std::min(900.0, ps.size() * 9.0));
  // The axis is at least one patch long, since a length of 0 would make px() divide by zero when
  // nothing is listed.
  Chart c(0.0, std::max<double>(ps.size(), 1), 0.0, high, width, 220);
  c.band(0, 1, "#e5f5e0");
  c.band(1, 2, "#fff7bc");
  c.band(2, 3, "#fee6ce");
  // Spaces the vertical lines so that there are about ten at most, in whole patches: 25 patches
  // give a step of 3.
  c.grid(std::max(1.0, std::ceil(ps.size() / 10.0)), high > 10 ? 2 : 1, "%.0f", "%.0f");
  bool paired = !before.is_null();
  for (size_t i = 0; i < ps.size(); ++i) {
    const Json& p = *ps[i];
    double de = p["de"].get<double>();
    if (paired) {
      double was = earlier[patchKey(p)];
      // Each patch owns one unit of the axis. A pair is centred at 0.3 and 0.7 with a width of
      // 0.36, so the bars cover 0.12 to 0.48 and 0.52 to 0.88 and do not touch.
      c.bar(i + 0.3, 0.36, was, kBeforeColour, str(p["name"]) + formatted(" before: %.2f", was));
    }
    c.bar(paired ? i + 0.7 : i + 0.5, paired ? 0.36 : 0.7, de,
          de <= 1   ? "#31a354"
          : de <= 2 ? "#d9a400"
          : de <= 3 ? "#e6550d"
                    : "#c62828",
          str(p["name"]) + formatted(": %.2f", de));
  }
  std::string metric = str(a["summary"]["difference"]);
  return c.svg(metric + " per patch (bands at 1, 2 and 3)", "patch", metric,
               paired ? legendItem(kBeforeColour, "before") + legendItem("#31a354", "after")
                      : std::string());
}

std::string swatches(const Json& a) {
  // Both halves are scaled by the target's luminance, so a difference in brightness shows as well
  // as one in hue: at a target of 200, a white measured at 100 appears grey.
  double whiteY = a["target"]["luminance"].get<double>();
  std::string out = "<div class='swatches'>";
  for (const Json& p : a["patches"]) {
    out += "<div class='pair'><div><span style='background:" + swatch(p["target"], whiteY) +
           "' title='target'></span><span style='background:" + swatch(p["measured"], whiteY) +
           "' title='measured'></span></div>" + str(p["name"]) + "<br>" + num(p["de"], "%.2f") +
           "</div>";
  }
  return out +
         "</div><p class='small'>Each pair: target left, measured right, as sRGB on this "
         "screen or paper.</p>";
}

// Either argument may be null for a set without such figures: the count is then 0 and the other
// cells are dashes. The name is inserted as markup, so text from the document has to be escaped by
// the caller.
std::string statsRow(const std::string& name, const Json& de, const Json& gamma) {
  return "<tr><td class='l'>" + name + "</td><td>" +
         (de.is_object() ? std::to_string(de["count"].get<size_t>()) : "0") + "</td><td>" +
         num(de.is_object() ? de["average"] : Json(), "%.2f") + "</td><td>" +
         num(de.is_object() ? de["p95"] : Json(), "%.2f") + "</td><td>" +
         num(de.is_object() ? de["max"] : Json(), "%.2f") + "</td><td>" +
         num(gamma.is_object() ? gamma["average"] : Json(), "%.3f") + "</td><td>" +
         num(gamma.is_object() ? gamma["spread"] : Json(), "%.3f") + "</td></tr>";
}

std::string summarySection(const Json& a) {
  std::string metric = str(a["summary"]["difference"]);
  std::string out;
  const Json& t = a["tolerance"];
  // A run without tolerances gets neither verdict nor table. Where there are some, a missing
  // "pass" counts as a failure.
  if (t.is_object()) {
    bool pass = t.value("pass", false);
    out += std::string("<div class='verdict ") + (pass ? "pass'>PASS" : "fail'>FAIL") + "</div>";
    out += "<table><tr><th class='l'>tolerance</th><th>limit</th><th>value</th><th></th></tr>";
    // Key and label. The first two end in a space because the name of the difference metric is
    // appended to them; gamma stands alone.
    const char* labels[][2] = {{"avg", "average "}, {"max", "largest "}, {"gamma", "gamma off by"}};
    for (auto& l : labels) {
      // Limits that were not set get no row.
      if (!t.contains(l[0])) continue;
      const Json& c = t[l[0]];
      bool ok = c.value("pass", false);
      out += "<tr><td class='l'>" + std::string(l[1]) +
             (std::string(l[0]) == "gamma" ? "" : metric) + "</td><td>" + num(c["limit"], "%.3g") +
             "</td><td>" + num(c["value"], "%.3f") + "</td><td class='" +
             (ok ? "pass'>pass" : "fail'>fail") + "</td></tr>";
    }
    out += "</table>";
  }
  out += "<table><tr><th class='l'>set</th><th>patches</th><th>average " + metric +
         "</th><th>95th percentile</th><th>max</th><th>gamma</th><th>gamma spread</th></tr>";
  for (const Json& s : a["sets"]) out += statsRow(str(s["name"]), s["de"], s["gamma"]);
  out += statsRow("<b>all</b>", a["summary"]["de"], a["summary"]["gamma"]) + "</table>";
  const Json& w = a["summary"]["white"];
  const Json& timing = a["summary"]["timing"];
  // The white's row has five cells after its heading, and the rows below use colspan to span the
  // same five; a cell added here changes their spans too.
  out += "<table><tr><th class='l'>white</th><td>" + num(w["Y"], "%.2f cd/m&sup2;") +
         "</td><td>x " + num(w["x"], "%.4f") + ", y " + num(w["y"], "%.4f") + "</td><td>" +
         num(w["cct"], "%.0f K") + "</td><td>Duv " + num(w["duv"], "%+.4f") + "</td><td>dE2000 " +
         num(w["de2000"], "%.2f") + " to the target white</td></tr>" +
         "<tr><th class='l'>black</th><td>" + num(a["summary"]["black"]["Y"], "%.4f cd/m&sup2;") +
         "</td><td colspan='4' class='l'>contrast " + num(a["summary"]["contrast"], "%.0f:1") +
         "</td></tr><tr><th class='l'>time</th><td colspan='5' class='l'>" +
         std::to_string(timing.value("patches", 0)) + " patches; per patch " +
         num(timing["acknowledge_ms"], "%.0f") + " ms to paint, " +
         num(timing["settle_ms"], "%.0f") + " ms settle, " + num(timing["read_ms"], "%.0f") +
         " ms reading; " + num(timing["span_s"], "%.1f") + " s in all</td></tr>";
  // Shown only when a drift was computed, that is, when the largest change is a number.
  if (a["summary"]["drift"]["max_percent"].is_number()) {
    out += "<tr><th class='l'>drift</th><td colspan='5' class='l'>white moved by up to " +
           num(a["summary"]["drift"]["max_percent"], "%.2f") + " % over " +
           std::to_string(a["summary"]["drift"]["reads"].size()) + " re-reads</td></tr>";
  }
  out += "</table>";
  // A document without "complete" counts as complete; "missing" is read only when the run is not.
  if (!a.value("complete", true)) {
    out += "<p class='fail'>Incomplete run: " + std::to_string(a["missing"].size()) +
           " patches not measured yet.</p>";
  }
  return out;
}

std::string patchTable(const Json& a) {
  std::string metric = str(a["summary"]["difference"]);
  // The 21 headings correspond one to one to the cells written in the loop, so a column has to be
  // added to both at the same position. Reference patches are listed here, unlike in the charts of
  // greys and differences.
  std::string out =
      "<table class='patches'><tr><th>#</th><th class='l'>set</th><th "
      "class='l'>patch</th><th>R,G,B</th>"
      "<th></th><th>X</th><th>Y</th><th>Z</th><th>target X</th><th>target Y</th><th>target Z</th>"
      "<th>" +
      metric +
      "</th><th>dL</th><th>dC</th><th>dH</th><th>gamma</th><th>CCT</th>"
      "<th>du'v'</th><th>R %</th><th>G %</th><th>B %</th></tr>";
  double whiteY = a["target"]["luminance"].get<double>();
  for (const Json& p : a["patches"]) {
    const Json& rgb = p["rgb"];
    // A patch without a balance gives null, and its three channel cells become dashes. Gamma, CCT
    // and du'v' are likewise read with a null default, because not every patch has to carry them.
    const Json& bal = p.contains("balance") ? p["balance"] : Json();
    out +=
        "<tr><td>" + std::to_string(p["index"].get<int>()) + "</td><td class='l'>" + str(p["set"]) +
        "</td><td class='l'>" + str(p["name"]) + "</td><td>" +
        formatted("%d,%d,%d", rgb[0].get<int>(), rgb[1].get<int>(), rgb[2].get<int>()) +
        "</td><td><span class='sw' style='background:" + swatch(p["measured"], whiteY) +
        "'></span></td><td>" + num(p["measured"]["X"], "%.4f") + "</td><td>" +
        num(p["measured"]["Y"], "%.4f") + "</td><td>" + num(p["measured"]["Z"], "%.4f") +
        "</td><td>" + num(p["target"]["X"], "%.4f") + "</td><td>" + num(p["target"]["Y"], "%.4f") +
        "</td><td>" + num(p["target"]["Z"], "%.4f") + "</td><td>" + num(p["de"], "%.2f") +
        "</td><td>" + num(p["dL"], "%+.2f") + "</td><td>" + num(p["dC"], "%+.2f") + "</td><td>" +
        num(p["dH"], "%+.2f") + "</td><td>" + num(p.value("gamma", Json()), "%.3f") + "</td><td>" +
        num(p.value("cct", Json()), "%.0f") + "</td><td>" + num(p.value("du_v", Json()), "%.4f") +
        "</td><td>" + num(bal.is_array() ? bal[0] : Json(), "%.1f") + "</td><td>" +
        num(bal.is_array() ? bal[1] : Json(), "%.1f") + "</td><td>" +
        num(bal.is_array() ? bal[2] : Json(), "%.1f") + "</td></tr>";
  }
  return out + "</table>";
}

std::string metaSection(const Json& a) {
  const Json& inst = a["instrument"];
  const Json& target = a["target"];
  const Json& s = a["settings"];
  std::string device;
  // Without device facts the string stays empty, and the row below says "unknown".
  if (inst.contains("device")) {
    device = "serial number " + str(inst["device"].value("serial_number", Json())) +
             formatted(", model %d, calibration version 0x%04X", inst["device"].value("model", 0),
                       inst["device"].value("calibration_version", 0));
  }
  std::string out = "<table class='meta'>";
  // The value is inserted as markup, since some rows pass tags and entities; any text from the
  // document has to be escaped before it gets here.
  auto row = [&](const std::string& k, const std::string& v) {
    out += "<tr><td><b>" + k + "</b></td><td>" + v + "</td></tr>";
  };
  row("display", s.contains("display") ? str(s["display"]) : "not named");
  row("instrument", device.empty() ? "unknown" : device);
  // The link is shown as its JSON text, quotes included, hence the escaping.
  if (inst.contains("link")) row("link", htmlEscape(inst["link"].dump()));
  if (inst.contains("ccmx") && inst["ccmx"].is_string()) row("correction", str(inst["ccmx"]));
  if (inst.contains("reading_rule")) row("readings", str(inst["reading_rule"]["text"]));
  row("started", str(a["run"].value("started", Json())));
  row("written by",
      str(a["run"].value("writer", Json())) + " " + str(a["run"].value("version", Json())));
  // The target is either a display profile, described by its file and ID, or a named standard with
  // tone curve, white and luminance. The fields of one are not read for the other.
  if (target.contains("profile")) {
    const Json& p = target["profile"];
    row("target", "the display profile " + str(p["file"]) + ", &ldquo;" + str(p["description"]) +
                      "&rdquo;, profile ID <code>" + str(p["id"]) + "</code>" +
                      (p.value("id_computed", false) ? " (computed: the file holds none)" : "") +
                      " (" + str(p["kind"]) + ", ICC " + str(p["version"]) + ")");
  } else {
    row("target", str(target["title"]) + ", tone curve " + str(target["eotf"]) + ", white " +
                      str(target["white"]["name"]) +
                      formatted(" (x %.4f, y %.4f)", target["white"]["x"].get<double>(),
                                target["white"]["y"].get<double>()) +
                      ", " + num(target["luminance"], "%.2f cd/m&sup2;") + " (" +
                      str(target["luminance_from"]) + ")");
  }
  Json curves = s.value("curves", Json());
  if (curves.is_object()) {
    row("calibration curves", str(curves.value("file", Json())) +
                                  " <span class='small'>(applied to the 8-bit levels the page "
                                  "paints)</span>");
  }
  // A description of the adaptation takes precedence over the "absolute" flag; without either, the
  // comparison is described as white-relative.
  if (target.contains("adaptation")) {
    row("comparison", str(target["adaptation"]));
  } else {
    row("comparison", target.value("absolute", false)
                          ? "absolute, against the target white"
                          : "white-relative: the target adapted (Bradford) to the measured white");
  }
  std::string sets;
  for (const Json& set : s.value("sets", Json::array())) {
    sets += str(set["name"]) + " <span class='small'>(" + str(set.value("source", Json())) +
            ")</span><br>";
  }
  row("patch sets", sets);
  row("settle", num(s.value("settle_ms", Json()), "%.0f ms") +
                    (s.value("drift_check", 0) > 0
                         ? formatted(", white re-read every %d patches", s.value("drift_check", 0))
                         : std::string()));
  return out + "</table>";
}

// Takes the newer run first, while the tables show the older one first; the row helper below
// expects before, then after.
std::string compareSection(const Json& after, const Json& before) {
  std::string metric = str(after["summary"]["difference"]);
  std::string out =
      "<div class='charts'><table><tr><th class='l'></th><th>before</th><th>after</th></tr>";
  auto verdict = [](const Json& x) {
    const Json& t = x["tolerance"];
    // A run without tolerances gets a dash rather than FAIL.
    if (!t.is_object()) return std::string("&ndash;");
    return t.value("pass", false) ? std::string("<span class='pass'>PASS</span>")
                                  : std::string("<span class='fail'>FAIL</span>");
  };
  out += "<tr><td class='l'>tolerance</td><td>" + verdict(before) + "</td><td>" + verdict(after) +
         "</td></tr>";
  auto row = [&](const std::string& label, const Json& b, const Json& a, const char* f) {
    out += "<tr><td class='l'>" + label + "</td><td>" + num(b, f) + "</td><td>" + num(a, f) +
           "</td></tr>";
  };
  auto de = [](const Json& x, const char* k) {
    // Yields null when a run has no such statistics, which num() shows as a dash, so one run can
    // lack figures the other has.
    return x["summary"]["de"].is_object() ? x["summary"]["de"][k] : Json();
  };
  auto gamma = [](const Json& x) {
    return x["summary"]["gamma"].is_object() ? x["summary"]["gamma"]["average"] : Json();
  };
  row("average " + metric, de(before, "average"), de(after, "average"), "%.2f");
  row("95th percentile", de(before, "p95"), de(after, "p95"), "%.2f");
  row("max " + metric, de(before, "max"), de(after, "max"), "%.2f");
  row("gamma", gamma(before), gamma(after), "%.3f");
  row("white CCT", before["summary"]["white"]["cct"], after["summary"]["white"]["cct"], "%.0f K");
  row("white dE2000", before["summary"]["white"]["de2000"], after["summary"]["white"]["de2000"],
      "%.2f");
  row("contrast", before["summary"]["contrast"], after["summary"]["contrast"], "%.0f:1");
  out +=
      "</table><table><tr><th class='l'>patch</th><th>R,G,B</th><th>before</th><th>after</th>"
      "<th>change</th></tr>";
  std::map<std::string, double> earlier = differencesOf(before);
  for (const Json& p : after["patches"]) {
    auto found = earlier.find(patchKey(p));
    // Rows follow the order of the newer run. Reference patches and those the older run lacks are
    // passed over.
    if (p.value("set", "") == "reference" || found == earlier.end()) continue;
    // The change is after minus before, so an improvement is negative: 3.20 followed by 1.10 shows
    // as -2.10.
    double b = found->second, a = p["de"].get<double>();
    out += "<tr><td class='l'>" + str(p["name"]) + "</td><td>" +
           formatted("%d,%d,%d", p["rgb"][0].get<int>(), p["rgb"][1].get<int>(),
                     p["rgb"][2].get<int>()) +
           "</td><td>" + formatted("%.2f", b) + "</td><td>" + formatted("%.2f", a) + "</td><td>" +
           formatted("%+.2f", a - b) + "</td></tr>";
  }
  out += "</table></div><div class='charts'>";
  // The tone chart needs greys on both sides, while the chart of differences is drawn even when no
  // patch matches.
  if (!greys(after).empty() && !greys(before).empty()) {
    out += "<div class='chart'>" + toneChart(after, before) + "</div>";
  }
  return out + "<div class='chart'>" + deChart(after, before) + "</div></div>";
}

}  // namespace

// Replaces characters in a single pass, so the ampersands it writes are not escaped again. Both
// kinds of quote are covered, which makes the result fit for attribute values as well as text.
std::string htmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Title and body are taken as markup, so callers escape the text in them. The policy blocks
// everything except inline styles and data: images: a script, web font or linked stylesheet added
// to the page would not load.
std::string reportPage(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'>"
         "<meta http-equiv='Content-Security-Policy' content=\"default-src 'none'; style-src "
         "'unsafe-inline'; img-src data:\">"
         "<title>" +
         title + "</title><style>" + kStyle + "</style></head><body>" + body + "</body></html>\n";
}

std::string htmlReport(const Json& a, const Json& before) {
  // Without greys the four greyscale charts would be empty, so their section is left out.
  bool hasGreys = !greys(a).empty();
  std::string html = "<h1>Display verification</h1>" + metaSection(a);
  html += "<section><h2>Summary</h2>" + summarySection(a) + "</section>";
  // A null `before` gives the report of a single run. Otherwise the line under the heading
  // describes the target of the newer run, `a`.
  if (!before.is_null()) {
    const Json& t = a["target"];
    html += "<section class='compare'><h2>Before and after</h2><p class='small'>before: " +
            str(before["run"].value("started", Json())) +
            "; after: " + str(a["run"].value("started", Json())) + "; target " + str(t["title"]) +
            ", tone curve " + str(t["eotf"]) + ", white " + str(t["white"]["name"]) +
            formatted(" (x %.4f, y %.4f), ", t["white"]["x"].get<double>(),
                      t["white"]["y"].get<double>()) +
            (t.value("absolute", false) ? "absolute" : "white-relative") + "</p>" +
            compareSection(a, before) + "</section>";
  }
  html += "<section><h2>Colour</h2><div class='charts'><div class='chart'>" + chromaticityChart(a) +
          "</div></div></section>";
  if (hasGreys) {
    html += "<section><h2>Greyscale</h2><div class='charts'><div class='chart'>" + toneChart(a) +
            "</div><div class='chart'>" + gammaChart(a) + "</div><div class='chart'>" +
            balanceChart(a) + "</div><div class='chart'>" + cctChart(a) + "</div></div></section>";
  }
  html += "<section class='differences'><h2>Differences</h2><div class='chart'>" + deChart(a) +
          "</div></section>";
  html += "<section><h2>Swatches</h2>" + swatches(a) + "</section>";
  html += "<section><h2>Every patch</h2>" + patchTable(a) + "</section>";
  // The note on dE ITP appears only when the summary names that metric, so the comparison depends
  // on its exact spelling.
  html +=
      "<p class='small'>Colour differences in CIEDE2000 (Little CMS)" +
      std::string(str(a["summary"]["difference"]) == "dE ITP" ? ", dE ITP (ITU-R BT.2124) for PQ"
                                                              : "") +
      "; point gamma log(Y/Y<sub>white</sub>)/log(signal); RGB balance: the grey's colour in "
      "the target's R, G, B at equal luminance, 100 % each at the target white.</p>";
  return reportPage("Display verification " + str(a["run"].value("started", Json())), html);
}

}  // namespace cli
