/*
 * Turns the text of the pattern window's options and of a session's patch command into settings.
 * Each parser checks the shape of its text, hands the numbers to shared parsers together with
 * their allowed range, and throws UsageError when the shape is wrong. Nothing is kept between
 * calls. The patch command starts from a settle value given by its caller, and its own --settle
 * goes through the same parser as the option.
 */
#include "command_line/pattern_settings.h"

#include <sstream>

#include "command_line/numbers.h"

namespace cli {
namespace {

constexpr double kLongestSettleMs = 60000.0;
constexpr double kLongestInsertSeconds = 600.0;

std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  // std::getline yields no field after a final separator, so the empty one is added here: "20,5,"
  // gives three parts, the last empty, and not two. Empty text gives no parts at all.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

// The range is checked before the cast, so narrowing to int loses nothing.
int level(const std::string& text, const std::string& what) {
  return static_cast<int>(parseInteger(text, 0, 255, what));
}

}  // namespace

Settle parseSettle(const std::string& text) {
  Settle s;
  if (text == "auto") {
    // The milliseconds stay 0 here, so a reader must test automatic first or it would see no wait
    // at all.
    s.automatic = true;
  } else {
    s.milliseconds = parseReal(text, 0.0, kLongestSettleMs, "--settle (milliseconds, or auto)");
  }
  return s;
}

Insertion parseInsert(const std::string& text) {
  std::vector<std::string> p = splitAt(text, ',');
  if (p.size() != 3) throw UsageError("--insert takes LEVEL,SECONDS,EVERY (got '" + text + "')");
  Insertion i;
  i.level = level(p[0], "--insert's LEVEL");
  i.seconds = parseReal(p[1], 0.0, kLongestInsertSeconds, "--insert's SECONDS");
  i.every = parseInteger(p[2], 1, 1000000, "--insert's EVERY");
  return i;
}

void parseListen(const std::string& text, pattern::ServerSettings& server) {
  // Splitting at the last colon leaves an earlier one in the host, where the digit test refuses
  // it.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw UsageError("--listen takes ADDR:PORT (got '" + text + "')");
  std::string host = text.substr(0, colon);
  std::vector<std::string> octets = splitAt(host, '.');
  bool numeric = octets.size() == 4;
  for (const std::string& o : octets) {
    // The order matters: std::stoi is reached only with one to three digits, so it can neither
    // throw nor overflow. A leading zero is refused because some address parsers read such a
    // number as octal, where 010 means 8.
    numeric = numeric && !o.empty() && o.size() <= 3 &&
              o.find_first_not_of("0123456789") == std::string::npos && std::stoi(o) <= 255 &&
              (o.size() == 1 || o[0] != '0');
  }
  if (!numeric) {
    throw UsageError(
        "--listen: ADDR must be an IPv4 address of this computer, such as "
        "192.168.1.20 (got '" +
        host + "')");
  }
  if (host == "0.0.0.0") {
    throw UsageError(
        "--listen: give the address of this computer that the screen's device "
        "reaches, such as 192.168.1.20, not 0.0.0.0");
  }
  server.host = host;
  server.port =
      static_cast<uint16_t>(parseInteger(text.substr(colon + 1), 1, 65535, "--listen's PORT"));
}

PatchCommand parsePatchCommand(const std::vector<std::string>& w, const Settle& fallback) {
  const char kForm[] =
      "patch R G B [--window PERCENT] [--at X,Y] [--background LEVEL] [--legal] "
      "[--settle MS|auto]";
  // Word 0 is the command itself, so three levels need at least four words.
  if (w.size() < 4) throw UsageError(std::string("expected ") + kForm);
  PatchCommand c;
  c.settle = fallback;
  for (size_t i = 0; i < 3; ++i) c.patch.rgb[i] = level(w[i + 1], "patch's RGB level");
  for (size_t i = 4; i < w.size(); ++i) {
    const std::string& option = w[i];
    // This option has no value, so it is handled before the check for a following word; otherwise
    // it would fail as the last word.
    if (option == "--legal") {
      c.patch.videoLegal = true;
      continue;
    }
    if (i + 1 >= w.size()) throw UsageError("patch: " + option + " needs a value; " + kForm);
    // Steps over the value, so the loop goes on at the next option. When an option is repeated,
    // the last one wins.
    const std::string& value = w[++i];
    if (option == "--window") {
      c.patch.windowPercent =
          parseReal(value, 0.01, 100.0, "patch --window (percent of the screen)");
    } else if (option == "--at") {
      std::vector<std::string> xy = splitAt(value, ',');
      if (xy.size() != 2)
        throw UsageError("patch --at takes X,Y, each 0 to 1 (got '" + value + "')");
      c.patch.position = std::array<double, 2>{parseReal(xy[0], 0.0, 1.0, "patch --at's X"),
                                               parseReal(xy[1], 0.0, 1.0, "patch --at's Y")};
    } else if (option == "--background") {
      c.patch.background = level(value, "patch --background");
    } else if (option == "--settle") {
      c.settle = parseSettle(value);
    } else {
      throw UsageError("patch: unknown option '" + option + "'; " + kForm);
    }
  }
  return c;
}

}  // namespace cli
