/*
 * Draws a chromaticity diagram as an SVG string and writes it to a file. plotSvg() builds one
 * Frame, which fixes the axis range and scale for x, y or u', v', and hands it to a helper for
 * each layer. The helpers take x, y chromaticities and let the Frame turn them into pixels, so the
 * same data serves both diagrams. Layers are appended from back to front, since SVG paints later
 * elements over earlier ones.
 */
#include "output/plot_svg.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "line/instrument.h"
#include "output/text_format.h"
#include "platform/output_file.h"

namespace cli {
namespace {

// Pixels. The largest plot area ends at 580 across and 540 down, which leaves 60 below it for the
// tick numbers (18 below the area) and the axis title (40 below).
constexpr double kCanvas = 600.0;
constexpr double kLeft = 70.0;
constexpr double kTop = 40.0;
constexpr double kBoxWidth = 510.0;  // the largest plot area; the axes keep one scale
constexpr double kBoxHeight = 500.0;
constexpr int kFirstNm = 380;  // the locus as usually drawn; beyond it the points barely move
constexpr int kLastNm = 780;

const char kLocusColour[] = "#6a3d9a";
const char kPlanckColour[] = "#b15928";
const char kGamutColour[] = "#33a02c";
const char kTargetColour[] = "#e31a1c";
const char kReadingColour[] = "#1f78b4";
const char kLastColour[] = "#ff7f00";

const int kLabelledNm[] = {460, 470, 480, 490, 500, 510, 520, 530, 540,
                           550, 560, 570, 580, 590, 600, 620, 650};
const double kTickKelvin[] = {2000, 3000, 4000, 6500, 10000};
const char kReferenceColour[] = "#000000";

// Red, green and blue: ITU-R BT.709 (sRGB), SMPTE EG 432-1 (Display P3, D65), ITU-R BT.2020.
struct Gamut {
  const char* name;
  const char* label;
  const char* dashes;
  Chromaticity primaries[3];
};
const Gamut kGamuts[] = {
    {"srgb", "sRGB / Rec. 709", "6 3", {{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}}},
    {"p3", "Display P3", "2 2", {{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}}},
    {"rec2020", "Rec. 2020", "10 3 2 3", {{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}}},
};

// An unknown name gives the first entry, sRGB, rather than an error, so the table's order matters.
// The outline and the legend both look names up here and therefore agree.
const Gamut& gamutNamed(const std::string& name) {
  for (const Gamut& g : kGamuts) {
    if (name == g.name) return g;
  }
  return kGamuts[0];
}

// The axes: the diagram's range and one scale for both, pixels per unit.
struct Frame {
  bool uv;
  double x1, y1;  // both axes start at 0
  double scale;

  // The smaller ratio wins so that both axes fit. For x, y: 510 / 0.8 = 637.5 and 500 / 0.9 =
  // 555.6, so the area is 444.4 by 500 pixels; for u', v' 500 / 0.65 = 769.2 gives 500 by 500.
  // `scale` reads x1 and y1, so it has to stay declared after them.
  explicit Frame(bool uvSpace)
      : uv(uvSpace),
        x1(uvSpace ? 0.65 : 0.8),
        y1(uvSpace ? 0.65 : 0.9),
        scale(std::min(kBoxWidth / x1, kBoxHeight / y1)) {}

  double width() const { return x1 * scale; }
  double height() const { return y1 * scale; }
  Chromaticity in(const Chromaticity& xy) const { return uv ? tqcolour::uvPrime(xy) : xy; }
  // Pixels of an x, y chromaticity.
  Chromaticity px(const Chromaticity& xy) const {
    // SVG's y grows downwards, so the vertical axis is flipped. In the x, y diagram (0.3, 0.4)
    // lands at 70 + 0.3 * 555.6 = 236.7 and 40 + (0.9 - 0.4) * 555.6 = 317.8.
    Chromaticity c = in(xy);
    return {kLeft + c.x * scale, kTop + (y1 - c.y) * scale};
  }
};

std::string point(const Chromaticity& p) {
  return format("%.2f,%.2f", p.x, p.y);
}

std::string path(const Frame& f, int count, const std::function<Chromaticity(int)>& at,
                 bool closed) {
  std::string d;
  for (int i = 0; i < count; ++i) d += (i == 0 ? "M" : " L") + point(f.px(at(i)));
  return d + (closed ? " Z" : "");
}

// `words` is appended after formatting, so a percent sign in it is not read as a conversion; it
// must already be escaped for XML.
std::string text(const Chromaticity& p, const std::string& words, const char* attributes) {
  return format("<text x=\"%.1f\" y=\"%.1f\" %s>", p.x, p.y, attributes) + words + "</text>\n";
}

std::string axes(const Frame& f) {
  std::string svg = format(
      "<rect id=\"plot-area\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
      "fill=\"#ffffff\" stroke=\"#000000\"/>\n",
      kLeft, kTop, f.width(), f.height());
  // Counting whole steps avoids adding up rounding errors, and the 1e-9 keeps the last line should
  // i * 0.1 land just above the limit. The lines run from 0 to 0.8 in x, but from 0 to 0.6 in u',
  // whose axis ends at 0.65.
  for (int i = 0; i * 0.1 <= f.x1 + 1e-9; ++i) {
    double x = kLeft + i * 0.1 * f.scale;
    svg += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n", x,
                  kTop, x, kTop + f.height());
    svg += text({x, kTop + f.height() + 18}, format("%.1f", i * 0.1), "text-anchor=\"middle\"");
  }
  for (int i = 0; i * 0.1 <= f.y1 + 1e-9; ++i) {
    double y = kTop + f.height() - i * 0.1 * f.scale;
    svg += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n",
                  kLeft, y, kLeft + f.width(), y);
    svg += text({kLeft - 8, y + 4}, format("%.1f", i * 0.1), "text-anchor=\"end\"");
  }
  svg += text({kLeft + f.width() / 2, kTop + f.height() + 40}, f.uv ? "u'" : "x",
              "text-anchor=\"middle\" font-size=\"16\" font-style=\"italic\"");
  svg += text({kLeft - 45, kTop + f.height() / 2}, f.uv ? "v'" : "y",
              "text-anchor=\"middle\" font-size=\"16\" font-style=\"italic\"");
  svg +=
      text({kLeft, kTop - 14}, f.uv ? "CIE 1976 u', v' chromaticity" : "CIE 1931 x, y chromaticity",
           "font-size=\"16\"");
  return svg;
}

std::string spectralLocusSvg(const Frame& f) {
  // One point every 5 nm, both ends included: (780 - 380) / 5 + 1 = 81. Closing the path draws the
  // purple line between the ends.
  int count = (kLastNm - kFirstNm) / 5 + 1;
  std::string svg =
      "<path id=\"spectral-locus\" d=\"" +
      path(
          f, count, [](int i) { return tqcolour::spectralLocus(kFirstNm + 5 * i); }, true) +
      format("\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\" stroke-linejoin=\"round\"/>\n",
             kLocusColour);
  // Each label stands off the locus, away from the white point, or towards it where it would
  // leave the plot area.
  Chromaticity centre = f.px(tqcolour::kD65);
  for (int nm : kLabelledNm) {
    Chromaticity p = f.px(tqcolour::spectralLocus(nm));
    // Dividing by `length` gives the unit vector away from the white point. For a point 30 px
    // right of it and 40 px above, length is 50 and the trial label lies 12 px further right and
    // 16 px further up.
    double dx = p.x - centre.x, dy = p.y - centre.y, length = std::hypot(dx, dy);
    Chromaticity out{p.x + 20 * dx / length, p.y + 20 * dy / length};
    bool inside = out.x > kLeft + 14 && out.x < kLeft + f.width() - 14 && out.y > kTop + 12 &&
                  out.y < kTop + f.height() - 6;
    // Where the outward label would leave the plot area it goes inwards; at the blue end,
    // where inwards are the primaries' blue corners, it goes to the right of the point.
    bool belowArea = out.y >= kTop + f.height() - 6;
    double side = inside ? 1.0 : -1.0;
    Chromaticity tick{p.x + side * 6 * dx / length, p.y + side * 6 * dy / length};
    Chromaticity label{p.x + side * 20 * dx / length, p.y + side * 20 * dy / length + 4};
    const char* anchor = "middle";
    if (belowArea) {
      tick = {p.x + 6, p.y};
      label = {p.x + 9, p.y + 4};
      anchor = "start";
    }
    svg += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n", p.x,
                  p.y, tick.x, tick.y, kLocusColour);
    svg += text(
        label, std::to_string(nm),
        format("text-anchor=\"%s\" font-size=\"11\" fill=\"%s\"", anchor, kLocusColour).c_str());
  }
  return svg;
}

// The colour temperatures' labels stand below the locus, farther where a marker (the target or
// the reference) would cover them.
std::string planckianLocusSvg(const Frame& f, const std::vector<Chromaticity>& markers) {
  // 1000 K to 25000 K, even in reciprocal temperature.
  const int count = 60;
  // Steps in 1e6 / T from 1000 down to 40: i = 0 gives 1000 K, i = 59 gives 1e6 / 40 = 25000 K.
  // Even steps in kelvin would crowd the hot end, where the curve hardly moves.
  auto at = [](int i) {
    return tqcolour::planckian(1e6 / (1000.0 - i * (1000.0 - 40.0) / (count - 1)));
  };
  std::string svg =
      "<path id=\"planckian-locus\" d=\"" + path(f, count, at, false) +
      format("\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\"/>\n", kPlanckColour);
  for (double kelvin : kTickKelvin) {
    Chromaticity p = f.px(tqcolour::planckian(kelvin));
    // A second point 2 % hotter gives the curve's direction here; turning that by 90 degrees gives
    // the tick's.
    Chromaticity q = f.px(tqcolour::planckian(kelvin * 1.02));
    double dx = q.x - p.x, dy = q.y - p.y, length = std::hypot(dx, dy);
    double nx = -dy / length, ny = dx / length;  // across the locus
    svg += format("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n",
                  p.x - 5 * nx, p.y - 5 * ny, p.x + 5 * nx, p.y + 5 * ny, kPlanckColour);
    // Down is positive y, so a normal with negative ny points up and is reversed.
    if (ny < 0) nx = -nx, ny = -ny;  // labels below the locus
    double off = 18.0;
    for (const Chromaticity& m : markers) {
      Chromaticity at = f.px(m);
      // There are only two distances: a marker within 22 px of the label moves it from 18 to 34 px
      // out, and further markers cannot push it beyond that.
      if (std::hypot(at.x - (p.x + off * nx), at.y - (p.y + off * ny)) < 22.0) off = 34.0;
    }
    Chromaticity label{p.x + off * nx, p.y + off * ny + 4};
    svg +=
        text(label, format("%.0f K", kelvin),
             format("text-anchor=\"middle\" font-size=\"10\" fill=\"%s\"", kPlanckColour).c_str());
  }
  return svg;
}

// Three corners are enough in both diagrams, because the change from x, y to u', v' keeps straight
// lines straight.
std::string gamut(const Frame& f, const Gamut& g) {
  return std::string("<path id=\"") + g.name + "\" d=\"" +
         path(
             f, 3, [&g](int i) { return g.primaries[i]; }, true) +
         format("\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" stroke-dasharray=\"%s\"/>\n",
                kGamutColour, g.dashes);
}

std::string reference(const Frame& f, const Chromaticity& xy) {
  Chromaticity p = f.px(xy);
  return format(
      "<path id=\"reference\" d=\"M%.2f,%.2f L%.2f,%.2f L%.2f,%.2f L%.2f,%.2f Z\" fill=\"none\" "
      "stroke=\"%s\" stroke-width=\"1.5\"/>\n",
      p.x, p.y - 8, p.x + 8, p.y, p.x, p.y + 8, p.x - 8, p.y, kReferenceColour);
}

std::string target(const Frame& f, const Target& t) {
  Chromaticity p = f.px(t.xy);
  return format(
      "<g id=\"target\" stroke=\"%s\" stroke-width=\"1.5\" fill=\"none\">"
      "<circle cx=\"%.2f\" cy=\"%.2f\" r=\"9\"/>"
      "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>"
      "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/></g>\n",
      kTargetColour, p.x, p.y, p.x - 13, p.y, p.x + 13, p.y, p.x, p.y - 13, p.x, p.y + 13);
}

std::string readings(const Frame& f, const std::vector<Chromaticity>& all) {
  std::string svg = "<g id=\"readings\">\n";
  // Written as i + 1 < size() because size() - 1 would wrap round for an empty list. The last
  // reading is left to the block below, which draws it larger and on top of the others.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    Chromaticity p = f.px(all[i]);
    svg +=
        format("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"4\" fill=\"%s\"/>\n", p.x, p.y, kReadingColour);
  }
  if (!all.empty()) {
    Chromaticity p = f.px(all.back());
    svg += format(
        "<circle id=\"last\" cx=\"%.2f\" cy=\"%.2f\" r=\"6\" fill=\"%s\" "
        "stroke=\"#000000\" stroke-width=\"1\"/>\n",
        p.x, p.y, kLastColour);
  }
  return svg + "</g>\n";
}

std::string legend(const Frame& f, const PlotContent& c) {
  struct Entry {
    const char* colour;
    std::string words;
    bool dot;
    const char* dashes = "none";
  };
  std::vector<Entry> entries = {{kLocusColour, "spectral locus, purple line", false},
                                {kPlanckColour, "Planckian locus", false}};
  for (const std::string& name : c.gamuts) {
    entries.push_back({kGamutColour, gamutNamed(name).label, false, gamutNamed(name).dashes});
  }
  if (c.target) entries.push_back({kTargetColour, "target " + c.target->name, false});
  if (c.reference) entries.push_back({kReferenceColour, "reference", false});
  entries.push_back({kReadingColour, "readings", true});
  entries.push_back({kLastColour, "last reading", true});
  // Outside the spectral locus: top right in x, y, bottom right in u', v'.
  double x = kLeft + f.width() - 190;
  // In u', v' the block is placed from its bottom, 18 px per entry plus 6, so `entries` must be
  // complete here. With 6 entries it starts at 540 - 108 - 6 = 426 and the last baseline is at
  // 516.
  double y = f.uv ? kTop + f.height() - 18.0 * entries.size() - 6 : kTop + 20.0;
  std::string svg = format("<g id=\"legend\" font-size=\"12\">\n");
  for (const Entry& e : entries) {
    svg += e.dot ? format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/>", x + 10, y - 4,
                          e.colour)
                 : format(
                       "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                       "stroke-width=\"2\" stroke-dasharray=\"%s\"/>",
                       x, y - 4, x + 20, y - 4, e.colour, e.dashes);
    svg += text({x + 28, y}, e.words, "");
    y += 18;
  }
  return svg + "</g>\n";
}

// Text in SVG: the few characters XML gives a meaning.
std::string escaped(const std::string& words) {
  // Meant for element text: quotes stay as they are, so the result does not belong in an
  // attribute.
  std::string out;
  for (char ch : words) {
    out += ch == '&' ? "&amp;" : ch == '<' ? "&lt;" : ch == '>' ? "&gt;" : std::string(1, ch);
  }
  return out;
}

}  // namespace

std::string plotSvg(const PlotContent& c) {
  Frame f(c.uv);
  // A copy, since the caller's content is const. The target's name is the only caller text that
  // reaches the SVG; gamut names merely select a table entry.
  PlotContent shown = c;
  if (shown.target) shown.target->name = escaped(shown.target->name);
  std::string svg = format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
      "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\" "
      "data-range=\"%g %g\">\n",
      kCanvas, kCanvas, kCanvas, kCanvas, f.x1, f.y1);
  svg += format(
      "<defs><clipPath id=\"area\"><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
      "height=\"%.1f\"/></clipPath></defs>\n",
      kLeft, kTop, f.width(), f.height());
  svg += format("<rect width=\"%.0f\" height=\"%.0f\" fill=\"#ffffff\"/>\n", kCanvas, kCanvas);
  svg += axes(f);
  // Opened after axes(), whose tick numbers and titles lie outside the plot area and would be cut
  // off.
  svg += "<g clip-path=\"url(#area)\">\n";
  std::vector<Chromaticity> markers;
  if (shown.target) markers.push_back(shown.target->xy);
  if (shown.reference) markers.push_back(*shown.reference);
  svg += spectralLocusSvg(f) + planckianLocusSvg(f, markers);
  for (const std::string& name : shown.gamuts) svg += gamut(f, gamutNamed(name));
  if (shown.target) svg += target(f, *shown.target);
  if (shown.reference) svg += reference(f, *shown.reference);
  svg += readings(f, shown.readings);
  svg += legend(f, shown);
  svg += "</g>\n</svg>\n";
  return svg;
}

void writePlot(const std::string& file, const PlotContent& content) {
  try {
    // The SVG is complete before replaceFile() is called, so an error while drawing leaves the
    // file untouched.
    replaceFile(file, plotSvg(content));
  } catch (const std::runtime_error& e) {
    throw Failure(std::string("cannot write the plot: ") + e.what(), kExitFailed);
  }
}

}  // namespace cli
