// The pattern window's settings (session --pattern) and the words of a session's `patch`
// command, each number checked with its range in the message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pattern/pattern_server.h"

namespace cli {

// How long a patch is left to settle after the page has painted it: a fixed wait, or short
// readings repeated until two agree (auto).
struct Settle {
  bool automatic = false;
  double milliseconds = 0.0;
};

// Pattern insertion for displays that dim on bright content: after every EVERY patches the
// screen shows the grey LEVEL for SECONDS, before the next.
struct Insertion {
  int level = 0;
  double seconds = 0.0;
  uint32_t every = 1;
};

struct PatternSettings {
  bool enabled = false;  // --pattern, or --listen
  pattern::ServerSettings server;
  bool listenGiven = false;  // --listen: reachable from other devices
  Settle settle;
  std::optional<Insertion> insertion;
  std::string run;  // session --run RUN: the verify run whose patches `retake` takes again
};

// --settle MS (0 to 60000) or auto.
Settle parseSettle(const std::string& text);
// --insert LEVEL,SECONDS,EVERY: LEVEL 0 to 255, SECONDS 0 to 600, EVERY 1 or more.
Insertion parseInsert(const std::string& text);
// --listen ADDR:PORT: a numeric IPv4 address of this computer (not 0.0.0.0, which names none
// the page could be opened at) and a port from 1 to 65535.
void parseListen(const std::string& text, pattern::ServerSettings& server);

// patch R G B [--window PERCENT] [--at X,Y] [--background LEVEL] [--legal] [--settle MS|auto]
struct PatchCommand {
  pattern::Patch patch;
  Settle settle;
};
PatchCommand parsePatchCommand(const std::vector<std::string>& words, const Settle& fallback);

}  // namespace cli
