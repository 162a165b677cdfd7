// The latest algorithm result per algorithm and source, from which rule
// triggers answer polling commands; filled by a publisher that only stores.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace result_dispatcher {
namespace rule {

struct CachedResult {
  std::string result;
  std::string time;  // local "%Y-%m-%d %H:%M:%S" of the store
  int64_t ts_ms = 0;
};

class RuleResultCache {
 public:
  static RuleResultCache& instance();

  void put(const std::string& algo, const std::string& source, const std::string& result);
  // An empty algo or source selects the most recent one. Nothing is
  // written on a miss.
  bool get(const std::string& algo, const std::string& source, CachedResult& out, std::string* found_algo = nullptr,
           std::string* found_source = nullptr) const;
  std::map<std::string, std::string> latestSources() const;
  std::map<std::string, std::map<std::string, CachedResult>> snapshot() const;

 private:
  RuleResultCache() = default;

  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, CachedResult>> byAlgorithm_;
  std::map<std::string, std::string> latestSourceByAlgorithm_;
  std::string latestAlgorithm_;
};

// Registers the storing publisher "__rule_result_cache__" with the
// dispatcher, once per process.
void EnsureRuleResultCachePublisher();

}  // namespace rule
}  // namespace result_dispatcher
