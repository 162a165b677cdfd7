// Rin31 glare removal on peak records built directly: glare around a bright
// retro-reflector goes, true surfaces stay; the reflectivity floor, the
// contrast mask and the operator's switches.
#include <gtest/gtest.h>

#include <random>

#include "dtof_cv_anchors.h"
#include "dtof_rin31_synth.h"
#include "dtof_test_util.h"
#include "handle_test_util.h"
#include "rin31_module.h"

using dtest::json;
namespace syn = dtof_synth;

namespace {

constexpr int kR = syn::kRows, kC = syn::kCols;

// A wall at 1000 mm (amplitude 300); a retro-reflector at 2000 mm, amplitude
// 60000, on rows 40..47 and columns 96..103; weak returns (amplitude 40) at
// its distance as second peaks on rows 32..55, columns 80..127 (the tiles
// whose block-row reach holds the reflector's block row).
std::vector<PeakResult> Scene() {
  std::vector<PeakResult> f(static_cast<size_t>(kR) * kC, PeakResult{});
  for (int y = 0; y < kR; ++y)
    for (int x = 0; x < kC; ++x) {
      PeakResult& r = f[static_cast<size_t>(y) * kC + x];
      r.amp1 = 300;
      r.dist1 = 1000;
      if (y >= 32 && y < 56 && x >= 80 && x < 128) r.amp2 = 40, r.dist2 = static_cast<uint16_t>(1990 + (x % 5) * 5);
      if (y >= 40 && y < 48 && x >= 96 && x < 104) r = PeakResult{60000, 0, 2000, 0, 0, 0, 0, 0};
    }
  return f;
}

struct Op {
  remove_glare_rin31 op;
  std::shared_ptr<dtof_operator_param_base> prm;
  std::vector<PackDataHistogram> packs{1};
  explicit Op(const json& params = json::object(), int cols = kC) {
    packs[0].info = syn::Info();
    packs[0].info.raw_width = cols;
    EXPECT_EQ(op.init(params, ".", packs[0].info, nullptr), 0);
    prm = op.init_param(params);
  }
  int Run(std::vector<PeakResult>& f) {
    packs[0].peak_data = f.data();
    packs[0].peak_bytes = f.size() * sizeof(PeakResult);
    return op.work(packs, dtest::Params(), prm, nullptr);
  }
};

bool Near(int y, int x, int rad) { return y >= 40 - rad && y < 48 + rad && x >= 96 - rad && x < 104 + rad; }

}  // namespace

TEST(Rin31Glare, GlareAroundABrightPatchGoesAndTrueSurfacesStay) {
  auto f = Scene();
  const auto before = f;
  Op o;
  ASSERT_EQ(o.Run(f), 0);
  int glare_left = 0, wall_lost = 0, patch_lost = 0;
  for (int y = 0; y < kR; ++y)
    for (int x = 0; x < kC; ++x) {
      const PeakResult& r = f[static_cast<size_t>(y) * kC + x];
      const PeakResult& b = before[static_cast<size_t>(y) * kC + x];
      if (b.amp2 == 40 && (r.amp2 != 0 || r.dist2 != 0)) ++glare_left;
      if (b.amp1 == 60000 && (r.amp1 != 60000 || r.dist1 != 2000)) ++patch_lost;
      // Wall pixels right beside the patch fall to the contrast test.
      if (b.amp1 == 300 && !Near(y, x, 2) && (r.amp1 != 300 || r.dist1 != 1000)) ++wall_lost;
    }
  EXPECT_EQ(glare_left, 0);
  EXPECT_EQ(patch_lost, 0);
  EXPECT_EQ(wall_lost, 0);
  // The contrast test: a wall pixel next to the patch loses its return.
  EXPECT_EQ(f[static_cast<size_t>(44) * kC + 95].dist1, 0);
}

TEST(Rin31Glare, ReflectivityFloorAndContrastMask) {
  // (amplitude, distance) of a return: reflectivity d * (a * 1e-6 * d)
  // against the floor of 10; two of them lie on it exactly.
  const struct {
    uint16_t a, d;
  } cases[] = {{1000, 100}, {900, 100}, {1100, 100}, {10, 1000}, {11, 1000}, {9, 1000}, {400, 150}};
  const auto reflectivity = [](uint16_t a, uint16_t d) {
    const float df = d;
    return df * ((static_cast<float>(a) * 0.000001f) * df);
  };
  int on_floor = 0;
  for (const auto& c : cases) on_floor += reflectivity(c.a, c.d) == 10.0f;
  ASSERT_EQ(on_floor, 2);
  // 240 columns are whole vectors of four; 242 leave two columns to the
  // scalar loop. Each case is the second return on row 10 at column 20 + 4k
  // and on row 12 + k in the last two columns; as the first return likewise
  // on rows 20 and 30 + k, when it is strong enough (60, a fifth of the
  // wall's 300) to pass the contrast test.
  for (const int cols : {kC, kC + 2}) {
    SCOPED_TRACE(cols);
    std::vector<PeakResult> f(static_cast<size_t>(kR) * cols, PeakResult{300, 0, 1000, 0, 0, 0, 0, 0});
    const auto at = [&](int y, int x) -> PeakResult& { return f[static_cast<size_t>(y) * cols + x]; };
    const auto places = [&](size_t k, int peak) {
      const int row = (peak == 1 ? 30 : 12) + static_cast<int>(k);
      return std::vector<std::pair<int, int>>{
          {peak == 1 ? 20 : 10, 20 + 4 * static_cast<int>(k)}, {row, cols - 2}, {row, cols - 1}};
    };
    const auto used = [&](size_t k, int peak) { return peak == 2 || cases[k].a >= 60; };
    for (int peak : {1, 2})
      for (size_t k = 0; k < std::size(cases); ++k)
        for (const auto& [y, x] : places(k, peak)) {
          if (!used(k, peak)) continue;
          (peak == 1 ? at(y, x).amp1 : at(y, x).amp2) = cases[k].a;
          (peak == 1 ? at(y, x).dist1 : at(y, x).dist2) = cases[k].d;
        }
    // An isolated zero-amplitude pixel with a distance: its window holds only
    // the wall, rel 0, so it loses both returns; a pixel with no non-zero
    // amplitude around it at all as well.
    at(70, 50) = PeakResult{0, 0, 1500, 0, 0, 1600, 0, 0};
    for (int y = 80; y < 90; ++y)
      for (int x = 200; x < 210; ++x) at(y, x) = PeakResult{0, 0, 900, 0, 0, 0, 0, 0};
    Op o(json::object(), cols);
    ASSERT_EQ(o.Run(f), 0);
    for (int peak : {1, 2})
      for (size_t k = 0; k < std::size(cases); ++k) {
        if (!used(k, peak)) continue;
        const bool removed = reflectivity(cases[k].a, cases[k].d) < 10.0f;
        for (const auto& [y, x] : places(k, peak)) {
          const PeakResult& r = at(y, x);
          const bool gone = peak == 1 ? r.amp1 == 0 && r.dist1 == 0 : r.amp2 == 0 && r.dist2 == 0;
          EXPECT_EQ(gone, removed) << "peak " << peak << " " << cases[k].a << "@" << cases[k].d << " at " << y << ","
                                   << x;
          if (peak == 2) EXPECT_EQ(r.dist1, 1000);
        }
      }
    EXPECT_EQ(at(70, 50).dist1, 0);
    EXPECT_EQ(at(70, 50).dist2, 0);
    EXPECT_EQ(at(85, 205).dist1, 0);
    EXPECT_EQ(at(70, 60).dist1, 1000);
  }
}

TEST(Rin31Glare, SwitchesTypesAndMissingRecords) {
  htest::CaptureLog();
  auto f = Scene();
  const auto before = f;
  {
    Op o(json{{"enable_remove_glare", 0}});
    EXPECT_EQ(o.Run(f), 0);
    EXPECT_EQ(std::memcmp(f.data(), before.data(), f.size() * sizeof(PeakResult)), 0);
    o.packs[0].info.type = 7;
    EXPECT_EQ(o.Run(f), -1);
    EXPECT_EQ(htest::Count("type!=RAW_HIST skip", -1), 1);
  }
  {
    Op o;
    o.packs[0].peak_data = nullptr;
    o.packs[0].peak_bytes = 0;
    EXPECT_EQ(o.op.work(o.packs, dtest::Params(), o.prm, nullptr), -4);
  }
  remove_glare_rin31 op;
  EXPECT_EQ(op.init(json::object(), ".", syn::Info(3), nullptr), -4);
  htest::ClearLog();
  Op o(json::array({1, 2}));
  EXPECT_EQ(htest::Count("remove_glare_rin31 >>>> enable_remove_glare:1,condition_amp:7000,condition_ref:1300,"
                         "ref_min_degree1:1500,ref_min_degree2:1000,min_reflectivity:10,ref_min_ultra:65,high_num:30,"
                         "reflect_dis:600,min_reflectivity_near:10,col_rad1:2,row_rad1:0,col_rad2:6,row_rad2:0,"
                         "highlight_scale:800,dep_thr1:100,dep_thr2:200,xishu:8,ratio:1"),
            1);
  Op q(json{{"ratio", 0.5}, {"xishu", 3.9}});
  auto* p = static_cast<remove_glare_rin31::custom_param*>(q.prm.get());
  EXPECT_FLOAT_EQ(p->ratio, 0.5f);
  EXPECT_EQ(p->xishu, 3);
}

TEST(Rin31Glare, OddFrameSidesUseWholeBlocksOnly) {
  // 90 x 236: the last 2 rows and 4 columns belong to no block; nothing is
  // read outside the records (the sanitizer build checks) and glare goes.
  InputInfo info = syn::Info();
  info.raw_height = 90;
  info.raw_width = 236;
  remove_glare_rin31 op;
  ASSERT_EQ(op.init(json::object(), ".", info, nullptr), 0);
  auto prm = op.init_param(json::object());
  std::vector<PeakResult> f(static_cast<size_t>(90) * 236, PeakResult{300, 0, 1000, 0, 0, 0, 0, 0});
  for (int y = 40; y < 48; ++y)
    for (int x = 96; x < 104; ++x) f[static_cast<size_t>(y) * 236 + x] = PeakResult{60000, 0, 2000, 0, 0, 0, 0, 0};
  f[static_cast<size_t>(36) * 236 + 120].amp2 = 40;
  f[static_cast<size_t>(36) * 236 + 120].dist2 = 2000;
  std::vector<PackDataHistogram> packs(1);
  packs[0].info = info;
  packs[0].peak_data = f.data();
  packs[0].peak_bytes = f.size() * sizeof(PeakResult);
  ASSERT_EQ(op.work(packs, dtest::Params(), prm, nullptr), 0);
  EXPECT_EQ(f[static_cast<size_t>(36) * 236 + 120].dist2, 0);
  EXPECT_EQ(f[static_cast<size_t>(89) * 236 + 235].dist1, 1000);
}

TEST(Rin31Glare, AgreesWithTheOpenCvTranscriptionWordForWord) {
  // Frames: the reflector scene, random records (with zeros), and random
  // records on odd sides; parameters that reach every quotient rule of the
  // highlight scale, the floors and the weights.
  struct Frame {
    int rows, cols;
    std::vector<PeakResult> recs;
  };
  std::mt19937 rng(17);
  auto random_frame = [&](int rows, int cols) {
    Frame f{rows, cols, std::vector<PeakResult>(static_cast<size_t>(rows) * cols)};
    for (auto& r : f.recs) {
      const int kind = static_cast<int>(rng() % 8);
      r.amp1 = kind == 0 ? 0 : static_cast<uint16_t>(kind == 1 ? 40000 + rng() % 25536 : rng() % 3000);
      r.dist1 = kind == 0 ? 0 : static_cast<uint16_t>(900 + rng() % 1500);
      if (kind >= 5) r.amp2 = static_cast<uint16_t>(rng() % 600), r.dist2 = static_cast<uint16_t>(1800 + rng() % 600);
    }
    return f;
  };
  // Amplitudes on multiples of the default scale: block energies in the
  // range where glare levels stay below saturation, and weak returns just
  // behind the surface that those levels decide on.
  Frame graded{kR, kC, std::vector<PeakResult>(static_cast<size_t>(kR) * kC)};
  for (int y = 0; y < kR; ++y)
    for (int x = 0; x < kC; ++x) {
      PeakResult& r = graded.recs[static_cast<size_t>(y) * kC + x];
      r.amp1 = static_cast<uint16_t>(800 * (3 + (x + y) % 3));
      r.dist1 = 1500;
      r.amp2 = static_cast<uint16_t>(1 + (x * 7 + y * 3) % 60);
      r.dist2 = 1550;
    }
  // The reflector's amplitude tied over its whole block: the first pixel in
  // row-major order names the block's depth (2000, the weak returns' glare
  // source), the others lie at 3000.
  Frame tied{kR, kC, Scene()};
  for (int y = 40; y < 48; ++y)
    for (int x = 96; x < 104; ++x)
      if (y != 40 || x != 96) tied.recs[static_cast<size_t>(y) * kC + x].dist1 = 3000;
  std::vector<Frame> frames = {{kR, kC, Scene()}, graded, tied, random_frame(kR, kC), random_frame(90, 236)};
  const std::vector<json> params = {json::object(),
                                    {{"highlight_scale", -800}, {"min_reflectivity", 0}},
                                    {{"highlight_scale", 0}, {"ratio", 0.5}},
                                    {{"highlight_scale", 1}, {"xishu", 0}},
                                    {{"highlight_scale", 7}, {"min_reflectivity", 500}, {"dep_thr1", -50}},
                                    {{"highlight_scale", 70000}, {"dep_thr2", 900}},
                                    {{"highlight_scale", -3}, {"ratio", 2.0}}};
  int changed = 0;
  cv_anchor::RemoveGlareRin31 anchor;
  for (const Frame& fr : frames) {
    // One operator per frame size takes every parameter set in turn: what
    // it keeps between frames follows the parameters.
    InputInfo info = syn::Info();
    info.raw_height = fr.rows;
    info.raw_width = fr.cols;
    remove_glare_rin31 op;
    ASSERT_EQ(op.init(json::object(), ".", info, nullptr), 0);
    for (const json& prm : params) {
      auto p = op.init_param(prm);
      std::vector<PeakResult> got = fr.recs, want = fr.recs;
      std::vector<PackDataHistogram> packs(1);
      packs[0].info = info;
      packs[0].peak_data = got.data();
      packs[0].peak_bytes = got.size() * sizeof(PeakResult);
      ASSERT_EQ(op.work(packs, dtest::Params(), p, nullptr), 0);
      anchor.Run(want.data(), fr.rows, fr.cols, *std::static_pointer_cast<remove_glare_rin31::custom_param>(p));
      ASSERT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * sizeof(PeakResult))) << fr.rows << "x" << fr.cols
                                                                                            << " " << prm.dump();
      changed += std::memcmp(got.data(), fr.recs.data(), got.size() * sizeof(PeakResult)) != 0;
    }
  }
  EXPECT_GE(changed, static_cast<int>(frames.size() * params.size()) * 3 / 4);  // the cases do remove returns
}
