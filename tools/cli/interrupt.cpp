/*
 * Counts Ctrl-C presses and keeps the text that stdout still gets if the process quits early.
 * Count and flag are atomic because the handler can run in the middle of other code.
 */
#include "interrupt.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "exit_codes.h"

namespace cli {
namespace interrupt {
namespace {

std::atomic<int> presses{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler increments it");

constexpr std::chrono::seconds kLibraryGrace{2};

std::string quitText;  // set before the handler is needed, only read by it
std::atomic<bool> quitArmed{false};
const std::string kNothing;

}  // namespace

void setQuitOutput(std::string text) {
  quitText = std::move(text);
  // Armed only once the text is in place, so whoever sees the flag set reads the whole string.
  quitArmed = true;
}

void dropQuitOutput() {
  quitArmed = false;
}

const std::string& quitOutput() {
  return quitArmed ? quitText : kNothing;
}

int press() {
  return ++presses;
}

bool requested() {
  return presses.load() > 0;
}

void quitIfLibraryStuck() {
  using Clock = std::chrono::steady_clock;
  // Initialised by the first call alone, so the grace period runs from there, not from the key
  // press.
  static Clock::time_point firstSeen = Clock::now();
  if (Clock::now() - firstSeen < kLibraryGrace) return;
  std::fprintf(stderr,
               "tqsense-cli: the library did not return within %lld s of Ctrl-C; "
               "quitting without shut-down\n",
               static_cast<long long>(kLibraryGrace.count()));
  std::fputs(quitOutput().c_str(), stdout);
  // _Exit may leave stdio buffers unwritten, so flush first.
  std::fflush(nullptr);
  std::_Exit(kExitInterrupted);
}

}  // namespace interrupt
}  // namespace cli
