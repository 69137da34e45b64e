/*
 * Supplies uniformity limits parsed from built-in CSV text, and measures how far a screen area
 * departs from the centre, without judging it against those limits.
 */
#include "tqcolour/uniformity.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "uniformity_criteria_data.h"

namespace tqcolour {
namespace {

std::vector<UniformityCriterion> parseCriteria(const char* text) {
  std::vector<UniformityCriterion> criteria;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line.rfind("quantity,", 0) == 0) continue;
    // Only the first two commas split the line, so the source text may contain commas itself.
    size_t first = line.find(','), second = line.find(',', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      throw std::logic_error("colour/criteria/uniformity.csv: not quantity,limit,source: " + line);
    }
    UniformityCriterion c;
    c.quantity = line.substr(0, first);
    c.limit = std::strtod(line.substr(first + 1, second - first - 1).c_str(), nullptr);
    c.source = line.substr(second + 1);
    criteria.push_back(c);
  }
  return criteria;
}

}  // namespace

const std::vector<UniformityCriterion>& uniformityCriteria() {
  static const std::vector<UniformityCriterion> criteria = parseCriteria(kUniformityCriteria);
  return criteria;
}

AreaDeviation areaDeviation(const Xyz& centre, const Xyz& area) {
  // The negated test also catches NaN, returning the default result before the division.
  if (!(centre.y > 0.0)) return {};
  AreaDeviation d;
  // Signed: an area at 90 against a centre at 100 gives -10.
  d.luminancePercent = (area.y / centre.y - 1.0) * 100.0;
  d.de2000 = deltaE2000(labOf(area, centre), labOf(centre, centre));
  return d;
}

}  // namespace tqcolour
