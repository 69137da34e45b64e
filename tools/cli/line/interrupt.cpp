/*
 * Records termination signals and tells the waiting code when to stop. press() runs in the handler
 * and changes only two lock-free atomics, from which the queries derive their answers. The quit
 * texts are built beforehand, so that the handler has only to pick one.
 */
#include "line/interrupt.h"

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "input/keys.h"

namespace cli {
namespace interrupt {
namespace {

std::atomic<int> presses{0};
std::atomic<int> firstSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler changes it");
// A count and not a flag, so that Defer scopes can nest: calls abort again only when the outermost
// one ends.
int deferred = 0;

constexpr std::chrono::seconds kLibraryGrace{2};

struct QuitText {
  int signal;
  std::string text;  // set before the handler is needed, only read by it
};
#ifdef SIGHUP
std::array<QuitText, 3> quitTexts{{{SIGINT, {}}, {SIGTERM, {}}, {SIGHUP, {}}}};
#else
std::array<QuitText, 2> quitTexts{{{SIGINT, {}}, {SIGTERM, {}}}};
#endif
std::atomic<bool> quitArmed{false};
const std::string kNothing;

}  // namespace

void setQuitOutput(const std::function<std::string(int status)>& make) {
  // The texts are complete before quitArmed is set. SIGINT, number 2, gets the text for status
  // 130.
  for (QuitText& q : quitTexts) q.text = make(128 + q.signal);
  quitArmed = true;
}

void dropQuitOutput() {
  quitArmed = false;
}

const std::string& quitOutput(int signal) {
  if (!quitArmed) return kNothing;
  for (const QuitText& q : quitTexts) {
    if (q.signal == signal) return q.text;
  }
  return kNothing;
}

int press(int signal) {
  int expected = 0;
  // The exchange succeeds only while the value is 0, so a later SIGTERM does not change the name
  // or exit status of an earlier Ctrl-C.
  firstSignal.compare_exchange_strong(expected, signal);
  return ++presses;
}

bool requested() {
  return presses.load() > 0;
}

bool abortCalls() {
  return requested() && deferred == 0;
}

std::string signalName() {
  switch (firstSignal.load()) {
    case SIGTERM:
      return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP:
      return "SIGHUP";
#endif
    default:
      return "Ctrl-C";
  }
}

int exitStatus() {
  int signal = firstSignal.load();
  return 128 + (signal != 0 ? signal : SIGINT);
}

Defer::Defer() {
  ++deferred;
}

Defer::~Defer() {
  --deferred;
}

void quitIfLibraryStuck() {
  using Clock = std::chrono::steady_clock;
  // Initialised on the first call only, so the grace period runs from the first callback that
  // found the run interrupted.
  static Clock::time_point firstSeen = Clock::now();
  if (Clock::now() - firstSeen < kLibraryGrace) return;
  std::fprintf(stderr,
               "tqsense-cli: the library did not return within %lld s of %s; "
               "quitting without shut-down\n",
               static_cast<long long>(kLibraryGrace.count()), signalName().c_str());
  // _Exit() runs no destructors or atexit handlers, so the terminal is restored and the streams
  // are flushed by hand.
  restoreTerminal();
  std::fputs(quitOutput(exitStatus() - 128).c_str(), stdout);
  std::fflush(nullptr);
  std::_Exit(exitStatus());
}

}  // namespace interrupt
}  // namespace cli
