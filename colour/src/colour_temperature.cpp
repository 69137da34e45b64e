// Correlated colour temperature and Duv by Ohno's combined method (Ohno 2013, "Practical use and
// calculation of CCT and Duv", LEUKOS 10:1, 2014), on the Planckian locus of cie1931.cpp: a table
// of the locus in 1 % steps of temperature, cascaded to finer tables around the nearest entry, then
// the triangular solution near the locus
// (|Duv| below 0.002) and the parabolic one further away. Both work in CIE 1960 u, v.
#include <algorithm>
#include <cmath>
#include <vector>

#include "tqcolour/cie1931.h"
#include "tqcolour/colour.h"

namespace tqcolour {
namespace {

constexpr double kMinKelvin = 1000.0;
constexpr double kMaxKelvin = 25000.0;
constexpr double kTableStep = 1.01;    // 1 % between the entries of the first table
constexpr int kCascadeRounds = 4;      // each a table 5 times finer than the one before
constexpr int kCascadeIntervals = 10;  // over the two intervals around the nearest entry
constexpr double kTriangularBelowDuv = 0.002;
constexpr double kMaxDuv = 0.05;

struct LocusPoint {
  double kelvin, u, v;
};

// The Planckian radiator at `kelvin` in CIE 1960 u, v.
LocusPoint locusPoint(double kelvin) {
  Xyz t = planckianXyz(kelvin);
  double d = t.x + 15.0 * t.y + 3.0 * t.z;
  return {kelvin, 4.0 * t.x / d, 6.0 * t.y / d};
}

// From just below the lowest reported temperature to just above the highest, so that each of
// them has an entry on either side.
const std::vector<LocusPoint>& firstTable() {
  static const std::vector<LocusPoint> table = [] {
    std::vector<LocusPoint> t;
    for (double k = kMinKelvin / (kTableStep * kTableStep);
         k < kMaxKelvin * kTableStep * kTableStep; k *= kTableStep) {
      t.push_back(locusPoint(k));
    }
    return t;
  }();
  return table;
}

double distance(const LocusPoint& p, double u, double v) {
  return std::hypot(u - p.u, v - p.v);
}

size_t nearest(const std::vector<LocusPoint>& table, double u, double v) {
  size_t m = 0;
  for (size_t i = 1; i < table.size(); ++i) {
    if (distance(table[i], u, v) < distance(table[m], u, v)) m = i;
  }
  return m;
}

// A table of kCascadeIntervals steps from the entry before `m` to the entry after it.
std::vector<LocusPoint> finerTable(const std::vector<LocusPoint>& table, size_t m) {
  double low = table[m - 1].kelvin;
  double ratio = std::pow(table[m + 1].kelvin / low, 1.0 / kCascadeIntervals);
  std::vector<LocusPoint> finer;
  for (int i = 0; i <= kCascadeIntervals; ++i)
    finer.push_back(locusPoint(low * std::pow(ratio, i)));
  return finer;
}

double sign(double value) {
  return value < 0.0 ? -1.0 : 1.0;
}

Temperature triangular(const LocusPoint& before, const LocusPoint& after, double u, double v) {
  double dBefore = distance(before, u, v);
  double dAfter = distance(after, u, v);
  double l = std::hypot(after.u - before.u, after.v - before.v);
  double x = (dBefore * dBefore - dAfter * dAfter + l * l) / (2.0 * l);
  double kelvin = before.kelvin + (after.kelvin - before.kelvin) * x / l;
  double vOnLocus = before.v + (after.v - before.v) * x / l;
  double duv = std::sqrt(std::max(0.0, dBefore * dBefore - x * x)) * sign(v - vOnLocus);
  return {kelvin, duv};
}

Temperature parabolic(const LocusPoint& p0, const LocusPoint& p1, const LocusPoint& p2, double u,
                      double v) {
  double t0 = p0.kelvin, t1 = p1.kelvin, t2 = p2.kelvin;
  double d0 = distance(p0, u, v), d1 = distance(p1, u, v), d2 = distance(p2, u, v);
  double x = (t2 - t1) * (t0 - t2) * (t1 - t0);
  double a = (t0 * (d2 - d1) + t1 * (d0 - d2) + t2 * (d1 - d0)) / x;
  double b = -(t0 * t0 * (d2 - d1) + t1 * t1 * (d0 - d2) + t2 * t2 * (d1 - d0)) / x;
  double c = -(d0 * (t2 - t1) * t1 * t2 + d1 * (t0 - t2) * t0 * t2 + d2 * (t1 - t0) * t0 * t1) / x;
  double kelvin = -b / (2.0 * a);
  double duv = (a * kelvin * kelvin + b * kelvin + c) * sign(v - locusPoint(kelvin).v);
  return {kelvin, duv};
}

}  // namespace

std::optional<Temperature> colourTemperature(double x, double y) {
  double d = -2.0 * x + 12.0 * y + 3.0;
  if (!(d > 0.0)) return std::nullopt;
  double u = 4.0 * x / d;
  double v = 6.0 * y / d;
  const std::vector<LocusPoint>& first = firstTable();
  size_t m = nearest(first, u, v);
  if (m == 0 || m + 1 == first.size()) return std::nullopt;
  std::vector<LocusPoint> table = finerTable(first, m);
  for (int round = 1; round < kCascadeRounds; ++round) {
    m = std::clamp<size_t>(nearest(table, u, v), 1, table.size() - 2);
    table = finerTable(table, m);
  }
  m = std::clamp<size_t>(nearest(table, u, v), 1, table.size() - 2);
  Temperature t = triangular(table[m - 1], table[m + 1], u, v);
  if (std::abs(t.duv) >= kTriangularBelowDuv)
    t = parabolic(table[m - 1], table[m], table[m + 1], u, v);
  // The last table's steps are below 0.01 %: the bounds allow for that much.
  if (std::abs(t.duv) > kMaxDuv || t.kelvin < kMinKelvin * 0.9999 ||
      t.kelvin > kMaxKelvin * 1.0001) {
    return std::nullopt;
  }
  return t;
}

}  // namespace tqcolour
