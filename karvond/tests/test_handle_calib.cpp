// Calibration input: every accepted form (raw arrays, records, JSON value,
// file and text, "_generic" keys) must give the camera model that the raw
// array form gives; malformed input is refused with -4 and changes nothing.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "handle_test_util.h"

namespace {

using htest::Camera;
using htest::P;
using nlohmann::json;

// Size and type are compared first because cv::norm throws on matrices that differ in them, and
// the empty test keeps it from running on nothing. The match is exact, without a tolerance.
bool SameMat(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// The parts of the model that the calibration sets.
void ExpectSameModel(void* a, void* b, const char* what) {
  // Both handles must already hold a model, as intr_info is dereferenced without a check.
  const qv::IntrInfo& x = *P(a)->intr_info;
  const qv::IntrInfo& y = *P(b)->intr_info;
  EXPECT_EQ(x.tof_inited, y.tof_inited) << what;
  EXPECT_EQ(x.rgb_inited, y.rgb_inited) << what;
  EXPECT_TRUE(SameMat(x.intr_tof, y.intr_tof)) << what;
  EXPECT_TRUE(SameMat(x.dist_tof, y.dist_tof)) << what;
  EXPECT_TRUE(SameMat(x.intr_rgb, y.intr_rgb)) << what;
  EXPECT_TRUE(SameMat(x.dist_rgb, y.dist_rgb)) << what;
  EXPECT_TRUE(SameMat(x.rot_tof_to_rgb, y.rot_tof_to_rgb)) << what;
  EXPECT_TRUE(SameMat(x.trans_tof_to_rgb, y.trans_tof_to_rgb)) << what;
  EXPECT_TRUE(SameMat(x.ray_inv_norm, y.ray_inv_norm)) << what;
  EXPECT_EQ(x.tof_width, y.tof_width) << what;
  EXPECT_EQ(x.rgb_height, y.rgb_height) << what;
  EXPECT_EQ(x.tof_dist_model, y.tof_dist_model) << what;
  EXPECT_EQ(x.rgb_dist_model, y.rgb_dist_model) << what;
}

// The first call turns the null handle into a real one and the second adds the colour camera to
// the same model. EXPECT is used because gtest's ASSERT macros need a function returning void. The
// caller releases the handle.
void* FromArrays(Camera c) {
  void* h = nullptr;
  EXPECT_EQ(0, InitTofIntri(&h, c.k_tof, c.d_tof, c.tof_w, c.tof_h));
  EXPECT_EQ(0, InitRgbIntri(&h, c.k_rgb, c.d_rgb, c.rot, c.trans, c.rgb_w, c.rgb_h));
  return h;
}

json List(const double* v, int n) { return json(std::vector<double>(v, v + n)); }

// The matrices are flat lists in row-major order: 9 values for an intrinsic or rotation, 5 for a
// distortion, 3 for the translation. Tests copy this document and spoil single members of it.
json PlainJson(const Camera& c) {
  json intrs;
  intrs["Intr_TOF"] = List(c.k_tof, 9);
  intrs["distCoeffs_TOF"] = List(c.d_tof, 5);
  intrs["Intr_RGB"] = List(c.k_rgb, 9);
  intrs["distCoeffs_RGB"] = List(c.d_rgb, 5);
  intrs["RDtoRGB"] = List(c.rot, 9);
  intrs["TDtoRGB"] = List(c.trans, 3);
  intrs["tof_size"] = {64, 48};
  return json{{"Intrs", intrs}};
}

// The handle built from raw arrays is the reference, and each other input form is loaded into a
// new handle and compared with it.
TEST(HandleCalib, EveryJsonFormGivesTheArrayModel) {
  const Camera cam;
  void* ref = FromArrays(cam);
  ASSERT_NE(nullptr, ref);

  std::vector<std::pair<const char*, json>> forms;
  forms.push_back({"plain arrays", PlainJson(cam)});
  {
    // "_generic" wins over the plain member.
    json j = PlainJson(cam);
    // The good values must be copied to the "_generic" key before the plain member is overwritten.
    // The wrong plain values then make the comparison fail if the plain key is the one read.
    j["Intrs"]["Intr_TOF_generic"] = j["Intrs"]["Intr_TOF"];
    j["Intrs"]["Intr_TOF"] = {1, 0, 1, 0, 1, 1, 0, 0, 1};
    j["Intrs"]["distCoeffs_RGB_generic"] = j["Intrs"]["distCoeffs_RGB"];
    j["Intrs"]["distCoeffs_RGB"] = {0.9, 0.9, 0, 0, 0};
    forms.push_back({"generic keys", j});
  }
  {
    // An empty "_generic" list falls back to the plain one.
    json j = PlainJson(cam);
    j["Intrs"]["Intr_RGB_generic"] = json::array();
    // A null member counts as empty too, just like the empty array above.
    j["Intrs"]["distCoeffs_TOF_generic"] = nullptr;
    forms.push_back({"empty generic", j});
  }
  {
    // Objects give their values in key order; numbers may be integers.
    json j = PlainJson(cam);
    json obj = json::object();
    const char* keys[9] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
    // nlohmann::json keeps object members sorted by key, so "a" to "i" yield matrix elements 0 to
    // 8 whatever the order of insertion. Renaming the keys could reorder the matrix.
    for (int i = 0; i < 9; ++i) obj[keys[i]] = cam.k_tof[i];
    j["Intrs"]["Intr_TOF"] = obj;
    // This can equal the reference only while Camera's rotation is the identity.
    j["Intrs"]["RDtoRGB"] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    forms.push_back({"object and integers", j});
  }
  for (const auto& f : forms) {
    // Starting from a null handle keeps one form's model from hiding a value that the next form
    // fails to set.
    void* h = nullptr;
    ASSERT_EQ(0, InitIntriFromJson(&h, f.second, cam.tof_w, cam.tof_h, cam.rgb_w, cam.rgb_h)) << f.first;
    ExpectSameModel(ref, h, f.first);
    ReleaseHandle(&h);
  }

  // dump() writes doubles with enough digits to read back the same value, so the exact comparison
  // also holds for the text and file forms.
  const std::string text = PlainJson(cam).dump();
  void* from_text = nullptr;
  ASSERT_EQ(0, InitIntriFromJsonString(&from_text, text.c_str(), cam.tof_w, cam.tof_h, cam.rgb_w, cam.rgb_h));
  ExpectSameModel(ref, from_text, "text");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded below.
  std::ofstream("calib.json") << text;
  void* from_file = nullptr;
  ASSERT_EQ(0, InitIntriFromFile(&from_file, "calib.json", cam.tof_w, cam.tof_h, cam.rgb_w, cam.rgb_h));
  ExpectSameModel(ref, from_file, "file");

  // Records over the same arrays, and the full constructor form.
  Camera c = cam;
  // These matrices are headers over the arrays in c and copy nothing, so c has to outlive them.
  cv::Mat kt(3, 3, CV_64F, c.k_tof), dt(5, 1, CV_64F, c.d_tof), kc(3, 3, CV_64F, c.k_rgb), dc(5, 1, CV_64F, c.d_rgb),
      r(3, 3, CV_64F, c.rot), t(3, 1, CV_64F, c.trans);
  void* from_records = nullptr;
  ASSERT_EQ(0, InitIntriAndExtriMat(&from_records, htest::Rec(kt), htest::Rec(dt), htest::Rec(kc), htest::Rec(dc),
                                    htest::Rec(r), htest::Rec(t), c.tof_w, c.tof_h, c.rgb_w, c.rgb_h));
  ExpectSameModel(ref, from_records, "records");
  // After the full form the model's align_state points to the handle's own object.
  EXPECT_EQ(P(from_records), P(from_records)->intr_info->align_state);
  ReleaseHandle(&from_text);
  ReleaseHandle(&from_file);
  ReleaseHandle(&from_records);
  ReleaseHandle(&ref);
}

// Setting one camera at a time fills the existing model, while the full form swaps in a new one.
// Code that keeps a pointer to the model must expect both.
TEST(HandleCalib, CamerasUpdateInPlaceAndFullFormReplaces) {
  Camera cam;
  void* h = nullptr;
  ASSERT_EQ(0, InitTofIntri(&h, cam.k_tof, cam.d_tof, cam.tof_w, cam.tof_h));
  float ratio = 0;
  EXPECT_EQ(0, GetDepthRatio(h, &ratio));
  // No ratio has been set, so this is the value a handle has after calibration alone.
  EXPECT_FLOAT_EQ(1.0f, ratio);
  // Holding a shared_ptr keeps the first model alive after it is replaced. Its address can't be
  // reused then, so the later inequality check is reliable.
  std::shared_ptr<qv::IntrInfo> first = P(h)->intr_info;
  ASSERT_EQ(0, InitRgbIntri(&h, cam.k_rgb, cam.d_rgb, cam.rot, cam.trans, cam.rgb_w, cam.rgb_h));
  EXPECT_EQ(first, P(h)->intr_info);  // same model, both cameras
  EXPECT_TRUE(first->tof_inited);
  EXPECT_TRUE(first->rgb_inited);
  EXPECT_EQ(P(h), first->align_state);
  // The ToF size changes from the camera's own to 32 x 24 so that the new model can be told from
  // the old one by its width as well.
  ASSERT_EQ(0, InitIntriAndExtri(&h, cam.k_tof, cam.d_tof, cam.k_rgb, cam.d_rgb, cam.rot, cam.trans, 32, 24, cam.rgb_w,
                                 cam.rgb_h));
  EXPECT_NE(first, P(h)->intr_info);
  EXPECT_EQ(32, P(h)->intr_info->tof_width);
  ReleaseHandle(&h);
}

// Intrinsics and rotation are required and give -4 when null. A null distortion is accepted and
// becomes five zero coefficients. A null pointer to the handle itself gives -3.
TEST(HandleCalib, RawArrayNullPointers) {
  Camera c;
  void* h = nullptr;
  EXPECT_EQ(-4, InitIntriAndExtri(&h, c.k_tof, c.d_tof, c.k_rgb, c.d_rgb, nullptr, c.trans, 64, 48, 96, 72));
  EXPECT_EQ(nullptr, h) << "refused before creating a handle";
  EXPECT_EQ(-4, InitIntriAndExtri(&h, nullptr, c.d_tof, c.k_rgb, c.d_rgb, c.rot, c.trans, 64, 48, 96, 72));
  EXPECT_EQ(nullptr, h);
  ASSERT_EQ(0, InitIntriAndExtri(&h, c.k_tof, nullptr, c.k_rgb, nullptr, c.rot, c.trans, 64, 48, 96, 72));
  EXPECT_EQ(5, P(h)->intr_info->dist_tof.rows);
  EXPECT_EQ(0.0, cv::norm(P(h)->intr_info->dist_tof));
  ReleaseHandle(&h);
  EXPECT_EQ(-3, InitTofIntri(nullptr, c.k_tof, c.d_tof, 64, 48));
}

// Each row is loaded into a new handle. A list of the wrong length or element type is refused
// before a model is made, while an "Intrs" without any camera data succeeds and makes none.
TEST(HandleCalib, JsonRefusalsAndEdgeCases) {
  htest::CaptureLog();
  const Camera cam;
  struct Case {
    const char* name;
    std::string text;
    int expected;
    // Whether the handle holds a model after the call.
    bool model_made;
  };
  json short_k = PlainJson(cam);
  short_k["Intrs"]["Intr_TOF"] = {50, 0, 31.5, 0, 52};
  json short_r = PlainJson(cam);
  short_r["Intrs"]["RDtoRGB"] = {1, 0, 0};
  json short_t = PlainJson(cam);
  short_t["Intrs"]["TDtoRGB"] = {40, 0};
  json short_rgb = PlainJson(cam);
  // A "_generic" list that is short but not empty does not fall back to the valid plain one; the
  // input is refused.
  short_rgb["Intrs"]["Intr_RGB_generic"] = {80, 0, 47.5};
  json text_elem = PlainJson(cam);
  // Text that looks like a number is not converted.
  text_elem["Intrs"]["distCoeffs_TOF"][1] = "0.03";
  json bool_elem = PlainJson(cam);
  bool_elem["Intrs"]["Intr_RGB"][0] = true;
  json text_model = PlainJson(cam);
  text_model["Intrs"]["distort_model_TOF"] = "five";
  const std::vector<Case> cases = {
      {"not json", "{\"Intrs\": [", -4, false},
      {"no Intrs", "{\"Intr\": {}}", -4, false},
      {"array document", "[1, 2]", -4, false},
      {"Intrs is a number", "{\"Intrs\": 3}", 0, false},
      {"Intrs empty", "{\"Intrs\": {}}", 0, false},
      {"short ToF intrinsic", short_k.dump(), -4, false},
      {"short rotation", short_r.dump(), -4, false},
      {"short translation", short_t.dump(), -4, false},
      {"short generic colour intrinsic", short_rgb.dump(), -4, false},
      {"text in a list", text_elem.dump(), -4, false},
      {"boolean in a list", bool_elem.dump(), -4, false},
      {"text model code", text_model.dump(), -4, false},
  };
  for (const auto& tc : cases) {
    void* h = nullptr;
    EXPECT_EQ(tc.expected, InitIntriFromJsonString(&h, tc.text.c_str(), 64, 48, 96, 72)) << tc.name;
    // The handle exists even after a refusal, unlike in the raw array form, so it has to be
    // released here.
    ASSERT_NE(nullptr, h) << tc.name;
    EXPECT_EQ(tc.model_made, static_cast<bool>(P(h)->intr_info)) << tc.name;
    ReleaseHandle(&h);
  }
  EXPECT_GE(htest::Count("parse json failed. str:{\"Intrs\": [", 2), 1);
  EXPECT_GE(htest::Count("json not correct", 2), 2);

  void* h = nullptr;
  EXPECT_EQ(-4, InitIntriFromJsonString(&h, "", 64, 48, 96, 72));
  EXPECT_EQ(-4, InitIntriFromJsonString(&h, nullptr, 64, 48, 96, 72));
  EXPECT_EQ(-4, InitIntriFromFile(&h, nullptr, 64, 48, 96, 72));
  EXPECT_EQ(-4, InitIntriFromFile(&h, "", 64, 48, 96, 72));
  EXPECT_EQ(-4, InitIntriFromFile(&h, "missing.json", 64, 48, 96, 72));
  // The closing braces are left out, so the file opens but does not parse.
  std::ofstream("broken.json") << "{\"Intrs\": {";
  EXPECT_EQ(-4, InitIntriFromFile(&h, "broken.json", 64, 48, 96, 72));
  // This parses but has no "Intrs" member, which is refused as it is for text.
  std::ofstream("empty.json") << "{}";
  EXPECT_EQ(-4, InitIntriFromFile(&h, "empty.json", 64, 48, 96, 72));
  EXPECT_GE(htest::Count("load file failed missing.json", 2), 1);
  ReleaseHandle(&h);
}

// The ToF camera is set first, and its refusal ends the call before the colour camera is touched.
TEST(HandleCalib, RefusedToFLeavesColourUntouched) {
  htest::CaptureLog();
  json j = PlainJson(Camera());
  void* h = nullptr;
  htest::ClearLog();
  EXPECT_EQ(-4, InitIntriFromJson(&h, j, 0, 48, 96, 72));  // zero width: refused by the model
  // The lists are well formed here, so the model is created before the zero width is refused. That
  // differs from the malformed lists, which leave no model.
  ASSERT_TRUE(P(h)->intr_info);
  EXPECT_FALSE(P(h)->intr_info->tof_inited);
  EXPECT_FALSE(P(h)->intr_info->rgb_inited);
  // The call passed 96, so 0 shows that the colour size was not stored.
  EXPECT_EQ(0, P(h)->intr_info->rgb_width);
  EXPECT_GE(htest::Count("ERROR:", 2), 1);
  ReleaseHandle(&h);

  // Only the ToF camera in the document.
  json tof_only;
  // Indexing a null JSON value with a key turns it into an object, so "Intrs" needs no setup.
  tof_only["Intrs"]["Intr_TOF"] = j["Intrs"]["Intr_TOF"];
  tof_only["Intrs"]["distCoeffs_TOF"] = j["Intrs"]["distCoeffs_TOF"];
  ASSERT_EQ(0, InitIntriFromJson(&h, tof_only, 64, 48, 96, 72));
  EXPECT_TRUE(P(h)->intr_info->tof_inited);
  EXPECT_FALSE(P(h)->intr_info->rgb_inited);
  ReleaseHandle(&h);
}

// The wrong shapes are a 2 x 2 intrinsic and a translation of two values; both are headers over
// the first values of the full arrays.
TEST(HandleCalib, MatrixRecordsOfTheWrongShapeAreRefused) {
  Camera c;
  cv::Mat k2(2, 2, CV_64F, c.k_tof), d(5, 1, CV_64F, c.d_tof);
  void* h = nullptr;
  EXPECT_EQ(-4, InitTofIntriMat(&h, htest::Rec(k2), htest::Rec(d), 64, 48));
  EXPECT_FALSE(P(h)->intr_info);
  cv::Mat k(3, 3, CV_64F, c.k_rgb), r(3, 3, CV_64F, c.rot), t2(2, 1, CV_64F, c.trans);
  EXPECT_EQ(-4, InitRgbIntriMat(&h, htest::Rec(k), htest::Rec(d), htest::Rec(r), htest::Rec(t2), 96, 72));
  ReleaseHandle(&h);
}

// The two images differ in height, 48 and 40, and the model's tof_height is 40, the one passed
// last. Like the full form, this sets align_state to the handle.
TEST(HandleCalib, StereoPair) {
  Camera c;
  double t[3] = {-60, 0, 0};
  void* h = nullptr;
  ASSERT_EQ(0, InitStereoIntri(&h, c.k_tof, c.d_tof, c.k_tof, c.d_tof, c.rot, t, 64, 48, 64, 40));
  EXPECT_TRUE(P(h)->intr_info->tof_inited);
  EXPECT_EQ(40, P(h)->intr_info->tof_height);
  EXPECT_EQ(P(h), P(h)->intr_info->align_state);
  ReleaseHandle(&h);
  // Passing h again relies on ReleaseHandle having cleared it through its pointer argument.
  EXPECT_EQ(-4, InitStereoIntri(&h, c.k_tof, c.d_tof, c.k_tof, c.d_tof, c.rot, t, 0, 48, 64, 40));
  ReleaseHandle(&h);
}

}  // namespace
