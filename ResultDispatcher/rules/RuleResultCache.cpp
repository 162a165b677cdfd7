/*
 * Keeps the last result stored for each algorithm and source in one process-wide object guarded by
 * a mutex. Results arrive through a publisher that must first be registered with the dispatcher by
 * EnsureRuleResultCachePublisher. Storing a result also notes its source and algorithm as the
 * latest, and a lookup with empty names follows those notes. Readers receive copies, so nothing
 * they hold points into the maps once the lock is released.
 */
#include "rules/RuleResultCache.h"

#include <chrono>
#include <ctime>
#include <memory>

#include "core/ResultDispatcher.h"

namespace result_dispatcher {
namespace rule {

namespace {

class CacheOnlyPublisher : public IProtocolPublisher {
 public:
  void publish(const std::string& algo, const std::string& result) override {
    // Filed under the empty source name. Since get reads an empty source as the latest one, it
    // returns this entry only while it is the algorithm's latest.
    RuleResultCache::instance().put(algo, std::string(), result);
  }
  void publish(const std::string& algo, const std::string& result, const std::string& source) override {
    RuleResultCache::instance().put(algo, source, result);
  }
};

}  // namespace

RuleResultCache& RuleResultCache::instance() {
  static RuleResultCache cache;
  return cache;
}

void RuleResultCache::put(const std::string& algo, const std::string& source, const std::string& result) {
  CachedResult entry;
  entry.result = result;
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tmv{};
  localtime_r(&secs, &tmv);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv);
  entry.time.assign(buf, n);
  entry.ts_ms = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() / 1000000);
  // The entry is built before locking; the lock then covers the three writes, so a reader never
  // sees a latest note without its entry.
  std::lock_guard<std::mutex> lock(mutex_);
  byAlgorithm_[algo][source] = std::move(entry);
  latestSourceByAlgorithm_[algo] = source;
  latestAlgorithm_ = algo;
}

bool RuleResultCache::get(const std::string& algo, const std::string& source, CachedResult& out,
                          std::string* found_algo, std::string* found_source) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // After puts of 3/a, 5/b and 3/c, two empty names find 3/c, while algorithm 5 with an empty
  // source finds 5/b.
  const std::string a = algo.empty() ? latestAlgorithm_ : algo;
  if (a.empty()) return false;
  auto sources = byAlgorithm_.find(a);
  if (sources == byAlgorithm_.end() || sources->second.empty()) return false;
  std::string s = source;
  if (s.empty()) {
    auto latest = latestSourceByAlgorithm_.find(a);
    s = latest != latestSourceByAlgorithm_.end() ? latest->second : sources->second.begin()->first;
  }
  auto entry = sources->second.find(s);
  if (entry == sources->second.end()) return false;
  out = entry->second;
  if (found_algo) *found_algo = a;
  if (found_source) *found_source = s;
  return true;
}

std::map<std::string, std::string> RuleResultCache::latestSources() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latestSourceByAlgorithm_;
}

std::map<std::string, std::map<std::string, CachedResult>> RuleResultCache::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return byAlgorithm_;
}

void EnsureRuleResultCachePublisher() {
  static std::once_flag once;
  std::call_once(once, [] {
    ResultDispatcher::instance().registerPublisher("__rule_result_cache__", std::make_shared<CacheOnlyPublisher>());
  });
}

}  // namespace rule
}  // namespace result_dispatcher
