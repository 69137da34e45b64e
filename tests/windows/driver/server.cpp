// tqsimdrv-server: the simulated instrument behind the test driver (tqsimdrv.sys) under Wine. It
// creates the primary device object's name, keeps a request pending on the driver's control
// device and serves every instrument request the driver forwards with tqsim::Simulator, and the
// tests' commands:
//   preset NAME [real-time]            a fresh instrument under that display, answering at once
//                                      or, with real-time, when its measurements have ended
//   fault KIND REQUEST [ARGUMENT]      tqsim::Simulator::injectFault; KIND is one of withhold,
//                                      cut-short, wrong-size, status1, status2, late,
//                                      driver-status; REQUEST a request code or 0 for any
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control.h"
#include "tqsim/simulator.h"

namespace {

using tqwire::kIoctlBulkRead;
using tqwire::kIoctlControlRequest;
constexpr size_t kPacket = 8;

struct Answer {
  bool given = true;  // false: the request stays pending until it is cancelled
  LONG status = tqsimdrv::kStatusSuccess;
  ULONG information = 0;
  std::vector<uint8_t> data;
};

Answer none() {
  Answer a;
  a.given = false;
  return a;
}

Answer success(ULONG information, std::vector<uint8_t> data = {}) {
  Answer a;
  a.information = information;
  a.data = std::move(data);
  return a;
}

Answer failure(LONG status) {
  Answer a;
  a.status = status;
  return a;
}

Answer text(const std::string& reply) {
  return success(static_cast<ULONG>(reply.size()),
                 std::vector<uint8_t>(reply.begin(), reply.end()));
}

bool parseFault(const std::string& name, tqsim::Fault& fault) {
  static const struct {
    const char* name;
    tqsim::Fault fault;
  } kinds[] = {
      {"withhold", tqsim::Fault::kWithhold},         {"cut-short", tqsim::Fault::kCutShort},
      {"wrong-size", tqsim::Fault::kWrongSize},      {"status1", tqsim::Fault::kStatus1},
      {"status2", tqsim::Fault::kStatus2},           {"late", tqsim::Fault::kLate},
      {"driver-status", tqsim::Fault::kDriverStatus}};
  for (const auto& kind : kinds) {
    if (name == kind.name) {
      fault = kind.fault;
      return true;
    }
  }
  return false;
}

class Server {
 public:
  explicit Server(std::unique_ptr<tqsim::Simulator> sim) : sim_(std::move(sim)) {}

  Answer serve(const tqsimdrv::Forwarded& f) {
    if (f.header.source == TQSIM_FROM_COMMAND) {
      return command(std::string(f.input.begin(), f.input.end()));
    }
    if (f.header.ioctl == kIoctlControlRequest) return control(f);
    if (f.header.ioctl == kIoctlBulkRead) return bulk();
    return failure(tqsimdrv::kStatusInvalidDeviceRequest);
  }

 private:
  // A reply packet of the last measurement; the first carries the measurement's faults.
  struct Packet {
    std::vector<uint8_t> bytes;
    uint32_t lateMs = 0;
    LONG status = tqsimdrv::kStatusSuccess;
  };

  Answer command(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "preset") return usePreset(words);
    if (verb == "fault") return scriptFault(words);
    return text("error: unknown command: " + line);
  }

  Answer usePreset(std::istream& words) {
    std::string name, time;
    words >> name >> time;
    tqsim::Options options;
    if (time == "real-time") options.time = tqsim::TimeMode::kReal;
    std::unique_ptr<tqsim::Simulator> sim = tqsim::Simulator::create(name, options);
    if (!sim) return text("error: no such preset: " + name);
    sim_ = std::move(sim);
    packets_.clear();
    return text("ok");
  }

  // Numbers in C notation: 0xC4 or 196.
  Answer scriptFault(std::istream& words) {
    std::string kind;
    unsigned long request = 0, argument = 0;
    tqsim::Fault fault;
    words >> kind >> std::setbase(0) >> request;
    if (!words || !parseFault(kind, fault)) return text("error: fault KIND REQUEST [ARGUMENT]");
    words >> argument;
    sim_->injectFault(fault, static_cast<uint8_t>(request), static_cast<uint32_t>(argument));
    return text("ok");
  }

  Answer control(const tqsimdrv::Forwarded& f) {
    const std::vector<uint8_t>& record = f.input;
    tqsim::Request request;
    request.deviceToHost = record[0] == 1;
    request.code = record[4];
    request.value = static_cast<uint16_t>(record[6] | (record[7] << 8));
    request.index = static_cast<uint16_t>(record[8] | (record[9] << 8));
    request.data = f.data;
    if (request.deviceToHost) request.replyLength = f.header.outputLength;
    packets_.clear();
    tqsim::Reply reply = sim_->execute(request);
    if (tqsim::isMeasurement(request.code)) {
      queuePackets(reply);
      return success(f.header.outputLength);
    }
    if (reply.withheld) return none();
    waitLate(reply.lateMs);
    if (reply.driverStatus != 0) return failure(static_cast<LONG>(reply.driverStatus));
    if (!request.deviceToHost) return success(f.header.outputLength);
    std::vector<uint8_t> data = reply.data;
    data.resize(std::min<size_t>(data.size(), f.header.outputLength));
    if (reply.cutShort) data.resize(data.size() / 2);
    return success(static_cast<ULONG>(data.size()), data);
  }

  void queuePackets(const tqsim::Reply& reply) {
    if (reply.withheld) return;
    for (size_t at = 0; at < reply.data.size(); at += kPacket) {
      size_t n = std::min(kPacket, reply.data.size() - at);
      Packet packet;
      packet.bytes.assign(reply.data.begin() + at, reply.data.begin() + at + n);
      if (packets_.empty()) {
        packet.lateMs = reply.lateMs + msUntil(reply.readyMicros);
        packet.status = static_cast<LONG>(reply.driverStatus);
      }
      packets_.push_back(packet);
      if (reply.cutShort) break;
    }
  }

  // A read with no packet left waits like one to an instrument that sends nothing.
  Answer bulk() {
    if (packets_.empty()) return none();
    Packet packet = packets_.front();
    packets_.pop_front();
    waitLate(packet.lateMs);
    if (packet.status != tqsimdrv::kStatusSuccess) return failure(packet.status);
    return success(static_cast<ULONG>(packet.bytes.size()), packet.bytes);
  }

  // In virtual time the simulator answers at once; a late answer is late on the real clock, the
  // one the DLL waits on.
  static void waitLate(uint32_t lateMs) {
    if (lateMs > 0) Sleep(lateMs);
  }

  // How long a reply in real time is still in the making; 0 in virtual time.
  uint32_t msUntil(uint64_t readyMicros) const {
    uint64_t now = sim_->clockMicros();
    if (sim_->options().time == tqsim::TimeMode::kVirtual || readyMicros <= now) return 0;
    return static_cast<uint32_t>((readyMicros - now + 999) / 1000);
  }

  std::unique_ptr<tqsim::Simulator> sim_;
  std::deque<Packet> packets_;
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: tqsimdrv-server [--preset NAME]\n\n"
               "Serves the simulated instrument behind the test driver tqsimdrv.sys, which must\n"
               "be running, on \\\\.\\" TQ_WIRE_PRIMARY_DEVICE
               " until it is ended.\n\n"
               "  --preset NAME   display under the instrument (default modulated-120)\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string preset = "modulated-120";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--preset" && i + 1 < argc) {
      preset = argv[++i];
    } else {
      usage(arg == "--help" ? stdout : stderr);
      return arg == "--help" ? 0 : 2;
    }
  }
  std::unique_ptr<tqsim::Simulator> sim = tqsim::Simulator::create(preset);
  if (!sim) {
    std::fprintf(stderr, "tqsimdrv-server: no such preset: %s\n", preset.c_str());
    return 2;
  }
  tqsimdrv::Control control;
  if (!control.open() || !control.setNames(TQSIM_NAME_PRIMARY)) {
    std::fprintf(stderr, "tqsimdrv-server: the driver's control device: error %lu\n",
                 GetLastError());
    return 1;
  }
  std::printf("serving %s on %s\n", preset.c_str(), tqwire::kPrimaryDeviceName);
  std::fflush(stdout);
  Server server(std::move(sim));
  tqsimdrv::Forwarded request;
  while (control.nextRequest(request)) {
    Answer a = server.serve(request);
    if (a.given) control.answer(request.header.sequence, a.status, a.information, a.data);
  }
  std::fprintf(stderr, "tqsimdrv-server: waiting for a request: error %lu\n", GetLastError());
  return 1;
}
