/*
 * Turns the lines of a measuring run into an analysis document and prints that document as text.
 * The lines are first gathered into the plan and the last reading of each patch. The white and
 * black references, and the primaries when the display is its own target, then fix the target, so
 * these must be measured before any analysis is possible. Each measured patch is compared with
 * that target, and the results are collected per set and overall. Tolerances are checked last, on
 * the finished summary. Null stands for a value that could not be had, and the text tests for it.
 */
#include "workflow/verification.h"

#include <cmath>
#include <map>

#include "command_line/numbers.h"
#include "output/printable.h"
#include "tqcolour/analysis.h"
#include "tqcolour/matrices.h"
#include "tqcolour/spaces.h"
#include "workflow/plan.h"
#include "workflow/profile_target.h"

namespace cli {
namespace {

using tqcolour::Chromaticity;
using tqcolour::Xyz;

Json xyzJson(const Xyz& v) {
  return {{"X", v.x}, {"Y", v.y}, {"Z", v.z}};
}

Json xyJson(const Chromaticity& c) {
  return {{"x", c.x}, {"y", c.y}};
}

Json optional(const std::optional<double>& v) {
  return v ? Json(*v) : Json();
}

Json statsJson(const tqcolour::Stats& s) {
  // Null rather than zeros for an empty list, since an average of 0 would read as a perfect match.
  if (s.count == 0) return Json();
  return {{"count", s.count}, {"average", s.average}, {"p95", s.p95}, {"max", s.max}};
}

// The two lists are filled in pairs, so both averages cover the same patches. A set without grey
// readings gives null.
Json gammaJson(const std::vector<double>& measured, const std::vector<double>& target) {
  tqcolour::Stats m = tqcolour::statsOf(measured), t = tqcolour::statsOf(target);
  if (m.count == 0) return Json();
  return {{"count", m.count}, {"average", m.average},    {"min", m.min},
          {"max", m.max},     {"spread", m.max - m.min}, {"target_average", t.average}};
}

struct Run {
  Json header, settings, instrument = Json::object();
  std::vector<PlannedPatch> plan;
  std::map<uint32_t, Json> latest;  // index to its last reading: a retake replaces the first
  std::vector<Json> drift;
};

Run gather(const RunRecords& records, const std::string& path) {
  Run run;
  // Needs at least one line: front() on an empty vector is undefined, and nothing here tests for
  // it.
  run.header = records.lines.front();
  for (const Json& line : records.lines) {
    std::string type = line.value("type", "");
    if (type == "settings") {
      run.settings = line;
    } else if (type == "instrument") {
      run.instrument = line;
    } else if (type == "patch" && line.contains("index") && line["index"].is_number_unsigned()) {
      run.latest[line["index"].get<uint32_t>()] = line;
    } else if (type == "drift") {
      run.drift.push_back(line);
    }
  }
  if (run.settings.is_null())
    throw UsageError(printable(path) + ": the run holds no settings line");
  run.plan = planFromJson(run.settings["patches"], path);
  return run;
}

// Throws both when the plan has no such reference and when it is planned but not read. The
// reference returned points into run.latest, so `run` has to outlive it.
const Json& referenceLine(const Run& run, const std::string& name, const std::string& path) {
  const PlannedPatch* p = findReference(run.plan, name);
  auto found = p ? run.latest.find(p->index) : run.latest.end();
  if (found == run.latest.end()) {
    throw UsageError(printable(path) + ": the run has no reading of its " + name +
                     " reference yet, which the analysis needs");
  }
  return found->second;
}

// The target in two forms: the one the colour calculations use and the one the document shows.
// Both are filled from the same values so that they agree.
struct Built {
  tqcolour::Target target;
  Json json;
};

Built buildTarget(const Run& run, const std::string& path) {
  const Json& t = run.settings["target"];
  std::string spaceName = t.value("space", "srgb");
  Xyz white = xyzOfLine(referenceLine(run, "white", path));
  Xyz black = xyzOfLine(referenceLine(run, "black", path));
  std::optional<Chromaticity> measuredWhiteXy = tqcolour::chromaticityOf(white);
  // Luminances and chromaticities are taken relative to this white, so a dark one ends the
  // analysis here. The negated comparison also catches a NaN, which `white.y <= 0.0` would let
  // through.
  if (!measuredWhiteXy || !(white.y > 0.0))
    throw UsageError(printable(path) + ": the white reading is dark");
  // A profile brings its whole target along, so the choices of space, white, tone curve and
  // luminance below don't apply to it.
  if (t.contains("profile")) {
    ProfileTarget p = profileTarget(t, white, black, run.plan, path);
    return {p.target, p.json};
  }
  Built b;
  tqcolour::Target& target = b.target;
  Chromaticity red, green, blue, spaceWhite;
  // This curve stays only for the native target when the settings name no other; a named space
  // replaces it with its own.
  tqcolour::Eotf eotf = tqcolour::Eotf::power(2.2);
  std::string title;
  if (spaceName == "native") {
    // Both arrays run in the same order, so each reading lands in the variable its name stands
    // for.
    Chromaticity* primaries[] = {&red, &green, &blue};
    const char* names[] = {"red", "green", "blue"};
    for (int c = 0; c < 3; ++c) {
      std::optional<Chromaticity> xy =
          tqcolour::chromaticityOf(xyzOfLine(referenceLine(run, names[c], path)));
      if (!xy)
        throw UsageError(printable(path) + ": the " + std::string(names[c]) + " reading is dark");
      *primaries[c] = *xy;
    }
    spaceWhite = *measuredWhiteXy;
    title = "the display's own primaries";
  } else {
    const tqcolour::RgbSpace* s = tqcolour::findSpace(spaceName);
    if (!s) throw UsageError(printable(path) + ": no target space '" + spaceName + "'");
    red = s->red, green = s->green, blue = s->blue, spaceWhite = s->white, eotf = s->eotf;
    title = s->title;
  }
  // The conditional yields a temporary copy, which the reference keeps alive to the end of the
  // function. Null means that the settings name no white.
  const Json& w = t.contains("white") ? t["white"] : Json();
  std::string whiteName = "the space's own";
  target.white = spaceWhite;
  // "native" is tested first, so the measured white wins even if the object also holds
  // coordinates. With neither, the space's white stays.
  if (w.is_object() && w.value("name", "") == "native") {
    target.white = *measuredWhiteXy;
    whiteName = "native";
  } else if (w.is_object() && w.contains("x")) {
    target.white = {w.value("x", 0.0), w.value("y", 0.0)};
    whiteName = w.value("name", "x,y");
  }
  // A curve named in the settings overrides the one that came with the space.
  if (t.contains("eotf") && t["eotf"].is_string()) {
    std::optional<tqcolour::Eotf> e = tqcolour::eotfByName(t["eotf"].get<std::string>());
    if (!e) throw UsageError(printable(path) + ": no tone curve " + t["eotf"].dump());
    eotf = *e;
  }
  std::optional<tqcolour::Matrix3> m = tqcolour::rgbToXyz(red, green, blue, target.white);
  // The matrix is scaled to the chosen white, not to the space's own, so full red, green and blue
  // together give that white. It has to come after the white is settled; no matrix exists when the
  // primaries lie on one line.
  if (!m)
    throw UsageError(printable(path) + ": the target's primaries span no gamut around its white");
  target.rgbToXyz = *m;
  target.eotf = eotf;
  bool luminanceGiven = t.contains("luminance") && t["luminance"].is_number();
  // Without a given luminance the display's own white sets the scale, so its brightness alone does
  // not count as an error.
  target.luminance = luminanceGiven ? t["luminance"].get<double>() : white.y;
  // A dark reading can come out slightly negative; as a light level it counts as zero.
  target.black = std::max(black.y, 0.0);
  target.absolute = t.value("absolute", false);
  target.measuredWhite = white;
  b.json = {{"space", spaceName},
            {"title", title},
            {"eotf", tqcolour::eotfName(eotf)},
            {"white", {{"name", whiteName}, {"x", target.white.x}, {"y", target.white.y}}},
            {"luminance", target.luminance},
            {"luminance_from", luminanceGiven ? "given" : "measured white"},
            {"black", target.black},
            {"absolute", target.absolute},
            {"primaries", {{"red", xyJson(red)}, {"green", xyJson(green)}, {"blue", xyJson(blue)}}},
            {"difference", eotf.kind == tqcolour::Eotf::kPq ? "dE ITP" : "dE2000"}};
  return b;
}

Json patchJson(const tqcolour::Target& target, const PlannedPatch& p, const Json& line) {
  tqcolour::PatchResult r = tqcolour::analysePatch(target, p.rgb, xyzOfLine(line));
  Json j;
  j["index"] = p.index;
  j["set"] = p.set;
  j["name"] = p.name;
  j["rgb"] = p.rgb;
  // Kept only where the line has it, so a reader must test for the key.
  if (line.contains("painted")) j["painted"] = line["painted"];
  j["measured"] = xyzJson(r.measured);
  j["target"] = xyzJson(r.target);
  // A colour without light has no chromaticity, and then the key is left out, not set to null.
  if (auto xy = tqcolour::chromaticityOf(r.measured)) j["measured_xy"] = xyJson(*xy);
  if (auto xy = tqcolour::chromaticityOf(r.target)) j["target_xy"] = xyJson(*xy);
  j["measured_lab"] = {r.measuredLab.l, r.measuredLab.a, r.measuredLab.b};
  j["target_lab"] = {r.targetLab.l, r.targetLab.a, r.targetLab.b};
  j["de2000"] = r.de2000;
  j["de_itp"] = optional(r.deItp);
  j["de"] = r.de();
  j["dL"] = r.dL;
  j["dC"] = r.dC;
  j["dH"] = r.dH;
  // Only greys carry these keys. On other patches they are absent, while on a grey a value that
  // can't be computed is null, so readers need both tests.
  if (r.grey) {
    const tqcolour::GreyValues& g = *r.grey;
    j["gamma"] = optional(g.gamma);
    j["target_gamma"] = optional(g.targetGamma);
    j["cct"] = optional(g.cct);
    j["duv"] = optional(g.duv);
    j["du_v"] = optional(g.duvPrime);
    j["balance"] = g.balance ? Json(*g.balance) : Json();
  }
  j["time"] = line.value("time", "");
  j["timings_ms"] = line.value("timings_ms", Json::object());
  return j;
}

// Null when no tolerance was asked for, which is not the same as a pass. Each limit asked for gets
// its own entry, and "pass" holds only if all of them do.
Json toleranceJson(const Json& tolerance, const Json& summary) {
  if (!tolerance.is_object() || tolerance.empty()) return Json();
  Json out = Json::object();
  bool pass = true;
  auto check = [&](const char* key, const Json& value, double limit) {
    // The limit itself still passes. A value that is missing fails, so asking for a gamma limit on
    // a run without grey readings gives a FAIL.
    bool ok = value.is_number() && value.get<double>() <= limit;
    out[key] = {{"limit", limit}, {"value", value}, {"pass", ok}};
    pass = pass && ok;
  };
  const Json& de = summary["de"];
  if (tolerance.contains("avg")) {
    check("avg", de.is_object() ? de["average"] : Json(), tolerance["avg"].get<double>());
  }
  if (tolerance.contains("max")) {
    check("max", de.is_object() ? de["max"] : Json(), tolerance["max"].get<double>());
  }
  if (tolerance.contains("gamma")) {
    const Json& g = summary["gamma"];
    // Gamma may be off in either direction: an average of 2.15 against a target average of 2.20
    // gives 0.05, as 2.25 does.
    Json off = g.is_object()
                   ? Json(std::abs(g["average"].get<double>() - g["target_average"].get<double>()))
                   : Json();
    check("gamma", off, tolerance["gamma"].get<double>());
  }
  out["pass"] = pass;
  return out;
}

// Seconds between two of the lines' ISO times (same day format), or none.
std::optional<double> secondsBetween(const std::string& a, const std::string& b) {
  auto parse = [](const std::string& s) -> std::optional<double> {
    int y, mo, d, h, mi;
    double sec;
    // sscanf counts conversions only, so six numbers are enough and the closing Z is not verified.
    if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%lfZ", &y, &mo, &d, &h, &mi, &sec) != 6) {
      return std::nullopt;
    }
    // Days from the civil date (Howard Hinnant's algorithm).
    y -= mo <= 2;
    // Rounds down for negative years too, where plain integer division would round towards zero.
    // An era is 400 years, or 146097 days.
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    // Years are counted from March so that the leap day comes last. For 2027-01-02 the year
    // becomes 2026, era 5 and yoe 26; doy is (153 * 10 + 2) / 5 + 2 - 1 = 307, doe is 9490 + 6 - 0
    // + 307 = 9803, and the days since 1970 are 730485 + 9803 - 719468 = 20820.
    int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    double days = era * 146097.0 + doe - 719468.0;
    return days * 86400.0 + h * 3600.0 + mi * 60.0 + sec;
  };
  std::optional<double> x = parse(a), y = parse(b);
  if (!x || !y) return std::nullopt;
  return *y - *x;
}

}  // namespace

Json analyseRun(const RunRecords& records, const std::string& path) {
  Run run = gather(records, path);
  Built built = buildTarget(run, path);
  const tqcolour::Target& target = built.target;
  Json patches = Json::array();
  std::map<std::string, std::vector<double>> setDe, setGamma, setTargetGamma;
  // The maps sort by name, so this list keeps the sets in the order the plan first reaches them
  // with a reading.
  std::vector<std::string> setOrder;
  std::vector<double> allDe, allGamma, allTargetGamma, acknowledge, settle, read;
  std::string first, last;
  for (const PlannedPatch& p : run.plan) {
    auto found = run.latest.find(p.index);
    // Unmeasured patches are left out here and listed under "missing" further down, so a partial
    // run can still be analysed.
    if (found == run.latest.end()) continue;
    const Json& line = found->second;
    std::string time = line.value("time", "");
    // ISO times of one format sort as text in time order, so no parsing is needed. Retakes can
    // make the plan's order differ from the order in time, hence the search for both ends.
    if (first.empty() || time < first) first = time;
    if (time > last) last = time;
    Json j = patchJson(target, p, line);
    const Json& timings = j["timings_ms"];
    acknowledge.push_back(timings.value("acknowledge", 0.0));
    settle.push_back(timings.value("settle", 0.0));
    read.push_back(timings.value("read", 0.0));
    // Reference patches appear in the patch list and the timings but stay out of the statistics,
    // where they would shift the averages of the sets under test.
    if (p.set != kReferenceSet) {
      if (!setDe.count(p.set)) setOrder.push_back(p.set);
      setDe[p.set].push_back(j["de"].get<double>());
      allDe.push_back(j["de"].get<double>());
      // The key is absent on colours and null on greys without a gamma, so both are tested before
      // the pair is added.
      if (j.contains("gamma") && j["gamma"].is_number()) {
        setGamma[p.set].push_back(j["gamma"].get<double>());
        setTargetGamma[p.set].push_back(j["target_gamma"].get<double>());
        allGamma.push_back(j["gamma"].get<double>());
        allTargetGamma.push_back(j["target_gamma"].get<double>());
      }
    }
    patches.push_back(j);
  }
  Json sets = Json::array();
  for (const std::string& name : setOrder) {
    Json s;
    s["name"] = name;
    for (const Json& info : run.settings.value("sets", Json::array())) {
      if (info.value("name", "") == name) s["source"] = info.value("source", "");
    }
    s["de"] = statsJson(tqcolour::statsOf(setDe[name]));
    // For a set without greys operator[] makes empty lists here, which gammaJson turns into null.
    s["gamma"] = gammaJson(setGamma[name], setTargetGamma[name]);
    sets.push_back(s);
  }
  Xyz white = target.measuredWhite;
  // The summary shows the black as read, while target.black is held at zero or above.
  Xyz black = xyzOfLine(referenceLine(run, "black", path));
  Json summary;
  summary["difference"] = built.json["difference"];
  summary["de"] = statsJson(tqcolour::statsOf(allDe));
  summary["gamma"] = gammaJson(allGamma, allTargetGamma);
  Json whiteJson = xyzJson(white);
  // The dereference relies on the white having a chromaticity, which buildTarget checks on the
  // white reading before it makes a target.
  Chromaticity wxy = *tqcolour::chromaticityOf(white);
  whiteJson["x"] = wxy.x;
  whiteJson["y"] = wxy.y;
  std::optional<tqcolour::Temperature> t = tqcolour::colourTemperature(wxy.x, wxy.y);
  whiteJson["cct"] = t ? Json(t->kelvin) : Json();
  whiteJson["duv"] = t ? Json(t->duv) : Json();
  whiteJson["de2000"] = tqcolour::whiteDeltaE(target);
  summary["white"] = whiteJson;
  summary["black"] = xyzJson(black);
  summary["contrast"] = optional(tqcolour::contrastRatio(white, black));
  Json driftJson = Json::array();
  double worst = 0.0;
  for (const Json& d : run.drift) {
    // Signed change against the white reference's last reading: 98.5 against 100 gives -1.5 %.
    // `worst` keeps the size without the sign.
    double percent = (d.value("Y", 0.0) / white.y - 1.0) * 100.0;
    worst = std::max(worst, std::abs(percent));
    driftJson.push_back({{"after", d.value("after", 0)},
                         {"Y", d.value("Y", 0.0)},
                         {"percent", percent},
                         {"time", d.value("time", "")}});
  }
  summary["drift"] = {{"reads", driftJson},
                      {"max_percent", run.drift.empty() ? Json() : Json(worst)}};
  auto mean = [](const std::vector<double>& v) {
    tqcolour::Stats s = tqcolour::statsOf(v);
    return s.count ? Json(s.average) : Json();
  };
  // Runs from the earliest to the latest of the readings kept, so a pause before a resumed part
  // counts in it.
  std::optional<double> total = secondsBetween(first, last);
  summary["timing"] = {{"patches", patches.size()},
                       {"acknowledge_ms", mean(acknowledge)},
                       {"settle_ms", mean(settle)},
                       {"read_ms", mean(read)},
                       {"first", first},
                       {"last", last},
                       {"span_s", optional(total)}};
  std::vector<uint32_t> missing;
  for (const PlannedPatch& p : run.plan) {
    if (!run.latest.count(p.index)) missing.push_back(p.index);
  }
  Json doc;
  doc["run"] = run.header;
  doc["instrument"] = run.instrument;
  doc["settings"] = run.settings;
  // The measured patches already carry their index, set, name and levels, so the plan would only
  // repeat them. The erasing here works on the document's copy; run.settings stays whole for the
  // tolerance below.
  doc["settings"].erase("patches");
  // value() returns a copy, good for the test only; the erase has to go through doc itself to take
  // effect.
  if (doc["settings"].value("curves", Json()).is_object()) doc["settings"]["curves"].erase("text");
  // The profile's predictions are each patch's "target" now.
  if (doc["settings"]["target"].contains("profile")) {
    doc["settings"]["target"]["profile"].erase("predicted");
  }
  doc["target"] = built.json;
  doc["complete"] = missing.empty();
  doc["missing"] = missing;
  doc["torn_lines"] = records.tornLines;
  doc["patches"] = patches;
  doc["sets"] = sets;
  doc["summary"] = summary;
  doc["tolerance"] = toleranceJson(run.settings.value("tolerance", Json()), summary);
  return doc;
}

bool failsTolerance(const Json& analysis) {
  const Json& t = analysis["tolerance"];
  // Without tolerances the entry is null, and the run then does not count as failed.
  return t.is_object() && !t.value("pass", true);
}

std::string summaryText(const Json& a) {
  std::string text;
  auto line = [&](const std::string& s) { text += s + "\n"; };
  const Json& target = a["target"];
  if (target.contains("profile")) {
    const Json& p = target["profile"];
    line(formatted("target: the display profile %s, \"%s\", profile ID %s%s (%s, ICC %s)",
                   printable(p["file"].get<std::string>()).c_str(),
                   printable(p["description"].get<std::string>()).c_str(),
                   p["id"].get<std::string>().c_str(),
                   p["id_computed"].get<bool>() ? " (computed: the file holds none)" : "",
                   p["kind"].get<std::string>().c_str(), p["version"].get<std::string>().c_str()));
    line(formatted("compared %s, %.2f cd/m^2", target["adaptation"].get<std::string>().c_str(),
                   target["luminance"].get<double>()));
  } else {
    line(formatted(
        "target: %s, tone curve %s, white %s (x %.4f, y %.4f), %.2f cd/m^2 (%s), %s",
        target["title"].get<std::string>().c_str(), target["eotf"].get<std::string>().c_str(),
        target["white"]["name"].get<std::string>().c_str(), target["white"]["x"].get<double>(),
        target["white"]["y"].get<double>(), target["luminance"].get<double>(),
        target["luminance_from"].get<std::string>().c_str(),
        target["absolute"].get<bool>() ? "absolute" : "relative to the measured white"));
  }
  Json curves = a["settings"].value("curves", Json());
  if (curves.is_object()) {
    line("measured through the calibration curves " + printable(curves.value("file", "")) +
         " (applied to the 8-bit levels the page paints)");
  }
  // The string is held in a local because `metric` points into it and is used in the lines below.
  std::string metricName = a["summary"]["difference"].get<std::string>();
  const char* metric = metricName.c_str();
  for (const Json& s : a["sets"]) {
    const Json& de = s["de"];
    std::string gamma;
    if (s["gamma"].is_object()) {
      gamma =
          formatted(", gamma %.3f (%.3f to %.3f; target %.3f)", s["gamma"]["average"].get<double>(),
                    s["gamma"]["min"].get<double>(), s["gamma"]["max"].get<double>(),
                    s["gamma"]["target_average"].get<double>());
    }
    line(formatted("%-16s %3zu patches: %s average %.2f, 95th percentile %.2f, max %.2f%s",
                   s["name"].get<std::string>().c_str(), de["count"].get<size_t>(), metric,
                   de["average"].get<double>(), de["p95"].get<double>(), de["max"].get<double>(),
                   gamma.c_str()));
  }
  const Json& sum = a["summary"];
  // Null while only reference patches have been read, and then there is no overall line.
  if (sum["de"].is_object()) {
    line(formatted("%-16s %3zu patches: %s average %.2f, 95th percentile %.2f, max %.2f", "all",
                   sum["de"]["count"].get<size_t>(), metric, sum["de"]["average"].get<double>(),
                   sum["de"]["p95"].get<double>(), sum["de"]["max"].get<double>()));
  }
  const Json& w = sum["white"];
  // As the arguments hold c_str() of temporaries, the inner formatted() calls must stay inside
  // this expression.
  line(formatted(
      "white: %.2f cd/m^2, x %.4f y %.4f, %s, dE2000 %.2f to the target white",
      w["Y"].get<double>(), w["x"].get<double>(), w["y"].get<double>(),
      w["cct"].is_number()
          ? formatted("%.0f K, Duv %+.4f", w["cct"].get<double>(), w["duv"].get<double>()).c_str()
          : "no colour temperature",
      w["de2000"].get<double>()));
  // The contrast is null when no ratio could be formed, so the text says so instead of printing a
  // number.
  line(formatted("black: %.4f cd/m^2, contrast %s", sum["black"]["Y"].get<double>(),
                 sum["contrast"].is_number()
                     ? formatted("%.0f:1", sum["contrast"].get<double>()).c_str()
                     : "unknown (no light in the black)"));
  if (sum["drift"]["max_percent"].is_number()) {
    line(formatted("drift: white moved by up to %.2f %% over %zu re-reads",
                   sum["drift"]["max_percent"].get<double>(), sum["drift"]["reads"].size()));
  }
  const Json& timing = sum["timing"];
  if (timing["read_ms"].is_number()) {
    line(formatted("time per patch: %.0f ms to paint, %.0f ms settle, %.0f ms reading%s",
                   timing["acknowledge_ms"].get<double>(), timing["settle_ms"].get<double>(),
                   timing["read_ms"].get<double>(),
                   timing["span_s"].is_number()
                       ? formatted("; %.1f s in all", timing["span_s"].get<double>()).c_str()
                       : ""));
  }
  if (!a["complete"].get<bool>()) {
    line(formatted("incomplete: %zu patches not measured yet (--resume continues the run)",
                   a["missing"].size()));
  }
  const Json& t = a["tolerance"];
  if (t.is_object()) {
    // The keys are listed by hand because the object also holds the overall "pass", which is a
    // boolean and not an entry with a limit. It also fixes the order of the lines.
    for (const char* key : {"avg", "max", "gamma"}) {
      if (!t.contains(key)) continue;
      const Json& c = t[key];
      line(formatted(
          "tolerance %s: %s %s (limit %.3g)", key,
          c["value"].is_number() ? formatted("%.3f", c["value"].get<double>()).c_str() : "none",
          c["pass"].get<bool>() ? "pass" : "FAIL", c["limit"].get<double>()));
    }
  }
  return text;
}

}  // namespace cli
