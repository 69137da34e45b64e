#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "paced_line.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps to shortly before `when` and spins the rest: a wake-up can be tens of microseconds late,
// a good part of a character time.
void sleepUntil(Clock::time_point when) {
  constexpr std::chrono::microseconds kSpin(60);
  auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>((when - kSpin).time_since_epoch());
  timespec at{static_cast<time_t>(since.count() / 1000000000),
              static_cast<long>(since.count() % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
  while (Clock::now() < when) {
  }
}

void writeAll(int fd, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = write(fd, bytes, count);
    if (n < 0 && errno != EINTR && errno != EAGAIN) return;
    if (n > 0) {
      bytes += n;
      count -= static_cast<size_t>(n);
    }
  }
}

bool makeRaw(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  cfmakeraw(&settings);
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

}  // namespace

std::unique_ptr<PacedLine> PacedLine::open(const std::string& device, double characterMicros,
                                           double replyLatencyMs) {
  std::unique_ptr<PacedLine> line(new PacedLine);
  line->device_ = ::open(device.c_str(), O_RDWR | O_NOCTTY);
  line->host_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (line->device_ < 0 || !makeRaw(line->device_) || line->host_ < 0 ||
      grantpt(line->host_) != 0 || unlockpt(line->host_) != 0 || ptsname(line->host_) == nullptr)
    return nullptr;
  line->path_ = ptsname(line->host_);
  line->character_ = std::chrono::nanoseconds(static_cast<int64_t>(characterMicros * 1000.0));
  line->latency_ = std::chrono::nanoseconds(static_cast<int64_t>(replyLatencyMs * 1e6));
  PacedLine* self = line.get();
  line->toDevice_ = std::thread([self] { self->forward(self->host_, self->device_, false); });
  line->toHost_ = std::thread([self] { self->forward(self->device_, self->host_, true); });
  return line;
}

PacedLine::~PacedLine() {
  stop_ = true;
  if (toDevice_.joinable()) toDevice_.join();
  if (toHost_.joinable()) toHost_.join();
  if (host_ >= 0) close(host_);
  if (device_ >= 0) close(device_);
}

// A character is delivered one character time after the line was free for it, and the line is
// free for it no earlier than it arrived; the first one toward the host after a request also
// waits the latency. The schedule runs on the planned times, so a late wake-up does not add up.
void PacedLine::forward(int from, int to, bool towardHost) {
  prctl(PR_SET_TIMERSLACK, 1UL);  // wake on time: characters are 87 us apart at 115200
  std::vector<uint8_t> chunk(512);
  Clock::time_point lineFree = Clock::now();
  while (!stop_) {
    pollfd ready{from, POLLIN, 0};
    if (poll(&ready, 1, 20) <= 0) continue;
    if (!(ready.revents & POLLIN)) {  // the host has not opened its end yet, or closed it
      usleep(1000);
      continue;
    }
    ssize_t n = read(from, chunk.data(), chunk.size());
    if (n <= 0) continue;
    Clock::time_point arrived = Clock::now();
    Clock::time_point start = std::max(arrived, lineFree);
    if (towardHost && requestSent_.exchange(false)) start = std::max(start, arrived + latency_);
    if (!towardHost) requestSent_ = true;  // a reply can begin only after the request is out
    if (character_.count() == 0) {
      sleepUntil(start);
      writeAll(to, chunk.data(), static_cast<size_t>(n));
      lineFree = start;
    } else {
      for (ssize_t i = 0; i < n; ++i) {
        start += character_;
        sleepUntil(start);
        writeAll(to, &chunk[i], 1);
      }
      lineFree = start;
    }
    bytes_ += static_cast<uint64_t>(n);
  }
}
