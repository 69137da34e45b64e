/*
 * Converts between signal, 0 to 1, and light for a handful of transfer functions. An Eotf is
 * parsed from its name, and eotfLuminance() then picks the formula by its kind. The sRGB and L*
 * formulas give light relative to the white, which eotfLuminance() multiplies in, while BT.1886
 * and PQ return luminance directly.
 */
#include "tqcolour/eotf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tqcolour {
namespace {

// SMPTE ST 2084 constants.
constexpr double kPqM1 = 2610.0 / 16384.0;
constexpr double kPqM2 = 2523.0 / 4096.0 * 128.0;
constexpr double kPqC1 = 3424.0 / 4096.0;
constexpr double kPqC2 = 2413.0 / 4096.0 * 32.0;
constexpr double kPqC3 = 2392.0 / 4096.0 * 32.0;
constexpr double kPqPeak = 10000.0;

constexpr double kBt1886Gamma = 2.4;

}  // namespace

std::optional<Eotf> eotfByName(const std::string& name) {
  if (name == "srgb") return Eotf::srgb();
  if (name == "bt1886") return Eotf::bt1886();
  if (name == "lstar") return Eotf::lstar();
  if (name == "pq") return Eotf::pq();
  if (name.empty() || name.size() > 8) return std::nullopt;
  char* end = nullptr;
  double g = std::strtod(name.c_str(), &end);
  // The whole text must be a number, so "2.2x" is refused; the negated range test refuses NaN as
  // well.
  if (*end != '\0' || !(g >= 1.0 && g <= 4.0)) return std::nullopt;
  return Eotf::power(g);
}

std::string eotfName(const Eotf& eotf) {
  switch (eotf.kind) {
    case Eotf::kSrgb:
      return "srgb";
    case Eotf::kBt1886:
      return "bt1886";
    case Eotf::kLstar:
      return "lstar";
    case Eotf::kPq:
      return "pq";
    case Eotf::kPower:
      break;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%g", eotf.gamma);
  return text;
}

double srgbToLinear(double v) {
  // Negative values take the straight part, so the power never sees a negative base. A signal of
  // 0.5 gives (0.555 / 1.055)^2.4, about 0.214.
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double srgbFromLinear(double linear) {
  return linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
}

// Gives lb at v = 0 and lw at v = 1. lw must be above lb, as w - b is a divisor.
double bt1886(double v, double lw, double lb) {
  double w = std::pow(lw, 1.0 / kBt1886Gamma);
  double b = std::pow(std::max(lb, 0.0), 1.0 / kBt1886Gamma);
  double a = std::pow(w - b, kBt1886Gamma);
  return a * std::pow(std::max(v + b / (w - b), 0.0), kBt1886Gamma);
}

double lstarToLinear(double v) {
  // CIE 015: L* = 116 f(Y) - 16, linear below L* = 8 (kappa = 24389/27).
  double l = v * 100.0;
  // Both parts meet at L* = 8, where Y is about 0.008856.
  if (l <= 8.0) return l * 27.0 / 24389.0;
  double f = (l + 16.0) / 116.0;
  return f * f * f;
}

double pqToLuminance(double v) {
  double p = std::pow(std::clamp(v, 0.0, 1.0), 1.0 / kPqM2);
  // The maximum makes signals below the curve's foot give 0. The divisor stays positive because p
  // is at most 1, where the fraction is 1 and the result the 10000 peak.
  return kPqPeak * std::pow(std::max(p - kPqC1, 0.0) / (kPqC2 - kPqC3 * p), 1.0 / kPqM1);
}

// The inverse of pqToLuminance(). Zero luminance gives a tiny positive signal, about 7e-7, not
// exactly 0.
double pqFromLuminance(double luminance) {
  double y = std::pow(std::clamp(luminance / kPqPeak, 0.0, 1.0), kPqM1);
  return std::pow((kPqC1 + kPqC2 * y) / (1.0 + kPqC3 * y), kPqM2);
}

// The black level matters only to BT.1886, and PQ ignores the white too, being absolute.
double eotfLuminance(const Eotf& eotf, double v, double white, double black) {
  v = std::clamp(v, 0.0, 1.0);
  switch (eotf.kind) {
    case Eotf::kSrgb:
      return white * srgbToLinear(v);
    case Eotf::kBt1886:
      return bt1886(v, white, black);
    case Eotf::kLstar:
      return white * lstarToLinear(v);
    case Eotf::kPq:
      return pqToLuminance(v);
    case Eotf::kPower:
      break;
  }
  return white * std::pow(v, eotf.gamma);
}

}  // namespace tqcolour
