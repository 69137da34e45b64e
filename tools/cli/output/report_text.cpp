// Text for people: one or a few lines per reading, in the words and units of the instrument.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "command_line/numbers.h"
#include "output/report.h"
#include "output/text_format.h"
#include "workflow/uniformity.h"
#include "workflow/verification.h"

namespace cli {
namespace {

// In fixed notation with at least four significant digits: 95.0465, 0.0005230.
std::string digits(double v) {
  // The default also serves zero and non-finite values, whose logarithm can't be turned into an
  // int.
  int decimals = 4;
  if (v != 0.0 && std::isfinite(v)) {
    // The exponent of the first significant digit sets the decimals. For 0.000523 the logarithm is
    // about -3.28, its floor -4, and 3 + 4 = 7 decimals give 0.0005230. For 95.0465 the floor is 1
    // and the result 2 is raised to 4. The upper limit of 15 means values below about 1e-12 show
    // fewer than four significant digits.
    decimals = std::clamp(3 - static_cast<int>(std::floor(std::log10(std::abs(v)))), 4, 15);
  }
  return formatted("%.*f", decimals, v);
}

std::string digits(const Json& r, const char* key) {
  return digits(number(r, key));
}

// Adds the newline itself, so text passed in should not end in one.
void line(const std::string& text) {
  std::puts(text.c_str());
  flushOutput();
}

// Chromaticity and colour temperature are independent: either may be missing. With neither, and no
// note on the temperature, the result is empty and printXyz() leaves the line out.
std::string colourLine(const Json& r) {
  std::string text;
  if (has(r, "x")) {
    text += "  x " + digits(r, "x") + "  y " + digits(r, "y") + "  u' " + digits(r, "u_prime") +
            "  v' " + digits(r, "v_prime");
  }
  if (has(r, "cct_K")) {
    double duv = number(r, "duv");
    // digits() writes a minus but no plus, so the plus is added here; the sign of Duv tells on
    // which side of the Planckian locus the colour lies.
    text += format("  CCT %.0f K  Duv %s%s", number(r, "cct_K"), duv >= 0 ? "+" : "",
                   digits(duv).c_str());
  } else if (has(r, "cct_note")) {
    text += "  (no colour temperature: " + r["cct_note"].get<std::string>() + ")";
  }
  return text;
}

// A reading of verify: the patch (or white re-read for drift) and what was measured.
void printPatch(const Json& r) {
  const Json& rgb = r["rgb"];
  // The drift test comes first, so a re-read of white is labelled as such whatever its set or
  // index. A uniformity reading goes by its name alone, and only the remaining patches need an
  // "index".
  std::string what =
      r["type"] == "drift" ? std::string("white again (drift)")
      : r.value("set", "") == kUniformitySet
          ? r["name"].get<std::string>()
          : format("patch %u %s", r["index"].get<unsigned>(), r["name"].get<std::string>().c_str());
  std::string read = has(r, "seconds") ? format("  over %.2f s", number(r, "seconds")) : "";
  // Names are padded to 28 characters but not cut: a longer one pushes its row to the right. The
  // time comes last because it may be absent, which leaves the columns before it aligned.
  line(format("%-28s %3d,%3d,%3d  X %9.4f  Y %9.4f  Z %9.4f%s", what.c_str(), rgb[0].get<int>(),
              rgb[1].get<int>(), rgb[2].get<int>(), r["X"].get<double>(), r["Y"].get<double>(),
              r["Z"].get<double>(), read.c_str()));
}

// X, Y, Z, luminance and time are expected in every reading given here. The blocks after them
// appear only when their fields do, so the same function serves readings with and without a white,
// a reference, a correction or a simulated display.
void printXyz(const Json& r) {
  line("X " + digits(r, "X") + "  Y " + digits(r, "Y") + "  Z " + digits(r, "Z") + " cd/m^2");
  std::string colour = colourLine(r);
  if (!colour.empty()) line(colour);
  line("  luminance " + digits(r, "luminance_cd_m2") + " cd/m^2 = " + digits(r, "luminance_fL") +
       format(" fL over %.3f s", number(r, "seconds")));
  if (has(r, "L")) {
    line("  L* " + digits(r, "L") + "  a* " + digits(r, "a") + "  b* " + digits(r, "b") + "  C* " +
         digits(r, "C") + "  h " + formatted("%.1f", number(r, "h")));
  }
  for (const std::string& comparison : comparisonLines(r)) line(comparison);
  // The values in the first line are those after the correction; these show what it started from.
  if (has(r, "measured_X")) {
    line("  before the CCMX: X " + digits(r, "measured_X") + "  Y " + digits(r, "measured_Y") +
         "  Z " + digits(r, "measured_Z"));
  }
  if (has(r, "truth_X")) {
    std::string text = "  simulated display: X " + digits(r, "truth_X") + "  Y " +
                       digits(r, "truth_Y") + "  Z " + digits(r, "truth_Z");
    if (has(r, "delta_e2000_to_truth")) {
      text += "  deltaE2000 " + digits(r, "delta_e2000_to_truth");
    }
    line(text);
  }
}

// Prints a table with one row per channel, numbered from 0. The rows follow "counts", so
// "ticks_us" must have an entry for each of them.
void printChannels(const Json& r) {
  line(format("channel     counts   ticks (us)   over %.6f s", number(r, "seconds")));
  for (size_t c = 0; c < r.at("counts").size(); ++c) {
    line(format("%7zu %10lld %12lld", c, r["counts"][c].get<long long>(),
                r["ticks_us"][c].get<long long>()));
  }
}

// Chooses the wording by the fields present first and by the command after that. The order
// matters: a dry run must be caught before the branches that say something was written. Whatever
// matches none of them is shown as a plain change from the old byte to the new.
void printEeprom(const std::string& command, const Json& r) {
  if (has(r, "dry_run")) {
    line(format("0x%04X: 0x%02X -> 0x%02X (dry run: not written)", r["address"].get<unsigned>(),
                r["before"].get<unsigned>(), r["value"].get<unsigned>()));
  } else if (has(r, "bytes")) {
    // The bytes arrive as ready text; only the address is formatted here.
    line(format("%04X: %s", r["address"].get<unsigned>(), r["bytes"].get<std::string>().c_str()));
  } else if (command == "eeprom-dump") {
    line(format("wrote %u bytes from 0x%04X to %s", r["count"].get<unsigned>(),
                r["first"].get<unsigned>(), r["file"].get<std::string>().c_str()));
  } else if (command == "eeprom-write") {
    // The neighbouring byte is reported too, so the reader can see what it holds after the write.
    line(format(
        "wrote 0x%02X at 0x%04X (it held 0x%02X); 0x%04X, the byte after it, still holds "
        "0x%02X",
        r["value"].get<unsigned>(), r["address"].get<unsigned>(), r["before"].get<unsigned>(),
        r["next_address"].get<unsigned>(), r["next_value"].get<unsigned>()));
  } else {
    line(format("0x%04X: 0x%02X -> 0x%02X", r["address"].get<unsigned>(),
                r["before"].get<unsigned>(), r["value"].get<unsigned>()));
  }
}

// "/dev/ttyUSB0  ftdi_sio  0403:6001 FTDI FT232R USB UART (serial A1B2C3)  busy: cat (pid 9)".
void printPort(const Json& r) {
  // Path, driver and busy state are needed for each port; the USB identity, latency timer and
  // by-id name are added only when known.
  std::string text = r["path"].get<std::string>() + "  " + r["driver"].get<std::string>();
  if (r.contains("usb")) {
    const Json& u = r["usb"];
    text += "  " + u["vendor_id"].get<std::string>() + ":" + u["product_id"].get<std::string>() +
            " " + u["manufacturer"].get<std::string>() + " " + u["product"].get<std::string>();
    if (!u["serial"].get<std::string>().empty()) {
      text += " (serial " + u["serial"].get<std::string>() + ")";
    }
  }
  if (r.contains("latency_timer_ms")) {
    text += format("  latency timer %d ms", r["latency_timer_ms"].get<int>());
  }
  // "open_in" is looked up only for a busy port, so a free one need not have it.
  text += r["busy"].get<bool>() ? "  busy: open in " + r["open_in"].get<std::string>() : "  free";
  line(text);
  if (r.contains("by_id")) line("  " + r["by_id"].get<std::string>());
}

// Describes a USB device that might be the instrument, with the option to try it. The IDs are
// printed twice: in the first line to identify the device, in the second as the argument for
// --usb.
void printUsbCandidate(const Json& d) {
  std::string text = "USB " + d["ids"].get<std::string>() + " " + d["node"].get<std::string>();
  // Devices may leave these names empty; skipping them avoids stray spaces.
  for (const char* name : {"manufacturer", "product"}) {
    if (!d[name].get<std::string>().empty()) text += " " + d[name].get<std::string>();
  }
  if (!d["serial"].get<std::string>().empty()) {
    text += " (serial " + d["serial"].get<std::string>() + ")";
  }
  line(text);
  line(
      format("  vendor interface %d, IN endpoint %s (%s, 8-byte packets): may be the instrument, "
             "try --usb %s%s",
             d["interface"].get<int>(), d["endpoint"].get<std::string>().c_str(),
             d["endpoint_type"].get<std::string>().c_str(), d["ids"].get<std::string>().c_str(),
             d["named_by_tqsense_usb"].get<bool>() ? " (TQSENSE_USB names it)" : ""));
  if (!d["writable"].get<bool>()) {
    line("  you may not open it: install a udev rule for its IDs (README, Linux)");
  }
}

}  // namespace

// Used by the live report as well. Each entry of the summary is one quantity and becomes one row,
// labelled with its key.
void printStatistics(const Json& summary) {
  // The count is taken from the first entry and stands for the whole table, so the summary must
  // have at least one entry.
  line(format("statistics of %zu readings:", static_cast<size_t>(summary.begin()->at("count"))));
  line(format("%-22s %14s %14s %14s %14s", "", "mean", "std dev", "min", "max"));
  for (const auto& [key, s] : summary.items()) {
    line(format("%-22s %14.6g %14.6g %14.6g %14.6g", key.c_str(), s["mean"].get<double>(),
                s["stddev"].get<double>(), s["min"].get<double>(), s["max"].get<double>()));
  }
}

namespace {

// Prints facts and readings as they arrive and keeps nothing but repeat_. Facts are told apart by
// key, readings by the command the report was made for.
class TextReport : public Report {
 public:
  explicit TextReport(const std::string& command) : Report(command) {}

  // The first matching branch wins, so for "refresh" and "restore" the special cases stand before
  // the plain one and must stay there. A fact that matches nothing prints nothing: that covers
  // unknown keys, a duration not given in seconds, and "ports" with a count above zero, whose
  // ports are printed as readings.
  void fact(const std::string& key, const Json& v) override {
    if (key == "repeat") {
      // Not printed, but it must arrive before the readings to give them their "reading 2 of 5"
      // headings.
      repeat_ = v.get<int>();
    } else if (key == "refresh" && v["source"] == "steady light") {
      line("steady light: no refresh modulation, measuring at 60.0 Hz");
    } else if (key == "refresh" && v["source"] == "steady mode") {
      line(steadyModeText(v));
    } else if (key == "refresh") {
      line(format("refresh rate %.4f Hz%s", v["rate_hz"].get<double>(),
                  v["source"] == "given" ? " (given)" : ""));
    } else if (key == "duration" && v.value("from_seconds", false)) {
      // The length is either a number of frame periods or of microseconds; the presence of
      // "frames" decides which is read. A line may look like "xyz for 2 s: frame periods 120
      // (2.000000 s)", where the last figure is the time really used.
      line(format("%s for %g s: %s %.0f (%.6f s)", command().c_str(),
                  v["asked_seconds"].get<double>(),
                  v.contains("frames") ? "frame periods" : "microseconds",
                  v.contains("frames") ? v["frames"].get<double>() : v["micros"].get<double>(),
                  v["seconds"].get<double>()));
    } else if (key == "adaptive" || key == "reading_rule") {
      line(v["text"].get<std::string>());
    } else if (key == "ports" && v["count"].get<int>() == 0) {
      line("no serial ports found");
    } else if (key == "usb_candidates") {
      for (const Json& device : v) printUsbCandidate(device);
    } else if (key == "backup") {
      line("backup of the bytes to change: " + v.get<std::string>());
    } else if (key == "restore" && v.contains("stopped_after")) {
      // Covers a restore that ended early. It is tested before the dry run and the success
      // message, so a partial restore is never announced as complete.
      line(format("stopped after %u of %u bytes", v["stopped_after"].get<unsigned>(),
                  v["of"].get<unsigned>()));
    } else if (key == "restore" && v.contains("dry_run")) {
      line(format("dry run: %u of %u bytes differ; nothing was written",
                  v["changed"].get<unsigned>(), v["bytes"].get<unsigned>()));
    } else if (key == "verification") {
      // The summary is a block of text with its own line ends, so it goes through fputs; line()
      // would add an empty line.
      std::fputs(summaryText(v).c_str(), stdout);
      flushOutput();
    } else if (key == "uniformity") {
      std::fputs(uniformityText(v).c_str(), stdout);
      flushOutput();
    } else if (key == "before") {
      // Prints the earlier run between two headings. The "after:" has nothing beneath it until the
      // "verification" fact comes, so this fact has to be given first.
      line("before (" + v["run"].value("started", std::string()) + "):");
      std::fputs(summaryText(v).c_str(), stdout);
      line("after:");
    } else if (key == "files") {
      for (const auto& [kind, file] : v.items()) {
        // Any kind other than html and pdf is labelled as a CGATS file, so a new kind of file
        // needs its own case here.
        const char* what = kind == "html" ? "report page" : kind == "pdf" ? "PDF" : "CGATS file";
        line(std::string(what) + ": " + file.get<std::string>());
      }
    } else if (key == "run_file") {
      // "to_measure" is read only for a resumed run.
      line("run file: " + v["path"].get<std::string>() +
           (v["resumed"].get<bool>()
                ? format(" (resumed: %u patches to measure)", v["to_measure"].get<unsigned>())
                : ""));
    } else if (key == "calibration_target") {
      const Json& w = v["aimed_white"];
      // The white printed is the aimed one in absolute units, while the name in brackets comes
      // from the target's own "white" entry.
      line(format("aiming at white X %.4f Y %.4f Z %.4f cd/m^2 (%s), black %.4f cd/m^2, tone %s",
                  w["X"].get<double>(), w["Y"].get<double>(), w["Z"].get<double>(),
                  v["white"]["name"].get<std::string>().c_str(),
                  v["aimed_black_cd_m2"].get<double>(), v["eotf"].get<std::string>().c_str()));
    } else if (key == "calibration") {
      // One line per pass, then the pass whose curves were written. That number comes from
      // "result", not from the last pass of the loop, so the two need not agree.
      for (const Json& pass : v["passes"]) {
        line(
            format("pass %u: greys from 5 %%: dE2000 %.2f on average, %.2f at most; gamma "
                   "within %.3f of the target from 10 %% to 90 %%; white du'v' %.4f",
                   pass["pass"].get<unsigned>(), pass["average_de2000"].get<double>(),
                   pass["max_de2000"].get<double>(), pass["gamma_max_off"].get<double>(),
                   pass["white_du_v"].get<double>()));
      }
      line(format("curves of pass %u written to %s", v["result"]["pass"].get<unsigned>(),
                  v["curves"].get<std::string>().c_str()));
    } else if (key == "profile") {
      const Json& check = v["check"];
      line(
          format("profile written to %s (ICC %s); the colour checker's %u colours lie %.2f "
                 "dE2000 on average (%.2f at most) from what it predicts",
                 v["file"].get<std::string>().c_str(), v["version"].get<std::string>().c_str(),
                 check["patches"].get<unsigned>(), check["average_de2000"].get<double>(),
                 check["max_de2000"].get<double>()));
      // The 3D LUT is optional and gets its own line only when one was made.
      if (v.contains("cube")) line("3D LUT written to " + v["cube"]["file"].get<std::string>());
    } else if (key == "ccmx_made") {
      line(format("wrote %s from %u patches; largest dE2000 after the correction %.3f",
                  v["file"].get<std::string>().c_str(), v["patches"].get<unsigned>(),
                  v["max_de2000_after"].get<double>()));
    } else if (key == "restore") {
      // Reached only when the record has neither "stopped_after" nor "dry_run", so it may speak of
      // bytes written and verified.
      line(format("restored %s: %u of %u bytes differed, each written and verified",
                  v["file"].get<std::string>().c_str(), v["changed"].get<unsigned>(),
                  v["bytes"].get<unsigned>()));
    }
  }

  // Everything has been printed by now; the outcome and the error are not repeated here.
  void finish(const std::string&, const RunError&, int) override {}

 private:
  // Picks the printer for the command's kind of reading. A command not named in the chain ends in
  // printEeprom(), so a new command with other fields needs a branch before that.
  void printReading(const Json& r) override {
    const std::string& c = command();
    // A single reading gets no heading; with repeats each is numbered against the total from the
    // "repeat" fact.
    if (has(r, "reading") && repeat_ > 1) {
      line(format("reading %d of %d", r["reading"].get<int>(), repeat_));
    }
    if (c == "info") {
      line(format("model %u, calibration version 0x%04X, serial number %s",
                  r["model"].get<unsigned>(), r["calibration_version"].get<unsigned>(),
                  r["serial_number"].get<std::string>().c_str()));
    } else if (c == "rate") {
      // "refresh_hz" is read only when the light is not steady.
      line(r["steady_light"].get<bool>()
               ? std::string("steady light: no refresh modulation, measuring at 60.0 Hz")
               : format("refresh rate %.4f Hz", number(r, "refresh_hz")));
    } else if (c == "xyz" || c == "xyz-linear") {
      printXyz(r);
    } else if (c == "readings" || c == "free") {
      printChannels(r);
    } else if (c == "raw") {
      line(format("channel 0: %lld pulses over %lld frame periods (%.6f s)",
                  r["count"].get<long long>(), r["frames"].get<long long>(), number(r, "seconds")));
    } else if (c == "ports") {
      printPort(r);
    } else if (c == "verify" || c == "profile" || c == "uniformity" ||
               (c == "calibrate" && r["type"] != "adjust")) {
      // Readings of calibrate come in two forms: those of type "adjust" bring a finished text and
      // are left to the next branch, the others are patches like those of verify.
      printPatch(r);
    } else if (c == "calibrate") {
      line(r["text"].get<std::string>());
    } else {
      printEeprom(c, r);
    }
  }

  void printSummary(const Json& summary) override { printStatistics(summary); }

  // Stays 1 unless a "repeat" fact arrives, which keeps the headings off.
  int repeat_ = 1;
};

}  // namespace

std::unique_ptr<Report> textReport(const std::string& command) {
  return std::make_unique<TextReport>(command);
}

}  // namespace cli
