// The chromaticity plot's geometry, read back from its SVG: one scale for both axes that fills
// the plot box, the readings where their chromaticity lies, the spectral locus through the
// CIE's published chromaticities wavelength by wavelength, the Planckian locus from 1000 K to
// 25000 K, in x, y and in u', v'.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "output/plot_svg.h"
#include "output/text_format.h"

namespace {

using cli::Chromaticity;

// The plot box: 510 x 500 pixels from (70, 40).
constexpr double kLeft = 70.0, kTop = 40.0, kBoxWidth = 510.0, kBoxHeight = 500.0;

struct Space {
  const char* name;
  bool uv;
  double x1, y1;  // the axes' ends
};

const Space kSpaces[] = {{"xy", false, 0.8, 0.9}, {"uv", true, 0.65, 0.65}};

Chromaticity in(const Space& s, const Chromaticity& xy) {
  if (!s.uv) return xy;
  double d = -2.0 * xy.x + 12.0 * xy.y + 3.0;
  return {4.0 * xy.x / d, 9.0 * xy.y / d};
}

double attribute(const std::string& element, const std::string& name) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(element, m, std::regex(" " + name + "=\"([-0-9.]+)\"")))
      << name << " in " << element;
  return m.empty() ? NAN : std::stod(m[1]);
}

std::string element(const std::string& svg, const std::string& id) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex("<[a-z]+ id=\"" + id + "\"[^>]*>"))) << id;
  return m.empty() ? "" : m[0].str();
}

std::vector<Chromaticity> pathPoints(const std::string& svg, const std::string& id) {
  std::smatch m;
  std::string e = element(svg, id);
  std::vector<Chromaticity> points;
  if (!std::regex_search(e, m, std::regex(" d=\"([^\"]*)\""))) return points;
  std::string d = m[1];
  std::regex pair("([-0-9.]+),([-0-9.]+)");
  for (auto it = std::sregex_iterator(d.begin(), d.end(), pair); it != std::sregex_iterator();
       ++it) {
    points.push_back({std::stod((*it)[1]), std::stod((*it)[2])});
  }
  return points;
}

cli::PlotContent content(bool uv, const std::vector<Chromaticity>& readings = {}) {
  cli::PlotContent c;
  c.uv = uv;
  c.readings = readings;
  return c;
}

class Plot : public testing::TestWithParam<Space> {
 protected:
  // The scale the box allows for both axes alike.
  double scale() const {
    const Space& s = GetParam();
    return std::min(kBoxWidth / s.x1, kBoxHeight / s.y1);
  }
  Chromaticity pixel(const Chromaticity& xy) const {
    const Space& s = GetParam();
    Chromaticity c = in(s, xy);
    return {kLeft + c.x * scale(), kTop + (s.y1 - c.y) * scale()};
  }
  void expectAt(const Chromaticity& got, const Chromaticity& xy, double slack) const {
    Chromaticity want = pixel(xy);
    EXPECT_NEAR(got.x, want.x, slack);
    EXPECT_NEAR(got.y, want.y, slack);
  }
};

TEST_P(Plot, KeepsOneScaleThatFillsTheBox) {
  const Space& s = GetParam();
  std::string svg = cli::plotSvg(content(s.uv));
  std::string area = element(svg, "plot-area");
  EXPECT_DOUBLE_EQ(attribute(area, "x"), kLeft);
  EXPECT_DOUBLE_EQ(attribute(area, "y"), kTop);
  double width = attribute(area, "width"), height = attribute(area, "height");
  EXPECT_NEAR(width / s.x1, height / s.y1, 0.5);
  EXPECT_LE(width, kBoxWidth + 0.05);
  EXPECT_LE(height, kBoxHeight + 0.05);
  EXPECT_TRUE(std::abs(width - kBoxWidth) < 0.05 || std::abs(height - kBoxHeight) < 0.05);
  // The grid line of 0.5 on the horizontal axis, and on the vertical one.
  std::string at = "x1=\"" + cli::format("%.1f", kLeft + 0.5 * scale()) + "\"";
  EXPECT_NE(svg.find("<line " + at), std::string::npos) << at;
  at = "y1=\"" + cli::format("%.1f", kTop + (s.y1 - 0.5) * scale()) + "\"";
  EXPECT_NE(svg.find(at), std::string::npos) << at;
}

TEST_P(Plot, PutsEveryReadingWhereItsChromaticityLies) {
  std::vector<Chromaticity> readings = {{0.3127, 0.3290}, {0.64, 0.33}, {0.15, 0.06}};
  std::string svg = cli::plotSvg(content(GetParam().uv, readings));
  std::regex circle("<circle (id=\"last\" )?cx=\"([-0-9.]+)\" cy=\"([-0-9.]+)\"");
  std::vector<Chromaticity> drawn;
  size_t readingsAt = svg.find("<g id=\"readings\">");
  for (auto it = std::sregex_iterator(svg.begin() + static_cast<std::ptrdiff_t>(readingsAt),
                                      svg.end(), circle);
       it != std::sregex_iterator() && drawn.size() < readings.size(); ++it) {
    drawn.push_back({std::stod((*it)[2]), std::stod((*it)[3])});
  }
  ASSERT_EQ(drawn.size(), readings.size());
  for (size_t i = 0; i < readings.size(); ++i) expectAt(drawn[i], readings[i], 0.01);
  EXPECT_NE(svg.find(cli::format("<circle id=\"last\" cx=\"%.2f\"", pixel(readings.back()).x)),
            std::string::npos);
}

// CIE 015's chromaticities of the spectral locus, to five decimals.
TEST_P(Plot, DrawsTheSpectralLocusFrom380To780Nm) {
  std::vector<Chromaticity> locus =
      pathPoints(cli::plotSvg(content(GetParam().uv)), "spectral-locus");
  ASSERT_EQ(locus.size(), 81u);  // 380 to 780 nm in 5 nm steps
  struct Point {
    int nm;
    Chromaticity xy;
  };
  for (Point p : {Point{380, {0.17411, 0.00496}}, Point{450, {0.15664, 0.01771}},
                  Point{500, {0.00817, 0.53842}}, Point{520, {0.07430, 0.83380}},
                  Point{600, {0.62704, 0.37249}}, Point{700, {0.73469, 0.26531}},
                  Point{780, {0.73469, 0.26531}}}) {
    SCOPED_TRACE(p.nm);
    expectAt(locus[static_cast<size_t>((p.nm - 380) / 5)], p.xy, 0.02);
  }
}

// The Planckian radiator (tqsense_colour's tests check it against the CIE's) from 1000 K to
// 25000 K, the colour temperatures the tool reports.
TEST_P(Plot, DrawsThePlanckianLocusFrom1000To25000K) {
  std::vector<Chromaticity> locus =
      pathPoints(cli::plotSvg(content(GetParam().uv)), "planckian-locus");
  ASSERT_GE(locus.size(), 20u);
  expectAt(locus.front(), tqcolour::planckian(1000.0), 0.01);
  expectAt(locus.back(), tqcolour::planckian(25000.0), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Spaces, Plot, testing::ValuesIn(kSpaces),
                         [](const testing::TestParamInfo<Space>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
