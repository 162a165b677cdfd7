// Rin30 peak selection and image shaping: each operator's rule table on
// one-pixel cases, rotation against cv::rotate and the distance/amplitude
// split against cv::split.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "dtof_test_util.h"
#include "rin30_module.h"

using dtest::json;
namespace syn = dtof_synth;

namespace {

// Peaks of one pixel: set 0 and set 1, (amplitude, distance) of peak 1 and 2.
struct Px {
  uint16_t a1 = 0, d1 = 0, a2 = 0, d2 = 0;
};

// An element whose planes hold one pixel per case (1 row, n columns).
void Fill(PackDataHistogram& e, const std::vector<Px>& set0, const std::vector<Px>& set1) {
  const int n = static_cast<int>(set0.size());
  e.planes.assign(16, cv::Mat());
  for (auto& m : e.planes) m = cv::Mat::zeros(1, n, CV_16UC1);
  auto put = [&](int s, const std::vector<Px>& v) {
    for (int i = 0; i < n && i < static_cast<int>(v.size()); ++i) {
      e.planes[8 * s + 0].at<uint16_t>(i) = v[i].a1;
      e.planes[8 * s + 2].at<uint16_t>(i) = v[i].d1;
      e.planes[8 * s + 3].at<uint16_t>(i) = v[i].a2;
      e.planes[8 * s + 5].at<uint16_t>(i) = v[i].d2;
    }
  };
  put(0, set0);
  put(1, set1);
}

template <class Op>
int RunOp(Op& op, std::vector<PackDataHistogram>& packs, const json& params, int nhist = 0, int n = 0) {
  op.init(params, ".", dtest::Rin30Info(1, n), nullptr);
  auto prm = op.init_param(params);
  return op.work(packs, dtest::Params(nhist), prm, nullptr);
}

}  // namespace

TEST(Rin30Select, SelectRin30Rules) {
  // (set 0, set 1, parameters, expected amplitude and depth)
  const struct {
    Px s0, s1;
    json params;
    uint16_t a, d;
  } cases[] = {
      {{}, {}, json::object(), 0, 0},                                             // nothing anywhere
      {{}, {50, 1500, 60, 1600}, json::object(), 60, 1600},                       // equal or larger peak 2 wins
      {{900, 200, 100, 700}, {}, json::object(), 100, 700},                       // set-0 peak 1 too near: peak 2
      {{900, 400, 100, 700}, {}, json::object(), 900, 400},                       // far enough: the stronger
      {{}, {80, 999, 0, 0}, json::object(), 0, 0},                                // unmatched and near: cleared
      {{}, {80, 1000, 0, 0}, json::object(), 80, 1000},                           // unmatched at 1000: kept
      {{70, 1700, 0, 0}, {80, 1750, 0, 0}, json::object(), 70, 1700},             // below interp_d0: set 0
      {{70, 1800, 0, 0}, {80, 1900, 0, 0}, json::object(), 70, 1800},             // weight 0 at interp_d0
      {{70, 2300, 0, 0}, {80, 2400, 0, 0}, json::object(), 70, 2400},             // weight 1
      {{70, 2800, 0, 0}, {80, 3000, 0, 0}, json::object(), 70, 3200},             // weight 2
      {{70, 2000, 0, 0}, {80, 2100, 0, 0}, json{{"interp_d1", 1800}}, 70, 2100},  // d1 == d0: weight 1
      {{}, {1, 50000, 0, 0}, json{{"ultra_low_ref", 2500}}, 1, 50000},            // r = 2500 is not below
      {{}, {1, 50000, 0, 0}, json{{"ultra_low_ref", 2501}}, 0, 0},
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    std::vector<PackDataHistogram> packs(1);
    Fill(packs[0], {cases[c].s0}, {cases[c].s1});
    select_peak_rin30 op;
    ASSERT_EQ(RunOp(op, packs, cases[c].params), 0) << c;
    EXPECT_EQ(packs[0].amplitude.at<uint16_t>(0), cases[c].a) << "case " << c;
    EXPECT_EQ(packs[0].depth.at<uint16_t>(0), cases[c].d) << "case " << c;
  }
  std::vector<PackDataHistogram> packs(1);
  packs[0].planes.resize(9, cv::Mat::zeros(1, 1, CV_16UC1));
  select_peak_rin30 op;
  EXPECT_EQ(RunOp(op, packs, json::object()), -4);  // set 1 missing
}

TEST(Rin30Select, EliteRules) {
  // (low exposure L, high exposure H, expected amplitude and depth)
  const struct {
    Px L, H;
    uint16_t a, d;
  } cases[] = {
      {{}, {300, 2500, 100, 2600}, 301, 2500},            // stronger high-exposure peak, tagged
      {{400, 1500, 0, 0}, {300, 1550, 0, 0}, 400, 1500},  // matched low-exposure peak below interp_d0
      {{400, 2000, 0, 0}, {300, 2100, 0, 0}, 400, 2040},  // blended: 2000 + 0.4 x 100
      {{400, 2400, 0, 0}, {300, 2450, 0, 0}, 301, 2450},  // at or past interp_d1: high exposure stays
      {{100, 1500, 0, 0}, {300, 1550, 0, 0}, 301, 1550},  // matched but too weak
      {{400, 700, 0, 0}, {300, 900, 0, 0}, 400, 700},     // near: matched low exposure
      {{400, 300, 0, 0}, {300, 900, 0, 0}, 0, 0},         // near, a low peak exists but unmatched
      {{}, {300, 900, 0, 0}, 0, 0},                       // near high-exposure result: floor
      {{500, 800, 600, 700}, {10, 900, 0, 0}, 600, 700},  // weak and near: low exposure, equal-or-larger peak 2
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    std::vector<PackDataHistogram> packs(2);
    Fill(packs[0], {cases[c].L}, {});
    Fill(packs[1], {cases[c].H}, {});
    packs[0].processed = 1;
    select_peak_rin30elite op;
    ASSERT_EQ(RunOp(op, packs, json::object(), 1, 1), 0) << c;
    EXPECT_EQ(packs[0].amplitude.at<uint16_t>(0), cases[c].a) << "case " << c;
    EXPECT_EQ(packs[0].depth.at<uint16_t>(0), cases[c].d) << "case " << c;
    // Tags: bit 0 tells the histogram; a high-exposure result is never below 1000.
    const uint16_t a = packs[0].amplitude.at<uint16_t>(0), d = packs[0].depth.at<uint16_t>(0);
    if (a & 1) EXPECT_GE(d, 1000) << c;
    EXPECT_EQ(packs[1].planes[0].at<uint16_t>(0) & 1, 1);
    EXPECT_EQ(packs[0].planes[0].at<uint16_t>(0) & 1, 0);
  }
  // Energy comparison for near high-exposure peaks.
  {
    std::vector<PackDataHistogram> packs(2);
    Fill(packs[0], {Px{}}, {});
    Fill(packs[1], {Px{301, 1200, 201, 3000}}, {});
    packs[0].processed = 1;
    select_peak_rin30elite op;
    ASSERT_EQ(RunOp(op, packs, json{{"use_energy_dist", 1200}}, 1, 1), 0);
    EXPECT_EQ(packs[0].depth.at<uint16_t>(0), 3000);
  }
  // Element 0 not processed: -4 and nothing changes, not even the tags.
  std::vector<PackDataHistogram> packs(2);
  Fill(packs[0], {Px{401, 1000, 0, 0}}, {});
  Fill(packs[1], {Px{300, 1000, 0, 0}}, {});
  select_peak_rin30elite op;
  EXPECT_EQ(RunOp(op, packs, json::object(), 1, 1), -4);
  EXPECT_EQ(packs[0].planes[0].at<uint16_t>(0), 401);
  EXPECT_EQ(packs[1].planes[0].at<uint16_t>(0), 300);
  EXPECT_TRUE(packs[0].depth.empty());
}

TEST(Rin30Select, ApexSelectionAndHoleFill) {
  std::vector<PackDataHistogram> packs(2);
  Fill(packs[0], {Px{100, 1000, 200, 2000}, Px{100, 1000, 100, 2000}, Px{}}, {});
  Fill(packs[1], {Px{5, 500, 7, 700}, Px{9, 900, 9, 990}, Px{50, 1500, 60, 1600}}, {});
  select_peak_rin30apex op;
  ASSERT_EQ(RunOp(op, packs, json::object(), 0, 3), 0);
  EXPECT_EQ(packs[0].depth.at<uint16_t>(0), 2000);
  EXPECT_EQ(packs[0].depth.at<uint16_t>(1), 1000);  // equal amplitudes: peak 1
  EXPECT_EQ(packs[0].depth.at<uint16_t>(2), 0);
  const uint16_t* before = packs[0].depth.ptr<uint16_t>();
  ASSERT_EQ(op.work(packs, dtest::Params(1), op.init_param(json::object()), nullptr), 0);
  EXPECT_EQ(packs[0].depth.ptr<uint16_t>(), before);
  EXPECT_EQ(packs[0].depth.at<uint16_t>(0), 2000);  // kept
  EXPECT_EQ(packs[0].depth.at<uint16_t>(2), 1600);  // hole: stronger peak of element 1
  EXPECT_EQ(packs[0].amplitude.at<uint16_t>(2), 60);
  std::vector<PackDataHistogram> one(1);
  Fill(one[0], {Px{}}, {});
  EXPECT_EQ(op.work(one, dtest::Params(1), op.init_param(json::object()), nullptr), -4);  // no element 1
}

TEST(Rin30Select, MergeApexRules) {
  // (set 0, set 1, expected set 0 afterwards)
  const struct {
    Px s0, s1, want;
  } cases[] = {
      {{400, 1000, 0, 0}, {90, 1200, 0, 0}, {100, 1000, 0, 0}},        // matched below interp_d0_32
      {{400, 1500, 0, 0}, {90, 1700, 0, 0}, {100, 1600, 0, 0}},        // blended halfway
      {{400, 1800, 0, 0}, {90, 1900, 0, 0}, {100, 1800, 0, 0}},        // at interp_d1_32: set 0
      {{400, 1900, 0, 0}, {90, 2000, 0, 0}, {100, 2000, 0, 0}},        // beyond: set 1
      {{400, 1000, 0, 0}, {90, 3000, 0, 0}, {100, 1000, 90, 3000}},    // unmatched: both kept, nearer first
      {{40, 3000, 0, 0}, {90, 1000, 50, 2000}, {90, 1000, 50, 2000}},  // the two strongest, nearer first
      {{800, 2500, 0, 0}, {90, 1000, 0, 0}, {90, 1000, 200, 2500}},
  };
  for (size_t c = 0; c < std::size(cases); ++c) {
    std::vector<PackDataHistogram> packs(1);
    Fill(packs[0], {cases[c].s0}, {cases[c].s1});
    merge_peak_rin30apex op;
    ASSERT_EQ(RunOp(op, packs, json::object(), 0, 1), 0) << c;
    const auto& p = packs[0].planes;
    EXPECT_EQ(p[0].at<uint16_t>(0), cases[c].want.a1) << "case " << c;
    EXPECT_EQ(p[2].at<uint16_t>(0), cases[c].want.d1) << "case " << c;
    EXPECT_EQ(p[3].at<uint16_t>(0), cases[c].want.a2) << "case " << c;
    EXPECT_EQ(p[5].at<uint16_t>(0), cases[c].want.d2) << "case " << c;
    EXPECT_EQ(p[8].at<uint16_t>(0), cases[c].s1.a1);  // set 1 is not written
  }
  // Random pixels: a non-empty second slot never holds a nearer distance.
  const int n = 2000;
  std::vector<Px> s0(n), s1(n);
  cv::RNG rng(5);
  for (int i = 0; i < n; ++i) {
    auto peak = [&](uint16_t& a, uint16_t& d) {
      if (rng.uniform(0, 4) == 0) return;
      a = static_cast<uint16_t>(rng.uniform(1, 4000));
      d = static_cast<uint16_t>(rng.uniform(1, 4000));
    };
    peak(s0[i].a1, s0[i].d1), peak(s0[i].a2, s0[i].d2), peak(s1[i].a1, s1[i].d1), peak(s1[i].a2, s1[i].d2);
  }
  std::vector<PackDataHistogram> packs(1);
  Fill(packs[0], s0, s1);
  merge_peak_rin30apex op;
  ASSERT_EQ(RunOp(op, packs, json::object(), 0, n), 0);
  for (int i = 0; i < n; ++i)
    if (packs[0].planes[3].at<uint16_t>(i) != 0)
      ASSERT_GE(packs[0].planes[5].at<uint16_t>(i), packs[0].planes[2].at<uint16_t>(i)) << i;
}

TEST(Rin30Select, RotateMatchesOpenCvCounterClockwise) {
  std::vector<PackDataHistogram> packs(1);
  cv::Mat d(240, 320, CV_16UC1), a(240, 320, CV_16UC1);
  cv::RNG(1).fill(d, cv::RNG::UNIFORM, 0, 65536);
  cv::RNG(2).fill(a, cv::RNG::UNIFORM, 0, 65536);
  rotate_image_rin30 op;
  for (int frame = 0; frame < 2; ++frame) {  // the second frame reuses the exchanged buffers
    packs[0].depth = d.clone();
    packs[0].amplitude = a.clone();
    ASSERT_EQ(op.work(packs, dtest::Params(), nullptr, nullptr), 0);
    cv::Mat rd, ra;
    cv::rotate(d, rd, cv::ROTATE_90_COUNTERCLOCKWISE);
    cv::rotate(a, ra, cv::ROTATE_90_COUNTERCLOCKWISE);
    ASSERT_EQ(packs[0].depth.size(), cv::Size(240, 320));
    EXPECT_EQ(cv::norm(packs[0].depth, rd, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(packs[0].amplitude, ra, cv::NORM_INF), 0.0);
    for (int r = 0; r < 320; r += 37) EXPECT_EQ(packs[0].depth.at<uint16_t>(0, r % 240), d.at<uint16_t>(r % 240, 319));
  }
  std::vector<PackDataHistogram> empty(1);
  EXPECT_EQ(op.work(empty, dtest::Params(), nullptr, nullptr), -4);
}

TEST(Rin30Select, SplitMatchesOpenCvSplit) {
  const int rows = 240, cols = 180;
  std::vector<uint16_t> frame(static_cast<size_t>(rows) * cols * 2);
  cv::Mat m(1, static_cast<int>(frame.size()), CV_16UC1, frame.data());
  cv::RNG(4).fill(m, cv::RNG::UNIFORM, 0, 65536);
  InputInfo info = syn::Info(1, "A1", DTOF_TAG_DAMA);
  info.raw_width = rows;
  info.raw_height = cols;
  split_amp_dep_rin30 op;
  ASSERT_EQ(op.init(json::object(), ".", info, nullptr), 0);
  std::vector<PackDataHistogram> packs(1);
  EXPECT_EQ(op.work(packs, dtest::Params(), nullptr, nullptr), -4);  // no frame
  packs[0].depth_amp_data = frame.data();
  packs[0].depth_amp_bytes = frame.size() * 2 - 1;
  EXPECT_EQ(op.work(packs, dtest::Params(), nullptr, nullptr), -4);  // short frame
  packs[0].depth_amp_bytes = frame.size() * 2;
  ASSERT_EQ(op.work(packs, dtest::Params(), nullptr, nullptr), 0);
  std::vector<cv::Mat> ref;
  cv::split(cv::Mat(rows, cols, CV_16UC2, frame.data()), ref);
  EXPECT_EQ(cv::norm(packs[0].depth, ref[0], cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(packs[0].amplitude, ref[1], cv::NORM_INF), 0.0);
  for (const char* key : {"select_peak_rin30", "select_peak_rin30elite", "select_peak_rin30apex",
                          "merge_peak_rin30apex", "rotate_image_rin30", "split_amp_dep_rin30"})
    EXPECT_NE(OperatorFactory::instance().create(key), nullptr) << key;
}

TEST(Rin30Select, DamaFrameSplitAndRotatedThroughTheExports) {
  const int rows = 240, cols = 180;
  dtest::WritePipeline(
      ".", json::array({json::array({dtest::Step("split_amp_dep", "rin30"), dtest::Step("rotate_image", "rin30")})}));
  InputInfo info = syn::Info(1, "A1", DTOF_TAG_DAMA);
  info.raw_width = rows;
  info.raw_height = cols;
  info.pixelsize = 4;
  void* h = nullptr;
  ASSERT_EQ(InitDtofHandle(&h, ".", &info), 0);
  std::vector<uint16_t> frame(static_cast<size_t>(rows) * cols * 2);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint16_t>(i % 2 ? 100 + i % 997 : 1000 + i % 3001);
  ProcessParams pp = dtest::Params(0);
  ASSERT_EQ(SetDtofConfig(h, &pp), 0);
  ASSERT_EQ(DtofProcess(h, frame.data(), static_cast<int>(frame.size() * 2)), 0);
  OvMat d, a, rgb;
  ASSERT_EQ(GetDstImage(h, &d, &a, &rgb), 0);
  std::vector<cv::Mat> ch;
  cv::split(cv::Mat(rows, cols, CV_16UC2, frame.data()), ch);
  cv::Mat rd, ra;
  cv::rotate(ch[0], rd, cv::ROTATE_90_COUNTERCLOCKWISE);
  cv::rotate(ch[1], ra, cv::ROTATE_90_COUNTERCLOCKWISE);
  EXPECT_EQ(cv::norm(htest::View(d), rd, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(htest::View(a), ra, cv::NORM_INF), 0.0);
  ReleaseHandle(&h);
}
