// Chromatic adaptation: the colour a stimulus seen under one white corresponds to under another,
// by the linear Bradford transform (Lam 1985; the form ICC.1 annex E and CIE 160 use).
#pragma once

#include "tqcolour/colour.h"

namespace tqcolour {

// The Bradford cone response matrix, X, Y, Z to the sharpened R, G, B.
extern const Matrix3 kBradford;

// The matrix that takes X, Y, Z seen under white `from` to white `to` (von Kries scaling in the
// Bradford space). Only the whites' chromaticities and their Y ratio matter.
Matrix3 bradfordAdaptation(const Xyz& from, const Xyz& to);

}  // namespace tqcolour
