// session and contrast: the instrument started once and the refresh rate detected once, then
// readings on request: keys from a person at a terminal, or one command a line from a program.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "command_line/numbers.h"
#include "commands/commands.h"
#include "input/command_lines.h"
#include "input/keys.h"
#include "line/interrupt.h"
#include "output/printable.h"
#include "readings/measure.h"
#include "readings/spot.h"

namespace cli {
namespace {

constexpr double kPollSeconds = 0.1;
constexpr uint8_t kWithCorrection = 1;

const char kKeys[] =
    "Enter or space: read   r: last reading as the reference   w: as the white   f: refresh rate "
    "again   q or Esc: quit";
const char kCommands[] = "commands: read [FRAMES|--seconds S], reference, white, rate, info, quit";

// Takes the facts that a command's length would report: a session reports its readings only.
class Quiet : public Report {
 public:
  Quiet() : Report("") {}
  void fact(const std::string&, const Json&) override {}
  void finish(const std::string&, const RunError&, int) override {}

 private:
  void printReading(const Json&) override {}
  void printSummary(const Json&) override {}
};

void errorLine(const std::string& error, const std::string& input) {
  Json line;
  line["error"] = error;
  line["input"] = input;
  std::puts(line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  flushOutput();
}

void say(const std::string& text) {
  std::puts(text.c_str());
  flushOutput();
}

// A word of the input for a message: control characters escaped, a long one cut short.
std::string shown(const std::string& word) {
  constexpr size_t kShown = 64;
  return printable(word.size() <= kShown ? word : word.substr(0, kShown)) +
         (word.size() <= kShown ? "" : "...");
}

// A line too long to be a command gets its one error line and is not run.
bool refused(const CommandLines::Line& line) {
  if (!line.tooLong) return false;
  errorLine("a line of more than " + std::to_string(CommandLines::kMaxBytes) +
                " bytes is no command: not run",
            shown(line.text));
  return true;
}

// The state of a session: the refresh rate, the white, the last reading and the comparisons.
class Readings {
 public:
  Readings(const Plan& plan, const Session& session, Report& report)
      : plan_(plan), session_(session), report_(report), spot_(plan, session, report) {
    white_ = plan.measure.white;
    if (white_) report.fact("white", Json{white_->x, white_->y, white_->z});
    rate();
  }

  void rate() {
    refresh_ = establishRefresh(plan_.measure, report_);
    spot_.setRefresh(refresh_.displayHz);
  }

  Json read(const Duration& duration) {
    Quiet quiet;
    Length l = lengthOf(duration, refresh_, kFrameArgumentMax, quiet);
    const MeasureSettings& m = plan_.measure;
    Xyz measured = measureXyz(l, kWithCorrection, report_);
    Xyz value = m.ccmx ? applyCcmx(*m.ccmx, measured) : measured;
    if (!white_ && (white_ = whiteAfterFirst(m, value))) {
      report_.fact("white", Json{white_->x, white_->y, white_->z});
    }
    Json r = xyzReading(++count_, l, measured, m, white_, session_.simulator());
    last_ = value;
    return r;
  }

  // A reading of the session: compared, logged, plotted and reported.
  void take(const Duration& duration) {
    Json r = read(duration);
    spot_.add(r, *last_, white_);
    report_.reading(r);
  }

  void useAsReference() { spot_.setReference(lastOrThrow()); }
  void useAsWhite() {
    white_ = lastOrThrow();
    report_.fact("white", Json{white_->x, white_->y, white_->z});
  }
  void info() { report_.fact("device", deviceJson(session_.device())); }
  Spot& spot() { return spot_; }

 private:
  const Xyz& lastOrThrow() const {
    if (!last_) throw UsageError("no reading yet");
    return *last_;
  }

  const Plan& plan_;
  const Session& session_;
  Report& report_;
  Spot spot_;
  Refresh refresh_;
  std::optional<Xyz> white_;
  std::optional<Xyz> last_;
  uint32_t count_ = 0;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  return w;
}

// read [FRAMES|--seconds S]
Duration durationOf(const std::vector<std::string>& w, const Duration& fallback) {
  if (w.size() == 1) return fallback;
  Duration d;
  if (w.size() == 2 && w[1] != "--seconds") {
    d.count = parseInteger(w[1], 1, kFrameArgumentMax, "frame count");
  } else if (w.size() == 3 && w[1] == "--seconds") {
    d.seconds = parseReal(w[2], 1e-6, 0xFFFFFF / 1e6, "--seconds");
  } else {
    throw UsageError("read takes FRAMES or --seconds S");
  }
  return d;
}

// One command line of a program; false once it asked to quit.
bool command(const std::string& line, Readings& readings, const Plan& plan) {
  std::vector<std::string> w = words(line);
  if (w.empty()) return true;
  try {
    const std::string& c = w[0];
    if (c != "read" && w.size() > 1) throw UsageError(shown(c) + " takes no arguments");
    if (c == "read") {
      readings.take(durationOf(w, plan.measure.duration));
    } else if (c == "reference") {
      readings.useAsReference();
    } else if (c == "white") {
      readings.useAsWhite();
    } else if (c == "rate") {
      readings.rate();
    } else if (c == "info") {
      readings.info();
    } else if (c == "quit") {
      return false;
    } else {
      throw UsageError("unknown command '" + shown(c) + "'; " + kCommands);
    }
  } catch (const UsageError& e) {
    errorLine(e.what(), line);
  }
  return true;
}

// One key of a person; false once it asked to quit.
bool key(const std::string& keys, Readings& readings, const Plan& plan) {
  if (keys == "\x1b") return false;  // a lone Esc; arrows and the like come as sequences
  for (char k : keys) {
    try {
      switch (std::tolower(static_cast<unsigned char>(k))) {
        case '\n':
        case '\r':
        case ' ':
          readings.take(plan.measure.duration);
          break;
        case 'r':
          readings.useAsReference();
          break;
        case 'w':
          readings.useAsWhite();
          break;
        case 'f':
          readings.rate();
          break;
        case 'q':
        case 4:  // Ctrl-D
          return false;
        case 0x1b:
          return true;
        default:
          say(kKeys);
      }
    } catch (const UsageError& e) {
      say(std::string(e.what()) + ": press Enter or space to read first");
    }
  }
  return true;
}

// Feeds what the input brings, line by line for a program, until quit, the end of the input
// or Ctrl-C. With --watch a reading is taken whenever there is no input.
void serve(Input& input, Readings& readings, const Plan& plan) {
  CommandLines lines;
  bool going = true;
  while (going && !interrupt::requested()) {
    std::optional<std::string> in = input.read(plan.spot.watch ? 0.0 : kPollSeconds);
    if (!in) {
      std::optional<CommandLines::Line> last = lines.rest();
      if (!input.terminal() && last) command(last->text, readings, plan);
      return;
    }
    if (in->empty()) {
      if (plan.spot.watch && !interrupt::requested()) readings.take(plan.measure.duration);
      continue;
    }
    if (input.terminal()) {
      going = key(*in, readings, plan);
      continue;
    }
    lines.add(*in);
    for (std::optional<CommandLines::Line> line; going && (line = lines.next());) {
      if (!refused(*line)) going = command(line->text, readings, plan);
    }
  }
}

// Waits for a key, or the command `word`, before a patch of contrast; false at quit or the end.
// `lines` keeps what a program wrote beyond the line that was waited for.
bool waitFor(Input& input, const std::string& word, CommandLines& lines) {
  while (!interrupt::requested()) {
    std::optional<CommandLines::Line> line;
    if (!input.terminal() && (line = lines.next())) {
      if (refused(*line)) continue;
      std::vector<std::string> w = words(line->text);
      if (w.size() == 1 && w[0] == word) return true;
      if (w.size() == 1 && w[0] == "quit") return false;
      if (!w.empty()) errorLine("expected '" + word + "' (or quit)", line->text);
      continue;
    }
    std::optional<std::string> in = input.read(kPollSeconds);
    if (!in) return false;
    if (input.terminal()) {
      if (in->empty()) continue;
      char k = static_cast<char>(std::tolower(static_cast<unsigned char>((*in)[0])));
      if (k == 'q' || *in == "\x1b" || k == 4) return false;
      if (k == '\n' || k == '\r' || k == ' ') return true;
      say("press Enter or space to read, q to quit");
      continue;
    }
    lines.add(*in);
  }
  return false;
}

}  // namespace

void runSession(const Plan& plan, const Session& session, Report& report) {
  Input input;
  Readings readings(plan, session, report);
  if (input.terminal() && plan.format != Format::kJsonLines) say(kKeys);
  serve(input, readings, plan);
  readings.spot().checkTolerance();
}

void runContrast(const Plan& plan, const Session& session, Report& report) {
  Input input;
  Readings readings(plan, session, report);
  bool person = input.terminal() && plan.format != Format::kJsonLines;
  Json patches[2];
  CommandLines lines;
  const char* names[2] = {"white", "black"};
  for (int i = 0; i < 2; ++i) {
    if (person) {
      say(std::string("put the instrument on ") + (i == 0 ? "a white" : "a black") +
          " patch and press Enter");
    }
    if (!waitFor(input, names[i], lines)) return;
    patches[i] = readings.read(plan.measure.duration);
    readings.spot().log(patches[i]);
    report.fact(std::string("contrast_") + names[i], patches[i]);
  }
  double white = patches[0]["Y"].get<double>(), black = patches[1]["Y"].get<double>();
  Json fact;
  fact["white_cd_m2"] = white;
  fact["black_cd_m2"] = black;
  fact["ratio"] = black > 0.0 ? Json(white / black) : Json();
  report.fact("contrast", fact);
}

}  // namespace cli
