// Tone curves (electro-optical transfer functions): the luminance a display should give for a
// signal of 0 to 1.
#pragma once

#include <optional>
#include <string>

namespace tqcolour {

struct Eotf {
  enum Kind { kPower, kSrgb, kBt1886, kLstar, kPq };
  Kind kind = kPower;
  double gamma = 2.2;  // kPower's exponent; kBt1886's is 2.4

  static Eotf power(double g) { return {kPower, g}; }
  static Eotf srgb() { return {kSrgb, 2.4}; }
  static Eotf bt1886() { return {kBt1886, 2.4}; }
  static Eotf lstar() { return {kLstar, 3.0}; }
  static Eotf pq() { return {kPq, 0.0}; }
};

// 2.2, 2.4 (any power from 1 to 4), srgb, bt1886, lstar or pq; none for anything else.
std::optional<Eotf> eotfByName(const std::string& name);
// The name eotfByName() takes back ("2.2", "srgb", ...).
std::string eotfName(const Eotf& eotf);

// The luminance in cd/m^2 for signal v (0 to 1) on a display whose white is `white` and black
// `black` cd/m^2. Only BT.1886 uses the black (the others end at 0); PQ is absolute and uses
// neither.
double eotfLuminance(const Eotf& eotf, double v, double white, double black);

// IEC 61966-2-1: the sRGB curve, signal to linear (0 to 1) and back.
double srgbToLinear(double v);
double srgbFromLinear(double linear);
// ITU-R BT.1886 annex 1 for a display of white lw and black lb cd/m^2.
double bt1886(double v, double lw, double lb);
// CIE 1976 L* as a curve: signal L*/100 to the luminance relative to white.
double lstarToLinear(double v);
// SMPTE ST 2084 (ITU-R BT.2100 table 4): PQ signal to cd/m^2 (0 to 10000) and back.
double pqToLuminance(double v);
double pqFromLuminance(double luminance);

}  // namespace tqcolour
