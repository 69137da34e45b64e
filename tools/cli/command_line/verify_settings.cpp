/*
 * Turns the text of the verify options into checked values: patch sets, a target, tolerances and
 * patch numbers. The comma-separated options go through one splitter that keeps empty parts, so
 * each caller decides what an empty part means. The target is built as JSON in one of two forms,
 * from a named colour space or from an ICC profile, and both share the luminance rule. The patch
 * sets must be loaded before the profile form is built, since it predicts a colour for each of
 * their patches. Bad input found here is thrown as UsageError.
 */
#include "command_line/verify_settings.h"

#include <filesystem>
#include <set>
#include <stdexcept>

#include "command_line/numbers.h"
#include "command_line/spot_settings.h"
#include "input/input_file.h"
#include "output/printable.h"
#include "tqcolour/display_profile.h"
#include "tqcolour/eotf.h"
#include "tqcolour/spaces.h"

namespace cli {
namespace {

// 1 MiB for a patch file and 16 MiB for a profile, passed to readInputFile as its size limit.
constexpr size_t kMaxPatchFileBytes = 1 << 20;
constexpr size_t kMaxProfileBytes = 16 << 20;

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part, so
// the result never is an empty list.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // For the last part comma is npos; the length is then larger than what is left, and substr
    // stops at the end of the text.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// Null stands for no fixed luminance, whether the option was left out or given as "measured"; a
// number must lie between 0.01 and 10000.
Json luminanceJson(const std::string& luminance) {
  if (luminance.empty() || luminance == "measured") return Json();
  return parseReal(luminance, 0.01, 10000.0, "--luminance");
}

}  // namespace

std::vector<tqcolour::PatchSet> loadPatchSets(const std::vector<std::string>& givenSets) {
  std::vector<tqcolour::PatchSet> sets;
  for (const std::string& given : givenSets) {
    for (const std::string& wanted : split(given)) {
      if (wanted.empty()) throw UsageError("--patches: an empty set name");
      try {
        // Built-in names are tried first, so a file of the same name is not reached by that bare
        // name.
        sets.push_back(tqcolour::builtinSet(wanted));
        continue;
      } catch (const tqcolour::PatchSetError& e) {
        std::error_code ignored;
        // With an error code exists does not throw; a path that can't be checked counts as absent,
        // and the message about the unknown set name is reported.
        if (!std::filesystem::exists(wanted, ignored))
          throw UsageError("--patches: " + printable(e.what()));
      }
      std::string text = readInputFile(wanted, kMaxPatchFileBytes, "patch file");
      try {
        sets.push_back(tqcolour::parsePatchCsv(text, wanted));
      } catch (const tqcolour::PatchSetError& e) {
        throw UsageError("--patches: " + printable(e.what()));
      }
      if (sets.back().source.empty()) sets.back().source = "the file " + wanted;
    }
  }
  // The names of the loaded sets are compared, not the words given, so this waits until every set
  // is in.
  for (size_t i = 0; i < sets.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (sets[i].name == sets[j].name)
        throw UsageError("--patches names " + sets[i].name + " twice");
    }
  }
  return sets;
}

Json targetJson(const std::string& space, const std::string& eotf, const std::string& white,
                const std::string& luminance, bool absolute) {
  Json t;
  if (space != "native" && !tqcolour::findSpace(space)) {
    std::string names;
    for (const tqcolour::RgbSpace& s : tqcolour::rgbSpaces()) names += s.name + "|";
    throw UsageError("--target-space must be " + names + "native (got '" + space + "')");
  }
  t["space"] = space;
  if (!eotf.empty() && !tqcolour::eotfByName(eotf)) {
    throw UsageError(
        "--eotf must be 2.2, 2.4 (a power from 1 to 4), srgb, bt1886, lstar or pq "
        "(got '" +
        eotf + "')");
  }
  // Null records that no tone curve was asked for.
  t["eotf"] = eotf.empty() ? Json() : Json(eotf);
  if (white.empty()) {
    t["white"] = Json();
  } else if (white == "native") {
    t["white"] = {{"name", "native"}};
  } else if (white == "D65" || white == "d65") {
    t["white"] = {
        {"name", "D65"}, {"x", tqcolour::kD65Standard.x}, {"y", tqcolour::kD65Standard.y}};
  } else {
    // D50, x,y or a colour temperature on the CIE daylight locus, as --target takes them.
    Target given;
    try {
      given = parseTarget(white, false);
    } catch (const UsageError&) {
      // Thrown anew so that the message speaks of --white and also lists native, which parseTarget
      // is not asked about.
      throw UsageError(
          "--white must be D65, D50, x,y, a colour temperature such as 6500K (CIE "
          "daylight, 4000 to 25000 K) or native (got '" +
          printable(white) + "')");
    }
    t["white"] = {{"name", given.name}, {"x", given.xy.x}, {"y", given.xy.y}};
  }
  t["luminance"] = luminanceJson(luminance);
  t["absolute"] = absolute;
  return t;
}

Json profileTargetJson(const std::string& path, const std::vector<tqcolour::PatchSet>& sets,
                       const std::string& luminance, bool absolute) {
  std::string bytes = readInputFile(path, kMaxProfileBytes, "ICC profile");
  std::vector<uint8_t> profile(bytes.begin(), bytes.end());
  // Every R, G, B the run shows: the references, the primaries (the target's gamut) and the sets.
  std::set<std::array<int, 3>> shown{
      {255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (const tqcolour::PatchSet& set : sets) {
    for (const tqcolour::Patch& p : set.patches) shown.insert(p.rgb);
  }
  std::vector<std::array<double, 3>> device;
  for (const std::array<int, 3>& rgb : shown) {
    device.push_back({rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0});
  }
  tqcolour::DisplayProfileInfo info;
  std::vector<tqcolour::Xyz> pcs;
  try {
    info = tqcolour::readDisplayProfile(profile);
    pcs = tqcolour::predictPcs(profile, device);
  } catch (const std::exception& e) {
    throw UsageError("--profile " + printable(path) + ": " + e.what());
  }
  Json predicted = Json::array();
  // Walks the set in the same order as when device was filled, so pcs[i] belongs to this rgb;
  // shown must not change in between.
  size_t i = 0;
  for (const std::array<int, 3>& rgb : shown) {
    const tqcolour::Xyz& v = pcs[i++];
    predicted.push_back({{"rgb", rgb}, {"X", v.x}, {"Y", v.y}, {"Z", v.z}});
  }
  Json t;
  t["profile"] = {{"file", path},
                  {"description", info.description},
                  {"id", info.id},
                  {"id_computed", info.idComputed},
                  {"kind", info.kind},
                  {"version", info.version},
                  {"white", {{"X", info.white.x}, {"Y", info.white.y}, {"Z", info.white.z}}},
                  {"pcs", "D50, relative colorimetric, white Y 1"},
                  {"predicted", predicted}};
  t["luminance"] = luminanceJson(luminance);
  t["absolute"] = absolute;
  return t;
}

// "avg=2,max=4" gives {"avg": 2, "max": 4}. An empty text is refused, as its single empty part has
// no "=".
Json parseVerifyTolerance(const std::string& text) {
  Json t = Json::object();
  for (const std::string& part : split(text)) {
    size_t eq = part.find('=');
    // Without "=" this takes the whole part, and the npos test below refuses it before eq + 1 is
    // used.
    std::string key = part.substr(0, eq);
    if (eq == std::string::npos || (key != "avg" && key != "max" && key != "gamma")) {
      throw UsageError("--tolerance takes avg=A,max=M[,gamma=G] (got '" + part + "')");
    }
    if (t.contains(key)) throw UsageError("--tolerance gives " + key + " twice");
    t[key] =
        parseReal(part.substr(eq + 1), 0.0, key == "gamma" ? 4.0 : 1000.0, "--tolerance " + key);
  }
  return t;
}

// Order and repeats are kept, and the numbers are not compared with the patches of a run.
std::vector<uint32_t> parseIndexes(const std::string& text, const std::string& what) {
  std::vector<uint32_t> indexes;
  for (const std::string& part : split(text))
    indexes.push_back(parseInteger(part, 1, 100000, what));
  return indexes;
}

}  // namespace cli
