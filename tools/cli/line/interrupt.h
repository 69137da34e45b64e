// Ctrl-C, SIGTERM and SIGHUP: the first one lets the running call end (the serial callbacks fail
// at once), the tool then shuts the instrument down and prints what it measured, and exits with
// 128 + the signal's number; a second one exits at once. Inside a Defer scope (a write to
// calibration memory and its read-back) the callbacks go on, and the command stops after it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace cli {
namespace interrupt {

// The status the serial callbacks return once interrupted: EINTR, or ERROR_OPERATION_ABORTED on
// Windows.
extern const uint32_t kStatus;

// Installs the handlers (SIGINT, SIGTERM and SIGHUP, or the console's Ctrl-C and Ctrl-Break
// events). SIGPIPE and SIGXFSZ are ignored, so that a closed pipe or a file size limit fails the
// write like any write error.
void install();

// Called by the handler with the signal's number; returns how often a signal came, this one
// included.
int press(int signal);

bool requested();
// True when the library's calls are to end at once: interrupted, and outside a Defer scope.
bool abortCalls();
// "Ctrl-C", "SIGTERM", "SIGHUP".
std::string signalName();
// 128 + the number of the first signal.
int exitStatus();

class Defer {
 public:
  Defer();
  ~Defer();
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
};

// What stdout still gets when the tool quits at once (a second Ctrl-C, or a library that does
// not return): in JSON the document of the interrupted run, so that stdout always holds one.
// Set before the run starts, one text for each signal's exit status (`make` gives the one for a
// status), so that the handler only picks one; dropped when the run prints its own document.
void setQuitOutput(const std::function<std::string(int status)>& make);
void dropQuitOutput();
// The text for quitting with 128 + `signal`; empty when none is set.
const std::string& quitOutput(int signal);

// The library should return soon after its callbacks fail. If it keeps calling them for more
// than two seconds, the tool gives up on it and exits.
void quitIfLibraryStuck();

}  // namespace interrupt
}  // namespace cli
