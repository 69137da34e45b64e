// The state behind tqsim::Simulator, shared by its request handling and its serial frames.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "model.h"
#include "tqsim/simulator.h"

namespace tqsim {

struct Simulator::Impl {
  Impl(const Display& d, const Options& o);

  Reply execute(const Request& request);
  uint64_t now() const;
  uint8_t takeFault(const Request& request, Reply& reply, std::optional<uint32_t>& corrupt);
  uint16_t memoryAddress(const Request& request) const;
  void writeCalibration(const Request& request);

  Display display;
  Options options;
  detail::CounterEngine engine;
  detail::ConfigCheck config;
  std::array<uint8_t, 65536> memory;
  struct ScriptedFault {
    Fault fault;
    uint8_t request;
    uint32_t argument;
  };
  std::deque<ScriptedFault> faults;
  std::vector<uint8_t> log;
  uint64_t requests = 0;

  uint64_t virtualMicros = 0;
  std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  uint64_t busyUntil = 0;

  // Serial frames: bytes not yet parsed, and reply bytes with the time each becomes available.
  std::vector<uint8_t> input;
  struct Outgoing {
    uint8_t byte;
    uint64_t readyMicros;
  };
  std::deque<Outgoing> output;
};

namespace detail {
// Forgets the instance the in-process callbacks serve when it goes away.
void unbindSerialCallbacks(const Simulator* simulator);
}  // namespace detail

}  // namespace tqsim
