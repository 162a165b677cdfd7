// The rule result cache on its own, in a process that stored nothing into it
// before: what get finds after which stores, and the time stamps of a store.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>

#include "ov_child.h"
#include "rules/RuleResultCache.h"

using namespace result_dispatcher::rule;

namespace {

int64_t SystemMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Local wall-clock time of a second, formatted independently of the cache.
std::string LocalTime(int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tmv{};
  localtime_r(&secs, &tmv);
  std::ostringstream out;
  out << std::put_time(&tmv, "%Y-%m-%d %H:%M:%S");
  return out.str();
}

}  // namespace

TEST(RuleResultCache, LatestPerAlgorithmAndSource) {
  ovtest::InFreshProcess([] {
    RuleResultCache& cache = RuleResultCache::instance();
    CachedResult r;
    r.result = "untouched";
    std::string algo = "untouched", source = "untouched";
    // Empty: nothing found, nothing written.
    EXPECT_FALSE(cache.get("", "", r, &algo, &source));
    EXPECT_FALSE(cache.get("A", "", r, &algo, &source));
    EXPECT_EQ(r.result, "untouched");
    EXPECT_EQ(algo + source, "untoucheduntouched");
    EXPECT_TRUE(cache.snapshot().empty());
    EXPECT_TRUE(cache.latestSources().empty());

    cache.put("A", "cam1", "r1");
    cache.put("A", "cam2", "r2");
    ASSERT_TRUE(cache.get("A", "", r, &algo, &source));
    EXPECT_EQ(r.result + "|" + source, "r2|cam2");
    ASSERT_TRUE(cache.get("", "", r, &algo, &source));
    EXPECT_EQ(r.result + "|" + algo + "|" + source, "r2|A|cam2");
    ASSERT_TRUE(cache.get("A", "cam1", r, &algo, &source));
    EXPECT_EQ(r.result + "|" + source, "r1|cam1");
    EXPECT_FALSE(cache.get("A", "cam9", r));
    EXPECT_FALSE(cache.get("B", "", r));
    // A store without a source is the latest for A; cam1 keeps its own.
    cache.put("A", "", "nosrc");
    ASSERT_TRUE(cache.get("A", "", r, &algo, &source));
    EXPECT_EQ(r.result + "|" + source, "nosrc|");
    ASSERT_TRUE(cache.get("A", "cam1", r));
    EXPECT_EQ(r.result, "r1");
    // A later store for another algorithm answers the empty query; a repeated
    // pair overwrites.
    cache.put("B", "s", "rb");
    cache.put("A", "cam1", "r1b");
    ASSERT_TRUE(cache.get("", "", r, &algo, &source));
    EXPECT_EQ(r.result + "|" + algo + "|" + source, "r1b|A|cam1");
    cache.put("B", "s", "rb2");
    ASSERT_TRUE(cache.get("", "", r, &algo));
    EXPECT_EQ(r.result + "|" + algo, "rb2|B");
    EXPECT_EQ(cache.latestSources(), (std::map<std::string, std::string>{{"A", "cam1"}, {"B", "s"}}));
    const auto all = cache.snapshot();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at("A").size(), 3u);
    EXPECT_EQ(all.at("A").at("cam2").result, "r2");
    EXPECT_EQ(all.at("B").size(), 1u);
  });
}

// Each store is stamped with the system clock at the store, in milliseconds
// and as local time, and a later store never carries an earlier stamp.
TEST(RuleResultCache, TimeStampsFollowTheSystemClockAndNeverGoBack) {
  ovtest::InFreshProcess([] {
    RuleResultCache& cache = RuleResultCache::instance();
    int64_t last = 0;
    CachedResult r;
    // Stores for about 30 ms, over several clock ticks.
    const int64_t until = SystemMs() + 30;
    for (int i = 0; SystemMs() < until || i < 100; ++i) {
      const int64_t before = SystemMs();
      cache.put(i % 2 ? "A" : "B", "s", std::to_string(i));
      const int64_t after = SystemMs();
      ASSERT_TRUE(cache.get("", "", r));
      ASSERT_EQ(r.result, std::to_string(i));
      ASSERT_GE(r.ts_ms, before) << i;
      ASSERT_LE(r.ts_ms, after) << i;
      ASSERT_GE(r.ts_ms, last) << i;
      ASSERT_EQ(r.time, LocalTime(r.ts_ms)) << i;
      last = r.ts_ms;
    }
  });
}
