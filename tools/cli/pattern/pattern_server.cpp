// The pattern window's server: the page's three files, an event stream that pushes the patch to
// the one connected page, and the page's acknowledgement (and its Continue) as a POST. Every
// request must carry the run's token in its path and name this server in its Host (and Origin, when
// it has one), so that a page of another site cannot drive the run or read it, even through a
// rebound name.
#include "pattern/pattern_server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "pattern/page_files.h"
#include "pattern/token.h"

namespace cli::pattern {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

// How often an idle event stream checks for news and for a page gone away, and sends a comment
// that keeps proxies and the browser from closing it.
constexpr milliseconds kStreamPoll{50};
constexpr milliseconds kKeepAlive{2000};
// What the page waits before it opens the stream again after a drop.
constexpr int kRetryMillis = 250;
constexpr size_t kAckBodyLimit = 1024;

const char kSecurityHeaders[][2][64] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
};
const char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Compares without stopping at the first difference, so that the time taken tells nothing.
bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string describe(uint32_t sequence, const std::array<int, 3>& rgb) {
  return "patch " + std::to_string(sequence) + " (RGB " + std::to_string(rgb[0]) + " " +
         std::to_string(rgb[1]) + " " + std::to_string(rgb[2]) + ")";
}

std::string seconds(milliseconds d) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(d.count()) / 1000.0);
  return text;
}

std::string event(const char* name, const Json& data) {
  return std::string("event: ") + name + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

class PatternServer::Impl {
 public:
  explicit Impl(const ServerSettings& settings) : settings_(settings), token_(randomToken()) {
    server_.set_payload_max_length(kAckBodyLimit);
    server_.set_pre_routing_handler([this](const httplib::Request& q, httplib::Response& r) {
      return admit(q, r) ? httplib::Server::HandlerResponse::Unhandled
                         : httplib::Server::HandlerResponse::Handled;
    });
    server_.set_post_routing_handler([](const httplib::Request&, httplib::Response& r) {
      for (const auto& h : kSecurityHeaders) r.set_header(h[0], h[1]);
    });
    std::string base = "/" + token_ + "/";
    server_.Get("/" + token_,
                [base](const httplib::Request&, httplib::Response& r) { r.set_redirect(base); });
    serveFile(base, kPageHtml, kPageHtmlSize, "text/html; charset=utf-8");
    serveFile(base + "page.css", kPageCss, kPageCssSize, "text/css; charset=utf-8");
    serveFile(base + "page.js", kPageJs, kPageJsSize, "text/javascript; charset=utf-8");
    server_.Get(base + "events",
                [this](const httplib::Request& q, httplib::Response& r) { stream(q, r); });
    server_.Post(base + "ack",
                 [this](const httplib::Request& q, httplib::Response& r) { acknowledge(q, r); });
    server_.Post(base + "continue",
                 [this](const httplib::Request& q, httplib::Response& r) { proceed(q, r); });
    port_ = settings.port == 0
                ? server_.bind_to_any_port(settings.host)
                : (server_.bind_to_port(settings.host, settings.port) ? settings.port : -1);
    if (port_ <= 0) {
      throw ServerError("cannot listen at " + settings.host +
                        (settings.port ? ":" + std::to_string(settings.port) : "") +
                        ": the address is not this computer's or the port is taken");
    }
    hosts_ = {settings.host + ":" + std::to_string(port_)};
    if (settings.host == "127.0.0.1") hosts_.push_back("localhost:" + std::to_string(port_));
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      listenEnded_ = true;
    });
    // Until it runs, stop() would not reach it: a run that ends at once must still end.
    while (!server_.is_running() && !listenEnded_) std::this_thread::sleep_for(milliseconds(1));
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://" + hosts_.front() + "/" + token_ + "/"; }

  Painted show(const Patch& patch) {
    std::unique_lock<std::mutex> lock(mutex_);
    Shown& s = shown_;
    s = Shown{};
    s.painted.sequence = ++sequence_;
    s.painted.rgb = paintedLevels(patch);
    s.message = patchJson(patch, s.painted);
    s.painted.sent = Clock::now();
    s.waitingSince = s.painted.sent;
    std::string name = describe(s.painted.sequence, patch.rgb);
    changed_.notify_all();
    while (!s.acknowledged) {
      if (stopping_) throw NotPainted(name + " was not painted: the server is stopping");
      if (settings_.stopWaiting && settings_.stopWaiting()) {
        throw NotPainted(name + " was not painted: the run was stopped");
      }
      Clock::time_point now = Clock::now();
      if (!connected_ && now - s.waitingSince >= settings_.connectBound) {
        throw NotPainted(name + " was not painted: no page connected within " +
                         seconds(settings_.connectBound) + " (open " + url() + ")");
      }
      if (connected_ && s.delivered && now - s.deliveredAt >= settings_.acknowledgeBound) {
        throw NotPainted(name + " was not painted: the page did not acknowledge it within " +
                         seconds(settings_.acknowledgeBound));
      }
      changed_.wait_for(lock, kStreamPoll);
    }
    return s.painted;
  }

  void setStatus(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = text;
    ++statusVersion_;
    changed_.notify_all();
  }

  void setAdjustment(const Adjustment& a) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json m;
    m["patch"] = shown_.painted.sequence;
    m["reading"] = a.reading;
    m["luminance"] = a.luminance;
    m["luminance_off_percent"] = a.luminanceOffPercent;
    m["rgb_off_percent"] = a.rgbOffPercent;
    m["target"] = {{"white", a.targetWhite},
                   {"luminance", a.targetLuminance ? Json(*a.targetLuminance) : Json()}};
    adjustment_ = event("adjust", m);
    ++adjustmentVersion_;
    changed_.notify_all();
  }

  uint32_t ask(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    question_ = {++questions_, text};
    ++questionVersion_;
    changed_.notify_all();
    return question_.id;
  }

  bool answered(uint32_t id, milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return stopping_ || answered_ >= id; });
    return answered_ >= id;
  }

  void withdraw() {
    std::lock_guard<std::mutex> lock(mutex_);
    question_ = Question{};
    ++questionVersion_;
    changed_.notify_all();
  }

 private:
  // The patch in hand and how far it has got.
  struct Shown {
    Painted painted;
    std::string message;  // the event that carries it
    bool delivered = false;
    Clock::time_point deliveredAt;
    Clock::time_point waitingSince;  // for a page to connect: since shown, or since the drop
    bool acknowledged = false;
  };

  bool admit(const httplib::Request& q, httplib::Response& r) {
    std::string host = q.get_header_value("Host");
    bool ownHost = false;
    for (const std::string& h : hosts_) ownHost = ownHost || host == h;
    bool ownOrigin = !q.has_header("Origin") || q.get_header_value("Origin") == "http://" + host;
    bool crossSite = q.get_header_value("Sec-Fetch-Site") == "cross-site";
    if (!ownHost || !ownOrigin || crossSite) {
      r.status = 403;
      r.set_content("refused: not this server's own page\n", "text/plain");
      return false;
    }
    std::string prefix = q.path.substr(0, 1 + token_.size());
    if (q.path.size() < 1 + token_.size() || !sameSecret(prefix, "/" + token_)) {
      r.status = 404;
      r.set_content("not found\n", "text/plain");
      return false;
    }
    return true;
  }

  void serveFile(const std::string& path, const uint8_t* data, size_t size, const char* type) {
    std::string body(reinterpret_cast<const char*>(data), size);
    bool html = std::string(type).rfind("text/html", 0) == 0;
    server_.Get(path, [body, type, html](const httplib::Request&, httplib::Response& r) {
      if (html) r.set_header("Content-Security-Policy", kPagePolicy);
      r.set_content(body, type);
    });
  }

  static std::string patchJson(const Patch& patch, const Painted& painted) {
    Json m;
    m["seq"] = painted.sequence;
    m["rgb"] = painted.rgb;
    m["background"] = paintedBackground(patch);
    m["window"] = patch.windowPercent;
    m["at"] = patch.position ? Json(*patch.position) : Json();
    m["asked"] = patch.rgb;
    return event("patch", m);
  }

  // GET events?page=ID: the patch, then each new one and the run's state, for as long as this
  // page stays connected. The page that is connected may connect again (after a drop, or a
  // reload); any other is told it is refused.
  void stream(const httplib::Request& q, httplib::Response& r) {
    std::string page = q.get_param_value("page");
    std::lock_guard<std::mutex> lock(mutex_);
    if (page.empty() || page.size() > 64 || (connected_ && page != page_)) {
      Json refusal;
      refusal["reason"] = page.empty() ? "no page id" : "another page is showing this run";
      r.set_content("retry: 2000\n\n" + event("refused", refusal), "text/event-stream");
      return;
    }
    page_ = page;
    connected_ = true;
    uint64_t mine = ++generation_;
    shown_.delivered = false;
    changed_.notify_all();
    auto state = std::make_shared<StreamState>();
    r.set_chunked_content_provider(
        "text/event-stream",
        [this, mine, state](size_t, httplib::DataSink& sink) {
          return pushNews(mine, *state, sink);
        },
        [this, mine](bool) {
          std::lock_guard<std::mutex> lock(mutex_);
          if (generation_ != mine) return;
          connected_ = false;
          shown_.waitingSince = Clock::now();
          changed_.notify_all();
        });
  }

  // The question on the page; id 0 for none.
  struct Question {
    uint32_t id = 0;
    std::string text;
  };

  struct StreamState {
    bool started = false;
    uint32_t sequence = 0;
    uint64_t statusVersion = 0;
    uint64_t adjustmentVersion = 0;
    uint64_t questionVersion = 0;
    Clock::time_point lastWrite = Clock::now();
  };

  // One turn of a stream: writes what is new, waiting a little when nothing is; false ends it.
  bool pushNews(uint64_t mine, StreamState& st, httplib::DataSink& sink) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto fresh = [&] {
      return stopping_ || generation_ != mine || !st.started ||
             (shown_.painted.sequence != 0 && shown_.painted.sequence != st.sequence) ||
             statusVersion_ != st.statusVersion || adjustmentVersion_ != st.adjustmentVersion ||
             questionVersion_ != st.questionVersion;
    };
    changed_.wait_for(lock, kStreamPoll, fresh);
    if (stopping_ || generation_ != mine) return false;
    std::string out;
    if (!st.started) out += "retry: " + std::to_string(kRetryMillis) + "\n\n";
    st.started = true;
    bool newPatch = shown_.painted.sequence != 0 && shown_.painted.sequence != st.sequence;
    if (newPatch) out += shown_.message;
    if (statusVersion_ != st.statusVersion) {
      Json status;
      status["text"] = status_;
      out += event("status", status);
    }
    if (adjustmentVersion_ != st.adjustmentVersion) out += adjustment_;
    if (questionVersion_ != st.questionVersion) {
      Json question;
      question["id"] = question_.id;
      question["text"] = question_.text;
      out += event("question", question);
    }
    Clock::time_point now = Clock::now();
    if (out.empty() && now - st.lastWrite < kKeepAlive) {
      lock.unlock();
      return sink.is_writable();
    }
    if (out.empty()) out = ":\n\n";
    st.lastWrite = now;
    st.sequence = shown_.painted.sequence;
    st.statusVersion = statusVersion_;
    st.adjustmentVersion = adjustmentVersion_;
    st.questionVersion = questionVersion_;
    // Marked before the write, so that an acknowledgement that comes back at once is taken.
    if (newPatch) {
      shown_.delivered = true;
      shown_.deliveredAt = now;
    }
    lock.unlock();
    return sink.is_writable() && sink.write(out.data(), out.size());
  }

  // A POST {"page": ID, `field`: N} of the connected page: N, with the lock held; else the
  // response says why and there is no N.
  std::optional<uint64_t> pagePost(const httplib::Request& q, httplib::Response& r,
                                   const char* field, std::unique_lock<std::mutex>& lock) {
    Json body = Json::parse(q.body, nullptr, false);
    if (!body.is_object() || !body.contains("page") || !body["page"].is_string() ||
        !body.contains(field) || !body[field].is_number_unsigned()) {
      r.status = 400;
      r.set_content(std::string("expected {\"page\": ID, \"") + field + "\": N}\n", "text/plain");
      return std::nullopt;
    }
    lock = std::unique_lock<std::mutex>(mutex_);
    if (!connected_ || body["page"].get<std::string>() != page_) {
      r.status = 409;
      r.set_content("another page is showing this run\n", "text/plain");
      return std::nullopt;
    }
    r.status = 204;
    return body[field].get<uint64_t>();
  }

  // POST ack {"page": ID, "seq": N}: the connected page has painted patch N.
  void acknowledge(const httplib::Request& q, httplib::Response& r) {
    std::unique_lock<std::mutex> lock;
    std::optional<uint64_t> seq = pagePost(q, r, "seq", lock);
    if (seq && *seq == shown_.painted.sequence && shown_.delivered && !shown_.acknowledged) {
      shown_.acknowledged = true;
      shown_.painted.acknowledged = Clock::now();
      changed_.notify_all();
    }
  }

  // POST continue {"page": ID, "question": N}: the person at the connected page went on.
  void proceed(const httplib::Request& q, httplib::Response& r) {
    std::unique_lock<std::mutex> lock;
    std::optional<uint64_t> question = pagePost(q, r, "question", lock);
    if (question && question_.id != 0 && *question == question_.id) {
      answered_ = question_.id;
      question_ = Question{};
      ++questionVersion_;
      changed_.notify_all();
    }
  }

  ServerSettings settings_;
  std::string token_;
  httplib::Server server_;
  int port_ = -1;
  std::vector<std::string> hosts_;
  std::thread thread_;
  std::atomic<bool> listenEnded_{false};

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  uint32_t sequence_ = 0;
  Shown shown_;
  bool connected_ = false;
  std::string page_;
  uint64_t generation_ = 0;
  std::string status_;
  uint64_t statusVersion_ = 0;
  std::string adjustment_;  // the event that carries the latest adjustment
  uint64_t adjustmentVersion_ = 0;
  Question question_;
  uint32_t questions_ = 0;
  uint32_t answered_ = 0;  // the latest question the page answered
  uint64_t questionVersion_ = 0;
};

PatternServer::PatternServer(const ServerSettings& settings)
    : impl_(std::make_unique<Impl>(settings)) {}
PatternServer::~PatternServer() = default;

std::string PatternServer::url() const {
  return impl_->url();
}

Painted PatternServer::show(const Patch& patch) {
  return impl_->show(patch);
}

void PatternServer::setStatus(const std::string& text) {
  impl_->setStatus(text);
}

void PatternServer::setAdjustment(const Adjustment& adjustment) {
  impl_->setAdjustment(adjustment);
}

uint32_t PatternServer::ask(const std::string& text) {
  return impl_->ask(text);
}

bool PatternServer::answered(uint32_t id, std::chrono::milliseconds bound) {
  return impl_->answered(id, bound);
}

void PatternServer::withdraw() {
  impl_->withdraw();
}

}  // namespace cli::pattern
