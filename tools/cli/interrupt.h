// Ctrl-C: the first press lets the running call end (the serial callbacks fail at once), the
// tool then shuts the instrument down and prints what it measured; a second press exits at once.
#pragma once

#include <cstdint>
#include <string>

namespace cli {
namespace interrupt {

// The status the serial callbacks return once Ctrl-C was pressed: EINTR, or
// ERROR_OPERATION_ABORTED on Windows.
extern const uint32_t kStatus;

// Installs the handler (SIGINT, or the console's Ctrl-C and Ctrl-Break events).
void install();

// Called by the handler; returns how often Ctrl-C has been pressed, this time included.
int press();

bool requested();

// What stdout still gets when the tool quits at once (a second Ctrl-C, or a library that does
// not return): in JSON the document of the interrupted run, so that stdout always holds one.
// Set before the run starts; dropped when the run prints its own document.
void setQuitOutput(std::string text);
void dropQuitOutput();
const std::string& quitOutput();

// The library should return soon after its callbacks fail. If it keeps calling them for more
// than two seconds, the tool gives up on it and exits with 130.
void quitIfLibraryStuck();

}  // namespace interrupt
}  // namespace cli
