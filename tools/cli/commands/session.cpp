// session and contrast: the instrument started once and the refresh rate detected once, then
// readings on request: keys from a person at a terminal, or one command a line from a program.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "command_line/numbers.h"
#include "command_line/spot_settings.h"
#include "commands/commands.h"
#include "commands/session_patch.h"
#include "commands/session_retake.h"
#include "input/command_lines.h"
#include "input/keys.h"
#include "line/interrupt.h"
#include "output/printable.h"
#include "readings/adaptive.h"
#include "readings/contrast.h"
#include "readings/measure.h"
#include "readings/spot.h"

namespace cli {
namespace {

constexpr double kPollSeconds = 0.1;
constexpr uint8_t kWithCorrection = 1;

const char kKeys[] =
    "Enter or space: read   r: last reading as the reference   w: as the white   f: refresh rate "
    "again   q or Esc: quit";
const char kCommands[] =
    "commands: read [FRAMES|--seconds S] [--target T] [--reference X,Y,Z], patch R G B [options] "
    "(with --pattern), reference, white, rate, info, quit";

// The commands, retake among them when the session took up a run.
std::string commandsHelp(const SessionRetake* retakes) {
  return std::string(kCommands) + (retakes ? ", retake N (a patch of the run)" : "");
}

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

void say(const std::string& text) {
  std::puts(text.c_str());
  flushOutput();
}

// The state of a session: the refresh rate, the white, the last reading and the comparisons.
class Readings {
 public:
  Readings(const Plan& plan, const Instrument& instrument, Report& report)
      : plan_(plan), instrument_(instrument), report_(report), spot_(plan, instrument, report) {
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
    return readFor(lengthOf(duration, refresh_, kFrameArgumentMax, quiet));
  }

  Json readFor(const Length& l) {
    const MeasureSettings& m = plan_.measure;
    Xyz measured = measureXyz(l, kWithCorrection, report_);
    Xyz value = m.ccmx ? applyCcmx(*m.ccmx, measured) : measured;
    if (!white_ && (white_ = whiteAfterFirst(m, value))) {
      report_.fact("white", Json{white_->x, white_->y, white_->z});
    }
    Json r = xyzReading(++count_, l, measured, m, white_, instrument_.simulator());
    last_ = value;
    return r;
  }

  // A short reading's Y, neither counted nor reported: for settling.
  double glance() {
    Quiet quiet;
    Duration d;
    d.count = kGlanceFrames;
    Length l = lengthOf(d, refresh_, kFrameArgumentMax, quiet);
    return measureXyz(l, kWithCorrection, quiet).y;
  }

  // A reading of the session: compared, logged, plotted and reported.
  void take(const Duration& duration, const Comparison& own = {}) {
    Json r = read(duration);
    spot_.add(r, *last_, white_, own);
    report_.reading(r);
  }

  void useAsReference() { spot_.setReference(lastOrThrow()); }
  void useAsWhite() {
    white_ = lastOrThrow();
    report_.fact("white", Json{white_->x, white_->y, white_->z});
  }
  void info() { report_.fact("device", deviceJson(instrument_.device())); }
  const Refresh& refresh() const { return refresh_; }
  Spot& spot() { return spot_; }

 private:
  const Xyz& lastOrThrow() const {
    if (!last_) throw UsageError("no reading yet");
    return *last_;
  }

  const Plan& plan_;
  const Instrument& instrument_;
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

// One command line of a program: its words, and the id=VALUE it carried, if any.
struct CommandLine {
  std::vector<std::string> words;
  std::optional<std::string> id;
  std::string text;
};

CommandLine parseLine(const std::string& text) {
  CommandLine c;
  c.text = text;
  for (std::string& w : words(text)) {
    if (w.compare(0, 3, "id=") == 0 && !c.id) {
      c.id = w.substr(3);
    } else {
      c.words.push_back(std::move(w));
    }
  }
  return c;
}

// The head of the one reply to a command line: the command and its id.
Json replyHead(const CommandLine& c) {
  Json head;
  head["reply"] = c.words.empty() ? Json() : Json(c.words[0]);
  if (c.id) head["id"] = *c.id;
  return head;
}

// Runs one command line as one reply: what `run` reports goes into it; a UsageError is the
// reply's error and the session goes on, any other failure ends the reply and then the run.
template <typename Run>
bool replyTo(const CommandLine& c, Report& report, Run run) {
  report.beginReply(replyHead(c));
  bool going = true;
  try {
    if (c.id && c.id->empty()) throw UsageError("id= takes a value");
    going = run();
  } catch (const UsageError& e) {
    report.fact("input", c.text);
    report.endReply(std::string(e.what()));
    return true;
  } catch (const std::exception& e) {
    report.endReply(std::string(e.what()));
    throw;
  }
  report.endReply(std::nullopt);
  return going;
}

// The lines a program writes, as CommandLines splits them: whole lines, and at the end of the
// input what is left without a newline.
class ProgramLines {
 public:
  enum Kind { kLine, kNothing, kEnd };
  explicit ProgramLines(Input& input) : input_(input) {}

  // A line into `line`; kNothing when none came within `seconds`; kEnd at the end or Ctrl-C.
  Kind next(double seconds, CommandLines::Line& line) {
    while (!interrupt::requested()) {
      std::optional<CommandLines::Line> got = ended_ ? lines_.rest() : lines_.next();
      if (got) {
        line = std::move(*got);
        return kLine;
      }
      if (ended_) return kEnd;
      std::optional<std::string> in = input_.read(seconds);
      if (!in) {
        ended_ = true;
      } else if (in->empty()) {
        return kNothing;
      } else {
        lines_.add(*in);
      }
    }
    return kEnd;
  }

 private:
  Input& input_;
  CommandLines lines_;
  bool ended_ = false;
};

// A word of the input for a message: control characters escaped, a long one cut short.
std::string shown(const std::string& word) {
  constexpr size_t kShown = 64;
  return printable(word.size() <= kShown ? word : word.substr(0, kShown)) +
         (word.size() <= kShown ? "" : "...");
}

// A line too long to be a command gets its one reply and is not run.
bool refused(const CommandLines::Line& line, Report& report) {
  if (!line.tooLong) return false;
  Json head;
  head["reply"] = Json();
  report.beginReply(head);
  report.fact("input", shown(line.text));
  report.endReply("a line of more than " + std::to_string(CommandLines::kMaxBytes) +
                  " bytes is no command: not run");
  return true;
}

// read [FRAMES|--seconds S] [--target T] [--reference X,Y,Z|FILE]
struct ReadRequest {
  Duration duration;
  Comparison own;
};

ReadRequest readRequest(const std::vector<std::string>& w, const Duration& fallback,
                        bool planckianLocus) {
  ReadRequest r;
  bool lengthGiven = false;
  for (size_t i = 1; i < w.size(); ++i) {
    bool hasValue = i + 1 < w.size();
    if (w[i] == "--seconds" && hasValue && !lengthGiven) {
      r.duration.seconds = parseReal(w[++i], 1e-6, 0xFFFFFF / 1e6, "--seconds");
      lengthGiven = true;
    } else if (w[i] == "--target" && hasValue && !r.own.target) {
      r.own.target = parseTarget(w[++i], planckianLocus);
    } else if (w[i] == "--reference" && hasValue && !r.own.reference) {
      r.own.reference = loadReference(w[++i]);
    } else if (w[i].compare(0, 2, "--") != 0 && !lengthGiven) {
      r.duration.count = parseInteger(w[i], 1, kFrameArgumentMax, "frame count");
      lengthGiven = true;
    } else {
      throw UsageError(
          "read takes FRAMES or --seconds S, and --target T and --reference X,Y,Z, each once");
    }
  }
  if (!lengthGiven) r.duration = fallback;
  return r;
}

// One command line of a program; false once it asked to quit.
bool command(const CommandLine& line, Readings& readings, const Plan& plan, Report& report,
             SessionPatches* patches, SessionRetake* retakes) {
  const std::vector<std::string>& w = line.words;
  return replyTo(line, report, [&] {
    if (w.empty()) throw UsageError("no command; " + commandsHelp(retakes));
    const std::string& c = w[0];
    if (c != "read" && c != "patch" && c != "retake" && w.size() > 1)
      throw UsageError(shown(c) + " takes no arguments");
    if (c == "read") {
      ReadRequest request = readRequest(w, plan.measure.duration, plan.spot.planckianLocus);
      readings.take(request.duration, request.own);
    } else if (c == "patch") {
      if (!patches) throw UsageError("patch needs the session started with --pattern");
      report.fact("patch", patches->patch(w, [&] { return readings.glance(); }));
    } else if (c == "retake") {
      if (!retakes) throw UsageError("retake needs the session started with --pattern --run RUN");
      retakes->retake(w, patches->server(), readings.refresh(), report);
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
      throw UsageError("unknown command '" + shown(c) + "'; " + commandsHelp(retakes));
    }
    return true;
  });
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

// A person's keys until quit, the end of the input or Ctrl-C. With --watch a reading is taken
// whenever there is no input.
void serveKeys(Input& input, Readings& readings, const Plan& plan) {
  bool going = true;
  while (going && !interrupt::requested()) {
    std::optional<std::string> in = input.read(plan.spot.watch ? 0.0 : kPollSeconds);
    if (!in) return;
    if (in->empty()) {
      if (plan.spot.watch && !interrupt::requested()) readings.take(plan.measure.duration);
      continue;
    }
    going = key(*in, readings, plan);
  }
}

// A program's command lines, one reply each, until quit, the end of the input or Ctrl-C. With
// --watch a reading is taken whenever no line is waiting: an event, not a reply.
void serveLines(Input& input, Readings& readings, const Plan& plan, Report& report,
                SessionPatches* patches, SessionRetake* retakes) {
  ProgramLines lines(input);
  CommandLines::Line text;
  for (bool going = true; going;) {
    ProgramLines::Kind kind = lines.next(plan.spot.watch ? 0.0 : kPollSeconds, text);
    if (kind == ProgramLines::kEnd) return;
    if (kind == ProgramLines::kNothing) {
      if (plan.spot.watch && !interrupt::requested()) readings.take(plan.measure.duration);
      continue;
    }
    if (refused(text, report)) continue;
    CommandLine line = parseLine(text.text);
    if (!line.words.empty() || line.id)
      going = command(line, readings, plan, report, patches, retakes);
  }
}

// Waits for a key before a patch of contrast; false at quit or the end.
bool waitForKey(Input& input) {
  while (!interrupt::requested()) {
    std::optional<std::string> in = input.read(kPollSeconds);
    if (!in) return false;
    if (in->empty()) continue;
    char k = static_cast<char>(std::tolower(static_cast<unsigned char>((*in)[0])));
    if (k == 'q' || *in == "\x1b" || k == 4) return false;
    if (k == '\n' || k == '\r' || k == ' ') return true;
    say("press Enter or space to read, q to quit");
  }
  return false;
}

}  // namespace

void runSession(const Plan& plan, const Instrument& instrument, Report& report) {
  Input input;
  std::optional<SessionPatches> patches;
  if (plan.pattern.enabled) patches.emplace(plan.pattern, report);
  std::optional<SessionRetake> retakes;
  if (!plan.pattern.run.empty())
    retakes.emplace(plan.pattern.run, instrument, plan.measure, report);
  Readings readings(plan, instrument, report);
  if (input.terminal()) {
    if (plan.format != Format::kJsonLines) say(kKeys);
    serveKeys(input, readings, plan);
  } else {
    Json what;
    what["commands"] = {"read", "reference", "white", "rate", "info", "quit"};
    if (patches) what["commands"].push_back("patch");
    if (retakes) what["commands"].push_back("retake");
    report.ready(what);
    serveLines(input, readings, plan, report, patches ? &*patches : nullptr,
               retakes ? &*retakes : nullptr);
  }
  readings.spot().checkTolerance();
}

namespace {

const char* const kPatches[2] = {"white", "black"};

[[noreturn]] void noContrast(int patch, const char* why) {
  throw Failure(
      std::string(why) + " before the " + kPatches[patch] + " patch was read: no contrast ratio",
      kExitFailed);
}

// One patch: a short reading of the channels (their pulse rates, and with --adaptive the length),
// then --repeat readings of X, Y, Z, each logged; reported as the fact contrast_white or
// contrast_black with the mean Y and its uncertainty.
struct Patch {
  double y = 0.0;
  std::optional<double> spreadError;  // from two readings or more
  double rateHz[8] = {};              // each channel's pulses a second
  double seconds = 0.0;               // measured over all readings
  Json fact;
};

Patch readPatch(Readings& readings, const Plan& plan, Report& report) {
  const MeasureSettings& m = plan.measure;
  Quiet quiet;
  ChannelCounts first = firstReading(readings.refresh(), report);
  Length l = m.adaptive ? adaptiveLength(m, readings.refresh(), first, report)
                        : lengthOf(m.duration, readings.refresh(), kFrameArgumentMax, quiet);
  Patch p;
  // One pulse more than counted: a short reading that counted none or few tells little of a
  // low rate, and must not make the shot noise of a long reading look small.
  for (int c = 0; c < 8; ++c) p.rateHz[c] = (first.counts[c] + 1.0) / first.seconds;
  Json all = Json::array();
  double sum = 0.0, squares = 0.0;
  uint32_t n = std::max(m.repeat, 1u);
  for (uint32_t i = 0; i < n && !interrupt::requested(); ++i) {
    Json r = readings.readFor(l);
    readings.spot().log(r);
    double y = r["Y"].get<double>();
    sum += y;
    squares += y * y;
    all.push_back(std::move(r));
  }
  if (all.empty()) return p;
  double count = static_cast<double>(all.size());
  p.y = sum / count;
  if (all.size() > 1) {
    double variance = std::max(0.0, (squares - count * p.y * p.y) / (count - 1.0));
    p.spreadError = std::sqrt(variance / count);
  }
  p.seconds = l.seconds * count;
  p.fact["Y"] = p.y;
  p.fact["frames"] = l.frames;
  p.fact["seconds"] = l.seconds;
  p.fact["pulse_rates_hz"] = std::vector<double>(p.rateHz, p.rateHz + 8);
  p.fact["readings"] = std::move(all);
  return p;
}

// A patch's level with its uncertainty: the shot noise of the white's weakest channel that
// carries weight (a tenth of its brightest channel's rate or more), which limits Y most, in
// cd/m^2 per pulse as the white gives it.
PatchLevel levelOf(const Patch& p, const Patch& white) {
  const double* w = white.rateHz;
  double brightest = *std::max_element(w, w + 8);
  int weakest = static_cast<int>(std::max_element(w, w + 8) - w);
  for (int c = 0; c < 8; ++c) {
    if (w[c] >= 0.1 * brightest && w[c] < w[weakest]) weakest = c;
  }
  return {p.y, levelSigma(white.y, w[weakest], p.rateHz[weakest], p.seconds, p.spreadError)};
}

// The ratio of the two patches, reported as the fact contrast.
void reportContrast(const Patch patches[2], Report& report) {
  PatchLevel white = levelOf(patches[0], patches[0]);
  PatchLevel black = levelOf(patches[1], patches[0]);
  Contrast c = contrastOf(white, black);
  Json fact;
  fact["white_cd_m2"] = white.y;
  fact["black_cd_m2"] = black.y;
  fact["white_uncertainty_cd_m2"] = white.sigma;
  fact["black_uncertainty_cd_m2"] = black.sigma;
  fact["ratio"] = c.ratio;
  fact["ratio_uncertainty"] = c.uncertainty ? Json(*c.uncertainty) : Json();
  fact["lower_bound"] = c.lowerBound;
  fact["ratio_text"] = c.text;
  report.fact("contrast", fact);
}

void takePatch(int patch, Patch patches[2], Readings& readings, const Plan& plan, Report& report) {
  patches[patch] = readPatch(readings, plan, report);
  if (interrupt::requested()) return;
  Json& fact = patches[patch].fact;
  fact["Y_uncertainty_cd_m2"] = levelOf(patches[patch], patches[0]).sigma;
  report.fact(std::string("contrast_") + kPatches[patch], fact);
  if (patch == 1) reportContrast(patches, report);
}

}  // namespace

void runContrast(const Plan& plan, const Instrument& instrument, Report& report) {
  Input input;
  Readings readings(plan, instrument, report);
  Patch patches[2];
  if (input.terminal()) {
    for (int i = 0; i < 2; ++i) {
      if (plan.format != Format::kJsonLines) {
        say(std::string("put the instrument on a ") + kPatches[i] + " patch and press Enter");
      }
      if (!waitForKey(input)) {
        if (interrupt::requested()) return;
        noContrast(i, "quit");
      }
      takePatch(i, patches, readings, plan, report);
    }
    return;
  }
  Json what;
  what["commands"] = {"white", "black", "quit"};
  report.ready(what);
  ProgramLines lines(input);
  CommandLines::Line text;
  for (int i = 0; i < 2;) {
    if (lines.next(kPollSeconds, text) == ProgramLines::kEnd) {
      if (interrupt::requested()) return;
      noContrast(i, "the input ended");
    }
    if (refused(text, report)) continue;
    CommandLine line = parseLine(text.text);
    if (line.words.empty() && !line.id) continue;
    bool going = replyTo(line, report, [&] {
      if (line.words.size() == 1 && line.words[0] == "quit") return false;
      if (line.words.size() != 1 || line.words[0] != kPatches[i]) {
        throw UsageError(std::string("expected '") + kPatches[i] + "' (or quit)");
      }
      takePatch(i++, patches, readings, plan, report);
      return true;
    });
    if (!going) noContrast(i, "quit");
  }
}

}  // namespace cli
