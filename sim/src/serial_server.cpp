// The serial frames: request frames (framing characters 1 and 2, setup, data, 3 and 4) in, reply
// frames (characters 5 and 6, header, data, 7 and 8) out, one reply for each request.
#include <algorithm>

#include "simulator_impl.h"

namespace tqsim {
namespace {

// Smallest complete request: 2 opening, 8 setup and 2 closing bytes, with no data between them.
constexpr size_t kSetupFrame = 12;     // framing, 8 setup bytes, framing
constexpr size_t kMaxFrameData = 248;  // larger announced data stages are not requests

// The length field counts the data bytes present, low byte first. With 4 data bytes the frame is
// 10 + 4 + 2 = 16 bytes; a cut-short reply keeps 8 of them and ends before its length field.
std::vector<uint8_t> replyFrame(const Request& request, const Reply& reply) {
  uint16_t n = static_cast<uint16_t>(reply.data.size());
  std::vector<uint8_t> frame = {kOpenReply1,
                                kOpenReply2,
                                request.code,
                                0,
                                static_cast<uint8_t>(request.value),
                                static_cast<uint8_t>(request.value >> 8),
                                static_cast<uint8_t>(request.index),
                                static_cast<uint8_t>(request.index >> 8),
                                static_cast<uint8_t>(n),
                                static_cast<uint8_t>(n >> 8)};
  frame.insert(frame.end(), reply.data.begin(), reply.data.end());
  frame.push_back(kCloseReply1);
  frame.push_back(kCloseReply2);
  if (reply.cutShort) frame.resize(frame.size() / 2);
  return frame;
}

}  // namespace

// Takes the bytes in pieces of any size: complete frames are executed in order, and an unfinished
// one stays in `input` for the next call.
void Simulator::receiveSerial(const uint8_t* bytes, size_t count) {
  Impl& s = *impl_;
  s.input.insert(s.input.end(), bytes, bytes + count);
  size_t at = 0;
  while (true) {
    // Stops at the last byte even if it matches nothing, since it may be the first half of an
    // opening pair split between two calls.
    while (at + 1 < s.input.size() &&
           !(s.input[at] == kOpenRequest1 && s.input[at + 1] == kOpenRequest2))
      ++at;
    if (at + kSetupFrame > s.input.size()) break;
    const uint8_t* f = s.input.data() + at;
    Request request;
    request.serialLink = true;
    request.deviceToHost = (f[2] & 0x80) != 0;
    request.code = f[3];
    request.value = static_cast<uint16_t>(f[4] | (f[5] << 8));
    request.index = static_cast<uint16_t>(f[6] | (f[7] << 8));
    size_t length = static_cast<size_t>(f[8] | (f[9] << 8));
    // For a device-to-host request the length is the size of the wanted reply, and no data stage
    // follows.
    size_t data = request.deviceToHost ? 0 : length;
    if (data > kMaxFrameData) {
      ++at;  // not a request: look for the next opening
      continue;
    }
    // `at` still points to the opening here, so the erase below keeps the partial frame.
    if (at + kSetupFrame + data > s.input.size()) break;
    if (f[10 + data] != kCloseRequest1 || f[11 + data] != kCloseRequest2) {
      // Moves one byte only, because a real opening may lie inside the bytes just rejected.
      ++at;
      continue;
    }
    if (request.deviceToHost) request.replyLength = static_cast<uint32_t>(length);
    request.data.assign(f + 10, f + 10 + data);
    at += kSetupFrame + data;
    Reply reply = s.execute(request);
    // The request is used up all the same; it just queues no answer.
    if (reply.withheld) continue;
    uint64_t ready = reply.readyMicros + uint64_t{reply.lateMs} * 1000;
    for (uint8_t b : replyFrame(request, reply)) s.output.push_back({b, ready});
  }
  s.input.erase(s.input.begin(), s.input.begin() + static_cast<std::ptrdiff_t>(at));
}

size_t Simulator::serialBytesReady() const {
  uint64_t now = impl_->now();
  size_t n = 0;
  for (const Impl::Outgoing& o : impl_->output) {
    // Stops at the first byte not yet due, so that no later byte overtakes it.
    if (o.readyMicros > now) break;
    ++n;
  }
  return n;
}

std::vector<uint8_t> Simulator::takeSerial(size_t maxBytes) {
  size_t n = std::min(maxBytes, serialBytesReady());
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < n; ++i) {
    bytes.push_back(impl_->output.front().byte);
    impl_->output.pop_front();
  }
  return bytes;
}

// Gives -1 with nothing queued, 0 when the first byte is due, else the microseconds left.
int64_t Simulator::serialWaitMicros() const {
  if (impl_->output.empty()) return -1;
  uint64_t ready = impl_->output.front().readyMicros;
  uint64_t now = impl_->now();
  return ready > now ? static_cast<int64_t>(ready - now) : 0;
}

void Simulator::discardSerial() {
  impl_->output.clear();
  impl_->input.clear();
}

}  // namespace tqsim
