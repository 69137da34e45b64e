/*
 * Turns the display profile kept in a run's settings into the target its readings are judged
 * against. The stored predictions are adapted to the profile's own white and kept in a map by
 * R,G,B; the gamut, the RGB balance and the check of the plan all draw on that one map. The target
 * and the JSON that describes it are filled from the same values, so they agree. A prediction that
 * is lacking, or colours from which no gamut can be made, end in a UsageError naming the run file.
 */
#include "workflow/profile_target.h"

#include <algorithm>
#include <map>

#include "command_line/numbers.h"
#include "output/printable.h"
#include "tqcolour/adaptation.h"
#include "tqcolour/display_profile.h"
#include "tqcolour/matrices.h"

namespace cli {
namespace {

using tqcolour::Chromaticity;
using tqcolour::Xyz;

using Predictions = std::map<std::array<int, 3>, Xyz>;

// Uses at(), so a missing X, Y or Z throws a Json exception instead of passing as 0, as it does in
// xyzOfLine.
Xyz xyzOf(const Json& v) {
  return {v.at("X").get<double>(), v.at("Y").get<double>(), v.at("Z").get<double>()};
}

std::string rgbText(const std::array<int, 3>& rgb) {
  return formatted("%d,%d,%d", rgb[0], rgb[1], rgb[2]);
}

// The profile's predictions taken from the PCS to its own white, Y 1.
Predictions predictionsOf(const Json& profile, const Xyz& white) {
  // One matrix serves all predictions, since they share the same two whites.
  tqcolour::Matrix3 adapt = tqcolour::bradfordAdaptation(tqcolour::kPcsWhite, white);
  Predictions given;
  for (const Json& p : profile.at("predicted")) {
    std::array<int, 3> rgb = p.at("rgb").get<std::array<int, 3>>();
    // If the profile lists an R,G,B twice, the later entry replaces the earlier one.
    given[rgb] = tqcolour::applyMatrix(adapt, xyzOf(p));
  }
  return given;
}

// Returns a reference into the map, which stays valid while the map lives and the entry is not
// erased; profileTarget holds on to the black's entry this way.
const Xyz& predicted(const Predictions& given, const std::array<int, 3>& rgb,
                     const std::string& path) {
  auto found = given.find(rgb);
  if (found == given.end()) {
    throw UsageError(printable(path) + ": the run's profile predicts nothing for R,G,B " +
                     rgbText(rgb));
  }
  return found->second;
}

Json xyJson(const Chromaticity& c) {
  return {{"x", c.x}, {"y", c.y}};
}

}  // namespace

// Besides the plan's patches, the predictions must cover black and full red, green and blue, even
// when the plan has none of them.
ProfileTarget profileTarget(const Json& settings, const Xyz& measuredWhite, const Xyz& black,
                            const std::vector<PlannedPatch>& plan, const std::string& path) {
  const Json& profile = settings.at("profile");
  Xyz white = xyzOf(profile.at("white"));
  std::optional<Chromaticity> whiteXy = tqcolour::chromaticityOf(white);
  if (!whiteXy) throw UsageError(printable(path) + ": the run's profile has a dark white");
  ProfileTarget out;
  tqcolour::Target& t = out.target;
  t.given = predictionsOf(profile, white);
  // Called only for its exception: a planned patch without a prediction ends the analysis here,
  // before anything is derived.
  for (const PlannedPatch& p : plan) predicted(t.given, p.rgb, path);
  // The primaries less the black make the target's gamut and its RGB balance.
  const Xyz& dark = predicted(t.given, {0, 0, 0}, path);
  std::array<Chromaticity, 3> primaries;
  const std::array<std::array<int, 3>, 3> full{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
  for (int c = 0; c < 3; ++c) {
    // Black is taken off each of X, Y and Z before the chromaticity is found, as its light would
    // pull the primary towards the black's own colour. With a predicted X of 0.42 and a black of
    // 0.02, 0.40 goes in.
    const Xyz& v = predicted(t.given, full[c], path);
    std::optional<Chromaticity> xy =
        tqcolour::chromaticityOf({v.x - dark.x, v.y - dark.y, v.z - dark.z});
    if (!xy) throw UsageError(printable(path) + ": the run's profile predicts a dark primary");
    primaries[c] = *xy;
  }
  std::optional<tqcolour::Matrix3> m =
      tqcolour::rgbToXyz(primaries[0], primaries[1], primaries[2], *whiteXy);
  if (!m) {
    throw UsageError(printable(path) +
                     ": the run's profile predicts primaries that span no gamut around its white");
  }
  t.rgbToXyz = *m;
  t.white = *whiteXy;
  // Only a number counts as given; a null or absent luminance falls back to the Y of the measured
  // white.
  bool luminanceGiven = settings.contains("luminance") && settings["luminance"].is_number();
  t.luminance = luminanceGiven ? settings["luminance"].get<double>() : measuredWhite.y;
  // A black reading slightly below zero, such as -0.001, counts as 0.
  t.black = std::max(black.y, 0.0);
  t.absolute = settings.value("absolute", false);
  t.measuredWhite = measuredWhite;
  std::string description = profile.value("description", "");
  std::string file = profile.value("file", "");
  // The title goes into one-line formats (CGATS): the description's control characters go.
  std::string name = description.empty() ? file : "\"" + description + "\"";
  // The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there,
  // fall below 0x20 and turn into spaces. Only the title is changed; the "profile" object below
  // keeps the description as it was.
  std::replace_if(
      name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
  out.json = {
      {"space", "profile"},
      {"title", "the display profile " + name},
      {"eotf", "the profile's"},
      {"white", {{"name", "the profile's"}, {"x", whiteXy->x}, {"y", whiteXy->y}}},
      {"luminance", t.luminance},
      {"luminance_from", luminanceGiven ? "given" : "measured white"},
      {"black", t.black},
      {"absolute", t.absolute},
      {"primaries",
       {{"red", xyJson(primaries[0])},
        {"green", xyJson(primaries[1])},
        {"blue", xyJson(primaries[2])}}},
      {"difference", "dE2000"},
      {"profile",
       {{"file", file},
        {"description", description},
        {"id", profile.value("id", "")},
        {"id_computed", profile.value("id_computed", false)},
        {"kind", profile.value("kind", "")},
        {"version", profile.value("version", "")}}},
      {"adaptation",
       (t.absolute ? "absolute: the profile's predictions at its own white, at "
                   : "white-relative: the profile's predictions adapted (Bradford) "
                     "from its white to the measured white, at ") +
           std::string(luminanceGiven ? "the given luminance" : "the measured white's luminance")}};
  return out;
}

}  // namespace cli
