// A lite back end lacking one of the eighteen names: the loader's text on
// standard error, then "Invalid libZorvuLite.so!!!"; the next zorvuInit
// tries to load it again. Runs with that variant first on the search path.
#include <gtest/gtest.h>

#include "ZorvuWrapper.h"
#include "front_test_util.h"
#include "zorvu_v2/ZorvuV2API.h"

using namespace fronttest;

TEST(FrontMissingName, FailedLoaderIsNotKept) {
  const std::string dir = dirWith("lite", {"Backbone.zorvur2l"});
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string what;
    const std::string err = StderrOf([&] { zorvuInit(dir); }, &what);
    EXPECT_EQ(err, std::string(MISSING_DIR) + "/libZorvuLite.so: undefined symbol: zorvuSetConf\n") << attempt;
    EXPECT_EQ(what, "Invalid libZorvuLite.so!!!");
    EXPECT_EQ(ZORVU_API_V2::zorvu_lite_ptr, nullptr);
  }
  // The other back end is unaffected.
  auto h = zorvuInit("elsewhere");
  EXPECT_EQ(*zorvuGetVersion(h), "libZorvu stand-in 0.1");
}
