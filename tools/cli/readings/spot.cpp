/*
 * Compares each reading with a reference and a target white, judges it against the tolerance, then
 * logs and plots it. The comparisons are written into the caller's JSON reading, which must
 * already hold the colour values they build on, and the log line copies that same object once it
 * is complete. The counts of readings and failures build up over the run and are judged at its end
 * by checkTolerance(). The refresh rate and a reference taken from a reading can be set along the
 * way and apply from then on.
 */
#include "readings/spot.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "command_line/numbers.h"
#include "output/plot_svg.h"

namespace cli {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Keeps the chromaticity and scales X and Z to the wanted Y: x 0.25, y 0.5 at 100 cd/m^2 gives 50,
// 100, 50. c.y must not be zero.
Xyz atLuminance(const Chromaticity& c, double luminance) {
  return {c.x / c.y * luminance, luminance, (1.0 - c.x - c.y) / c.y * luminance};
}

Json xyzJson(const Xyz& v) {
  Json j;
  j["X"] = v.x;
  j["Y"] = v.y;
  j["Z"] = v.z;
  return j;
}

std::optional<Chromaticity> chromaticityOf(const std::optional<Xyz>& v) {
  // A black reading has no chromaticity; without this test the division below would be by zero.
  if (!v || v->x + v->y + v->z <= 0.0) return std::nullopt;
  double sum = v->x + v->y + v->z;
  return Chromaticity{v->x / sum, v->y / sum};
}

void put(Json& r, const char* key, const std::optional<double>& value) {
  r[key] = value ? Json(*value) : Json();
}

// C* and h from a* and b*, null without a white: every reading has the same keys.
void addLch(Json& r) {
  if (!r.contains("L") || r["L"].is_null()) {
    r["C"] = Json();
    r["h"] = Json();
    return;
  }
  // A reading with a non-null L must also carry numbers in a and b, or get throws.
  double a = r["a"].get<double>(), b = r["b"].get<double>();
  double h = std::atan2(b, a) * 180.0 / kPi;
  r["C"] = std::hypot(a, b);
  // atan2 gives -180 to 180 degrees, and h is kept from 0 up: a* 0 with b* -10 gives -90, stored
  // as 270.
  r["h"] = h < 0 ? h + 360.0 : h;
}

// The time now in ISO 8601 with the local zone's offset: 2026-12-25T14:03:07.250+01:00.
std::string isoTimeNow() {
  using namespace std::chrono;
  auto now = system_clock::now();
  // strftime has no fraction of a second, so the milliseconds are taken from the same instant and
  // put in by hand.
  long millis =
      static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  long east = 0;
  std::tm local = localTime(system_clock::to_time_t(now), &east);
  char date[32], text[64];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  // The sign is printed apart from the digits, so the minutes are split without it: -90 becomes
  // -01:30.
  long away = east < 0 ? -east : east;
  std::snprintf(text, sizeof text, "%s.%03ld%c%02ld:%02ld", date, millis, east < 0 ? '-' : '+',
                away / 60, away % 60);
  return text;
}

// A missing difference counts as beyond the tolerance, and so does NaN, since its comparison is
// false.
bool within(const std::optional<double>& delta, double tolerance) {
  return delta && *delta <= tolerance;
}

}  // namespace

Spot::Spot(const Plan& plan, const Instrument& instrument, Report& report)
    : plan_(plan), instrument_(instrument), report_(report), reference_(plan.spot.reference) {
  const SpotSettings& s = plan.spot;
  if (reference_) {
    Json fact = xyzJson(*reference_);
    fact["source"] = s.referenceSource;
    report.fact("reference", fact);
  }
  if (s.target) {
    Json fact;
    fact["name"] = s.target->name;
    fact["x"] = s.target->xy.x;
    fact["y"] = s.target->xy.y;
    report.fact("target", fact);
  }
  if (s.tolerance) report.fact("tolerance", *s.tolerance);
  // log_ stays null without a log path, which is how log() knows to do nothing.
  if (!s.log.empty()) log_ = std::make_unique<LogFile>(s.log);
  if (!s.plot.empty()) {
    writePlot(s.plot,
              PlotContent{s.plotUv, s.target, {}, chromaticityOf(reference_), s.plotGamuts});
  }
}

// Readings already added keep the differences they were given; only later ones are compared with
// this reference.
void Spot::setReference(const Xyz& reference) {
  reference_ = reference;
  Json fact = xyzJson(reference);
  fact["source"] = "reading";
  report_.fact("reference", fact);
}

void Spot::add(Json& r, const Xyz& value, const std::optional<Xyz>& white, const Comparison& own) {
  const SpotSettings& s = plan_.spot;
  // Each of the two falls back on its own, so a reading can bring its own target and still use the
  // run's reference.
  const std::optional<Xyz>& reference = own.reference ? own.reference : reference_;
  const std::optional<Target>& aim = own.target ? own.target : s.target;
  if (own.reference) r["reference"] = xyzJson(*own.reference);
  if (own.target) r["target"] = own.target->name;
  addLch(r);
  bool pass = true;
  if (reference && white) {
    // Both differences in the L*a*b* of the display's white, and only there.
    double de2000 = tqcolour::deltaE2000(value, *reference, white);
    put(r, "delta_e2000_reference", de2000);
    r["delta_e76_reference"] = tqcolour::deltaE76(value, *reference, *white);
    if (s.tolerance) pass = pass && within(de2000, *s.tolerance);
  } else if (reference) {
    // The keys stay, as null, when no white is known. With a tolerance the reading then fails,
    // because it could not be judged; the warning is given once per run, not per reading.
    r["delta_e2000_reference"] = Json();
    r["delta_e76_reference"] = Json();
    if (!toldNoWhite_) {
      report_.warning(
          "the dE to the reference needs the display's white, which is not known yet: give "
          "--white X,Y,Z, D65@Y or first, or read the white and make it the white (w, white)");
      toldNoWhite_ = true;
    }
    if (s.tolerance) pass = false;
  }
  if (aim && value.y > 0.0) {
    // The target white at the reading's luminance: the difference is one of chromaticity only.
    Xyz target = atLuminance(aim->xy, value.y);
    // The target serves as its own white, so this difference needs no display white and works
    // before one is known.
    double de2000 = tqcolour::deltaE2000(value, target, target);
    put(r, "delta_e2000_target", de2000);
    if (r.contains("u_prime") && !r["u_prime"].is_null()) {
      Chromaticity t = tqcolour::uvPrime(aim->xy);
      r["delta_uv_target"] =
          std::hypot(r["u_prime"].get<double>() - t.x, r["v_prime"].get<double>() - t.y);
    }
    // Both differences have to hold: with a tolerance of 2, a reference difference of 1.5 and a
    // target difference of 2.5 fail the reading.
    if (s.tolerance) pass = pass && within(de2000, *s.tolerance);
  } else if (aim) {
    // Without luminance there is no target to scale, so the difference is null and a tolerance
    // counts the reading as failed.
    r["delta_e2000_target"] = Json();
    pass = !s.tolerance;
  }
  if (s.tolerance) r["pass"] = pass;
  ++readings_;
  if (!pass) ++failed_;
  // Logged only now, so that the line carries the differences and the verdict set above.
  log(r);
  if (!s.plot.empty() && r.contains("x") && !r["x"].is_null()) {
    plotted_.push_back({r["x"].get<double>(), r["y"].get<double>()});
    // The plot is written again after each reading with the points so far, so it is up to date
    // even if the run stops early. It shows the target and reference this reading was compared
    // with.
    writePlot(s.plot,
              PlotContent{s.plotUv, aim, plotted_, chromaticityOf(reference), s.plotGamuts});
  }
}

void Spot::log(const Json& reading) {
  if (!log_) return;
  Json line;
  line["time"] = isoTimeNow();
  line["command"] = plan_.command;
  const DeviceInfo& info = instrument_.device();
  line["serial_number"] = serialText(info);
  line["model"] = info.modelCode;
  line["calibration_version"] = info.calibrationVersion;
  line["link"] = instrument_.linkJson();
  const std::optional<Ccmx>& ccmx = plan_.measure.ccmx;
  // The CCMX is named by its descriptor, or by its file when the descriptor is empty; null means
  // no correction.
  line["ccmx"] = !ccmx                      ? Json()
                 : ccmx->descriptor.empty() ? Json(ccmx->file)
                                            : Json(ccmx->descriptor);
  line["refresh_hz"] = refreshHz_ ? Json(*refreshHz_) : Json();
  // The reading's values go in last and replace a field above that has the same key.
  for (const auto& [key, value] : reading.items()) line[key] = value;
  if (!line.contains("warnings")) line["warnings"] = Json::array();
  // Bytes that are not UTF-8, as a path may hold, are replaced; the default handler would throw
  // and lose the line.
  log_->append(line.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Spot::checkTolerance() const {
  if (failed_ == 0) return;
  // failed_ grows only when a tolerance is set, so it can be dereferenced here.
  throw Failure(std::to_string(failed_) + " of " + std::to_string(readings_) +
                    " readings beyond the tolerance of dE2000 " +
                    Json(*plan_.spot.tolerance).dump(),
                kExitOutOfTolerance);
}

// A given white wins over the first reading; with neither, the result is empty and dE to a
// reference stays null.
std::optional<Xyz> whiteAfterFirst(const MeasureSettings& m, const Xyz& first) {
  if (m.white) return m.white;
  if (m.whiteFromFirst) return first;
  return std::nullopt;
}

}  // namespace cli
