// The per-frame calibration chain on the CPU.
#include <gtest/gtest.h>

#include "tof_calib_chain.h"

TEST(TofCalibChain, CorrectedFusedDepthIsWithinTwoMillimetres) {
  int checked = 0;
  EXPECT_LE(tofchain::RunChain(&checked), 2.0);
  EXPECT_EQ(40 * 12, checked);
}
