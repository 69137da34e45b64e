/*
 * Turns argv into a Plan that is checked before the caller acts on it. Small builders register the
 * options of each subcommand with CLI11, which stores their values as text in one shared Raw.
 * After parsing, a set of converters turns the fields of the chosen command into typed settings.
 * They throw UsageError for values out of range, options that do not go together and files that
 * cannot be used. Order matters near the end: the link comes first, then the command's own
 * settings, then the patch window, and last the output format, which depends on them.
 */
#include "command_line/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>

#include "command_line/numbers.h"
#include "commands/commands.h"
#include "commands/session_retake.h"
#include "input/input_file.h"
#include "line/interrupt.h"
#include "output/printable.h"
#include "platform/output_file.h"
#include "platform/platform.h"
#include "tqsim/simulator.h"

namespace cli {
namespace {

// 0xFFFFFF is 16777215, so this is 16.777215 s. The message in measurementSeconds spells the same
// number out and has to change with it.
constexpr double kLongestMeasurementSeconds = 0xFFFFFF / 1e6;
// 65536 bytes. This caps what is read from a restore image; eepromFrom then holds the size against
// the memory left after the start address.
constexpr size_t kMaxImageBytes = 64 << 10;

// What CLI11 collects: every value as text, converted and checked afterwards with messages that
// name the range.
struct Raw {
  // An empty text means that the option was not given, and the converters test for that before
  // they parse. Several subcommands bind the same field, which works because at most one command
  // is accepted on a line.
  std::string sim, port, usbIds;
  bool usb = false, realTime = false, driver = false, json = false, csv = false, presets = false;
  // repeat starts as "1" instead of empty, so measureFrom parses it without a test, and spotFrom
  // takes any other text as a --repeat the user gave. white is the display's white for colour
  // values; the target of verify and calibrate has its own field, targetWhite.
  std::string count, seconds, repeat = "1", interval, refresh, refreshMode, maxSeconds, minSeconds,
                              white, ccmx;
  bool adaptive = false, whiteFromFirst = false;
  // address serves both dump and write. file is the output of eeprom dump --out but the input of
  // eeprom restore, so its meaning depends on the command.
  std::string address, eepromCount, value, file, at, backupDir, trace;
  bool force = false, otherUnit = false, dryRun = false;
  // reference is a colour or a saved reading for the spot commands and a CGATS file for ccmx make.
  std::string reference, target, locus, tolerance, log, plot, plotSpace, plotGamut;
  bool watch = false;
  bool pattern = false;
  std::string listen, settle, insert, ackTimeout, connectTimeout;
  // verify, report, ccmx make
  std::vector<std::string> patches;
  // run is a file to write for verify and uniformity, but an existing one for report and session.
  // resume also carries --measured of ccmx make.
  std::string targetSpace, eotf, targetWhite, luminance, verifyTolerance, order, driftCheck, run,
      resume, retake, html, window, background, compare, cgats, pdf, out, display;
  bool absolute = false;
  // calibrate and profile
  std::string black, goal, passes, steps, curves, cube, cubeSize, cubeSpace, description, copyright,
      model;
  bool adjust = false, v4 = false;
  std::string profile;  // verify --profile
  // uniformity
  std::string grid, level;
};

const char kFooter[] =
    "\nNumbers are decimal or hexadecimal with 0x; a leading 0 is refused, never read as octal.\n"
    "Exit status: 0 done (warnings included), 1 the instrument or library failed or the results\n"
    "could not be written, 2 the command line or a file it names cannot be used, 3 port or driver\n"
    "unavailable, 4 calibration memory not as intended after a write or restore, 5 measured but\n"
    "beyond --tolerance (or the uniformity criteria), 128 + N stopped by signal N (130 Ctrl-C,\n"
    "143 SIGTERM, 129 SIGHUP).\n"
    "SIGPIPE and SIGXFSZ fail the write instead, and the run stops.";

void addRepeat(CLI::App& command, Raw& raw, bool interval = true) {
  command.add_option("--repeat", raw.repeat, "take N readings and their statistics (default 1)")
      ->type_name("N");
  if (interval)
    command.add_option("--interval", raw.interval, "seconds between readings (default 0)")
        ->type_name("S");
}

// A name without dashes makes CLI11 register a positional argument. The count and --seconds
// exclude each other, so measureFrom never sees both. The unit of the count differs by command:
// frame periods, or microseconds for free.
void addDuration(CLI::App& command, Raw& raw, const char* name, const char* help) {
  CLI::Option* count = command.add_option(name, raw.count, help)->type_name("");
  command.add_option("--seconds", raw.seconds, "measure for S seconds instead")
      ->type_name("S")
      ->excludes(count);
}

// Both values stay text here. The allowed words, and the clash between a given rate and the steady
// mode, are checked in refreshModeFrom, because a CCMX file can also set the mode.
void addRefresh(CLI::App& command, Raw& raw) {
  command.add_option("--refresh", raw.refresh, "take the refresh rate as HZ, skipping detection")
      ->type_name("HZ");
  command
      .add_option("--refresh-mode", raw.refreshMode,
                  "auto: detect the refresh rate, steady light at 60 Hz (the default); refresh: "
                  "a refreshing display whose rate must be found; steady: steady light, no "
                  "detection (a CCMX's DISPLAY_TYPE_REFRESH chooses when this is not given)")
      ->type_name("MODE");
}

// `optional`: the command shows patches only with --pattern (verify always does).
void addPattern(CLI::App& command, Raw& raw, bool optional = true) {
  // Where --pattern is not registered, raw.pattern stays false, and parseCommandLine passes always
  // = true to patternFrom instead.
  if (optional) {
    command.add_flag("--pattern", raw.pattern,
                     "show patches in a web page (the patch command): prints the address to open "
                     "on the screen being measured");
  }
  command
      .add_option("--listen", raw.listen,
                  "serve the page at ADDR:PORT instead of 127.0.0.1 on a free port, for a phone "
                  "or a TV: any device on that network that learns the address (it carries the "
                  "run's token) can then see and drive the page")
      ->type_name("ADDR:PORT");
  // The default of 200 shown here for the commands that always show patches is set in
  // parseCommandLine, not by CLI11. The two have to be changed together.
  command
      .add_option("--settle", raw.settle,
                  std::string("wait MS milliseconds after a patch is painted before it is read "
                              "(default ") +
                      (optional ? "0" : "200") + "), or auto: short readings until two agree")
      ->type_name("MS|auto");
  command
      .add_option("--insert", raw.insert,
                  "for displays that dim on bright content: after every EVERY patches show the "
                  "grey LEVEL for SECONDS")
      ->type_name("LEVEL,SECONDS,EVERY");
  command
      .add_option("--ack-timeout", raw.ackTimeout,
                  "fail a patch the page has not painted S seconds after receiving it (default 5)")
      ->type_name("S");
  command
      .add_option("--connect-timeout", raw.connectTimeout,
                  "fail a patch when no page is connected for S seconds (default 300)")
      ->type_name("S");
}

// Builds the settings of the patch window. always is true for verify, calibrate, profile and
// uniformity; for session the window has to be asked for.
PatternSettings patternFrom(const Raw& raw, bool always) {
  PatternSettings p;
  // --listen alone also turns the window on, since an address to serve at makes no sense without a
  // page.
  p.enabled = always || raw.pattern || !raw.listen.empty();
  // Gives the server a way to ask whether an interrupt has been requested, so that a wait need not
  // outlast a Ctrl-C.
  p.server.stopWaiting = [] { return interrupt::requested(); };
  // --listen is not part of this test because it enables the window by itself. For commands that
  // always show patches the error below cannot occur.
  bool any = !raw.settle.empty() || !raw.insert.empty() || !raw.ackTimeout.empty() ||
             !raw.connectTimeout.empty();
  if (any && !p.enabled) throw UsageError("--settle, --insert and the timeouts need --pattern");
  if (!raw.listen.empty()) {
    parseListen(raw.listen, p.server);
    p.listenGiven = true;
  }
  if (!raw.settle.empty()) p.settle = parseSettle(raw.settle);
  if (!raw.insert.empty()) p.insertion = parseInsert(raw.insert);
  // Reads seconds and rounds them to whole milliseconds: "2.5" becomes 2500. The lower limit of
  // 0.1 s gives 100 ms, so a bound can never round to zero; the upper limit is one day.
  auto bound = [](const std::string& text, const char* what) {
    return std::chrono::milliseconds(std::llround(parseReal(text, 0.1, 86400.0, what) * 1000.0));
  };
  if (!raw.ackTimeout.empty()) p.server.acknowledgeBound = bound(raw.ackTimeout, "--ack-timeout");
  if (!raw.connectTimeout.empty())
    p.server.connectBound = bound(raw.connectTimeout, "--connect-timeout");
  return p;
}

// The common shape of the commands that measure over frame periods: a count or --seconds,
// repetition and the refresh options. The subcommand is returned so that the caller can add more
// to it.
CLI::App* addMeasurement(CLI::App& app, Raw& raw, const char* name, const char* help) {
  CLI::App* command = app.add_subcommand(name, help);
  addDuration(*command, raw, "FRAMES", "frame periods to measure over (default 60)");
  addRepeat(*command, raw);
  addRefresh(*command, raw);
  return command;
}

// The two limits are registered without a CLI11 dependency on --adaptive. measureFrom refuses them
// without it and also checks that the shortest time is not above the longest.
void addAdaptive(CLI::App& command, Raw& raw) {
  command.add_flag("--adaptive", raw.adaptive,
                   "for dark patches: a short reading first, then one long enough for 1000 pulses "
                   "in every channel that carries weight, so that Y repeats to about 3 % or better "
                   "(1/sqrt(1000)) unless --max-seconds comes first (on a grey below about 0.06 "
                   "cd/m^2 at 10 s)");
  command.add_option("--max-seconds", raw.maxSeconds, "the longest --adaptive measurement (10)")
      ->type_name("S");
  command
      .add_option("--min-seconds", raw.minSeconds,
                  "the shortest --adaptive measurement (default: 60 frame periods)")
      ->type_name("S");
}

void addCcmx(CLI::App& command, Raw& raw) {
  command.add_option("--ccmx", raw.ccmx, "apply a display-type correction matrix (CCMX file)")
      ->type_name("FILE");
}

// --white and --white-from-first exclude each other, yet "--white first" means the same as the
// flag; measureFrom brings the two forms together.
void addColour(CLI::App& command, Raw& raw) {
  CLI::Option* white =
      command
          .add_option("--white", raw.white,
                      "the display's white, for L*a*b* and the dE to a reference: X,Y,Z in "
                      "cd/m^2, D50, D65 or x,y at a luminance (D65@120), or first (the first "
                      "reading)")
          ->type_name("X,Y,Z|D65@Y|D50@Y|x,y@Y|first");
  command
      .add_flag("--white-from-first", raw.whiteFromFirst,
                "use the first reading as the reference white")
      ->excludes(white);
  addCcmx(command, raw);
}

// Comparison, pass/fail, the log and the plot of spot readings.
void addSpot(CLI::App& command, Raw& raw, bool watch) {
  command
      .add_option("--reference", raw.reference,
                  "compare with this colour: X,Y,Z in cd/m^2, or a reading saved by the tool "
                  "(--json output or a --log file)")
      ->type_name("X,Y,Z|FILE");
  command
      .add_option("--target", raw.target,
                  "the white point aimed at: D65, D50, x,y or a colour temperature such as 6500K "
                  "(CIE daylight, or see --locus)")
      ->type_name("WHITE");
  command
      .add_option("--locus", raw.locus,
                  "what a colour temperature of --target means: daylight (the default, "
                  "4000 to 25000 K) or planckian (a black body, 1000 to 25000 K)")
      ->type_name("daylight|planckian");
  command
      .add_option("--tolerance", raw.tolerance,
                  "largest dE2000 to --reference and --target that passes; beyond it the exit "
                  "status is 5")
      ->type_name("DE");
  command.add_option("--log", raw.log, "append one JSON line per reading to FILE")
      ->type_name("FILE");
  command.add_option("--plot", raw.plot, "draw the readings on a chromaticity diagram (SVG)")
      ->type_name("FILE.svg");
  command
      .add_option("--plot-space", raw.plotSpace, "xy (CIE 1931, the default) or uv (CIE 1976 u'v')")
      ->type_name("xy|uv");
  command
      .add_option("--plot-gamut", raw.plotGamut,
                  "the primaries drawn: srgb (the default), p3, rec2020, or several with commas")
      ->type_name("srgb|p3|rec2020[,...]");
  // The flag exists just for callers that pass watch as true; otherwise raw.watch stays false and
  // the reading count comes from --repeat.
  if (watch) command.add_flag("--watch", raw.watch, "read continuously until Ctrl-C");
}

// Registers eeprom as a group whose inner commands do the work. commandOf joins the two names, for
// example to "eeprom-dump", and eepromFrom chooses its branch by that name.
void addEeprom(CLI::App& app, Raw& raw) {
  CLI::App* eeprom = app.add_subcommand("eeprom", "read and write calibration memory");
  // Without an inner command CLI11 reports a parse error, so the bare word eeprom never reaches
  // eepromFrom.
  eeprom->require_subcommand(1);
  CLI::App* dump = eeprom->add_subcommand("dump", "list calibration memory, or save it to a file");
  dump->add_option("ADDR", raw.address, "first address (default 0)")->type_name("");
  dump->add_option("COUNT", raw.eepromCount, "bytes (default: to the end of memory)")
      ->type_name("");
  dump->add_option("--out", raw.file, "write the raw bytes to FILE (a new file)")
      ->type_name("FILE");
  CLI::App* write = eeprom->add_subcommand(
      "write", "write one byte, after backing up the calibration region (addresses 0 to 511)");
  write->add_option("ADDR", raw.address, "address")->type_name("")->required();
  write->add_option("VALUE", raw.value, "byte value")->type_name("")->required();
  CLI::App* restore = eeprom->add_subcommand(
      "restore", "write back a saved image, only the bytes that differ, and verify each");
  restore->add_option("FILE", raw.file, "image made by eeprom dump --out or a backup")
      ->type_name("")
      ->required();
  restore->add_option("--at", raw.at, "address of the file's first byte (default 0)")
      ->type_name("ADDR");
  restore->add_flag("--other-unit", raw.otherUnit,
                    "restore an image of another unit (serial number or model code differ)");
  // write and restore change memory and share these three options; dump only reads and has none of
  // them.
  for (CLI::App* changing : {write, restore}) {
    changing->add_flag("--force", raw.force, "allow changes in the calibration region (0 to 511)");
    changing->add_flag("--dry-run", raw.dryRun,
                       "print the addresses that would change, old and new bytes; write nothing");
    changing
        ->add_option("--backup-dir", raw.backupDir,
                     "folder for the backup of the bytes changed (default "
                     "$XDG_DATA_HOME/tqsense/backups)")
        ->type_name("DIR");
  }
}

// Options fall into two groups. Those that define the run, such as the patches, the target and the
// pacing, are gathered in planned and cannot be given with --resume. The others, such as the
// reading time, --refresh, --ccmx, --html and --pdf, may accompany a resumed run. A new option
// that changes what is measured or compared belongs in planned.
void addVerify(CLI::App& app, Raw& raw) {
  CLI::App* verify = app.add_subcommand(
      "verify", "show patches in the pattern window, read each and compare it with a target");
  addDuration(*verify, raw, "FRAMES", "frame periods of each reading (default 60)");
  addRefresh(*verify, raw);
  addCcmx(*verify, raw);
  CLI::Option* resume =
      verify
          ->add_option("--resume", raw.resume, "continue this run file at its first missing patch")
          ->type_name("RUN");
  std::vector<CLI::Option*> planned;
  planned.push_back(
      verify
          ->add_option("--patches", raw.patches,
                       "patch sets, comma-separated: greyscale[:N] (21 steps), near-black, "
                       "near-white, primaries, secondaries, saturation[:STEPS] (4), colorchecker "
                       "or a CSV file of R,G,B[,name] (default greyscale,primaries,secondaries)")
          ->type_name("SETS"));
  planned.push_back(verify
                        ->add_option("--target-space", raw.targetSpace,
                                     "srgb (the default), rec709, display-p3, dci-p3, rec2020, "
                                     "adobe-rgb or native (the display's own primaries)")
                        ->type_name("SPACE"));
  planned.push_back(verify
                        ->add_option("--eotf", raw.eotf,
                                     "the tone curve: 2.2, 2.4 (any power), srgb, bt1886 (with the "
                                     "measured black), lstar or pq (absolute luminance); default "
                                     "the space's own, 2.2 for native")
                        ->type_name("CURVE"));
  // Stored in targetWhite and not in white: measureFrom would parse white as the display's own
  // white, with a different syntax.
  planned.push_back(verify
                        ->add_option("--white", raw.targetWhite,
                                     "the target white: D65, D50, x,y, a colour temperature "
                                     "(6500K: CIE daylight) or native (the measured white); "
                                     "default the space's own")
                        ->type_name("WHITE"));
  planned.push_back(verify
                        ->add_option("--luminance", raw.luminance,
                                     "the target white's luminance in cd/m^2, or measured (the "
                                     "default)")
                        ->type_name("CD|measured"));
  planned.push_back(verify->add_flag(
      "--absolute", raw.absolute,
      "compare absolute colours with the target white's, instead of adapting the target to the "
      "measured white (Bradford)"));
  planned.push_back(verify
                        ->add_option("--tolerance", raw.verifyTolerance,
                                     "pass or fail the average and largest difference and the "
                                     "average gamma's distance from the target's; exit status 5 "
                                     "when any fails")
                        ->type_name("avg=A,max=M[,gamma=G]"));
  planned.push_back(verify
                        ->add_option("--order", raw.order,
                                     "kept (the sets' order, the default) or luminance "
                                     "(dark to bright, for drifting or slow displays)")
                        ->type_name("kept|luminance"));
  planned.push_back(
      verify->add_option("--drift-check", raw.driftCheck, "re-read white after every N patches")
          ->type_name("N"));
  planned.push_back(verify
                        ->add_option("--window", raw.window,
                                     "the patch window's share of the screen in % (default 10)")
                        ->type_name("PERCENT"));
  planned.push_back(
      verify->add_option("--background", raw.background, "the grey around the window (default 0)")
          ->type_name("LEVEL"));
  planned.push_back(verify
                        ->add_option("--curves", raw.curves,
                                     "show the patches through these calibration curves (the "
                                     "file calibrate --out writes), as calibrate and profile do")
                        ->type_name("NAME"));
  planned.push_back(verify
                        ->add_option("--profile", raw.profile,
                                     "compare each patch with what this ICC display profile "
                                     "predicts for it, instead of --target-space, --eotf and "
                                     "--white")
                        ->type_name("NAME.icc"));
  CLI::Option* runFile =
      verify
          ->add_option("--run", raw.run,
                       "the run file to write (default verify-DATE-TIME.ndjson here)")
          ->type_name("FILE");
  // This has to come before the get_option calls below, which throw when the option has not been
  // registered yet. --listen and the two timeouts stay out of planned, so a resumed run can be
  // served at another address.
  addPattern(*verify, raw, false);
  // A resumed run paces its patches as the run file says.
  planned.push_back(verify->get_option("--settle"));
  planned.push_back(verify->get_option("--insert"));
  // CLI11 refuses a line that has both options of an excluded pair. verifyFrom relies on this when
  // it returns early for a resumed run without looking at the planned options.
  for (CLI::Option* o : planned) o->excludes(resume);
  runFile->excludes(resume);
  // Since --retake needs --resume, verifyFrom reads it only in the branch for resumed runs.
  verify->add_option("--retake", raw.retake, "with --resume: measure these patches again, N[,N...]")
      ->type_name("N")
      ->needs(resume);
  verify->add_option("--html", raw.html, "write the report as one HTML page")->type_name("FILE");
  verify->add_option("--pdf", raw.pdf, "print the HTML page to PDF with Chromium")
      ->type_name("FILE");
}

// Built like verify: the options that fix the grid, the level and the run file are put in planned
// and exclude --resume, while the reading time and the reports stay available.
void addUniformity(CLI::App& app, Raw& raw) {
  CLI::App* u = app.add_subcommand(
      "uniformity",
      "light one cell of a grid after the other in the pattern window, the centre first, and "
      "compare each cell's luminance and colour with the centre's");
  addDuration(*u, raw, "FRAMES", "frame periods of each reading (default 60)");
  addRefresh(*u, raw);
  addCcmx(*u, raw);
  CLI::Option* resume =
      u->add_option("--resume", raw.resume, "continue this run file at its first missing cell")
          ->type_name("RUN");
  std::vector<CLI::Option*> planned;
  planned.push_back(
      u->add_option("--grid", raw.grid, "the cells: 3x3 (the default) or 5x5")->type_name("NxN"));
  planned.push_back(u->add_option("--level", raw.level,
                                  "the grey level of the lit cell, R = G = B (default 255, white)")
                        ->type_name("LEVEL"));
  planned.push_back(
      u->add_option("--background", raw.background, "the grey around the cell (default 0)")
          ->type_name("LEVEL"));
  planned.push_back(
      u->add_option("--run", raw.run,
                    "the run file to write (default uniformity-DATE-TIME.ndjson here)")
          ->type_name("FILE"));
  addPattern(*u, raw, false);
  // With the option gone raw.insert stays empty, so patternFrom leaves the insertion unset. The
  // removal has to follow addPattern, which registers it.
  u->remove_option(u->get_option("--insert"));  // one level is shown: nothing dims between cells
  planned.push_back(u->get_option("--settle"));
  for (CLI::Option* o : planned) o->excludes(resume);
  u->add_option("--html", raw.html, "write the report as one HTML page")->type_name("FILE");
  u->add_option("--pdf", raw.pdf, "print the HTML page to PDF with Chromium")->type_name("FILE");
}

// The patch window and the pacing of calibrate and profile.
void addShownPatches(CLI::App& command, Raw& raw) {
  addDuration(command, raw, "FRAMES", "frame periods of each reading (default 60)");
  addRefresh(command, raw);
  addCcmx(command, raw);
  command
      .add_option("--window", raw.window,
                  "the patch window's share of the screen in % (default 10)")
      ->type_name("PERCENT");
  command.add_option("--background", raw.background, "the grey around the window (default 0)")
      ->type_name("LEVEL");
  command.add_option("--steps", raw.steps, "greys measured from black to white (default 33)")
      ->type_name("N");
  addPattern(command, raw, false);
}

// Unlike verify, calibrate has no run file or --resume, so nothing needs a planned list. What the
// options require of each other is checked in calibrateFrom.
void addCalibrate(CLI::App& app, Raw& raw) {
  CLI::App* c = app.add_subcommand(
      "calibrate",
      "measure the display through the pattern window and write curves that bring "
      "its greys to a target white and tone response");
  addShownPatches(*c, raw);
  // Goes to targetWhite, as for verify, so that measureFrom does not take the white aimed at for
  // the display's measured white.
  c->add_option("--white", raw.targetWhite,
                "the white aimed at: D65 (the default), D50, x,y or a colour temperature "
                "(6500K: CIE daylight)")
      ->type_name("WHITE");
  c->add_option("--eotf", raw.eotf,
                "the tone response: 2.2 (the default), 2.4, srgb, bt1886 or lstar")
      ->type_name("CURVE");
  c->add_option("--luminance", raw.luminance,
                "the white's luminance in cd/m^2, or native (the most the display gives at that "
                "white, the default)")
      ->type_name("CD|native");
  c->add_option("--black", raw.black, "the black's luminance in cd/m^2, or native (the default)")
      ->type_name("native|CD");
  // Not marked as required, because --adjust works without an output file; calibrateFrom demands
  // it in the other case.
  c->add_option("--out", raw.out, "the file of curves to write")->type_name("NAME");
  c->add_option("--goal", raw.goal,
                "stop refining once the greys' average dE2000 is at most this (default 0.5)")
      ->type_name("DE");
  c->add_option("--passes", raw.passes, "measure through the curves at most N times (default 4)")
      ->type_name("N");
  c->add_flag("--adjust", raw.adjust,
              "show white and, at every reading, how far it is from the target in luminance and "
              "in each of red, green and blue, for the monitor's own controls (until Ctrl-C)");
}

void addProfile(CLI::App& app, Raw& raw) {
  CLI::App* p = app.add_subcommand(
      "profile", "measure the display through the pattern window and write its ICC profile");
  addShownPatches(*p, raw);
  // Required by CLI11 itself, so profileFrom can build the name of a second file from it without
  // testing for an empty text; an explicitly empty name is stopped by refuseEmptyNames.
  p->add_option("--out", raw.out, "the ICC profile to write")->type_name("NAME.icc")->required();
  p->add_option("--curves", raw.curves,
                "measure through these calibration curves and keep them in the profile's vcgt")
      ->type_name("NAME");
  p->add_flag("--v4", raw.v4, "write ICC version 4.3 instead of 2.4");
  p->add_option("--cube", raw.cube, "also write a 3D LUT for video players (.cube)")
      ->type_name("FILE");
  p->add_option("--cube-size", raw.cubeSize, "points a side of the LUT: 17 or 33 (the default)")
      ->type_name("N");
  p->add_option("--cube-space", raw.cubeSpace,
                "what the LUT maps from: rec709 (with BT.1886, the default) or srgb")
      ->type_name("SPACE");
  p->add_option("--description", raw.description, "the profile's description")->type_name("TEXT");
  p->add_option("--copyright", raw.copyright, "the profile's copyright")->type_name("TEXT");
  p->add_option("--model", raw.model, "the display's model, as the profile names it")
      ->type_name("TEXT");
}

// Adds two commands that work from files alone, report and ccmx make. parseCommandLine refuses
// link options for both.
void addReport(CLI::App& app, Raw& raw) {
  CLI::App* report =
      app.add_subcommand("report", "the results of a run file again, without the instrument");
  // The run file is an input here. The branch for report passes it on without checkNewRun, which
  // would refuse a file that exists.
  report->add_option("RUN", raw.run, "the run file")->type_name("")->required();
  report->add_option("--html", raw.html, "write the report as one HTML page")->type_name("FILE");
  report->add_option("--compare", raw.compare, "put this run beside it (before and after)")
      ->type_name("RUN2");
  report->add_option("--cgats", raw.cgats, "write the readings as CGATS: RGB and X, Y, Z")
      ->type_name("FILE");
  report->add_option("--pdf", raw.pdf, "print the HTML page to PDF with Chromium")
      ->type_name("FILE");
  CLI::App* ccmx = app.add_subcommand("ccmx", "display-type corrections");
  ccmx->require_subcommand(1);
  CLI::App* make = ccmx->add_subcommand(
      "make", "a CCMX from a reference instrument's readings of the patches of a run");
  make->add_option("--reference", raw.reference,
                   "the reference's readings: CGATS with RGB_R RGB_G RGB_B XYZ_X XYZ_Y XYZ_Z")
      ->type_name("FILE")
      ->required();
  // Shares the field of --resume; parseCommandLine hands it to ccmxMake as the run file and
  // nothing is continued.
  make->add_option("--measured", raw.resume, "the run file of this instrument")
      ->type_name("RUN")
      ->required();
  make->add_option("--out", raw.out, "the CCMX file to write (a new file)")
      ->type_name("FILE")
      ->required();
  make->add_option("--display", raw.display, "the display's name for the file")->type_name("NAME");
}

// Given to CLI11 as a function, so the library is asked for its version just when --version is
// used. An empty answer leaves its line out.
std::string versionText() {
  std::string text = std::string("tqsense-cli ") + TQSENSE_VERSION;
  std::string library = libraryVersionText();
  if (!library.empty()) text += "\n" + library;
  return text + "\ncolour values: Little CMS";
}

// A file the run will write, refused before start-up when it cannot be one.
void checkOutput(const std::string& path, OutputKind kind, const char* option) {
  // An empty path means that the option was not given and passes. Otherwise outputRefusal returns
  // a reason, or an empty text when the path will do; kind says whether the file is to be new,
  // replaced or appended to.
  if (path.empty()) return;
  std::string why = outputRefusal(path, kind);
  if (!why.empty()) throw UsageError(std::string(option) + ": " + why);
}

// VID:PID or VID:PID,secondary=VID:PID, one to four hex digits each, as the library reads
// TQSENSE_USB.
bool isUsbIds(const std::string& text) {
  // regex_match has to cover the whole text, so "12:abcd" passes while "0x12:abcd" and "12:abcd,"
  // do not. The patterns are static and so compiled once.
  static const std::regex ids("[0-9A-Fa-f]{1,4}:[0-9A-Fa-f]{1,4}");
  static const std::regex both(
      "[0-9A-Fa-f]{1,4}:[0-9A-Fa-f]{1,4},secondary=[0-9A-Fa-f]{1,4}:[0-9A-Fa-f]{1,4}");
  return std::regex_match(text, ids) || std::regex_match(text, both);
}

// Checks the options that choose the link and returns the choice. At most one of --sim, --port and
// --driver may be given; with none of them and no --usb the driver is the default.
LinkChoice linkFrom(const Raw& raw) {
  // Each term counts as 0 or 1, so --sim with --port gives 2 and is refused.
  int links = !raw.sim.empty() + !raw.port.empty() + raw.driver;
  if (links > 1) throw UsageError("give one of --sim, --port and --driver");
  if (raw.usb && links > 0) {
    throw UsageError("--usb is the driver link over USB: give no --sim, --port or --driver");
  }
  // --usb may come without IDs, so the form is checked just when there is some text.
  if (raw.usb && !raw.usbIds.empty() && !isUsbIds(raw.usbIds)) {
    throw UsageError(
        "--usb takes VID:PID or VID:PID,secondary=VID:PID in hex, as lsusb shows them "
        "(got '" +
        raw.usbIds + "')");
  }
  if (raw.realTime && raw.sim.empty()) throw UsageError("--real-time needs --sim");
  // Looking the preset up now turns a misspelt name into a usage error instead of a failure at
  // start-up.
  if (!raw.sim.empty() && tqsim::findPreset(raw.sim) == nullptr) {
    throw UsageError("no simulator preset '" + raw.sim + "' (see --presets)");
  }
  if (!raw.trace.empty() && raw.port.empty()) throw UsageError("--trace needs --port");
  checkOutput(raw.trace, OutputKind::kReplace, "--trace");
  // The values are matched by position, so their order has to follow the members of LinkChoice.
  // raw.driver is not passed on: it serves the checks on conflicting options.
  return {raw.sim, raw.realTime, raw.port, raw.trace, raw.usb, raw.usbIds};
}

// Seconds of one measurement, which holds at most 0xFFFFFF microseconds.
double measurementSeconds(const std::string& text, const char* what) {
  // parseReal gets a wide range on purpose, so that a value such as "20" reaches the test below
  // and its message can explain the limit. The lower bound of 1e-6 is one microsecond.
  double seconds = parseReal(text, 0.0, 1e9, what);
  if (seconds < 1e-6 || seconds > kLongestMeasurementSeconds) {
    throw UsageError(std::string(what) + " must be above 0 and at most 16.777215 s, the longest " +
                     "that one measurement can hold (got '" + text + "')");
  }
  return seconds;
}

// --refresh-mode, or else the CCMX's DISPLAY_TYPE_REFRESH, or auto.
void refreshModeFrom(const Raw& raw, MeasureSettings& m) {
  // The command line wins over the CCMX file, and without either the default mode stays. m.ccmx
  // and m.refreshHz have to be set before this runs, which is why measureFrom calls it last.
  if (!raw.refreshMode.empty()) {
    if (raw.refreshMode == "auto") {
      m.refreshMode = RefreshMode::kAuto;
    } else if (raw.refreshMode == "refresh") {
      m.refreshMode = RefreshMode::kRefresh;
    } else if (raw.refreshMode == "steady") {
      m.refreshMode = RefreshMode::kSteady;
    } else {
      throw UsageError("--refresh-mode must be auto, refresh or steady (got '" + raw.refreshMode +
                       "')");
    }
    // Keeps where the mode came from, so that the error below can name the option or the file to
    // change.
    m.refreshModeFrom = "--refresh-mode";
  } else if (m.ccmx && m.ccmx->refreshDisplay) {
    // refreshDisplay is optional: a CCMX without the entry does not reach this line and leaves the
    // mode as it was, while an entry that says no selects steady.
    m.refreshMode = *m.ccmx->refreshDisplay ? RefreshMode::kRefresh : RefreshMode::kSteady;
    m.refreshModeFrom = "the CCMX file";
  }
  // Holds for both sources of the mode. For example, --refresh 60 with a CCMX for a steady display
  // is refused, and the message names the CCMX file; adding --refresh-mode refresh lets the rate
  // stand.
  if (m.refreshHz && m.refreshMode == RefreshMode::kSteady) {
    throw UsageError("--refresh gives a refresh rate, but the refresh mode is steady (from " +
                     m.refreshModeFrom + ")");
  }
}

// Converts the options of a reading for every command that is not an eeprom command, report or
// ccmx-make. Fields that a command never registered are still empty, so their settings keep the
// defaults of MeasureSettings.
MeasureSettings measureFrom(const Raw& raw, const std::string& command) {
  MeasureSettings m;
  bool free = command == "free";
  // The largest count depends on the command: 16777215 microseconds for free, 4294967295 for
  // readings and 65535 frames for the rest. So 0x10000 is accepted by readings and refused by xyz.
  if (!raw.count.empty()) {
    m.duration.count = free
                           ? parseInteger(raw.count, 1, 0xFFFFFF, "microseconds")
                           : parseInteger(raw.count, 1, command == "readings" ? 0xFFFFFFFF : 0xFFFF,
                                          "frame count");
  }
  if (!raw.seconds.empty()) m.duration.seconds = measurementSeconds(raw.seconds, "--seconds");
  // Needs no test for an empty text, as Raw starts with "1". The range excludes 0, which
  // parseCommandLine later uses to mark --watch.
  m.repeat = parseInteger(raw.repeat, 1, 1000000, "--repeat");
  if (!raw.interval.empty())
    m.intervalSeconds = parseReal(raw.interval, 0.0, 86400.0, "--interval");
  if (!raw.refresh.empty()) m.refreshHz = parseReal(raw.refresh, 10.0, 1000.0, "--refresh");
  m.adaptive = raw.adaptive;
  // --max-seconds is converted before --min-seconds because the comparison below uses
  // m.maxSeconds, either the given value or the default. With --max-seconds 10, a --min-seconds of
  // 12 is refused.
  if (!raw.maxSeconds.empty()) {
    if (!raw.adaptive) throw UsageError("--max-seconds needs --adaptive");
    m.maxSeconds = measurementSeconds(raw.maxSeconds, "--max-seconds");
  }
  if (!raw.minSeconds.empty()) {
    if (!raw.adaptive) throw UsageError("--min-seconds needs --adaptive");
    m.minSeconds = measurementSeconds(raw.minSeconds, "--min-seconds");
    if (*m.minSeconds > m.maxSeconds) {
      throw UsageError("--min-seconds (" + raw.minSeconds + ") is above --max-seconds");
    }
  }
  // The word first is caught here, so displayWhite is not asked to read it as a colour.
  m.whiteFromFirst = raw.whiteFromFirst || raw.white == "first";
  if (!raw.white.empty() && !m.whiteFromFirst) m.white = displayWhite(raw.white);
  // Loaded before refreshModeFrom, which may take the refresh mode from it.
  if (!raw.ccmx.empty()) m.ccmx = loadCcmx(raw.ccmx);
  refreshModeFrom(raw, m);
  return m;
}

// Converts the options for comparing, logging and plotting spot readings. It also runs for
// commands without these options, where the texts are empty and the defaults stay.
SpotSettings spotFrom(const Raw& raw) {
  SpotSettings s;
  s.watch = raw.watch;
  // The default text "1" counts as not given. Any other value clashes with --watch, which has no
  // end of its own.
  if (raw.watch && raw.repeat != "1")
    throw UsageError("--watch reads until Ctrl-C: give no --repeat");
  if (!raw.reference.empty()) {
    s.reference = loadReference(raw.reference);
    // The text as typed is kept beside the loaded colour, as the source of the reference.
    s.referenceSource = raw.reference;
  }
  // The locus is settled before the target, because parseTarget needs it to turn a colour
  // temperature such as 6500K into a white point.
  if (!raw.locus.empty()) {
    if (raw.locus != "daylight" && raw.locus != "planckian") {
      throw UsageError("--locus must be daylight or planckian (got '" + raw.locus + "')");
    }
    s.planckianLocus = raw.locus == "planckian";
  }
  if (!raw.target.empty()) s.target = parseTarget(raw.target, s.planckianLocus);
  // A tolerance needs something to compare with; without this check a run could pass with nothing
  // having been judged.
  if (!raw.tolerance.empty()) {
    s.tolerance = parseReal(raw.tolerance, 0.0, 1000.0, "--tolerance");
    if (raw.reference.empty() && raw.target.empty()) {
      throw UsageError("--tolerance needs --reference or --target to compare with");
    }
  }
  s.log = raw.log;
  s.plot = raw.plot;
  // The log grows from run to run and so is checked for appending, while the plot is drawn anew
  // and may replace a file.
  checkOutput(s.log, OutputKind::kAppend, "--log");
  checkOutput(s.plot, OutputKind::kReplace, "--plot");
  if (!raw.plotSpace.empty()) {
    if (raw.plotSpace != "xy" && raw.plotSpace != "uv") {
      throw UsageError("--plot-space must be xy or uv (got '" + raw.plotSpace + "')");
    }
    if (raw.plot.empty()) throw UsageError("--plot-space needs --plot");
    s.plotUv = raw.plotSpace == "uv";
  }
  if (!raw.plotGamut.empty()) {
    if (raw.plot.empty()) throw UsageError("--plot-gamut needs --plot");
    // The defaults are dropped first, so --plot-gamut p3 draws p3 alone and does not add it to
    // srgb.
    s.plotGamuts.clear();
    std::string list = raw.plotGamut;
    // Names are compared in lower case, so "P3" works. The cast to unsigned char is needed because
    // tolower is undefined for negative values, which a plain char can hold.
    for (char& ch : list) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Walks the list item by item. For "srgb,p3" the first comma is at 4 and gives "srgb"; start
    // becomes 5, no further comma is found, substr runs to the end with "p3" and the loop stops.
    for (size_t start = 0;;) {
      size_t comma = list.find(',', start);
      std::string name = list.substr(start, comma - start);
      const std::vector<std::string>& known = plotGamutNames();
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        throw UsageError("--plot-gamut takes srgb, p3 and rec2020 (got '" + raw.plotGamut + "')");
      }
      // A repeated name is kept once, in its first place: "p3,srgb,p3" gives p3 and srgb.
      if (std::find(s.plotGamuts.begin(), s.plotGamuts.end(), name) == s.plotGamuts.end()) {
        s.plotGamuts.push_back(name);
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return s;
}

// A session and contrast talk to a person when standard input is a terminal and to a program
// otherwise; --watch redraws its block on a terminal and prints JSON lines elsewhere.
Format formatFor(const Plan& plan, const Raw& raw) {
  // findCommand cannot return null here, because parseCommandLine has already refused a line
  // without a known command.
  bool live = findCommand(plan.command)->live;  // session and contrast
  // An ordinary command prints one document at the end, so the flags alone decide: JSON, CSV or
  // text.
  if (!live && !plan.spot.watch)
    return raw.json ? Format::kJson : raw.csv ? Format::kCsv : Format::kText;
  if (raw.csv)
    throw UsageError("--csv does not go with " + plan.command + " or --watch: use --json");
  // The stream looked at depends on who is served. session and contrast take requests, so standard
  // input counts; a watched xyz only prints, so standard output counts, and piping it gives JSON
  // lines. --json forces them in either case.
  if (raw.json || !(live ? isTerminal(stdin) : isTerminal(stdout))) return Format::kJsonLines;
  // A session at a keyboard with --watch redraws its block when its output is also a terminal.
  // With the output redirected it falls back to kLive.
  return plan.spot.watch && isTerminal(stdout) ? Format::kWatch : Format::kLive;
}

// Fills the settings for dump, write or restore. The final branch serves restore, so a new eeprom
// subcommand needs a branch of its own before it.
EepromSettings eepromFrom(const Raw& raw, const std::string& command) {
  EepromSettings e;
  e.force = raw.force;
  e.otherUnit = raw.otherUnit;
  e.dryRun = raw.dryRun;
  e.backupDir = raw.backupDir;
  e.file = raw.file;
  if (command == "eeprom-dump") {
    e.address = raw.address.empty() ? 0 : parseInteger(raw.address, 0, kMemoryBytes - 1, "address");
    // The address is at most kMemoryBytes - 1, so at least one byte is left and the subtraction
    // cannot wrap. Using the rest as the upper limit of the count keeps the dump from running past
    // the end of memory.
    uint32_t left = kMemoryBytes - e.address;
    e.count = raw.eepromCount.empty() ? left : parseInteger(raw.eepromCount, 1, left, "byte count");
    checkOutput(e.file, OutputKind::kNew, "--out");
  } else if (command == "eeprom-write") {
    e.address = parseInteger(raw.address, 0, kMemoryBytes - 1, "address");
    e.value = parseInteger(raw.value, 0, 255, "value");
    // The test covers the byte after the address as well, because a write rewrites that too.
    // --dry-run does not replace --force here.
    if (writeTouchesCalibration(e.address) && !e.force) {
      throw UsageError(
          formatted("address 0x%04X: a write there changes the calibration region (addresses 0 "
                    "to 511; a write also rewrites the byte after it): add --force to write it "
                    "anyway, after a backup",
                    e.address));
    }
  } else {
    // Without --at the image starts at the default address. atGiven is kept apart from the
    // address, since an explicit --at 0 could not otherwise be told from no --at.
    if (!raw.at.empty()) {
      e.address = parseInteger(raw.at, 0, kMemoryBytes - 1, "--at");
      e.atGiven = true;
    }
    std::string bytes = readInputFile(e.file, kMaxImageBytes, "memory image");
    // The room shrinks with the start address: with --at 16 the image may hold kMemoryBytes - 16
    // bytes. A longer file is refused as a whole and not cut.
    uint32_t room = kMemoryBytes - e.address;
    if (bytes.size() > room) {
      throw UsageError(e.file + " holds " + std::to_string(bytes.size()) +
                       " bytes; from its address on it may hold 1 to " + std::to_string(room));
    }
    e.image.assign(bytes.begin(), bytes.end());
  }
  return e;
}

// Writes through the references only for options that were given, so the defaults of the caller's
// settings survive. verify, calibrate and profile share it.
void windowFrom(const Raw& raw, double& windowPercent, int& background) {
  if (!raw.window.empty()) windowPercent = parseReal(raw.window, 0.1, 100.0, "--window");
  if (!raw.background.empty()) {
    background = static_cast<int>(parseInteger(raw.background, 0, 255, "--background"));
  }
}

// A run file to continue: it exists, and the tool may append to it.
void checkRunToContinue(const std::string& path, const char* option) {
  // The overload with an error code does not throw; a path that cannot be examined counts as
  // missing and ends in the usage error below.
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) {
    throw UsageError(std::string(option) + ": no run file " + printable(path));
  }
  checkOutput(path, OutputKind::kAppend, option);
}

// A new run file (or none named: the command names one): nothing is there by that name yet.
void checkNewRun(const std::string& path) {
  // symlink_status does not follow links, so a link whose target is missing still counts as
  // something there and is refused. An empty path skips the test, as the command then picks the
  // name.
  std::error_code ignored;
  if (!path.empty() && std::filesystem::symlink_status(path, ignored).type() !=
                           std::filesystem::file_type::not_found) {
    throw UsageError(printable(path) + " exists: give a new run file, or --resume it to continue");
  }
  checkOutput(path, OutputKind::kNew, "--run");
}

// --html, --pdf and --resume, which verify and uniformity take alike. True when the command
// continues a run: the run file then holds its other settings.
template <class Settings>
bool reportsAndResumeFrom(const Raw& raw, Settings& s) {
  // Works for each settings type with the members html, pdf, run and resume. The report files are
  // handled before the test for --resume, so they apply to new and continued runs alike.
  checkOutput(raw.html, OutputKind::kReplace, "--html");
  checkOutput(raw.pdf, OutputKind::kReplace, "--pdf");
  s.html = raw.html;
  s.pdf = raw.pdf;
  // False tells the caller to convert the options that plan a new run; after true it returns at
  // once, leaving them at their defaults.
  if (raw.resume.empty()) return false;
  s.run = raw.resume;
  s.resume = true;
  checkRunToContinue(s.run, "--resume");
  return true;
}

// Builds either a continued run, which takes its plan from the run file, or a new one from the
// options. The patch sets are loaded before the target, because a target from a profile is worked
// out for these patches.
VerifySettings verifyFrom(const Raw& raw) {
  VerifySettings v;
  if (reportsAndResumeFrom(raw, v)) {
    if (!raw.retake.empty()) v.retake = parseIndexes(raw.retake, "--retake");
    return v;
  }
  std::vector<std::string> patches = raw.patches;
  if (patches.empty()) patches = {"greyscale", "primaries", "secondaries"};
  v.sets = loadPatchSets(patches);
  // With a profile the space, tone curve and white come from it, so giving them as well is
  // refused. --luminance and --absolute go with both kinds of target and are passed on in either
  // branch.
  if (!raw.profile.empty()) {
    if (!raw.targetSpace.empty() || !raw.eotf.empty() || !raw.targetWhite.empty()) {
      throw UsageError(
          "--profile is the target: each patch is compared with what the profile predicts, so "
          "--target-space, --eotf and --white do not go with it");
    }
    v.target = profileTargetJson(raw.profile, v.sets, raw.luminance, raw.absolute);
  } else {
    // Only the space gets its default here. The curve, white and luminance are passed on even when
    // empty, since their defaults depend on the space.
    v.target = targetJson(raw.targetSpace.empty() ? "srgb" : raw.targetSpace, raw.eotf,
                          raw.targetWhite, raw.luminance, raw.absolute);
  }
  if (!raw.verifyTolerance.empty()) v.tolerance = parseVerifyTolerance(raw.verifyTolerance);
  if (!raw.order.empty() && raw.order != "kept" && raw.order != "luminance") {
    throw UsageError("--order must be kept or luminance (got '" + raw.order + "')");
  }
  v.byLuminance = raw.order == "luminance";
  if (!raw.driftCheck.empty())
    v.driftCheck = parseInteger(raw.driftCheck, 1, 10000, "--drift-check");
  windowFrom(raw, v.windowPercent, v.background);
  if (!raw.curves.empty()) v.curves = readCurvesFile(raw.curves, "--curves");
  v.run = raw.run;
  // A new run must not start in a file that exists; continuing one takes --resume, which has
  // returned further up.
  checkNewRun(v.run);
  return v;
}

// session --run: a verify run that the session's retakes can be appended to.
std::string retakeRunFrom(const Raw& raw, const Plan& plan) {
  // Reads plan.pattern, so parseCommandLine has to fill that in before calling this.
  if (!plan.pattern.enabled) {
    throw UsageError("--run needs --pattern: retake shows the run's patches in the pattern window");
  }
  checkRunToContinue(raw.run, "--run");
  // The result is dropped, as the plan carries just the path.
  readVerifyRun(raw.run);
  return raw.run;
}

// Mirrors verifyFrom: a continued run returns early, a new one converts its grid, level and
// background. It does not use windowFrom, because uniformity has no --window.
UniformitySettings uniformityFrom(const Raw& raw) {
  UniformitySettings u;
  if (reportsAndResumeFrom(raw, u)) return u;
  if (!raw.grid.empty()) u.grid = parseGrid(raw.grid);
  if (!raw.level.empty()) u.level = static_cast<int>(parseInteger(raw.level, 0, 255, "--level"));
  if (!raw.background.empty()) {
    u.background = static_cast<int>(parseInteger(raw.background, 0, 255, "--background"));
  }
  u.run = raw.run;
  checkNewRun(u.run);
  return u;
}

// Returns no value for an option left out and for the word in native, so the caller treats both as
// what the display gives. "120" returns 120.0; the upper limit is 10000 cd/m^2.
std::optional<double> luminanceOr(const std::string& text, const char* native, double lowest,
                                  const char* option) {
  if (text.empty() || text == native) return std::nullopt;
  return parseReal(text, lowest, 10000.0, option);
}

CalibrateSettings calibrateFrom(const Raw& raw) {
  CalibrateSettings c;
  // With --adjust alone raw.out may be empty, and checkOutput below lets an empty path pass.
  if (!raw.adjust && raw.out.empty()) throw UsageError("calibrate needs --out NAME");
  checkOutput(raw.out, OutputKind::kReplace, "--out");
  c.out = raw.out;
  c.adjust = raw.adjust;
  if (!raw.targetWhite.empty()) {
    // false selects the daylight locus, so 6500K means CIE daylight here; calibrate has no --locus
    // to change that.
    Target t = parseTarget(raw.targetWhite, false);
    c.whiteName = t.name;
    c.white = t.xy;
  }
  if (!raw.eotf.empty()) {
    // An unknown name and pq share one message: pq is a curve that verify accepts but calibrate
    // does not offer.
    std::optional<tqcolour::Eotf> e = tqcolour::eotfByName(raw.eotf);
    if (!e || e->kind == tqcolour::Eotf::kPq) {
      throw UsageError(
          "--eotf must be 2.2, 2.4 (a power from 1 to 4), srgb, bt1886 or lstar (got '" +
          printable(raw.eotf) + "')");
    }
    c.eotf = *e;
  }
  c.luminance = luminanceOr(raw.luminance, "native", 1.0, "--luminance");
  c.black = luminanceOr(raw.black, "native", 0.0, "--black");
  // The two can be compared only when both are numbers, since a native level is not known before
  // measuring. Equal values are refused too, for example 100 and 100, as they leave no range
  // between black and white.
  if (c.luminance && c.black && *c.black >= *c.luminance) {
    throw UsageError("--black must be darker than --luminance");
  }
  if (!raw.goal.empty()) c.goal = parseReal(raw.goal, 0.05, 10.0, "--goal");
  if (!raw.passes.empty()) c.passes = parseInteger(raw.passes, 1, 20, "--passes");
  if (!raw.steps.empty()) c.steps = parseInteger(raw.steps, 5, 256, "--steps");
  windowFrom(raw, c.windowPercent, c.background);
  return c;
}

// Converts the options of profile. The output names are checked first, so a file that cannot be
// written is reported before the curves are loaded.
ProfileSettings profileFrom(const Raw& raw) {
  ProfileSettings p;
  checkOutput(raw.out, OutputKind::kReplace, "--out");
  checkOutput(raw.cube, OutputKind::kReplace, "--cube");
  // A file beside the profile, for example display.icc.ndjson for display.icc, has to be new even
  // though the profile itself may be replaced. Running again with the same --out is therefore
  // refused while that file is there.
  checkOutput(raw.out + ".ndjson", OutputKind::kNew, "--out");
  p.out = raw.out;
  p.cube = raw.cube;
  if (!raw.curves.empty()) {
    p.curvesFile = raw.curves;
    p.curves = loadCurvesFile(raw.curves, "--curves");
  }
  p.v4 = raw.v4;
  if (!raw.cubeSize.empty()) {
    if (raw.cubeSize != "17" && raw.cubeSize != "33") {
      throw UsageError("--cube-size must be 17 or 33 (got '" + printable(raw.cubeSize) + "')");
    }
    // stoi cannot fail here, since the text has just been found to be "17" or "33".
    p.cubeSize = std::stoi(raw.cubeSize);
  }
  if (!raw.cubeSpace.empty() && raw.cubeSpace != "rec709" && raw.cubeSpace != "srgb") {
    throw UsageError("--cube-space must be rec709 or srgb (got '" + printable(raw.cubeSpace) +
                     "')");
  }
  p.cubeSrgb = raw.cubeSpace == "srgb";
  p.description = raw.description;
  p.copyright = raw.copyright;
  p.model = raw.model;
  if (!raw.steps.empty()) p.steps = parseInteger(raw.steps, 5, 256, "--steps");
  windowFrom(raw, p.windowPercent, p.background);
  return p;
}

// get_subcommands without a filter returns the subcommands found on the line, not those
// registered. "verify" gives "verify", "ccmx make" gives "ccmx-make", and a line without a command
// gives an empty name, which parseCommandLine refuses.
std::string commandOf(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) {
    if (sub->get_name() != "eeprom" && sub->get_name() != "ccmx") return sub->get_name();
    for (const CLI::App* inner : sub->get_subcommands()) {
      return sub->get_name() + "-" + inner->get_name();
    }
  }
  return "";
}

// Makes a plan that has something to show instead of a command to run; its other members keep
// their defaults.
Plan showPlan(Plan::Exit exit, const std::string& shown) {
  Plan plan;
  plan.exit = exit;
  plan.shown = shown;
  return plan;
}

// An option given with an empty value would otherwise read as not given at all.
void refuseEmptyNames(const CLI::App& app) {
  for (const CLI::App* sub : app.get_subcommands()) {
    for (const char* name :
         {"--ccmx", "--out", "--curves", "--profile", "--backup-dir", "--log", "--plot", "--run",
          "--resume", "--html", "--cgats", "--pdf", "--compare", "--reference", "--measured"}) {
      // A subcommand without this option gives null instead of an exception, so one list of names
      // serves them all.
      const CLI::Option* option = sub->get_option_no_throw(name);
      if (option != nullptr && option->count() > 0 && option->as<std::string>().empty()) {
        throw UsageError(std::string(name) + " needs a name, not an empty one");
      }
    }
    // Goes down into the inner commands, so that eeprom dump --out and ccmx make --measured are
    // covered as well.
    refuseEmptyNames(*sub);
  }
}

}  // namespace

// Registers the options, parses the line and converts what it found into a Plan. Help, version and
// the list of presets return early with their own kind of plan; what cannot be used leaves as
// UsageError.
Plan parseCommandLine(int argc, char** argv) {
  // CLI11 keeps references to these fields and writes to them during parse, so raw has to outlive
  // app; being declared first, it is destroyed last.
  Raw raw;
  CLI::App app("Starts the tqsense instrument, runs one command and shuts it down.", "tqsense-cli");
  app.set_version_flag("--version", versionText, "print the version and exit");
  app.footer(kFooter);
  // Lets the general options also stand after the command, as in "xyz --json".
  app.fallthrough();
  // No subcommand is allowed at this stage so that --presets can stand alone; a line that lacks
  // one otherwise is refused after parsing. More than one is an error, which the shared fields of
  // Raw depend on.
  app.require_subcommand(0, 1);
  app.add_option("--sim", raw.sim, "the simulated instrument in this process (see --presets)")
      ->type_name("PRESET");
  app.add_flag("--real-time", raw.realTime, "let the simulated instrument take real time");
  app.add_option("--port", raw.port, "a serial port: a tty such as /dev/ttyUSB0, or COM3")
      ->type_name("PATH");
  app.add_flag("--driver", raw.driver, "the kernel driver's device object (the default)");
#ifndef _WIN32
  // The value is optional, so the text cannot show whether --usb was given. The option is kept to
  // ask for its count after parsing.
  CLI::Option* usb = app.add_option("--usb", raw.usbIds,
                                    "the instrument on USB (the driver link on Linux), with its "
                                    "IDs in hex or else those of TQSENSE_USB (ports lists "
                                    "candidates)")
                         ->expected(0, 1)
                         ->type_name("[VID:PID[,secondary=VID:PID]]");
#endif
  CLI::Option* json = app.add_flag("--json", raw.json, "print one JSON document");
  app.add_flag("--csv", raw.csv, "print comma-separated values")->excludes(json);
  app.add_flag("--presets", raw.presets, "list the simulator's displays and exit");
  app.add_option("--trace", raw.trace,
                 "write every frame sent and received on the port, time-stamped, as hex")
      ->type_name("FILE");

  app.add_subcommand("info", "model code, calibration version and serial number");
  addRepeat(*app.add_subcommand("rate", "measure the display's refresh rate"), raw);
  // Both commands take the same options and differ in name and help text, so one loop registers
  // them and keeps them alike.
  for (auto [name, help] : {std::pair{"xyz", "X, Y, Z in cd/m^2 and colour values"},
                            std::pair{"xyz-linear", "the same without the quadratic correction"}}) {
    CLI::App* xyz = addMeasurement(app, raw, name, help);
    addAdaptive(*xyz, raw);
    addColour(*xyz, raw);
    addSpot(*xyz, raw, true);
  }
  // session gets no --repeat, because readings are taken on request; raw.repeat stays "1" and
  // --watch is accepted.
  CLI::App* session = app.add_subcommand(
      "session",
      "start once and take readings on request: keys on a terminal, commands a line "
      "from a program");
  addDuration(*session, raw, "FRAMES", "frame periods of each reading (default 60)");
  addRefresh(*session, raw);
  addColour(*session, raw);
  addSpot(*session, raw, true);
  addPattern(*session, raw);
  session
      ->add_option("--run", raw.run,
                   "a verify run file, with --pattern: the retake N command shows and reads its "
                   "patch N again and appends the reading")
      ->type_name("RUN");
  CLI::App* contrast =
      app.add_subcommand("contrast", "the contrast ratio: a reading of white, then of black");
  addDuration(*contrast, raw, "FRAMES", "frame periods of each reading (default 60)");
  addRefresh(*contrast, raw);
  // No --interval here: one reading of contrast is a pair of patches.
  addRepeat(*contrast, raw, false);
  addAdaptive(*contrast, raw);
  addCcmx(*contrast, raw);
  // Registered directly, since contrast takes the log but none of the other options that addSpot
  // would bring.
  contrast->add_option("--log", raw.log, "append one JSON line per reading to FILE")
      ->type_name("FILE");
  addMeasurement(app, raw, "readings", "counts and edge times of the eight channels");
  addMeasurement(app, raw, "raw", "the pulse count of channel 0");
  // Not built with addMeasurement, because its count is in microseconds and it takes no refresh
  // options.
  CLI::App* free = app.add_subcommand("free", "free-running readings of the eight channels");
  addDuration(*free, raw, "MICROS", "microseconds to measure over (default 100000)");
  addRepeat(*free, raw);
  addEeprom(app, raw);
  addVerify(app, raw);
  addCalibrate(app, raw);
  addProfile(app, raw);
  addUniformity(app, raw);
  addReport(app, raw);
#ifdef _WIN32
  app.add_subcommand("ports", "list the serial ports: USB adapter, by-id path, busy or not");
#else
  app.add_subcommand("ports",
                     "list the serial ports (USB adapter, by-id path, busy or not) and the USB "
                     "devices that may be the instrument");
#endif

  try {
    // The handlers for help and version have to come before ParseError, which is their base class
    // in CLI11 and would otherwise turn --help into a usage error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::ostringstream out, err;
    // exit writes the help into the string streams instead of the console, so the caller decides
    // where and when it is printed. The code it returns is not needed.
    app.exit(e, out, err);
    return showPlan(Plan::kHelp, out.str());
  } catch (const CLI::CallForVersion& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    return showPlan(Plan::kVersion, out.str());
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
#ifndef _WIN32
  // Set from the count, so --usb without IDs also selects the link. On Windows the option does not
  // exist and usb stays false.
  raw.usb = usb->count() > 0;
#endif
  Plan plan;
  // Comes before the checks on the command and the link, so --presets needs neither.
  if (raw.presets) return showPlan(Plan::kPresets, "");
  // Has to run before the converters, which take an empty text as an option not given and would
  // quietly ignore it.
  refuseEmptyNames(app);
  plan.command = commandOf(app);
  if (findCommand(plan.command) == nullptr) throw UsageError("no command given");
  // Checked for every command, so a faulty combination of link options is reported before the
  // refusals below, which concern commands that open no link.
  plan.link = linkFrom(raw);
  if (plan.command == "ports" && (!raw.sim.empty() || !raw.port.empty() || raw.driver || raw.usb)) {
    throw UsageError("ports opens no link: give no --sim, --port, --usb or --driver");
  }
  bool offline = plan.command == "report" || plan.command == "ccmx-make";
  if (offline && (!raw.sim.empty() || !raw.port.empty() || raw.driver || raw.usb)) {
    throw UsageError(plan.command + " reads files only: give no --sim, --port, --usb or --driver");
  }
  // rfind with position 0 tests for the prefix. The branches for eeprom, report and ccmx-make
  // leave plan.measure and plan.spot at their defaults.
  if (plan.command.rfind("eeprom-", 0) == 0) {
    plan.eeprom = eepromFrom(raw, plan.command);
  } else if (plan.command == "report") {
    checkOutput(raw.html, OutputKind::kReplace, "--html");
    checkOutput(raw.cgats, OutputKind::kReplace, "--cgats");
    checkOutput(raw.pdf, OutputKind::kReplace, "--pdf");
    // Matched by position with the members of the report settings; two paths swapped here would
    // still compile.
    plan.report = {raw.run, raw.compare, raw.html, raw.cgats, raw.pdf};
  } else if (plan.command == "ccmx-make") {
    checkOutput(raw.out, OutputKind::kNew, "--out");
    plan.ccmxMake = {raw.reference, raw.resume, raw.out, raw.display};
  } else {
    // At most one of these four applies. Other commands, such as info, rate and ports, go straight
    // to the common settings, where options they do not have are empty and change nothing.
    if (plan.command == "verify") plan.verify = verifyFrom(raw);
    if (plan.command == "calibrate") plan.calibrate = calibrateFrom(raw);
    if (plan.command == "profile") plan.profile = profileFrom(raw);
    if (plan.command == "uniformity") plan.uniformity = uniformityFrom(raw);
    plan.measure = measureFrom(raw, plan.command);
    plan.spot = spotFrom(raw);
    // 0 marks a run without a fixed number of readings. It is set after measureFrom, whose range
    // starts at 1, so a user cannot enter it with --repeat.
    if (plan.spot.watch) plan.measure.repeat = 0;
  }
  bool shows = plan.command == "verify" || plan.command == "calibrate" ||
               plan.command == "profile" || plan.command == "uniformity";
  if (plan.command == "session" || shows) {
    // For session the window stays optional and its options are refused without it; the other four
    // always have it.
    plan.pattern = patternFrom(raw, shows);
    // A patch is read 200 ms after it is painted unless --settle says otherwise.
    if (shows && raw.settle.empty()) plan.pattern.settle.milliseconds = 200.0;
  }
  // raw.run is tested together with the command because verify, uniformity and report fill the
  // same field with another meaning.
  if (plan.command == "session" && !raw.run.empty()) plan.pattern.run = retakeRunFrom(raw, plan);
  // Comes last because it reads plan.command and plan.spot.watch.
  plan.format = formatFor(plan, raw);
  return plan;
}

}  // namespace cli

namespace cli {

// Looks at the bare words without CLI11, so it gives an answer even for a line that
// parseCommandLine refuses. --json wins in either order: after "--csv --json" and after "--json
// --csv" the result is kJson.
Format requestedFormat(int argc, char** argv) {
  Format format = Format::kText;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "--json") format = Format::kJson;
    if (word == "--csv" && format == Format::kText) format = Format::kCsv;
  }
  return format;
}

}  // namespace cli
