// A pseudo-terminal between a host and a serial device (another pseudo-terminal) that delivers the
// bytes of each direction no faster than a serial line of the given character time, and holds back
// each reply by a fixed latency: the line and the instrument of a real set-up, in front of a
// simulated instrument that answers at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class PacedLine {
 public:
  // `characterMicros`: what one character takes on the line, 0 for as fast as the terminals go;
  // `replyLatencyMs`: added before the first byte the device sends after each request. nullptr
  // when a terminal cannot be opened.
  static std::unique_ptr<PacedLine> open(const std::string& device, double characterMicros,
                                         double replyLatencyMs);
  ~PacedLine();  // stops forwarding and closes both terminals
  PacedLine(const PacedLine&) = delete;
  PacedLine& operator=(const PacedLine&) = delete;

  const std::string& path() const { return path_; }  // the terminal the host opens
  uint64_t bytes() const { return bytes_; }          // forwarded both ways so far

 private:
  PacedLine() = default;
  void forward(int from, int to, bool towardHost);

  std::string path_;
  int host_ = -1;    // our end of the host's pseudo-terminal
  int device_ = -1;  // the device's terminal
  std::chrono::nanoseconds character_{0};
  std::chrono::nanoseconds latency_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> requestSent_{false};
  std::atomic<uint64_t> bytes_{0};
  std::thread toDevice_;
  std::thread toHost_;
};
