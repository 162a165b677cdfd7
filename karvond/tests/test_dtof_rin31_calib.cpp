// Rin31 peak calibration (closed-form distances, temperature curves, the
// zero-offset list and image with digest and Base64 escapes, amplitude
// rules) and Rin31 peak selection.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "dtof_cv_anchors.h"
#include "dtof_test_util.h"
#include "rin31_module.h"

using dtest::json;
namespace syn = dtof_synth;

namespace {

constexpr int kPixels = syn::kRows * syn::kCols;
// Index of row kRows / 2 - 1, column kCols / 2. With 240 columns the subtraction takes half a row
// off the middle index, which lands on the middle column of the row above. Its zero offset stands
// in for invalid ones.
constexpr size_t kCentre = kPixels / 2 - syn::kCols / 2;

// Bundles a calibration operator with one pack and the records it points into. Init must run
// before Run: it fills the pack and creates prm. recs must not be resized afterwards, because
// packs[0].peak_data is a plain pointer into its storage.
struct Calib {
  calib_peak_rin31 op;
  std::vector<PackDataHistogram> packs = std::vector<PackDataHistogram>(1);
  std::vector<PeakResult> recs = std::vector<PeakResult>(kPixels);
  std::shared_ptr<dtof_operator_param_base> prm;
  ProcessParams pp = dtest::Params();
  int Init(const json& params = json{{"bin_time1", 208}}) {
    packs[0].info = syn::Info();
    packs[0].peak_data = recs.data();
    // The size is in bytes, not records; work refuses a pack whose byte count does not cover the
    // frame.
    packs[0].peak_bytes = recs.size() * sizeof(PeakResult);
    const int r = op.init(params, ".", packs[0].info, nullptr);
    prm = op.init_param(params);
    return r;
  }
  int Run() { return op.work(packs, pp, prm, nullptr); }
};

// Writes relative to the working directory, the same "." that Init hands to the operator. A file
// must therefore be written before the Init that reads it.
void WriteJson(const std::string& path, const json& j) { dtest::WriteText(path, j.dump()); }

using dtest::Base64;

class Rin31Calib : public ::testing::Test {
 protected:
  // Clearing the log here lets the exact counts of log lines in a test ignore what earlier tests
  // logged.
  void SetUp() override {
    htest::CaptureLog();
    htest::ClearLog();
  }
};

}  // namespace

TEST(Rin31Digest, Fnv1aAndBase64MatchPublishedVectors) {
  const struct {
    const char* text;
    uint64_t hash;
  } fnv[] = {{"", 0xcbf29ce484222325ULL}, {"a", 0xaf63dc4c8601ec8cULL}, {"foobar", 0x85944171f73967e8ULL}};
  // The empty text yields the FNV offset basis unchanged, since no byte is mixed in.
  for (const auto& c : fnv) EXPECT_EQ(rin31::Fnv1a64(c.text, std::strlen(c.text)), c.hash) << c.text;
  // An empty image digests to 0, which differs from the digest of an empty byte range.
  EXPECT_EQ(rin31::Fnv1a64(cv::Mat()), 0u);
  const struct {
    const char* enc;
    const char* dec;
  } b64[] = {{"", ""},
             {"Zg==", "f"},
             {"Zm8=", "fo"},
             {"Zm9v", "foo"},
             {"Zm9vYg==", "foob"},
             {"Zm9vYmE=", "fooba"},
             {"Zm9vYmFy", "foobar"},
             {"Zm9v!YmFy", "foo"}};
  // Padding shortens the output by one or two bytes. The last entry shows that decoding ends at
  // the first character outside the alphabet: "Zm9v" gives "foo" and the rest is dropped.
  for (const auto& c : b64) {
    const auto out = base64_decode(c.enc);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.dec) << c.enc;
  }
  // A padded view digests only its visible pixels.
  cv::Mat big(4, 6, CV_16UC1, cv::Scalar(3)), roi = big(cv::Rect(1, 1, 3, 2)), copy = roi.clone();
  EXPECT_EQ(rin31::Fnv1a64(roi), rin31::Fnv1a64(copy));
  // The clone has no gaps between rows, so its 6 pixels of 2 bytes can be digested as one flat run
  // of 12 bytes.
  EXPECT_EQ(rin31::Fnv1a64(copy), rin31::Fnv1a64(copy.data, copy.total() * 2));
}

TEST_F(Rin31Calib, DistancesFollowTheClosedForm) {
  std::vector<float> zero(kPixels, -12.5f);
  zero[5] = 0.0f;       // invalid: the centre pixel stands in
  zero[6] = -70000.0f;  // invalid as well
  // Kept 9.25 mm away from the common -12.5, well beyond the 1 mm tolerance below, so a pixel that
  // wrongly kept or took an offset is noticed.
  zero[kCentre] = -3.25f;
  WriteJson(
      "calib.json",
      {{"hist1_coeff", {{"zero_offset", zero}, {"amp_param", {9.0, 0.01, 1e-5}}}},
       {"temp_param",
        {{"spad_coeff", {30.0, 0.5, 1.0, 100.0, 0.8, -8.0}}, {"laser_coeff", {50.0, 0.2, 0.0, 200.0, 0.4, -10.0}}}},
       {"reference_laser_temp", 40.0},
       {"reference_spad_temp", 25.0}});
  WriteJson("offset_value.json", {{"offset_value", 7}});
  Calib c;
  ASSERT_EQ(c.Init(), 0);
  EXPECT_EQ(htest::Count("offset_value:7", 0), 1);
  // Curves read 0 at their reference temperature.
  EXPECT_NEAR(c.op.laser_temp_comp(40.0f), 0.0f, 1e-5);
  EXPECT_NEAR(c.op.spad_temp_comp(25.0f), 0.0f, 1e-5);
  // laser at 60: second triple 0.4 t - 10 - (0.2 x 40) = 6; spad at 45: 0.8 t - 8 - 13.5 = 14.5
  EXPECT_NEAR(c.op.laser_temp_comp(60.0f), 6.0f, 1e-4);
  EXPECT_NEAR(c.op.spad_temp_comp(45.0f), 14.5f, 1e-4);
  // The 21.5 is the intercept 8 plus the curve's value at the reference, 0.5 x 25 + 1 = 13.5, so
  // the result is 378.5.
  EXPECT_NEAR(c.op.spad_temp_comp(500.0f), 0.8f * 500 - 21.5f, 1e-3);  // beyond the last bound: the last triple
  c.pp.laser_temp = 60.0f;
  c.pp.tof_temp = 45.0f;
  // The sum of the two compensations checked above, 6 + 14.5. Both are subtracted from the
  // distance.
  const double comp = 20.5;
  for (int i = 0; i < kPixels; ++i)
    c.recs[i] =
        PeakResult{static_cast<uint16_t>(100 + i % 50), 3, static_cast<uint16_t>(2000 + i % 1500), 0, 0, 0, 11, 0};
  // Pixel 7 alone gets a second peak, with an amplitude unlike its first (107), so the test can
  // tell which amplitude feeds the correction.
  c.recs[7].dist2 = 3000;
  c.recs[7].amp2 = 40;
  ASSERT_EQ(c.Run(), 0);
  // Bin time times half the speed of light in mm/s gives 31.18 mm per bin; a distance word counts
  // 64ths of a bin, about 0.487 mm. A word of 2000 is thus 974.3 mm.
  const double mm_per_word = 208e-12 * 149896232960.0 / 64.0;
  for (int i : {0, 5, 6, 7, 1000, static_cast<int>(kCentre), kPixels - 1}) {
    const double a = 100 + i % 50;
    const double z = (i == 5 || i == 6) ? -3.25 : i == static_cast<int>(kCentre) ? -3.25 : -12.5;
    // The leading amp_param value, 9.0, takes no part in the sum. For pixel 0: 974.3 + 7 - 12.5 -
    // 20.5 + 1 + 0.1 = 949.4; the tolerance of 1 leaves room for truncation to whole millimetres.
    const double expect = (2000 + i % 1500) * mm_per_word + 7 + z - comp + 0.01 * a + 1e-5 * a * a;
    EXPECT_NEAR(c.recs[i].dist1, expect, 1.0) << i;
    EXPECT_EQ(c.recs[i].amp1, a);
    EXPECT_EQ(c.recs[i].width1, 3);  // other words untouched
    EXPECT_EQ(c.recs[i].signal, 11);
  }
  // The second peak is corrected by its own amplitude: 0.01 x 40 = 0.4 and 1e-5 x 1600 = 0.016.
  EXPECT_NEAR(c.recs[7].dist2, 3000 * mm_per_word + 7 - 12.5 - comp + 0.4 + 0.016, 1.0);
}

TEST_F(Rin31Calib, AmplitudeRules) {
  WriteJson("calib.json", json::object());
  Calib c;
  ASSERT_EQ(c.Init(json{{"bin_time1", 208}}), 0);
  // The words are amplitude, width and distance of peak 1, the same for peak 2, then signal. 9206
  // and 9207 sit on either side of the high-amplitude limit.
  c.recs[0] = PeakResult{9206, 0, 1000, 9207, 0, 2000, 0, 0};
  c.recs[1] = PeakResult{0, 0, 1000, 5, 0, 0, 0, 0};  // amplitude 0; distance 0 with amplitude
  ASSERT_EQ(c.Run(), 0);
  EXPECT_GT(c.recs[0].dist1, 0);
  EXPECT_EQ(c.recs[0].amp1, 9206);
  // The OR is 0 only if both words are 0: a rejected return loses its amplitude together with its
  // distance.
  EXPECT_EQ(c.recs[0].amp2 | c.recs[0].dist2, 0);
  EXPECT_EQ(c.recs[1].amp1 | c.recs[1].dist1, 0);
  EXPECT_EQ(c.recs[1].amp2 | c.recs[1].dist2, 0);  // distance 0 plus no offset is not positive

  // Only the value 1 enables the high-amplitude check.
  Calib off;
  ASSERT_EQ(off.Init(json{{"bin_time1", 208}, {"enable_remove_high_amp", 2}}), 0);
  // 60000 is far above the limit and would be cleared if any non-zero switch value enabled the
  // check.
  off.recs[0] = PeakResult{60000, 0, 1000, 0, 0, 0, 0, 0};
  ASSERT_EQ(off.Run(), 0);
  EXPECT_EQ(off.recs[0].amp1, 60000);

  // bin_time1 0: every distance is the offset alone.
  WriteJson("offset_value.json", {{"offset_value", 450}});
  Calib zero;
  ASSERT_EQ(zero.Init(json::object()), 0);
  zero.recs[3] = PeakResult{10, 0, 5000, 0, 0, 0, 0, 0};
  ASSERT_EQ(zero.Run(), 0);
  // 5000 words times a bin time of 0 is 0 mm, which leaves the 450 from offset_value.json.
  EXPECT_EQ(zero.recs[3].dist1, 450);
  // Only the last operator was set up with empty parameters, so the line with these defaults
  // appears once; the other two had a bin time of 208.
  EXPECT_EQ(htest::Count("calib_peak_rin31 >>>> bin_time1:0,bin_time2:0,enable_remove_high_amp:1", 0), 1);
}

TEST_F(Rin31Calib, ZeroOffsetImageWithDigestAndEscapes) {
  // The image stores offsets with the sign flipped, so a pixel of 20 loads as -20. A pixel of
  // 0xFFFF is an escape: it takes the next value of the Base64 list, in row-major order.
  cv::Mat img(syn::kRows, syn::kCols, CV_16UC1, cv::Scalar(20));
  img.at<uint16_t>(0, 3) = 0xFFFF;
  img.at<uint16_t>(1, 0) = 0xFFFF;
  img.at<uint16_t>(2, 9) = 0xFFFF;
  img.at<uint16_t>(3, 1) = 0xFFFF;                            // one escape more than the list holds
  img.at<uint16_t>(syn::kRows / 2 - 1, syn::kCols / 2) = 33;  // the centre pixel
  ASSERT_TRUE(cv::imwrite("zero_offset.png", img));
  cv::Mat esc = (cv::Mat_<uint16_t>(1, 3) << 111, 222, 333);
  std::vector<uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", esc, png));
  // The digest covers pixel values, not file bytes. PNG keeps 16-bit pixels exactly, so the
  // operator gets the same digest from the loaded image.
  const uint64_t digest = rin31::Fnv1a64(img);

  // The stated length of 4 is deliberately wrong: a mismatch only prints a warning, and the
  // escapes are still used.
  WriteJson("calib.json", {{"hist1_coeff", {{"hash_png", digest}}}, {"base64", Base64(png)}, {"base64_length", 4}});
  // Capturing has to start before Init, which prints the warning to stderr.
  testing::internal::CaptureStderr();
  Calib c;
  ASSERT_EQ(c.Init(), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: Data length mismatch!"), std::string::npos);
  ASSERT_EQ(c.op.zero_offset.size(), static_cast<size_t>(kPixels));
  EXPECT_EQ(c.op.zero_offset[3], -111.0f);
  EXPECT_EQ(c.op.zero_offset[syn::kCols], -222.0f);
  EXPECT_EQ(c.op.zero_offset[2 * syn::kCols + 9], -333.0f);
  // With the three list values used up, the fourth escape stays at -65535, which work later treats
  // as invalid.
  EXPECT_EQ(c.op.zero_offset[3 * syn::kCols + 1], -65535.0f);
  EXPECT_EQ(c.op.zero_offset[0], -20.0f);
  // At work the unconsumed escape takes the centre pixel's offset.
  c.recs[3 * syn::kCols + 1] = PeakResult{50, 0, 0, 0, 0, 0, 0, 0};
  c.recs[3 * syn::kCols + 2] = PeakResult{50, 0, 0, 0, 0, 0, 0, 0};
  c.recs[0] = PeakResult{50, 0, 0, 0, 0, 0, 0, 0};
  // The distance words are 0, so the result is this offset plus the zero offset. Without the 100
  // the sums would be negative and the returns cleared.
  WriteJson("offset_value.json", {{"offset_value", 100}});
  Calib with_offset;
  ASSERT_EQ(with_offset.Init(), 0);
  // Both vectors hold kPixels records. A copy that had to grow recs would move the storage that
  // Init put into packs[0].peak_data.
  with_offset.recs = c.recs;
  ASSERT_EQ(with_offset.Run(), 0);
  // 100 - 33 uses the centre pixel's offset, while the neighbour on the next line keeps its own
  // 20.
  EXPECT_EQ(with_offset.recs[3 * syn::kCols + 1].dist1, 100 - 33);
  EXPECT_EQ(with_offset.recs[3 * syn::kCols + 2].dist1, 100 - 20);

  // A digest of another image refuses the calibration.
  htest::ClearLog();
  WriteJson("calib.json", {{"hist1_coeff", {{"hash_png", digest + 1}}}});
  Calib bad;
  EXPECT_EQ(bad.Init(), -4);
  // The log line carries the digest computed from the image, not the expected one from calib.json.
  EXPECT_EQ(htest::Count("zero_offset png, hash check fail: " + std::to_string(digest), 2), 1);
  // Without "hist1_coeff" as an object the digest is not checked.
  WriteJson("calib.json", {{"hist1_coeff", json::array({1})}});
  Calib unchecked;
  EXPECT_EQ(unchecked.Init(), 0);
  // The image is still loaded in full; only the comparison of digests is left out.
  EXPECT_EQ(unchecked.op.zero_offset.size(), static_cast<size_t>(kPixels));
}

// Separates two outcomes. An unusable zero-offset source makes init fail with -4, while a file
// whose content cannot be parsed is logged and init succeeds with no calibration at all.
TEST_F(Rin31Calib, RefusedAndToleratedCalibrationFiles) {
  const struct {
    const char* name;
    json calib;
    int result;
    const char* line;
  } cases[] = {
      {"short list",
       {{"hist1_coeff", {{"zero_offset", std::vector<float>(100, -1.0f)}}}},
       -4,
       "load zero_offset fail,please check: ."},
      {"no list, no image", {{"hist1_coeff", {{"amp_param", {1, 2}}}}}, -4, "load zero_offset fail,please check: ."},
      {"list of the wrong kind", {{"hist1_coeff", {{"zero_offset", "x"}}}}, 0, "load calib.json failed! ./calib.json"},
      {"undecodable escapes",
       {{"hist1_coeff", json::object()}, {"base64", "AAAA"}},
       0,
       "load calib.json failed! ./calib.json"},
      {"temperature without spad curve",
       {{"temp_param", {{"laser_coeff", {100, 1, 1}}}}, {"reference_laser_temp", 3}},
       0,
       nullptr},
  };
  for (const auto& cs : cases) {
    htest::ClearLog();
    // Images left by earlier cases or tests would otherwise satisfy "no list, no image", which
    // expects a failure.
    std::remove("zero_offset.png");
    // The escapes belong to an image, so this case needs one of the right size on disk to get as
    // far as decoding them.
    if (std::string(cs.name) == "undecodable escapes")
      cv::imwrite("zero_offset.png", cv::Mat(syn::kRows, syn::kCols, CV_16UC1, cv::Scalar(5)));
    WriteJson("calib.json", cs.calib);
    Calib c;
    EXPECT_EQ(c.Init(), cs.result) << cs.name;
    if (cs.line) EXPECT_EQ(htest::Count(cs.line, 2), 1) << cs.name;
    if (cs.result == 0) {
      EXPECT_TRUE(c.op.zero_offset.empty()) << cs.name;
      // A laser curve without its spad partner is not used either: alone it would read 80 + 1 - (3
      // + 1) = 77 at 80 degrees, not 0.
      EXPECT_EQ(c.op.laser_temp_comp(80.0f) + c.op.spad_temp_comp(80.0f), 0.0f) << cs.name;
    }
  }
  // An image of another size is refused; a missing or broken calib.json is not.
  cv::imwrite("zero_offset.png", cv::Mat(10, 10, CV_16UC1, cv::Scalar(5)));
  WriteJson("calib.json", {{"hist1_coeff", json::object()}});
  Calib wrong_size;
  EXPECT_EQ(wrong_size.Init(), -4);
  dtest::WriteText("calib.json", "{not json");
  Calib broken;
  EXPECT_EQ(broken.Init(), 0);
  std::remove("calib.json");
  Calib none;
  EXPECT_EQ(none.Init(), 0);
  InputInfo other = syn::Info(1);
  EXPECT_EQ(none.op.init(json::object(), ".", other, nullptr), -4);
}

TEST_F(Rin31Calib, WorkRefusesOtherFramesAndMissingRecords) {
  Calib c;
  ASSERT_EQ(c.Init(), 0);
  // 16 bytes hold one record of eight 16-bit words, far fewer than the frame needs.
  c.packs[0].peak_bytes = 16;
  EXPECT_EQ(c.Run(), -4);
  c.packs[0].peak_data = nullptr;
  EXPECT_EQ(c.Run(), -4);
  // The records are still missing here, so the -1 shows that the frame type is checked before
  // them.
  c.packs[0].info.type = DTOF_TAG_HST1;
  EXPECT_EQ(c.Run(), -1);
}

// ---------------------------------------------------------------------------
// Selection.

namespace {

// Counterpart of Calib for the selection operator. It also owns a handle with camera intrinsics,
// since init refuses a handle without them, and releases it on destruction.
struct Select {
  select_peak_rin31 op;
  std::vector<PackDataHistogram> packs = std::vector<PackDataHistogram>(1);
  std::vector<PeakResult> recs = std::vector<PeakResult>(kPixels);
  std::shared_ptr<dtof_operator_param_base> prm;
  void* h = nullptr;
  Select() {
    // Row-major camera matrix: focal lengths of 200 pixels and the principal point at (120, 48),
    // with no lens distortion.
    double k[9] = {200, 0, 120, 0, 200, 48, 0, 0, 1};
    double d[5] = {0, 0, 0, 0, 0};
    InitTofIntri(&h, k, d, syn::kCols, syn::kRows);
  }
  ~Select() { ReleaseHandle(&h); }
  int Init(const json& params = json::object()) {
    packs[0].info = syn::Info();
    packs[0].peak_data = recs.data();
    packs[0].peak_bytes = recs.size() * sizeof(PeakResult);
    const int r = op.init(params, ".", packs[0].info, h);
    prm = op.init_param(params);
    return r;
  }
  int Run() { return op.work(packs, dtest::Params(), prm, h); }
  // Turns a record index into row and column of the operator's own output image; with 240 columns,
  // record 1000 is row 4, column 40. The value is meaningful only after Run.
  uint16_t D(int i) const { return op.depth_buffer.at<uint16_t>(i / syn::kCols, i % syn::kCols); }
  uint16_t A(int i) const { return op.amplitude_buffer.at<uint16_t>(i / syn::kCols, i % syn::kCols); }
};

}  // namespace

// Limits by default are md 200, ma 100 and peakw 240. A peak is cleared if it is nearer than 30
// with amplitude below 3 x 100, or nearer than 200 with amplitude below 100. So 300 at 25 survives
// both rules, while 299 at 25 falls to the first.
TEST_F(Rin31Calib, SelectionRules) {
  const struct {
    const char* name;
    json params;
    PeakResult in;
    // amp is the record's signal word, not the amplitude of the chosen peak. It survives when both
    // peaks are cleared for weakness, but is 0 when the peak is wider than peakw.
    uint16_t depth, amp;
  } cases[] = {
      {"both absent: signal word", json::object(), {0, 0, 0, 0, 0, 0, 77, 0}, 0, 77},
      {"near and weak (< 30, < 3 ma)", json::object(), {299, 0, 25, 0, 0, 0, 5, 0}, 0, 5},
      {"near but strong enough", json::object(), {300, 0, 25, 0, 0, 0, 5, 0}, 25, 5},
      {"below md and ma", json::object(), {99, 0, 150, 0, 0, 0, 5, 0}, 0, 5},
      {"at md", json::object(), {99, 0, 200, 0, 0, 0, 5, 0}, 200, 5},
      {"strong peak wins", json::object(), {500, 0, 1000, 900, 0, 2000, 6, 0}, 2000, 6},
      {"equal amplitudes: peak 2", json::object(), {500, 0, 1000, 500, 0, 2000, 6, 0}, 2000, 6},
      {"peak 1 preferred", {{"enable_strong_peak", 0}}, {500, 0, 1000, 900, 0, 2000, 6, 0}, 1000, 6},
      {"peak 1 cleared: peak 2", {{"enable_strong_peak", 0}}, {50, 0, 100, 900, 0, 2000, 6, 0}, 2000, 6},
      {"width at peakw kept", json::object(), {500, 240, 1000, 0, 0, 0, 6, 0}, 1000, 6},
      {"wider cleared", json::object(), {500, 241, 1000, 0, 0, 0, 6, 0}, 0, 0},
      {"width check off", {{"enable_peakwidth", 0}}, {500, 241, 1000, 0, 0, 0, 6, 0}, 1000, 6},
      {"dust flag changes nothing", {{"enable_remove_dust", 1}}, {99, 0, 150, 0, 0, 0, 5, 0}, 0, 5},
      {"huge amplitude limit", {{"remove_min_dep_amp", 2000000000}}, {60000, 0, 25, 0, 0, 0, 5, 0}, 0, 5},
  };
  for (const auto& cs : cases) {
    // A fresh operator for each case keeps buffers and parameters from carrying over; apart from
    // record 1000 the frame is all zeros.
    Select s;
    ASSERT_EQ(s.Init(cs.params), 0) << cs.name;
    s.recs[1000] = cs.in;
    ASSERT_EQ(s.Run(), 0);
    EXPECT_EQ(s.D(1000), cs.depth) << cs.name;
    EXPECT_EQ(s.A(1000), cs.amp) << cs.name;
  }
  htest::ClearLog();
  Select s;
  ASSERT_EQ(s.Init(), 0);
  // Both peaks lie below md and ma (99 at 150, 90 at 100), so both get cleared.
  s.recs[3] = PeakResult{99, 0, 150, 90, 0, 100, 5, 0};
  ASSERT_EQ(s.Run(), 0);
  EXPECT_EQ(s.recs[3].amp1 | s.recs[3].dist1 | s.recs[3].amp2 | s.recs[3].dist2, 0);  // cleared in place
  EXPECT_EQ(s.packs[0].depth.data, s.op.depth_buffer.data);                           // the element shares the buffers
  EXPECT_EQ(s.packs[0].amplitude.data, s.op.amplitude_buffer.data);
  // These logged defaults are the limits that the table above relies on. The log was cleared after
  // the loop, so only this operator's line counts.
  EXPECT_EQ(htest::Count("select_peak_rin31 >>>> enable_strong_peak:1,enable_remove_dust:0,enable_peakwidth:1,"
                         "peakw:240,remove_min_dep:200,remove_min_dep_amp:100",
                         0),
            1);
}

TEST_F(Rin31Calib, SelectionRefusals) {
  Select s;
  InputInfo other = syn::Info(1);
  EXPECT_EQ(s.op.init(json::object(), ".", other, s.h), -4);
  void* bare = nullptr;
  // This handle exists but was never given intrinsics, which init reports as -16, apart from the
  // -4 for an unsupported frame.
  CreateHandle(&bare);
  InputInfo info = syn::Info();
  EXPECT_EQ(s.op.init(json::object(), ".", info, bare), -16);
  EXPECT_EQ(htest::Count("(select_peak_rin31)intr module uninitialized or empty Intric :", 2), 1);
  ReleaseHandle(&bare);
  ASSERT_EQ(s.Init(), 0);
  s.packs[0].peak_data = nullptr;
  EXPECT_EQ(s.Run(), -4);
  // As in calibration, the type check comes first: the records are still null, yet the result is
  // -1.
  s.packs[0].info.type = DTOF_TAG_DAMA;
  EXPECT_EQ(s.Run(), -1);
}

// Random records through calibration and selection, against the same rules
// as whole-image OpenCV calls: every word and both images agree. The zero
// offsets include invalid ones and tiny ones whose sums need the fused
// multiply-add's single rounding.
TEST_F(Rin31Calib, CalibrationAndSelectionAgreeWithTheOpenCvTranscription) {
  const struct {
    const char* name;
    json calib, select;
    // amp_poly has an effect only together with zero_offsets, because both go into the same
    // "hist1_coeff" object.
    bool zero_offsets, amp_poly;
    int offset_value;
  } cases[] = {
      {"defaults", {{"bin_time1", 208}}, json::object(), true, false, 0},
      {"polynomial and offset", {{"bin_time1", 208}}, json::object(), true, true, 7},
      {"no zero offsets", {{"bin_time1", 500}, {"enable_remove_high_amp", 0}}, {{"enable_strong_peak", 0}}, false,
       false, -30},
      {"bin time 0", {{"bin_time1", 0}, {"enable_remove_high_amp", 2}}, {{"enable_peakwidth", 0}}, true, true, 3},
      {"wide limits",
       {{"bin_time1", 13}},
       {{"remove_min_dep", 70000}, {"remove_min_dep_amp", 2000000000}, {"peakw", -5}},
       true,
       false,
       0},
      {"negative limits", {{"bin_time1", 208}}, {{"remove_min_dep", -3}, {"remove_min_dep_amp", -9}, {"peakw", 70000}},
       true, true, 0},
  };
  // One generator with a fixed seed runs through all cases, so failures repeat, but adding or
  // reordering cases changes the data of those that follow.
  cv::RNG rng(17);
  for (const auto& cs : cases) {
    std::vector<float> zero(kPixels);
    for (int i = 0; i < kPixels; ++i) {
      // One pixel in twenty each gets a zero, an out-of-range or a tiny offset (down to about
      // -1.5e-5); the rest fall between -3000 and 0.
      const int kind = rng.uniform(0, 20);
      zero[i] = kind == 0   ? 0.0f
                : kind == 1 ? -70000.0f
                : kind == 2 ? -1.5e-7f * static_cast<float>(rng.uniform(1, 100))
                            : -rng.uniform(0.0f, 3000.0f);
    }
    json hist = {{"zero_offset", cs.zero_offsets ? json(zero) : json::array()}};
    if (cs.amp_poly) hist["amp_param"] = {9.0, 0.01, -1e-6, 1e-10, -1e-15, 1e-20};
    json doc = {{"temp_param",
                 {{"spad_coeff", {30.0, 0.5, 1.0, 100.0, 0.8, -8.0}}, {"laser_coeff", {50.0, 0.2, 0.0, 200.0, 0.4, -10.0}}}},
                {"reference_laser_temp", 40.0},
                {"reference_spad_temp", 25.0}};
    // Without zero offsets the whole object is left out. Present but without a usable list, it
    // would make init look for an image and fail.
    if (cs.zero_offsets) doc["hist1_coeff"] = hist;
    WriteJson("calib.json", doc);
    WriteJson("offset_value.json", {{"offset_value", cs.offset_value}});
    Calib c;
    ASSERT_EQ(c.Init(cs.calib), 0) << cs.name;
    // At the reference temperatures the compensation is 0 and the tiny
    // offsets stay tiny.
    c.pp.laser_temp = cs.offset_value == 0 ? 40.0f : 61.5f;
    // Away from the references the compensations are 0.4 x 61.5 - 18 = 6.6 and 0.8 x 44.25 - 21.5
    // = 13.9, using the second triple of each curve.
    c.pp.tof_temp = cs.offset_value == 0 ? 25.0f : 44.25f;
    Select s;
    ASSERT_EQ(s.Init(cs.select), 0) << cs.name;
    for (auto& r : c.recs) {
      uint16_t w[8];
      for (uint16_t& x : w) x = static_cast<uint16_t>(rng.uniform(0, 8) == 0 ? 0 : rng.uniform(0, 65536));
      // A quarter of the amplitudes stay below 400, around the weak-return limits; the others
      // reach up to 11999, on both sides of the 9206 limit. Widths below 400 likewise straddle the
      // default of 240.
      w[0] = static_cast<uint16_t>(rng.uniform(0, 4) == 0 ? rng.uniform(0, 400) : w[0] % 12000);
      w[3] = static_cast<uint16_t>(rng.uniform(0, 4) == 0 ? rng.uniform(0, 400) : w[3] % 12000);
      w[1] %= 400;
      w[4] %= 400;
      // Puts some first peaks very near: 59 words at 208 ps are 28.7 mm before offsets, within
      // reach of the 30 mm rule.
      if (rng.uniform(0, 6) == 0) w[2] = static_cast<uint16_t>(rng.uniform(0, 60));
      std::memcpy(&r, w, sizeof r);
    }
    // Copied before Run because both implementations rewrite the records in place and need the
    // same input.
    std::vector<PeakResult> expect = c.recs;
    cv::Mat depth, amplitude;
    cv_anchor::CalibSelectRin31 anchor;
    anchor.Run(c.op, *static_cast<calib_peak_rin31::custom_param*>(c.prm.get()),
               *static_cast<select_peak_rin31::custom_param*>(s.prm.get()), c.pp, expect.data(), syn::kRows, syn::kCols,
               depth, amplitude);
    ASSERT_EQ(c.Run(), 0);
    // Selection takes the calibrated records as input, so c.Run must come first. The pointer is
    // then set again, as the assignment may replace the storage.
    s.recs = c.recs;
    s.packs[0].peak_data = s.recs.data();
    ASSERT_EQ(s.Run(), 0);
    int words = 0;
    // Counts records that differ in any of their eight words, unused ones included.
    for (int i = 0; i < kPixels; ++i) words += std::memcmp(&s.recs[i], &expect[i], sizeof(PeakResult)) != 0;
    EXPECT_EQ(words, 0) << cs.name;
    // The infinity norm is the largest absolute difference, so 0 means that all pixels are equal.
    EXPECT_EQ(cv::norm(s.op.depth_buffer, depth, cv::NORM_INF), 0) << cs.name;
    EXPECT_EQ(cv::norm(s.op.amplitude_buffer, amplitude, cv::NORM_INF), 0) << cs.name;
  }
}

// A distance whose product and offset sum to just below a whole millimetre:
// rounded once (fused) it stays below and truncates to 51610; a sum rounded
// in double first would land on 51611.
TEST_F(Rin31Calib, OneRoundingDecidesTheTruncatedDistance) {
  std::vector<float> zero(kPixels, -1.0f);
  // Floats near 51611 are 1/256 mm apart, so an offset this small can change the result only
  // through the direction of rounding.
  zero[9] = -9.655953363107983e-06f;
  WriteJson("calib.json", {{"hist1_coeff", {{"zero_offset", zero}}}});
  Calib c;
  ASSERT_EQ(c.Init(json{{"bin_time1", 416}}), 0);
  // Both peaks carry the same values, so the code for each of them has to round alike.
  c.recs[9] = PeakResult{100, 0, 52971, 100, 0, 52971, 0, 0};
  std::vector<PeakResult> expect = c.recs;
  cv_anchor::CalibSelectRin31 anchor;
  // Only the calibration half of the reference is called here, so the eight word planes it works
  // on are set up by hand.
  anchor.w.resize(8);
  // The matrix wraps the memory of expect without copying. The later merge finds size and type
  // already matching and writes the result straight back into these records.
  cv::Mat words(syn::kRows, syn::kCols, CV_16UC(8), expect.data());
  cv::split(words, anchor.w);
  anchor.Calibrate(c.op, *static_cast<calib_peak_rin31::custom_param*>(c.prm.get()), c.pp, syn::kRows, syn::kCols);
  cv::merge(anchor.w, words);
  ASSERT_EQ(c.Run(), 0);
  EXPECT_EQ(c.recs[9].dist1, 51610);
  EXPECT_EQ(c.recs[9].dist2, 51610);
  EXPECT_EQ(expect[9].dist1, 51610);
}

// A distance beyond 2^32 mm keeps only its low word bits saturated (0xFFFF);
// the pixels processed beside it are calibrated as they are without it.
TEST_F(Rin31Calib, HugeDistancesBesideOrdinaryOnes) {
  // Only the fifth-power coefficient is set. Amplitude 100 adds 1e10 x 1e-9 = 10 mm, whereas 60000
  // adds about 7.8e14 mm, far beyond 2^32.
  WriteJson("calib.json",
            {{"hist1_coeff", {{"zero_offset", std::vector<float>(kPixels, -4.0f)}, {"amp_param", {0, 0, 0, 0, 0, 1e-9}}}}});
  std::vector<PeakResult> out[2];
  for (int huge = 0; huge < 2; ++huge) {
    Calib c;
    // With the high-amplitude check on, the return of 60000 would be cleared before its distance
    // could overflow.
    ASSERT_EQ(c.Init(json{{"bin_time1", 208}, {"enable_remove_high_amp", 0}}), 0);
    for (int i = 8; i < 12; ++i) c.recs[i] = PeakResult{100, 0, static_cast<uint16_t>(1000 + i), 0, 0, 0, 0, 0};
    if (huge) c.recs[9].amp1 = 60000;
    ASSERT_EQ(c.Run(), 0);
    out[huge] = c.recs;
  }
  EXPECT_EQ(out[1][9].dist1, 0xFFFF);
  EXPECT_EQ(out[1][9].amp1, 60000);
  for (int i : {8, 10, 11}) {
    EXPECT_EQ(out[1][i].dist1, out[0][i].dist1) << i;
    // Makes sure the neighbours hold real distances, about 497 mm for pixel 8 (491 - 4 + 10), so
    // that the equality above does not merely compare cleared returns.
    EXPECT_GT(out[0][i].dist1, 400) << i;
  }
}
