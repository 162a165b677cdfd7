// Warnings that may come in floods (every failed send, every refused
// request): at most one line per period for each warner, the lines held
// back counted into the next line written. Each publisher and endpoint owns
// one, so a failing peer cannot hide another's lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace result_dispatcher {

class RateLimitedWarner {
 public:
  using LoggerSource = std::function<std::shared_ptr<spdlog::logger>()>;
  using MsClock = std::function<int64_t()>;

  // period_ms: at least this long between two lines; clock: milliseconds
  // of a monotonic clock (the steady clock unless a test hands one in).
  explicit RateLimitedWarner(LoggerSource logger, int64_t period_ms = 1000, MsClock clock = MsClock());
  // The same for lines written at another level (errors a peer can cause
  // with every request, say).
  RateLimitedWarner(LoggerSource logger, spdlog::level::level_enum level, int64_t period_ms = 1000,
                    MsClock clock = MsClock());
  // Flushes: an owner that stops leaves no line untold.
  ~RateLimitedWarner();
  RateLimitedWarner(const RateLimitedWarner&) = delete;
  RateLimitedWarner& operator=(const RateLimitedWarner&) = delete;

  // Writes line at its level (warning unless given) unless a line went out
  // less than a period ago; true when written. A written line ends with the
  // count held back since the last one ("; 3 more held back"), when there
  // were any.
  bool Warn(const std::string& line);

  // Writes the last line held back, with the count of the others held
  // since the last line written ("; 2 more held back"); nothing when none
  // was held.
  void Flush();

 private:
  void Write(const std::string& text);

  LoggerSource logger_;
  spdlog::level::level_enum level_ = spdlog::level::warn;
  int64_t period_ms_;
  MsClock clock_;
  std::mutex mutex_;
  bool wrote_ = false;
  int64_t last_ms_ = 0;
  uint64_t held_ = 0;
  std::string last_held_;
};

// Whether warnings about a request's bytes (over-limit refusals, bytes held
// at a close or a stop, documents passed over) quote its first bytes, which
// may hold whatever the peer sent, credentials included. On by default;
// process-wide.
void SetLogRequestBytes(bool on);
bool LogRequestBytes();
// The quote of such a line: the first 64 bytes as text::PreviewPayload shows
// them ("..." after a longer text), or "(bytes not logged)" when switched off.
std::string RequestExcerpt(std::string_view bytes);

// "publisher <name> (<type>) send to <peer> failed: <reason>", through the
// publisher's warner.
void WarnSendFailure(RateLimitedWarner& warner, const std::string& publisher, const std::string& type,
                     const std::string& peer, const std::string& reason);

// "<endpoint> refused an over-limit request from <peer>: <size> bytes,
// limit <limit>" ("over the limit" for a size of 0: not known), through the
// endpoint's warner.
// A refused frame's first bytes (excerpt, when given) follow: ": <excerpt>",
// 64 bytes at most, "..." after a longer one.
void WarnOverLimit(RateLimitedWarner& warner, const std::string& endpoint, const std::string& peer, uint64_t size,
                   uint64_t limit, const std::string& excerpt = std::string());

// "<endpoint> dropped <n> bytes received from <peer> and not yet cut into a
// request, at its close: <excerpt>" ("at the stop" when the endpoint
// stops), through the endpoint's warner; nothing for no bytes.
void WarnHeldBack(RateLimitedWarner& warner, const std::string& endpoint, const std::string& peer,
                  std::string_view held, bool stopping);

}  // namespace result_dispatcher
