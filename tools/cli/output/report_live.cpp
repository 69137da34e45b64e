// Spot readings for a person at a terminal: a few lines per reading of a session, or, for
// --watch, one block redrawn in place with what a monitor's controls are adjusted by.
#include <cstdio>
#include <string>
#include <vector>

#include "output/report.h"
#include "output/text_format.h"

namespace cli {
namespace {

// Always yields some text, so the caller's line keeps its place: the temperature with Duv, else
// the note saying why there is none, else bare dashes.
std::string temperature(const Json& r) {
  if (!has(r, "cct_K")) {
    return has(r, "cct_note") ? "CCT -- (" + r["cct_note"].get<std::string>() + ")"
                              : std::string("CCT --");
  }
  return format("CCT %.0f K  Duv %+.4f", number(r, "cct_K"), number(r, "duv"));
}

// Empty when the reading was not judged. When the key is there it must hold a boolean.
std::string verdict(const Json& r) {
  if (!r.contains("pass")) return "";
  return r["pass"].get<bool>() ? "  pass" : "  FAIL";
}

}  // namespace

// Shared with the text report. The verdict goes on the last line made: with both comparisons it
// follows the target's, with the reference alone it follows that one. Without a comparison the
// result is empty and the verdict is not shown.
std::vector<std::string> comparisonLines(const Json& r) {
  std::vector<std::string> lines;
  if (has(r, "delta_e2000_reference")) {
    lines.push_back(format("  to the reference: dE2000 %.3f  dE76 %.3f",
                           number(r, "delta_e2000_reference"), number(r, "delta_e76_reference")));
  }
  if (has(r, "delta_e2000_target")) {
    lines.push_back(format("  to the target: dE2000 %.3f  du'v' %.4f",
                           number(r, "delta_e2000_target"), number(r, "delta_uv_target")));
  }
  if (!lines.empty()) lines.back() += verdict(r);
  return lines;
}

namespace {

// The number of lines varies with the fields present: luminance is always there, chromaticity
// extends the first line, and L*a*b* and the comparisons add their own. That is fine here because
// session readings scroll and are never drawn over.
std::vector<std::string> sessionLines(const Json& r) {
  std::vector<std::string> lines;
  std::string first = format("reading %d: Y %.4f cd/m^2", r["reading"].get<int>(), number(r, "Y"));
  if (has(r, "x")) {
    first += format("  x %.4f y %.4f  u' %.4f v' %.4f  ", number(r, "x"), number(r, "y"),
                    number(r, "u_prime"), number(r, "v_prime")) +
             temperature(r);
  }
  lines.push_back(first);
  if (has(r, "L")) {
    // L* appears twice on purpose of the layout: once with a* and b*, once with C* and h, so each
    // triple reads complete.
    lines.push_back(format("  L* %.2f a* %.2f b* %.2f   L* %.2f C* %.2f h %.1f", number(r, "L"),
                           number(r, "a"), number(r, "b"), number(r, "L"), number(r, "C"),
                           number(r, "h")));
  }
  for (const std::string& l : comparisonLines(r)) lines.push_back(l);
  return lines;
}

// Gives four lines whatever the reading lacks, with dashes for missing values. Keep the count
// constant: a block shorter than the one before would leave old lines standing beneath it.
std::vector<std::string> watchBlock(const Json& r) {
  std::vector<std::string> lines;
  lines.push_back(format("Y %10.4f cd/m^2   reading %d", number(r, "Y"), r["reading"].get<int>()));
  lines.push_back(has(r, "x") ? format("x %.4f  y %.4f", number(r, "x"), number(r, "y"))
                              : std::string("x --  y --"));
  lines.push_back(temperature(r));
  std::string de = "dE2000 to the target --";
  if (has(r, "delta_e2000_target")) {
    de = format("dE2000 to the target %.3f", number(r, "delta_e2000_target"));
  }
  if (has(r, "delta_e2000_reference")) {
    de += format("   to the reference %.3f", number(r, "delta_e2000_reference"));
  }
  // Unlike in comparisonLines(), the verdict is added even when neither difference is known.
  lines.push_back(de + verdict(r));
  return lines;
}

// Adds no newline of its own, so callers end their text with one.
void put(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  flushOutput();
}

// One line of JSON; bytes of paths or file text that are not UTF-8 become U+FFFD.
std::string jsonLine(const Json& j) {
  // An indent of -1 gives the compact form, and newlines inside strings are escaped, so a document
  // can't spread over two lines and readers may split on them.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Prints readings as they come. With redraw_ set, drawn_ holds the height of the block the next
// reading will overwrite; anything else printed must call endBlock() first, or the next block
// would be drawn over it.
class LiveReport : public Report {
 public:
  LiveReport(const std::string& command, bool redraw) : Report(command), redraw_(redraw) {}

  // Turns the facts worth showing into one line each. A key without a branch returns before
  // endBlock(), so it neither prints nor stops the redrawing in place.
  void fact(const std::string& key, const Json& v) override {
    std::string text;
    if (key == "device") {
      text = format("model %u, calibration version 0x%04X, serial number %s",
                    v["model"].get<unsigned>(), v["calibration_version"].get<unsigned>(),
                    v["serial_number"].get<std::string>().c_str());
    } else if (key == "refresh") {
      text = v["source"] == "steady light"
                 ? std::string("steady light: no refresh modulation, measuring at 60.0 Hz")
             : v["source"] == "steady mode" ? steadyModeText(v)
                                            : format("refresh rate %.4f Hz%s", number(v, "rate_hz"),
                                                     v["source"] == "given" ? " (given)" : "");
    } else if (key == "white") {
      text = format("white for L*a*b*: X %.4f Y %.4f Z %.4f", v[0].get<double>(),
                    v[1].get<double>(), v[2].get<double>());
    } else if (key == "reference") {
      text =
          format("reference: X %.4f Y %.4f Z %.4f", number(v, "X"), number(v, "Y"), number(v, "Z"));
    } else if (key == "target") {
      text = format("target white: %s (x %.4f y %.4f)", v["name"].get<std::string>().c_str(),
                    number(v, "x"), number(v, "y"));
    } else if (key == "contrast") {
      // The ratio to the digits its uncertainty allows, or a bound below which it cannot be.
      text = "contrast " + v["ratio_text"].get<std::string>() + ":1";
      // For a bound, twice the uncertainty of black is shown as the limit of what can be resolved:
      // an uncertainty of 0.0015 reads as 0.003 cd/m^2. Otherwise the uncertainty of the ratio
      // itself follows.
      text += v["lower_bound"].get<bool>()
                  ? format(" (black is below what the readings resolve, %.2g cd/m^2)",
                           2.0 * number(v, "black_uncertainty_cd_m2"))
                  : format(" (+/- %.2g)", number(v, "ratio_uncertainty"));
      // The # flag keeps trailing zeros, so both levels show six significant digits: 100 prints as
      // 100.000.
      text += format("  (white %#.6g cd/m^2, black %#.6g cd/m^2)", number(v, "white_cd_m2"),
                     number(v, "black_cd_m2"));
    } else if (key == "contrast_white" || key == "contrast_black") {
      text =
          format("%s: Y %.6g cd/m^2", key == "contrast_white" ? "white" : "black", number(v, "Y"));
    } else {
      return;
    }
    endBlock();
    put(text + "\n");
  }

  // Prints nothing; status, error and exit code are ignored here.
  void finish(const std::string&, const RunError&, int) override { endBlock(); }

 private:
  void printReading(const Json& r) override {
    std::vector<std::string> lines = redraw_ ? watchBlock(r) : sessionLines(r);
    std::string text;
    // Up over the block drawn before, then each line cleared and drawn again.
    if (drawn_ > 0) text += format("\x1b[%zuA", drawn_);
    // The whole line is erased before it is written, otherwise the tail of a longer old line would
    // remain. Each line ends in a newline, so the cursor is back at the first column for the next
    // one and for the move up.
    for (const std::string& l : lines) text += (redraw_ ? "\x1b[2K" : "") + l + "\n";
    put(text);
    // Stays 0 without redraw, so session readings never move the cursor up. After a watch block it
    // is 4, and the next reading starts with "\x1b[4A".
    if (redraw_) drawn_ = lines.size();
  }

  void printSummary(const Json& summary) override {
    endBlock();
    printStatistics(summary);
  }

  // What comes next is printed below the block, which stays as it is.
  void endBlock() { drawn_ = 0; }

  bool redraw_;
  size_t drawn_ = 0;
};

// Writes one JSON object per line in three states. Before ready() lines carry no "event"; after it
// facts, readings and the end are tagged with one; between beginReply() and endReply() facts and
// readings are collected into reply_ and come out as a single line.
class LinesReport : public Report {
 public:
  explicit LinesReport(const std::string& command) : Report(command) {}

  // Within a reply the value is stored under its key and nothing is printed. Otherwise the line
  // names the key and also uses it, as in {"fact":"repeat","repeat":3}, so a reader can dispatch
  // on "fact" and then look the value up.
  void fact(const std::string& key, const Json& value) override {
    if (reply_) {
      (*reply_)[key] = value;
      return;
    }
    Json line;
    if (ready_) line["event"] = "fact";
    line["fact"] = key;
    line[key] = value;
    put(jsonLine(line));
  }

  void finish(const std::string& status, const RunError& error, int exitCode) override {
    // A reply still open is closed first, so its line comes before the final one. An empty message
    // counts as no error and the reply says "ok": true.
    if (reply_) endReply(error.message.empty() ? std::nullopt : std::optional(error.message));
    Json line;
    if (ready_) line["event"] = "end";
    line["status"] = status;
    line["error"] = errorJson(error);
    line["exit_code"] = exitCode;
    if (!summary_.is_null()) line["summary"] = summary_;
    line["warnings"] = allWarnings();
    put(jsonLine(line));
  }

  void ready(const Json& what) override {
    Json line;
    line["ready"] = true;
    for (const auto& [key, value] : what.items()) line[key] = value;
    put(jsonLine(line));
    // Set only after the line is out, so the ready line itself has no "event".
    ready_ = true;
  }

  // Starts the reply from head, to which facts and a reading are added. An open reply must be
  // ended first, since this replaces it unprinted. The number of warnings so far is kept so that
  // endReply() can tell which are new.
  void beginReply(const Json& head) override {
    reply_ = head;
    warningsBefore_ = allWarnings().size();
  }

  void endReply(const std::optional<std::string>& error) override {
    // Makes a second call harmless, and lets finish() and others end a reply without tracking
    // whether one is open.
    if (!reply_) return;
    Json line = std::move(*reply_);
    // Moving the value out leaves the optional engaged; without the reset, later facts and
    // readings would still go into the finished reply.
    reply_.reset();
    line["ok"] = !error;
    line["error"] = error ? Json(*error) : Json();
    const std::vector<std::string>& all = allWarnings();
    // Only the warnings added during this reply: with 3 at its start and 5 now, the last two. The
    // final line from finish() lists them all again.
    line["warnings"] = std::vector<std::string>(all.begin() + warningsBefore_, all.end());
    put(jsonLine(line));
  }

 private:
  // A reply has room for one reading, so a later one replaces it. Outside a reply the reading is
  // wrapped and tagged once ready, and before that it is the line itself.
  void printReading(const Json& r) override {
    if (reply_) {
      (*reply_)["reading"] = r;
    } else if (ready_) {
      Json line;
      line["event"] = "reading";
      line["reading"] = r;
      put(jsonLine(line));
    } else {
      put(jsonLine(r));
    }
  }
  // Kept for the final line, where finish() adds it only if one was given.
  void printSummary(const Json& summary) override { summary_ = summary; }

  Json summary_;
  bool ready_ = false;
  std::optional<Json> reply_;
  size_t warningsBefore_ = 0;
};

}  // namespace

std::unique_ptr<Report> liveReport(const std::string& command, bool redraw) {
  return std::make_unique<LiveReport>(command, redraw);
}

std::unique_ptr<Report> linesReport(const std::string& command) {
  return std::make_unique<LinesReport>(command);
}

}  // namespace cli
