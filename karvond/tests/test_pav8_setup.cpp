// InitPav8Params: the calibration file, the camera model it builds and which
// handle slots each call replaces. Every test keeps its files in its own
// working directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handle_test_util.h"
#include "ov_common_inside.h"
#include "ov_image_process.h"
#include "ov_pav8_process.h"
#include "ov_pav8_state.h"
#include "ov_tof_calc.h"

namespace {

// The module's own settings files then land in the test's working directory, next to the
// calibration files that the tests name by relative path.
void UseHere() {
  std::string dir = std::filesystem::current_path().string();
  SetConfigPath(dir);
}

// The base record that the tests vary. It is filled by position, so it depends on the field order
// of Pav8AlgoParam and must be adapted when a field is added or moved.
Pav8AlgoParam Record() {
  Pav8AlgoParam p{640, 480, 1280, 1024, 3, 0, 0, 0, 0, 0, 0, 96, 60, 0, 0, 4, 0, 2048, 0, 0, 0};
  return p;
}

void WriteJson(const std::string& name, const nlohmann::json& js) { std::ofstream(name) << js.dump(); }

// A complete model with a different number in each place that matters, so that swapped entries
// show. The matrices are row by row: focal lengths at 0 and 4, centre at 2 and 5. Depth has five
// distortion coefficients and colour eight, which exercises both ways to a five-coefficient list.
nlohmann::json FullIntrs() {
  return {{"Intr_TOF", {500, 0, 321, 0, 501, 242, 0, 0, 1}},
          {"distCoeffs_TOF", {0.01, -0.02, 0.001, 0.002, 0.003}},
          {"Intr_RGB", {1000, 0, 640.5, 0, 1001, 512, 0, 0, 1}},
          {"distCoeffs_RGB", {0.1, -0.2, 0.0, 0.0, 0.05, 0.01, 0.0, 0.0}},
          {"RDtoRGB", {1, 0, 0, 0, 1, 0, 0, 0, 1}},
          {"TDtoRGB", {25.0, -1.0, 2.0}}};
}

// Addresses of four parameter blocks in the handle. They are only compared, never followed, since
// a block may be gone after the next set-up.
struct Slots {
  const void *intr, *tof_roi, *rgb_roi, *calc;
};

Slots Take(qv::ALGO_PARAMS* h) {
  return {h->intr_info.get(), h->tof_roi_param.get(), h->rgb_roi_param.get(), h->tof_calc_param.get()};
}

qv::ALGO_PARAMS* Handle() {
  void* h = nullptr;
  // EXPECT and not ASSERT, because ASSERT returns without a value and works only in void
  // functions.
  EXPECT_EQ(0, GetHandle(&h));
  return htest::P(h);
}

// The order is fx, fy, cx, cy: a matrix {500, 0, 321, 0, 501, 242, 0, 0, 1} is expected as {500,
// 501, 321, 242}. The distortion is fetched but not compared.
void ExpectIntrinsic(IMAGE_SELECT kind, const std::vector<double>& want4) {
  double k[4], d[5];
  ASSERT_EQ(0, GetIntrinsicParams(Handle(), kind, k, d, 0));
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(want4[i], k[i]) << i;
}

}  // namespace

TEST(Pav8Setup, NoPathBuildsTheInitialModelAndRebuildsOnlyWhatChanged) {
  UseHere();
  ASSERT_EQ(0, InitPav8Params(nullptr, Record()));
  qv::ALGO_PARAMS* h = Handle();
  ASSERT_NE(nullptr, h);
  ExpectIntrinsic(IMAGE_TOF, {400, 400, 320, 240});
  ExpectIntrinsic(IMAGE_RGB, {800, 800, 640, 480});
  double r[9], t[3];
  ASSERT_EQ(0, GetExtrinsicParameters(h, r, t, 0));
  // The indices 0, 4 and 8 are the diagonal of a row-by-row 3x3 matrix, so this expects the
  // identity.
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(i % 4 == 0 ? 1.0 : 0.0, r[i]);
  for (double v : t) EXPECT_DOUBLE_EQ(0.0, v);
  ASSERT_TRUE(h->tof_calc_param);
  // No path: the filter file is not consulted.
  EXPECT_FALSE(std::filesystem::exists("filter.json"));

  // One change to the record, and for each block whether the following set-up must replace it.
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(Pav8AlgoParam&);
    bool tof_roi, rgb_roi, calc;
  };
  const Case cases[] = {
      {"same record", [](Pav8AlgoParam&) {}, false, false, false},
      {"freq3", [](Pav8AlgoParam& p) { p.freq3 = 20; }, false, false, false},
      {"tof_sensor", [](Pav8AlgoParam& p) { p.tof_sensor = 1; }, false, false, false},
      {"rgb_binning", [](Pav8AlgoParam& p) { p.rgb_binning = 1; }, false, true, false},
      {"rgb_undistort_percent", [](Pav8AlgoParam& p) { p.rgb_undistort_percent = 90; }, false, true, false},
      {"tof_binning", [](Pav8AlgoParam& p) { p.tof_binning = 2; }, true, false, false},
      {"roi", [](Pav8AlgoParam& p) { p.roi_br_x = 320, p.roi_br_y = 240; }, true, false, false},
      {"freq1", [](Pav8AlgoParam& p) { p.freq1 = 100; }, false, false, true},
      {"max_amp", [](Pav8AlgoParam& p) { p.max_amp = 3000; }, false, false, true},
  };
  // Declared outside the loop on purpose: the changes add up, so each call differs from the one
  // before only by its own case. A fresh record per case would also undo the previous change and
  // trigger further rebuilds.
  Pav8AlgoParam p = Record();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(p);
    const Slots before = Take(h);
    ASSERT_EQ(0, InitPav8Params("", p));
    const Slots after = Take(h);
    // Without a calibration path the camera model stays the same block, whichever field changes.
    EXPECT_EQ(before.intr, after.intr);
    EXPECT_EQ(c.tof_roi, before.tof_roi != after.tof_roi);
    EXPECT_EQ(c.rgb_roi, before.rgb_roi != after.rgb_roi);
    EXPECT_EQ(c.calc, before.calc != after.calc);
  }
}

TEST(Pav8Setup, GpuSwitchOnlyOnTheFirstCall) {
  UseHere();
  Pav8AlgoParam p = Record();
  ASSERT_EQ(0, InitPav8Params(nullptr, p));
  EXPECT_EQ(0, IsGpuEnable());
  // The only change between the two calls, so the second result shows that a later request no
  // longer has an effect.
  p.enable_gpu = 1;
  ASSERT_EQ(0, InitPav8Params(nullptr, p));
  EXPECT_EQ(0, IsGpuEnable());
}

TEST(Pav8Setup, MissingFileIsSetUpAllTheSameAndReports16) {
  UseHere();
  htest::CaptureLog();
  // The status reports the unread file, yet the set-up ran to its end, so a caller cannot take -16
  // to mean that there is no usable handle.
  ASSERT_EQ(-16, InitPav8Params("no_such_calib.json", Record()));
  qv::ALGO_PARAMS* h = Handle();
  EXPECT_TRUE(h->intr_info && h->tof_roi_param && h->rgb_roi_param && h->tof_calc_param);
  EXPECT_TRUE(h->wiggling_param);  // the wiggling set-up still saw the path
  // These two blocks come from sections of the calibration file, so without the file they stay
  // empty.
  EXPECT_FALSE(h->fppn_param);
  EXPECT_FALSE(h->temp_calib_param);
  EXPECT_EQ(1, htest::Count("ms. status:-16", 2));
  ExpectIntrinsic(IMAGE_TOF, {400, 400, 320, 240});
  // No filter text anywhere: the parameter file is not reloaded, the
  // calculation state gets the parameters' initial values.
  const qv::TofCalculationParam& t = *h->tof_calc_param;
  EXPECT_TRUE(t.fusion.fix_period);
  EXPECT_FALSE(t.fusion.use_three_freqs);
  EXPECT_FLOAT_EQ(0.1f, t.fusion.sigma);
  // The default parameter file would give 1 here and true for check_exposure. The values 0.8 and
  // false thus show that no such file was loaded, provided nothing earlier in the process loaded
  // one.
  EXPECT_FLOAT_EQ(0.8f, t.fusion.k_threefreqfusion_threshold_scale);
  EXPECT_FALSE(t.check_exposure);
  // Not read either: an empty object, an empty array, a truncated text.
  WriteJson("empty_object.json", nlohmann::json::object());
  WriteJson("empty_array.json", nlohmann::json::array());
  EXPECT_EQ(-16, InitPav8Params("empty_object.json", Record()));
  EXPECT_EQ(-16, InitPav8Params("empty_array.json", Record()));
  std::ofstream("truncated.json") << R"({"Intrs":{"Intr_TOF":[1,)";
  EXPECT_EQ(-16, InitPav8Params("truncated.json", Record()));
  ExpectIntrinsic(IMAGE_TOF, {400, 400, 320, 240});
}

TEST(Pav8Setup, CalibrationFileReplacesTheModelAndDerivesFiveCoefficients) {
  UseHere();
  nlohmann::json calib = {{"Intrs", FullIntrs()},
                          {"fppn_param", {{"type", 0}}},
                          {"tempcalib_param", {{"type", 4}, {"t0", 40}, {"params", {2.5}}}}};
  WriteJson("calib.json", calib);
  ASSERT_EQ(0, InitPav8Params("calib.json", Record()));
  qv::ALGO_PARAMS* h = Handle();
  ExpectIntrinsic(IMAGE_TOF, {500, 501, 321, 242});
  ExpectIntrinsic(IMAGE_RGB, {1000, 1001, 640.5, 512});
  double r[9], t[3];
  ASSERT_EQ(0, GetExtrinsicParameters(h, r, t, 0));
  EXPECT_DOUBLE_EQ(25.0, t[0]);
  EXPECT_DOUBLE_EQ(2.0, t[2]);
  EXPECT_TRUE(h->fppn_param);
  EXPECT_TRUE(h->temp_calib_param);
  using namespace qv::pav8;
  // The file has no five-coefficient entries, so they are derived: the matrix is taken over as it
  // is, and the eight colour coefficients are cut to the first five.
  EXPECT_EQ(calib["Intrs"]["Intr_RGB"].get<std::vector<double>>(), Intr_RGB_5);
  EXPECT_EQ((std::vector<double>{0.1, -0.2, 0.0, 0.0, 0.05}), distCoeffs_RGB_5);
  EXPECT_EQ(3, Intr_RGB_5M.rows);
  EXPECT_EQ(3, Intr_RGB_5M.cols);
  // The view points into the vector's storage, so it has to be renewed whenever the vector is
  // refilled.
  EXPECT_EQ(Intr_RGB_5.data(), Intr_RGB_5M.data);
  EXPECT_EQ(5, distCoeffs_RGB_5M.rows);
  EXPECT_EQ(calib["Intrs"]["distCoeffs_TOF"].get<std::vector<double>>(), distCoeffs_TOF_5);

  // The file's own five-coefficient model wins; a short list derives nothing.
  nlohmann::json intrs = FullIntrs();
  intrs["Intr_TOF_5"] = {1, 0, 2, 0, 3, 4, 0, 0, 1};
  intrs["distCoeffs_TOF_5"] = {{"a", 0.5}, {"b", 0.25}};  // object values in key order
  intrs["distCoeffs_RGB"] = 0.3;                          // a single number is a list of one
  WriteJson("calib.json", {{"Intrs", intrs}});
  ASSERT_EQ(0, InitPav8Params("calib.json", Record()));
  EXPECT_EQ((std::vector<double>{1, 0, 2, 0, 3, 4, 0, 0, 1}), Intr_TOF_5);
  EXPECT_EQ((std::vector<double>{0.5, 0.25}), distCoeffs_TOF_5);
  // One coefficient is too few to derive five from. The list derived from the previous file must
  // then be emptied, not kept, and its view set to null.
  EXPECT_TRUE(Intr_RGB_5.empty());
  EXPECT_EQ(nullptr, Intr_RGB_5M.data);

  // "Intrs" with only the colour matrix empties the others: the model cannot
  // be built and nothing after it runs.
  WriteJson("calib.json", {{"Intrs", {{"Intr_RGB", intrs["Intr_RGB"]}}}});
  const Slots before = Take(h);
  EXPECT_EQ(-4, InitPav8Params("calib.json", Record()));
  // The failed call leaves the handle's earlier model in place.
  EXPECT_EQ(before.intr, Take(h).intr);
  // They stay empty for later files without them.
  WriteJson("calib.json", {{"fppn_param", {{"type", 0}}}});
  EXPECT_EQ(-4, InitPav8Params("calib.json", Record()));
}

TEST(Pav8Setup, InvalidCalibrationFilesChangeNothing) {
  UseHere();
  nlohmann::json good = {{"Intrs", FullIntrs()}};
  WriteJson("good.json", good);
  ASSERT_EQ(0, InitPav8Params("good.json", Record()));
  // A copy, not a reference, so the comparison in the loop can notice a change of the module's
  // list.
  const std::vector<double> rgb5 = qv::pav8::Intr_RGB_5;

  // Each call starts from a copy of the good file and replaces one entry, so a refusal can only be
  // due to that entry.
  auto with = [&](const char* key, const nlohmann::json& v) {
    nlohmann::json js = good;
    js["Intrs"][key] = v;
    return js;
  };
  // The last case names a distortion model for the depth camera alone, which is refused; the file
  // further down gives it for both cameras and is accepted.
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"array", nlohmann::json::array({1, 2})},
      {"number", 5},
      {"string", "calib"},
      {"boolean", true},
      {"Intrs not an object", {{"Intrs", {1, 2, 3}}}},
      {"text entry", with("Intr_TOF", {500, 0, "321", 0, 501, 242, 0, 0, 1})},
      {"null entry", with("TDtoRGB", nullptr)},
      {"one distortion model", with("distort_model_TOF", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    WriteJson("bad.json", c.second);
    EXPECT_EQ(-4, InitPav8Params("bad.json", Record()));
    // Both places are checked: the module's five-coefficient list and the model in the handle must
    // still be those of the good file.
    EXPECT_EQ(rgb5, qv::pav8::Intr_RGB_5);
    ExpectIntrinsic(IMAGE_TOF, {500, 501, 321, 242});
  }
  // Both models: the generic matrices replace the plain ones.
  nlohmann::json js = with("distort_model_TOF", 0);
  js["Intrs"]["distort_model_RGB"] = 0;
  // The plain matrix with 500 and 321 is still in the file, so the 600 and 300 expected below show
  // which one is used.
  js["Intrs"]["Intr_TOF_generic"] = {600, 0, 300, 0, 601, 200, 0, 0, 1};
  WriteJson("generic.json", js);
  ASSERT_EQ(0, InitPav8Params("generic.json", Record()));
  ExpectIntrinsic(IMAGE_TOF, {600, 601, 300, 200});
}

// Repeating the same record normally rebuilds nothing. After a release the handle is new, so the
// remembered record must not suppress the set-up, or the blocks would stay empty.
TEST(Pav8Setup, ReleaseThenSetUpRebuildsEverything) {
  UseHere();
  ASSERT_EQ(0, InitPav8Params(nullptr, Record()));
  ASSERT_EQ(0, ReleasePav8());
  ASSERT_EQ(0, InitPav8Params(nullptr, Record()));
  qv::ALGO_PARAMS* h = Handle();
  EXPECT_TRUE(h->intr_info && h->tof_roi_param && h->rgb_roi_param && h->tof_calc_param);
}
