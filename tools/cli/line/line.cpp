/*
 * Serves the library's serial callbacks on the attached line and keeps requests and replies
 * paired. For a request, beforeRequest() clears or settles the line, writeBytes() sends the frame,
 * and readBytes() delivers the reply a byte at a time while a ReplyParser watches for its end. If
 * that end never came, the next request first goes through settleLine(), which sends a probe and
 * drops frames until the probe's answer arrives. The callbacks share file-level state for one
 * line, so attachLine() must come before the first of them. The first fault is kept until
 * clearLineFault(), and the trace records the traffic.
 */
#include "line/line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "command_line/numbers.h"
#include "line/interrupt.h"
#include "output/errors.h"
#include "output/printable.h"
#include "output/progress.h"
#include "platform/output_file.h"
#include "tqsense_wire.h"

namespace cli {
namespace {

constexpr double kSlowSettleSeconds = 1.0;

constexpr uint8_t kReplyOpen1 = tqwire::kOpenReply1;
constexpr uint8_t kReplyOpen2 = tqwire::kOpenReply2;
constexpr uint8_t kReplyClose1 = tqwire::kCloseReply1;
constexpr uint8_t kReplyClose2 = tqwire::kCloseReply2;
// Counted from the frame's first opening byte, as in kProbe, where index 3 holds CMD_EEPROM_READ.
constexpr size_t kRequestCodeAt = 3;
constexpr uint8_t kDeviceToHost = 0xC0;  // the request-type byte of a device-to-host request

// The probe: CMD_EEPROM_READ of the serial number's first byte (plus the serial offset). The
// library and the tool read 4, 8 and 36 bytes, so an answer with one data byte is the probe's.
constexpr uint16_t kProbeAddress = tqwire::kSerialAddressOffset + tqwire::kSerialNumberAddress;
constexpr uint8_t kProbe[] = {tqwire::kOpenRequest1,
                              tqwire::kOpenRequest2,
                              kDeviceToHost,
                              tqwire::CMD_EEPROM_READ,
                              kProbeAddress & 0xFF,
                              kProbeAddress >> 8,
                              0x01,
                              0x00,
                              0x01,
                              0x00,
                              tqwire::kCloseRequest1,
                              tqwire::kCloseRequest2};
constexpr uint32_t kProbeAnswerBytes = 1;

// Follows a reply frame byte by byte.
class ReplyParser {
 public:
  // kMore also covers bytes skipped between frames. After kBroken or kComplete the parser looks
  // for a new opening by itself.
  enum Result { kMore, kComplete, kBroken };

  Result feed(uint8_t b) {
    switch (state_) {
      case kOpen1:
        if (b == kReplyOpen1) state_ = kOpen2;
        return kMore;
      case kOpen2:
        // A repeated first opening byte may be the real start, so the parser stays here. For
        // opening byte 1 sent twice and then byte 2, the frame begins at the second one.
        if (b == kReplyOpen1) return kMore;
        if (b != kReplyOpen2) return broken();
        state_ = kHeader;
        count_ = 0;
        return kMore;
      case kHeader:
        header_[count_++] = b;
        if (count_ < sizeof header_) return kMore;
        // The data length is in the last two header bytes, low byte first: 24 00 is 36 bytes and
        // 00 01 is 256.
        length_ = header_[6] | (uint32_t{header_[7]} << 8);
        count_ = 0;
        // An empty reply must skip kData, where the count is raised before it is compared and so
        // would not match a length of 0.
        state_ = length_ > 0 ? kData : kClose1;
        return kMore;
      case kData:
        if (++count_ == length_) state_ = kClose1;
        return kMore;
      case kClose1:
        if (b != kReplyClose1) return broken();
        state_ = kClose2;
        return kMore;
      case kClose2:
        if (b != kReplyClose2) return broken();
        // length_ is left alone, so that the caller can still ask for the length of the frame that
        // has just ended.
        state_ = kOpen1;
        return kComplete;
    }
    return kMore;
  }

  uint32_t length() const { return length_; }

 private:
  enum State { kOpen1, kOpen2, kHeader, kData, kClose1, kClose2 };
  Result broken() {
    state_ = kOpen1;
    return kBroken;
  }
  State state_ = kOpen1;
  uint8_t header_[8] = {};
  uint32_t count_ = 0;
  uint32_t length_ = 0;
};

// --trace: one line per frame sent, reply received or bytes dropped, with the seconds since the
// trace began. Once a write to it fails, nothing more is written and no request goes out.
class Trace {
 public:
  void open(const std::string& path) {
    file_ = std::make_unique<OutputFile>(path, OutputKind::kReplace);
    start_ = Clock::now();
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    put(std::string("# tqsense-cli line trace, begun ") + stamp +
        "; seconds since then, bytes in hex\n");
  }

  void frame(const char* what, const uint8_t* bytes, size_t count) {
    if (!file_) return;
    flushReceived();
    line(what, bytes, count);
  }
  void received(uint8_t b) {
    if (!file_) return;
    // The trace line gets the time of the reply's first byte, not of the moment when the reply
    // ended.
    if (pending_.empty()) pendingSince_ = Clock::now();
    pending_.push_back(b);
  }
  // Ends the reply being collected; `what` says what became of it.
  void endReceived(const char* what = "received") {
    if (!file_ || pending_.empty()) return;
    line(what, pending_.data(), pending_.size(), pendingSince_);
    pending_.clear();
  }
  void note(const std::string& text) {
    if (!file_) return;
    flushReceived();
    put(formatted("%12.6f %s\n", seconds(Clock::now()), text.c_str()));
  }

  // The system's code of the write that failed; 0 while every write succeeded.
  uint32_t error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  void flushReceived() { endReceived(); }
  double seconds(Clock::time_point t) const {
    return std::chrono::duration<double>(t - start_).count();
  }
  void line(const char* what, const uint8_t* bytes, size_t count,
            Clock::time_point when = Clock::now()) {
    std::string text = formatted("%12.6f %-8s", seconds(when), what);
    for (size_t i = 0; i < count; ++i) text += formatted(" %02X", bytes[i]);
    put(text + "\n");
  }
  void put(const std::string& text) {
    error_ = file_->write(text);
    if (error_ != 0) {
      // The path is copied before the file object goes, because traceFailure() still has to name
      // the file.
      path_ = file_->path();
      file_.reset();
    }
  }

  std::unique_ptr<OutputFile> file_;
  std::string path_;
  uint32_t error_ = 0;
  Clock::time_point start_;
  std::vector<uint8_t> pending_;
  Clock::time_point pendingSince_;
};

Line* attached = nullptr;
// Empty for a line without a port name, such as the simulator's; beforeRequest() then discards
// input instead of sending a probe.
std::string attachedName;
LineFault firstFault;
LineFault settleFault;       // the line could not be brought into step before this request
bool awaitingReply = false;  // a request went out and its reply frame has not ended yet
// Set once a CMD_EEPROM_WRITE frame has gone out, and reset by clearLineFault() together with the
// fault.
bool writeSent = false;
ReplyParser reply;
Trace trace;

int32_t report(const LineFault& fault) {
  if (fault.kind == LineFault::kNone) return 0;
  // Later faults are often only consequences, so the first one is kept for the message. Each one
  // still goes to the trace and back to the library as a status.
  if (firstFault.kind == LineFault::kNone) firstFault = fault;
  trace.note("line fault: " + describeFault(fault));
  return static_cast<int32_t>(fault.code);
}

// Once Ctrl-C was pressed every callback fails at once, so the running call ends.
bool stopped() {
  // Inside a Defer scope this is false even after Ctrl-C, so a deferred request runs to its end.
  if (!interrupt::abortCalls()) return false;
  interrupt::quitIfLibraryStuck();
  return true;
}

// A request whose reply did not end may still be answered: before the next request the line
// is brought into step, so that the late reply is not taken for the next one's.
int32_t TQ_CALL beforeRequest() {
  // Success is returned although the run is interrupted: the write that follows makes the same
  // check and reports the fault.
  if (stopped()) return 0;
  if (awaitingReply && !attachedName.empty()) {
    trace.endReceived("partial");
    Settled settled = settleLine(*attached, kReplySeconds, kLongestRequestSeconds);
    if (settled.kind != Settled::kInStep) {
      // Only kFault brings a fault of its own. Silence, a cut-off reply or endless bytes become a
      // kSilent fault with the time that was waited.
      settleFault = settled.kind == Settled::kFault
                        ? settled.fault
                        : LineFault{LineFault::kSilent, ETIMEDOUT, settled.seconds};
      return 0;  // the write fails with this fault; the line stays to be settled
    }
  } else {
    attached->discardInput();
  }
  // Reached only when the line is in step or its input was discarded. After a failed settling the
  // flag stays set, so the next request tries to settle again.
  awaitingReply = false;
  return 0;
}

// Delivers exactly one byte per call; the two unnamed parameters are not used.
int32_t TQ_CALL readBytes(uint8_t* buffer, int32_t*, int32_t, float timeoutSeconds) {
  if (stopped()) return report({LineFault::kInterrupted, interrupt::kStatus});
  LineFault fault = attached->readByte(buffer, timeoutSeconds);
  if (fault.kind != LineFault::kNone) return report(fault);
  trace.received(*buffer);
  // A broken frame leaves awaitingReply set, like one that never ended, so the next request
  // settles the line first.
  ReplyParser::Result r = reply.feed(*buffer);
  if (r == ReplyParser::kComplete) {
    awaitingReply = false;
    trace.endReceived();
  }
  return 0;
}

int32_t TQ_CALL writeBytes(const uint8_t* frame, int32_t* length) {
  if (stopped()) return report({LineFault::kInterrupted, interrupt::kStatus});
  if (settleFault.kind != LineFault::kNone) {
    LineFault fault = settleFault;
    // The fault is handed out once. awaitingReply is still set, so the next request settles the
    // line anew instead of failing on the old fault.
    settleFault = LineFault{};
    return report(fault);
  }
  size_t count = *length > 0 ? static_cast<size_t>(*length) : 0;
  trace.frame("sent", frame, count);
  // Checked after the frame was traced and before it is sent, so a request whose trace line could
  // not be written does not reach the instrument.
  if (trace.error() != 0) return report({LineFault::kTrace, trace.error()});
  LineFault fault = attached->write(frame, count);
  if (fault.kind == LineFault::kNone) {
    awaitingReply = true;
    // A fresh parser, so that a half-read frame of an earlier request is not continued with this
    // reply's bytes.
    reply = ReplyParser{};
    if (count > kRequestCodeAt && frame[kRequestCodeAt] == tqwire::CMD_EEPROM_WRITE)
      writeSent = true;
  }
  return report(fault);
}

SerialCallbacks record = {sizeof(SerialCallbacks), beforeRequest, readBytes, writeBytes};

}  // namespace

Clock::time_point after(double seconds) {
  // The cast is needed because the steady clock counts whole ticks; a fraction of a tick is cut
  // off.
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Negative once the deadline has passed. settleLine() relies on this to measure elapsed time as
// well.
double secondsUntil(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// Brings requests and replies into step by sending the probe and reading until a frame with a
// single data byte ends. Complete frames before it count as stale: a late 36-byte reply is
// dropped, then the one-byte answer ends the loop. firstByteSeconds limits each silence,
// boundSeconds the whole wait.
Settled settleLine(Line& line, double firstByteSeconds, double boundSeconds,
                   const std::function<void()>& slow) {
  Settled s;
  line.discardInput();
  trace.frame("probe", kProbe, sizeof kProbe);
  LineFault wrote = trace.error() != 0 ? LineFault{LineFault::kTrace, trace.error()}
                                       : line.write(kProbe, sizeof kProbe);
  if (wrote.kind != LineFault::kNone) {
    s.kind = Settled::kFault;
    s.fault = wrote;
    return s;
  }
  Clock::time_point start = Clock::now();
  Clock::time_point deadline = after(boundSeconds);
  ReplyParser parser;
  Clock::time_point lastByte = start;
  // Without a callback the notice counts as given, so the empty function is never called.
  bool told = !slow;
  for (;;) {
    double elapsed = -secondsUntil(start);
    if (!told && elapsed >= kSlowSettleSeconds) {
      slow();
      told = true;
    }
    // The instrument sends a frame as a whole: silence after a byte is a reply cut off.
    double quiet = firstByteSeconds + secondsUntil(lastByte);
    // The nearer limit wins. With limits of 5 s and 18 s and the last byte at 2 s, the wait ends
    // at 7 s; with the last byte at 15 s, it ends at 18 s.
    double wait = std::min(secondsUntil(deadline), quiet);
    if (wait <= 0) {
      trace.endReceived("dropped");
      bool cut = s.bytes > 0 && quiet <= 0;
      // No byte at all is kSilent. Three bytes and then 5 s of silence are kStopped, and bytes
      // that keep coming up to the overall bound are kTooLong. The seconds reported are those of
      // the limit that ran out.
      s.kind = s.bytes == 0 ? Settled::kSilent : cut ? Settled::kStopped : Settled::kTooLong;
      s.seconds = cut || s.bytes == 0 ? firstByteSeconds : boundSeconds;
      return s;
    }
    // Shortens the read so that slow() is called on time. After 0.4 s the read lasts at most 0.601
    // s, and the extra millisecond carries the next turn past the 1 s mark.
    if (!told) wait = std::min(wait, kSlowSettleSeconds - elapsed + 0.001);
    uint8_t b = 0;
    LineFault fault = line.readByte(&b, wait);
    // A silent read may only be the shortened wait, so the limits at the top of the loop decide
    // whether to give up.
    if (fault.kind == LineFault::kSilent) continue;
    if (fault.kind != LineFault::kNone) {
      trace.endReceived("dropped");
      s.kind = Settled::kFault;
      s.fault = fault;
      return s;
    }
    ++s.bytes;
    lastByte = Clock::now();
    trace.received(b);
    // Noise and broken frames go on as well; their bytes still count in s.bytes and restart the
    // silence limit.
    if (parser.feed(b) != ReplyParser::kComplete) continue;
    if (parser.length() == kProbeAnswerBytes) {
      trace.endReceived("answer");
      return s;
    }
    trace.endReceived("stale");
    ++s.staleFrames;
  }
}

std::string describeSettled(const Settled& settled, const std::string& portName) {
  // Rounds to the nearest whole second, so 4.6 gives "5 s".
  std::string seconds = std::to_string(static_cast<int>(settled.seconds + 0.5)) + " s";
  switch (settled.kind) {
    case Settled::kInStep:
      return "the line is in step";
    case Settled::kSilent:
      return "nothing answered on " + portName + " within " + seconds +
             ": check that this is the instrument's port, its cable and its power";
    case Settled::kTooLong:
      return "the instrument on " + portName + " sent bytes for " + seconds +
             " without answering the tool's request";
    case Settled::kStopped:
      return "the instrument on " + portName + " sent " + std::to_string(settled.bytes) +
             " bytes without answering the tool's request, then nothing for " + seconds +
             ": a reply cut off, or another device on the port";
    case Settled::kFault:
      break;
  }
  return describeFault(settled.fault);
}

std::string describeFault(const LineFault& fault) {
  char waited[64];
  switch (fault.kind) {
    case LineFault::kNone:
      return "no fault on the line";
    case LineFault::kSilent:
      std::snprintf(waited, sizeof waited, "no byte within %.1f s", fault.waitedSeconds);
      return std::string("the instrument stopped answering (") + waited + ")";
    case LineFault::kClosed:
      return "the serial line was closed (" + describeSystemCode(fault.code) + ")";
    case LineFault::kStalled:
      std::snprintf(waited, sizeof waited, "%.1f s", fault.waitedSeconds);
      return std::string("the port did not take the request within ") + waited +
             " (a stuck driver or a line held by flow control)";
    case LineFault::kInterrupted:
      return "interrupted by " + interrupt::signalName();
    case LineFault::kTrace:
      return traceFailure();
    case LineFault::kSystem:
      break;
  }
  return "the serial line failed: " + describeSystemCode(fault.code);
}

bool waitTick() {
  Progress::tick();
  // Uses abortCalls() and not requested(), so waits inside a Defer scope go on after Ctrl-C.
  return !interrupt::abortCalls();
}

SerialCallbacks* attachLine(Line& line, const std::string& portName) {
  // Only the address is kept, so the line must live for as long as the library may call back.
  attached = &line;
  attachedName = portName;
  return &record;
}

const LineFault& lineFault() {
  return firstFault;
}

void clearLineFault() {
  firstFault = LineFault{};
  writeSent = false;
}

bool writeFrameSent() {
  return writeSent;
}

void traceTo(const std::string& path) {
  trace.open(path);
}

std::string traceFailure() {
  // An empty string means that no write to the trace has failed.
  if (trace.error() == 0) return "";
  return "the line trace " + printable(trace.path()) +
         " could not be written: " + describeSystemCode(trace.error()) +
         "; no request was sent after that";
}

}  // namespace cli
