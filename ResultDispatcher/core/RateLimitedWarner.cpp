/*
 * Decides under a mutex whether a line is written or held, and passes the finished text to the
 * logger after the lock is released. Warn keeps the newest held line and a count, which the next
 * written line or Flush reports and resets. The free functions at the end build message texts for
 * a warner the caller owns and quote peer bytes through RequestExcerpt, which obeys one
 * process-wide switch.
 */
#include "core/RateLimitedWarner.h"

#include <atomic>
#include <chrono>

#include "core/TextUtil.h"

namespace result_dispatcher {
namespace {

// Bytes of a request or frame quoted in a warning.
constexpr size_t kExcerptBytes = 64;

std::atomic<bool> g_log_request_bytes{true};

int64_t SteadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// An empty clock is replaced by the steady clock, so Warn and Flush call clock_ without a check.
RateLimitedWarner::RateLimitedWarner(LoggerSource logger, int64_t period_ms, MsClock clock)
    : logger_(std::move(logger)), period_ms_(period_ms), clock_(clock ? std::move(clock) : MsClock(&SteadyMs)) {}

RateLimitedWarner::RateLimitedWarner(LoggerSource logger, spdlog::level::level_enum level, int64_t period_ms,
                                     MsClock clock)
    : RateLimitedWarner(std::move(logger), period_ms, std::move(clock)) {
  level_ = level;
}

RateLimitedWarner::~RateLimitedWarner() { Flush(); }

bool RateLimitedWarner::Warn(const std::string& line) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_();
    // wrote_ lets the first line out whatever the clock reads. With a period of 1000, lines at 0,
    // 300, 900 and 1000 are written, held, held, and written with "; 2 more held back".
    if (wrote_ && now - last_ms_ < period_ms_) {
      ++held_;
      last_held_ = line;
      return false;
    }
    text = held_ == 0 ? line : line + "; " + std::to_string(held_) + " more held back";
    wrote_ = true;
    last_ms_ = now;
    held_ = 0;
    last_held_.clear();
  }
  // Written outside the mutex so that a slow log sink does not block other callers; lines of two
  // threads may therefore swap places.
  Write(text);
  return true;
}

void RateLimitedWarner::Flush() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_ == 0) return;
    text = held_ == 1 ? last_held_ : last_held_ + "; " + std::to_string(held_ - 1) + " more held back";
    // A flushed line starts a new period, so a Warn right after it is held.
    last_ms_ = clock_();
    held_ = 0;
    last_held_.clear();
  }
  Write(text);
}

void RateLimitedWarner::Write(const std::string& text) {
  // Flush runs in the destructor, where an exception escaping from the logger would end the
  // process.
  try {
    if (auto log = logger_ ? logger_() : nullptr) log->log(level_, text);
  } catch (...) {}
}

void SetLogRequestBytes(bool on) { g_log_request_bytes.store(on, std::memory_order_relaxed); }

bool LogRequestBytes() { return g_log_request_bytes.load(std::memory_order_relaxed); }

std::string RequestExcerpt(std::string_view bytes) {
  if (!LogRequestBytes()) return "(bytes not logged)";
  // One byte past the limit is kept so that PreviewPayload can tell the text was longer: of 200
  // bytes 65 are copied, 64 shown, then "...".
  return text::PreviewPayload(std::string(bytes.substr(0, kExcerptBytes + 1)), kExcerptBytes);
}

void WarnSendFailure(RateLimitedWarner& warner, const std::string& publisher, const std::string& type,
                     const std::string& peer, const std::string& reason) {
  warner.Warn("publisher " + publisher + " (" + type + ") send to " + peer + " failed: " + reason);
}

void WarnOverLimit(RateLimitedWarner& warner, const std::string& endpoint, const std::string& peer, uint64_t size,
                   uint64_t limit, const std::string& excerpt) {
  // size 0: only known to be over the limit
  warner.Warn(endpoint + " refused an over-limit request from " + peer + ": " +
              (size > limit ? std::to_string(size) + " bytes" : "over the limit") + ", limit " + std::to_string(limit) +
              (excerpt.empty() ? std::string() : ": " + RequestExcerpt(excerpt)));
}

void WarnHeldBack(RateLimitedWarner& warner, const std::string& endpoint, const std::string& peer,
                  std::string_view held, bool stopping) {
  if (held.empty()) return;
  warner.Warn(endpoint + " dropped " + std::to_string(held.size()) + " bytes received from " + peer +
              " and not yet cut into a request, " + (stopping ? "at the stop: " : "at its close: ") +
              RequestExcerpt(held));
}

}  // namespace result_dispatcher
