// Colour values through Little CMS: chromaticity, CIELAB and CIEDE2000; the colour temperature
// comes from colourTemperature().
#include <lcms2.h>

#include "tqcolour/colour.h"

namespace tqcolour {
namespace {

cmsCIEXYZ toLcms(const Xyz& v) {
  return {v.x, v.y, v.z};
}

// xyz and white must share one scale, as only their ratios count; a colour equal to the white gets
// L* 100.
cmsCIELab lcmsLab(const Xyz& xyz, const Xyz& white) {
  cmsCIEXYZ w = toLcms(white);
  cmsCIEXYZ c = toLcms(xyz);
  cmsCIELab lab;
  cmsXYZ2Lab(&w, &lab, &c);
  return lab;
}

Xyz d65White(double luminance) {
  cmsCIExyY white;
  // The library gives a chromaticity with Y = 1, so the luminance is put in afterwards.
  cmsWhitePointFromTemp(&white, 6504.0);
  white.Y = luminance;
  cmsCIEXYZ xyz;
  cmsxyY2XYZ(&xyz, &white);
  return {xyz.X, xyz.Y, xyz.Z};
}

}  // namespace

// Lab is filled whenever a white is given, even for a sample without light; deltaE76() relies on
// that when it dereferences the field.
ColourValues colourValues(const Xyz& xyz, const std::optional<Xyz>& white) {
  ColourValues values;
  if (white) {
    cmsCIELab lab = lcmsLab(xyz, *white);
    values.lab = Lab{lab.L, lab.a, lab.b};
  }
  // Without light there is no chromaticity to divide out, so the remaining fields stay unset.
  if (xyz.x + xyz.y + xyz.z <= 0.0) return values;
  cmsCIEXYZ c = toLcms(xyz);
  cmsCIExyY xyY;
  cmsXYZ2xyY(&xyY, &c);
  values.x = xyY.x;
  values.y = xyY.y;
  double d = -2.0 * xyY.x + 12.0 * xyY.y + 3.0;
  values.u = 4.0 * xyY.x / d;
  // The factor 9 makes this the 1976 v', where colourTemperature() uses the 1960 v with 6. For x
  // 0.3127, y 0.3290, u is 0.1978 and v 0.4683.
  values.v = 9.0 * xyY.y / d;
  if (std::optional<Temperature> t = colourTemperature(xyY.x, xyY.y)) {
    values.cct = t->kelvin;
    values.duv = t->duv;
  }
  return values;
}

double deltaE2000(const Xyz& colour, const Xyz& reference, const std::optional<Xyz>& white) {
  // Without a white, the reference is judged against D65 at its own luminance, so its L* is 100
  // and the result shows mainly differences in colour and relative brightness.
  Xyz w = white ? *white : d65White(reference.y);
  cmsCIELab a = lcmsLab(colour, w);
  cmsCIELab b = lcmsLab(reference, w);
  return cmsCIE2000DeltaE(&a, &b, 1.0, 1.0, 1.0);
}

Lab labOf(const Xyz& xyz, const Xyz& white) {
  cmsCIELab lab = lcmsLab(xyz, white);
  return {lab.L, lab.a, lab.b};
}

double deltaE2000(const Lab& colour, const Lab& reference) {
  cmsCIELab a{colour.l, colour.a, colour.b};
  cmsCIELab b{reference.l, reference.a, reference.b};
  return cmsCIE2000DeltaE(&a, &b, 1.0, 1.0, 1.0);
}

}  // namespace tqcolour
