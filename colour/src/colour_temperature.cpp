// Correlated colour temperature and Duv by Ohno's combined method (Ohno 2013, "Practical use and
// calculation of CCT and Duv", LEUKOS 10:1, 2014), on a Planckian locus computed here from the
// CIE 1931 2-degree colour-matching functions: a table of the locus in 1 % steps of temperature,
// cascaded to finer tables around the nearest entry, then the triangular solution near the locus
// (|Duv| below 0.002) and the parabolic one further away. Both work in CIE 1960 u, v.
#include <algorithm>
#include <cmath>
#include <vector>

#include "tqcolour/colour.h"

namespace tqcolour {
namespace {

constexpr double kSecondRadiationConstant = 1.4388e-2;  // c2 in m K, as CIE 015 uses it
constexpr double kFirstNm = 360.0;
constexpr double kStepNm = 5.0;
constexpr double kMinKelvin = 1000.0;
constexpr double kMaxKelvin = 25000.0;
constexpr double kTableStep = 1.01;    // 1 % between the entries of the first table
constexpr int kCascadeRounds = 4;      // each a table 5 times finer than the one before
constexpr int kCascadeIntervals = 10;  // over the two intervals around the nearest entry
constexpr double kTriangularBelowDuv = 0.002;
constexpr double kMaxDuv = 0.05;

struct Observer {
  double x, y, z;
};

// CIE 1931 2-degree standard observer, 360 to 830 nm in 5 nm steps (CIE 015).
const Observer kObserver[] = {
    {0.0001299, 0.000003917, 0.0006061},
    {0.0002321, 0.000006965, 0.001086},
    {0.0004149, 0.00001239, 0.001946},
    {0.0007416, 0.00002202, 0.003486},
    {0.001368, 0.000039, 0.006450001},
    {0.002236, 0.000064, 0.01054999},
    {0.004243, 0.00012, 0.02005001},
    {0.00765, 0.000217, 0.03621},
    {0.01431, 0.000396, 0.06785001},
    {0.02319, 0.00064, 0.1102},
    {0.04351, 0.00121, 0.2074},
    {0.07763, 0.00218, 0.3713},
    {0.13438, 0.004, 0.6456},
    {0.21477, 0.0073, 1.0390501},
    {0.2839, 0.0116, 1.3856},
    {0.3285, 0.01684, 1.62296},
    {0.34828, 0.023, 1.74706},
    {0.34806, 0.0298, 1.7826},
    {0.3362, 0.038, 1.77211},
    {0.3187, 0.048, 1.7441},
    {0.2908, 0.06, 1.6692},
    {0.2511, 0.0739, 1.5281},
    {0.19536, 0.09098, 1.28764},
    {0.1421, 0.1126, 1.0419},
    {0.09564, 0.13902, 0.8129501},
    {0.05795001, 0.1693, 0.6162},
    {0.03201, 0.20802, 0.46518},
    {0.0147, 0.2586, 0.3533},
    {0.0049, 0.323, 0.272},
    {0.0024, 0.4073, 0.2123},
    {0.0093, 0.503, 0.1582},
    {0.0291, 0.6082, 0.1117},
    {0.06327, 0.71, 0.07824999},
    {0.1096, 0.7932, 0.05725001},
    {0.1655, 0.862, 0.04216},
    {0.2257499, 0.9148501, 0.02984},
    {0.2904, 0.954, 0.0203},
    {0.3597, 0.9803, 0.0134},
    {0.4334499, 0.9949501, 0.008749999},
    {0.5120501, 1.0, 0.005749999},
    {0.5945, 0.995, 0.0039},
    {0.6784, 0.9786, 0.002749999},
    {0.7621, 0.952, 0.0021},
    {0.8425, 0.9154, 0.0018},
    {0.9163, 0.87, 0.001650001},
    {0.9786, 0.8163, 0.0014},
    {1.0263, 0.757, 0.0011},
    {1.0567, 0.6949, 0.001},
    {1.0622, 0.631, 0.0008},
    {1.0456, 0.5668, 0.0006},
    {1.0026, 0.503, 0.00034},
    {0.9384, 0.4412, 0.00024},
    {0.8544499, 0.381, 0.00019},
    {0.7514, 0.321, 0.0001},
    {0.6424, 0.265, 0.00004999999},
    {0.5419, 0.217, 0.00003},
    {0.4479, 0.175, 0.00002},
    {0.3608, 0.1382, 0.00001},
    {0.2835, 0.107, 0.0},
    {0.2187, 0.0816, 0.0},
    {0.1649, 0.061, 0.0},
    {0.1212, 0.04458, 0.0},
    {0.0874, 0.032, 0.0},
    {0.0636, 0.0232, 0.0},
    {0.04677, 0.017, 0.0},
    {0.0329, 0.01192, 0.0},
    {0.0227, 0.00821, 0.0},
    {0.01584, 0.005723, 0.0},
    {0.01135916, 0.004102, 0.0},
    {0.008110916, 0.002929, 0.0},
    {0.005790346, 0.002091, 0.0},
    {0.004109457, 0.001484, 0.0},
    {0.002899327, 0.001047, 0.0},
    {0.00204919, 0.00074, 0.0},
    {0.001439971, 0.00052, 0.0},
    {0.0009999493, 0.0003611, 0.0},
    {0.0006900786, 0.0002492, 0.0},
    {0.0004760213, 0.0001719, 0.0},
    {0.0003323011, 0.00012, 0.0},
    {0.0002348261, 0.0000848, 0.0},
    {0.0001661505, 0.00006, 0.0},
    {0.000117413, 0.0000424, 0.0},
    {0.00008307527, 0.00003, 0.0},
    {0.00005870652, 0.0000212, 0.0},
    {0.00004150994, 0.00001499, 0.0},
    {0.00002935326, 0.0000106, 0.0},
    {0.00002067383, 0.0000074657, 0.0},
    {0.00001455977, 0.0000052578, 0.0},
    {0.00001025398, 0.0000037029, 0.0},
    {0.000007221456, 0.0000026078, 0.0},
    {0.000005085868, 0.0000018366, 0.0},
    {0.000003581652, 0.0000012934, 0.0},
    {0.000002522525, 0.00000091093, 0.0},
    {0.000001776509, 0.00000064153, 0.0},
    {0.000001251141, 0.00000045181, 0.0},
};

struct LocusPoint {
  double kelvin, u, v;
};

// The Planckian radiator at `kelvin` in CIE 1960 u, v (the first radiation constant cancels).
LocusPoint planckian(double kelvin) {
  double X = 0.0, Y = 0.0, Z = 0.0;
  double nm = kFirstNm;
  for (const Observer& o : kObserver) {
    double metres = nm * 1e-9;
    double radiance =
        1.0 / (std::pow(metres, 5) * std::expm1(kSecondRadiationConstant / (metres * kelvin)));
    X += radiance * o.x;
    Y += radiance * o.y;
    Z += radiance * o.z;
    nm += kStepNm;
  }
  double d = X + 15.0 * Y + 3.0 * Z;
  return {kelvin, 4.0 * X / d, 6.0 * Y / d};
}

// From just below the lowest reported temperature to just above the highest, so that each of
// them has an entry on either side.
const std::vector<LocusPoint>& firstTable() {
  static const std::vector<LocusPoint> table = [] {
    std::vector<LocusPoint> t;
    for (double k = kMinKelvin / (kTableStep * kTableStep);
         k < kMaxKelvin * kTableStep * kTableStep; k *= kTableStep) {
      t.push_back(planckian(k));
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
  for (int i = 0; i <= kCascadeIntervals; ++i) finer.push_back(planckian(low * std::pow(ratio, i)));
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
  double duv = (a * kelvin * kelvin + b * kelvin + c) * sign(v - planckian(kelvin).v);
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
