// Binding against a depth-processing build that also exports the two Nok6
// names: all 38 function objects are bound.
#include <gtest/gtest.h>

#include "loader_util.h"

TEST(KarvondNok6Build, AllNamesBound) {
  EXPECT_EQ(38u, camtest::BoundKarvondNames().size());
  EXPECT_TRUE(ZTAPI::qv_InitNok6Params_JsonString);
  EXPECT_TRUE(ZTAPI::qv_Nok6DepthtoZ);
  EXPECT_TRUE(camtest::BoundMppNames().empty()) << "no MPP library on this path";
}
