// Processing handle: creation and release, settings, stage marks, and the
// images that cross the handle (SetSrcImage, GetDstImage, GetNewPtr).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "handle_test_util.h"

namespace {

using htest::P;
using htest::Rec;

// Fills the structure as a run of 14 consecutive 32-bit integers. A field added to ProcessMark, or
// one of another width, requires the count here and in Marks to change.
ProcessMark AllMarks() {
  ProcessMark m;
  int32_t* v = reinterpret_cast<int32_t*>(&m);
  for (int i = 0; i < 14; ++i) v[i] = 1;
  return m;
}
// Reads the handle's marks in the same field order, so a test can compare all of them at once and
// refer to single ones by index.
std::vector<int> Marks(void* h) {
  const int32_t* v = reinterpret_cast<const int32_t*>(&P(h)->process_mark);
  return std::vector<int>(v, v + 14);
}

TEST(HandleLifecycle, CreateReleaseAndDefaults) {
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  ASSERT_NE(nullptr, h);
  void* same = h;
  EXPECT_EQ(0, CreateHandle(&h));  // already set: untouched
  EXPECT_EQ(same, h);
  // Starts at 0 so that reading 1 proves the call wrote the default.
  float ratio = 0;
  EXPECT_EQ(0, GetDepthRatio(h, &ratio));
  EXPECT_FLOAT_EQ(1.0f, ratio);
  EXPECT_EQ(1, P(h)->rgb_image_type);
  EXPECT_EQ(1, P(h)->enable_amp);
  EXPECT_TRUE(P(h)->enable_rgb_to_d);
  EXPECT_EQ(0, P(h)->quality_mode);
  EXPECT_EQ(std::vector<int>(14, 0), Marks(h));
  EXPECT_FALSE(P(h)->intr_info);

  // A weak pointer watches the camera model without owning it. A shared pointer here would keep
  // the model alive and hide a leak.
  std::weak_ptr<qv::IntrInfo> model;
  htest::Camera cam;
  ASSERT_EQ(0, InitTofIntri(&h, cam.k_tof, cam.d_tof, cam.tof_w, cam.tof_h));
  model = P(h)->intr_info;
  EXPECT_FALSE(model.expired());
  // Release takes the address of the handle so that it can null the caller's variable, which makes
  // a second release harmless.
  EXPECT_EQ(0, ReleaseHandle(&h));
  EXPECT_EQ(nullptr, h);
  EXPECT_TRUE(model.expired()) << "the camera model must go with the handle";
  EXPECT_EQ(0, ReleaseHandle(&h));       // address holding null
  EXPECT_EQ(0, ReleaseHandle(nullptr));  // null address
  EXPECT_EQ(-4, CreateHandle(nullptr));  // nowhere to store it
}

TEST(HandleLifecycle, EveryExportRefusesANullHandle) {
  htest::CaptureLog();
  // The other arguments are mostly usable, so a result of -3 points to the handle check and not to
  // some other refusal.
  OvMat m, m2, m3, m4, m5;
  float f = 0;
  int a = 0, b = 0;
  double d9[9], d5[5], d3[3];
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"SetProcessMark", [&] { return SetProcessMark(nullptr, ProcessMark()); }},
      {"SetProcessQualityMode", [&] { return SetProcessQualityMode(nullptr, 1); }},
      {"SetEnableAmp", [&] { return SetEnableAmp(nullptr, 1); }},
      {"SetRgbImageType", [&] { return SetRgbImageType(nullptr, 3); }},
      {"SetDepthRatio", [&] { return SetDepthRatio(nullptr, 2.0f); }},
      {"GetDepthRatio", [&] { return GetDepthRatio(nullptr, &f); }},
      {"SetSrcImage", [&] { return SetSrcImage(nullptr, m, m, m); }},
      {"GetDstImage", [&] { return GetDstImage(nullptr, &m, &m2, &m3); }},
      {"GetNewPtr", [&] { return GetNewPtr(nullptr, &m, 0); }},
      {"ApplyRoiAndBinning", [&] { return ApplyRoiAndBinning(nullptr, IMAGE_TOF); }},
      {"ApplyUndistort", [&] { return ApplyUndistort(nullptr, IMAGE_TOF); }},
      {"ApplyDepthToZ", [&] { return ApplyDepthToZ(nullptr, 0, 0, 100); }},
      {"ApplyZToDepth", [&] { return ApplyZToDepth(nullptr); }},
      {"ApplyRgbtoD", [&] { return ApplyRgbtoD(nullptr); }},
      {"ApplyRgbD", [&] { return ApplyRgbD(nullptr); }},
      {"ApplyRgbDSparse", [&] { return ApplyRgbDSparse(nullptr); }},
      {"GetPointCloud", [&] { return GetPointCloud(nullptr, &m, -1); }},
      {"GetIntrinsic", [&] { return GetIntrinsic(nullptr, IMAGE_TOF, &m, &m2, 0); }},
      {"GetIntrinsicGeneric", [&] { return GetIntrinsicGeneric(nullptr, IMAGE_TOF, &m, &m2, &a, 0); }},
      {"GetIntrinsicParams", [&] { return GetIntrinsicParams(nullptr, IMAGE_TOF, d9, d5, 0); }},
      {"GetExtrinsic", [&] { return GetExtrinsic(nullptr, &m, &m2, 0); }},
      {"GetExtrinsicParameters", [&] { return GetExtrinsicParameters(nullptr, d9, d3, 0); }},
      {"GetExtrinsicParams", [&] { return GetExtrinsicParams(nullptr, d9, d3); }},
      {"GetImageSize", [&] { return GetImageSize(nullptr, IMAGE_TOF, &a, &b, 0); }},
      {"GetIntrinsicRays", [&] { return GetIntrinsicRays(nullptr, &m, 0); }},
      {"GetStereoQ", [&] { return GetStereoQ(nullptr, &m); }},
      {"GetFpgaMap", [&] { return GetFpgaMap(nullptr, &m, &m2, &m3, &m4, &m5); }},
  };
  for (const auto& c : calls) {
    // Cleared before each call, so the count of 1 belongs to that call alone and also rules out a
    // duplicate message.
    htest::ClearLog();
    EXPECT_EQ(-3, c.second()) << c.first;
    EXPECT_EQ(1, htest::Count("input PARAMS_HANDLE is NULL! handle", 2)) << c.first;
  }
}

TEST(HandleSettings, StoredAsGiven) {
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  // The setters do not check ranges: a negative quality mode and an unlisted colour type are
  // accepted and kept as they are.
  EXPECT_EQ(0, SetProcessQualityMode(h, -7));
  EXPECT_EQ(-7, P(h)->quality_mode);
  EXPECT_EQ(0, SetEnableAmp(h, 0));
  EXPECT_EQ(0, P(h)->enable_amp);
  EXPECT_EQ(0, SetRgbImageType(h, 42));
  EXPECT_EQ(42, P(h)->rgb_image_type);
  EXPECT_EQ(0, SetDepthRatio(h, 0.25f));
  float ratio = 0;
  EXPECT_EQ(0, GetDepthRatio(h, &ratio));
  EXPECT_FLOAT_EQ(0.25f, ratio);
  // A null output address is an argument error, -4, distinct from the -3 for a null handle.
  EXPECT_EQ(-4, GetDepthRatio(h, nullptr));
  ReleaseHandle(&h);
}

TEST(HandleImages, SetAndGetShareTheCallersPixels) {
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  cv::Mat depth(48, 64, CV_16UC1, cv::Scalar(1000)), amp(48, 64, CV_16UC1, cv::Scalar(30));
  cv::Mat rgb(72, 96, CV_8UC3, cv::Scalar(1, 2, 3));
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), Rec(amp), Rec(rgb)));
  OvMat d, a, c;
  ASSERT_EQ(0, GetDstImage(h, &d, &a, &c));
  // Equal pointers prove that no copy is made in either direction, so the caller must keep the
  // buffers alive while the handle uses them.
  EXPECT_EQ(depth.data, d.data);
  EXPECT_EQ(amp.data, a.data);
  EXPECT_EQ(rgb.data, c.data);
  EXPECT_EQ(0, d.flag);
  EXPECT_EQ(1, a.flag);
  // For the colour image the flag carries the layout type, 1 by default; a later test sees 3 here
  // for a 4:2:0 image.
  EXPECT_EQ(1, c.flag);
  EXPECT_EQ(48, d.rows);
  EXPECT_EQ(64, d.cols);
  EXPECT_EQ(CV_16U, d.depth);
  EXPECT_EQ(3, c.channels);
  // Each output may be null, which lets a caller ask for just the images it needs.
  EXPECT_EQ(0, GetDstImage(h, nullptr, nullptr, nullptr));
  ReleaseHandle(&h);
}

TEST(HandleImages, OnlyReplacedImagesLoseTheirMarks) {
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  cv::Mat depth(4, 4, CV_16UC1, cv::Scalar(5)), amp(4, 4, CV_16UC1, cv::Scalar(6));
  cv::Mat rgb(4, 4, CV_8UC3, cv::Scalar::all(7));
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));
  // Set after the depth, because SetSrcImage would have cleared part of them. Starting with all
  // marks at 1 shows exactly which ones the next frame resets.
  ASSERT_EQ(0, SetProcessMark(h, AllMarks()));
  cv::Mat amp2 = amp.clone();
  ASSERT_EQ(0, SetSrcImage(h, OvMat(), Rec(amp2), OvMat()));
  std::vector<int> want(14, 1);
  // Marks 7 to 9 belong to the amplitude image. The empty depth and colour records mean "keep the
  // current one", so their images and marks survive.
  want[7] = want[8] = want[9] = 0;
  EXPECT_EQ(want, Marks(h));
  EXPECT_EQ(depth.data, P(h)->cur_depth.data);
  EXPECT_EQ(amp2.data, P(h)->cur_ampt.data);

  ASSERT_EQ(0, SetProcessMark(h, AllMarks()));
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), Rec(rgb)));
  // A new depth and a new colour image clear marks 0 to 6 and 10 to 12, while the amplitude marks
  // stay because no amplitude was passed.
  want = std::vector<int>(14, 0);
  want[7] = want[8] = want[9] = 1;
  want[13] = 1;  // never cleared by a new frame
  EXPECT_EQ(want, Marks(h));
  ReleaseHandle(&h);
}

TEST(HandleImages, ColourLayoutFollowsTheImage) {
  // 1.5 x the calibrated colour height in one plane: 4:2:0; stays once set.
  void* h = htest::Calibrated();
  ASSERT_NE(nullptr, h);
  // 72 * 3 / 2 = 108 rows in one channel is what identifies 4:2:0 data. The three-channel image
  // that follows does not switch the type back.
  cv::Mat yuv(108, 96, CV_8UC1, cv::Scalar(9)), bgr(72, 96, CV_8UC3);
  ASSERT_EQ(0, SetSrcImage(h, OvMat(), OvMat(), Rec(yuv)));
  EXPECT_EQ(3, P(h)->rgb_image_type);
  ASSERT_EQ(0, SetSrcImage(h, OvMat(), OvMat(), Rec(bgr)));
  EXPECT_EQ(3, P(h)->rgb_image_type);
  OvMat c;
  ASSERT_EQ(0, GetDstImage(h, nullptr, nullptr, &c));
  EXPECT_EQ(3, c.flag);
  ReleaseHandle(&h);

  // Two channels: UYVY, but only once a camera model exists.
  cv::Mat uyvy(72, 96, CV_8UC2, cv::Scalar::all(0));
  void* bare = nullptr;
  ASSERT_EQ(0, CreateHandle(&bare));
  // Without a camera model the two channels are not interpreted, so the type keeps its default of
  // 1; the calibrated handle below switches to 4.
  ASSERT_EQ(0, SetSrcImage(bare, OvMat(), OvMat(), Rec(uyvy)));
  EXPECT_EQ(1, P(bare)->rgb_image_type);
  ReleaseHandle(&bare);
  void* cal = htest::Calibrated();
  ASSERT_EQ(0, SetSrcImage(cal, OvMat(), OvMat(), Rec(uyvy)));
  EXPECT_EQ(4, P(cal)->rgb_image_type);
  ReleaseHandle(&cal);
}

TEST(HandleImages, UnusableRecordsAreRefused) {
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  cv::Mat depth(4, 4, CV_16UC1, cv::Scalar(5));
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));
  ASSERT_EQ(0, SetProcessMark(h, AllMarks()));
  // A real buffer stands behind each bad record, so the refusal must come from the described
  // layout and not from a null pointer.
  std::vector<uint16_t> raw(64, 3);
  struct Bad {
    const char* name;
    int rows, cols, depth, channels, step;
  };
  // With 2-byte elements, a step of 9 is not a whole number of elements, and a step of 4 is
  // shorter than the 8 bytes that four columns need.
  const Bad bad[] = {{"odd row step", 4, 4, CV_16U, 1, 9},
                     {"row step shorter than a row", 4, 4, CV_16U, 1, 4},
                     {"negative rows", -4, 4, CV_16U, 1, 0},
                     {"no channels", 4, 4, CV_16U, 0, 0}};
  for (const auto& b : bad) {
    OvMat m;
    m.rows = b.rows;
    m.cols = b.cols;
    m.depth = b.depth;
    m.channels = b.channels;
    m.step = b.step;
    m.data = raw.data();
    // The bad record is passed as both depth and amplitude. A refusal has to leave the handle as
    // it was: the earlier depth stays current and no mark is cleared.
    EXPECT_EQ(-4, SetSrcImage(h, m, m, OvMat())) << b.name;
    EXPECT_EQ(depth.data, P(h)->cur_depth.data) << b.name;
    EXPECT_EQ(std::vector<int>(14, 1), Marks(h)) << b.name;
  }
  // An unknown element type gives an empty image (and a new frame).
  OvMat odd;
  odd.rows = odd.cols = 4;
  odd.depth = 9;
  odd.channels = 1;
  odd.data = raw.data();
  // Unlike the layouts above this one is accepted with 0, and it replaces the current depth with
  // an empty image, clearing the depth marks as any new frame does.
  EXPECT_EQ(0, SetSrcImage(h, odd, OvMat(), OvMat()));
  EXPECT_TRUE(P(h)->cur_depth.empty());
  EXPECT_EQ(0, P(h)->process_mark.depth_to_z);
  ReleaseHandle(&h);
}

TEST(HandleImages, NewPtrLendsReusableBuffers) {
  htest::CaptureLog();
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  OvMat want;
  want.rows = 480;
  want.cols = 640;
  want.depth = CV_8U;
  want.channels = 3;
  OvMat got = want;
  htest::ClearLog();
  ASSERT_EQ(0, GetNewPtr(h, &got, 3));
  // Asking for index 3 grows the list to four entries, but only the requested one gets memory.
  ASSERT_EQ(4u, P(h)->new_ptr_mats.size());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(P(h)->new_ptr_mats[i].empty());
  EXPECT_NE(nullptr, got.data);
  EXPECT_EQ(1, got.flag);
  EXPECT_EQ(1, htest::Count("new memory 3", -1));
  void* first = got.data;

  got = want;
  ASSERT_EQ(0, GetNewPtr(h, &got, 3));
  // The record is reset before the call, so the equal pointer comes from the handle's own buffer
  // and not from a leftover value.
  EXPECT_EQ(first, got.data);
  EXPECT_EQ(1, htest::Count("new memory", -1)) << "same size: reused";

  OvMat turned = want;  // same bytes, other shape: the old buffer with its old shape
  // 640 x 480 x 3 and 480 x 640 x 3 are both 921600 bytes. Reuse goes by byte size, so the caller
  // must read rows and cols back instead of assuming the requested shape.
  turned.rows = 640;
  turned.cols = 480;
  ASSERT_EQ(0, GetNewPtr(h, &turned, 3));
  EXPECT_EQ(first, turned.data);
  EXPECT_EQ(480, turned.rows);
  EXPECT_EQ(640, turned.cols);

  OvMat grey = want;
  // One channel needs only 307200 bytes, which no longer matches, so the buffer is allocated anew
  // and the message count rises to 2.
  grey.channels = 1;
  ASSERT_EQ(0, GetNewPtr(h, &grey, 3));
  EXPECT_EQ(1, grey.channels);
  EXPECT_EQ(2, htest::Count("new memory", -1));

  OvMat neg = want;
  // A negative index must be refused before the list is resized, hence the unchanged size of 4.
  EXPECT_EQ(-4, GetNewPtr(h, &neg, -1));
  EXPECT_EQ(4u, P(h)->new_ptr_mats.size());
  EXPECT_EQ(-4, GetNewPtr(h, nullptr, 0));
  OvMat silly = want;
  silly.depth = 7;
  EXPECT_EQ(-4, GetNewPtr(h, &silly, 0));
  ReleaseHandle(&h);
}

TEST(HandleMarks, SetProcessMarkHandsTheDepthToTheModel) {
  cv::Mat depth(48, 64, CV_16UC1, cv::Scalar(700));
  // No camera model: marks only.
  void* bare = nullptr;
  ASSERT_EQ(0, CreateHandle(&bare));
  ProcessMark m{};
  m.depth_to_z = 1;
  EXPECT_EQ(0, SetProcessMark(bare, m));
  EXPECT_EQ(1, P(bare)->process_mark.depth_to_z);
  ReleaseHandle(&bare);

  void* h = htest::Calibrated();
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));
  // A reference into the model owned by the handle; it is valid only until ReleaseHandle.
  qv::IntrInfo& intr = *P(h)->intr_info;
  ProcessMark both{};
  both.rgb_align_depth = 1;
  both.depth_undistort = 1;
  ASSERT_EQ(0, SetProcessMark(h, both));
  // With both marks set, the depth goes to the registration result alone. It is handed over as a
  // shared image, not copied, hence the equal pointer.
  EXPECT_EQ(depth.data, intr.rgbd_depth.data);
  EXPECT_NE(depth.data, intr.undist_depth.data);

  ProcessMark roi{};
  roi.depth_roi_binning = 1;
  // Returns 0 even though there is no place to put the depth yet; the mark alone is no error.
  ASSERT_EQ(0, SetProcessMark(h, roi));  // no ToF setting yet: nothing to hand over
  EXPECT_EQ(nullptr, intr.tof_roi_param);
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, 0.0f, 0.5f, 0, 0, 0, 0));
  // InitRoiAndBinning does not catch up on the earlier mark, so the mark is set again to hand the
  // depth over.
  ASSERT_EQ(0, SetProcessMark(h, roi));
  ASSERT_NE(nullptr, intr.tof_roi_param);
  EXPECT_EQ(depth.data, intr.tof_roi_param->dst_first.data);
  ReleaseHandle(&h);
}

// A depth handed to the model by SetProcessMark belongs to the caller: a
// later frame's stage must not write into it.
TEST(HandleMarks, LaterStagesLeaveHandedOverDepthAlone) {
  void* h = htest::Calibrated();
  // The scale of 0.5 turns the 64 x 48 depth into 32 x 24, the size used for the handed-over
  // images below.
  ASSERT_EQ(0, InitRoiAndBinning(&h, IMAGE_TOF, 0.0f, 0.5f, 0, 0, 0, 0));
  // One stage with the mark that declares it already done, the call that runs it, and a getter for
  // the image it leaves in the model.
  struct Case {
    const char* name;
    ProcessMark mark;
    std::function<int()> stage;
    // Evaluated late on purpose: the stage may replace the image, and for the ROI case the getter
    // follows tof_roi_param only when it is called.
    std::function<cv::Mat()> result;
  };
  qv::IntrInfo& intr = *P(h)->intr_info;
  ProcessMark aligned{}, undist{}, roi{};
  aligned.rgb_align_depth = 1;
  undist.depth_undistort = 1;
  roi.depth_roi_binning = 1;
  const std::vector<Case> cases = {
      {"registration", aligned, [&] { return ApplyRgbD(h); }, [&] { return intr.rgbd_depth; }},
      {"undistortion", undist, [&] { return ApplyUndistort(h, IMAGE_TOF); }, [&] { return intr.undist_depth; }},
      {"roi", roi, [&] { return ApplyRoiAndBinning(h, IMAGE_TOF); }, [&] { return intr.tof_roi_param->dst_first; }},
  };
  for (const auto& tc : cases) {
    // Frame 1: the camera did the stage; the depth has the stage's size.
    const bool colour = std::string(tc.name) == "registration";
    // The buffer has exactly the size and type the stage produces. That is the risky case, because
    // OpenCV's create() keeps existing memory when both match and would write into the caller's
    // pixels.
    cv::Mat done(colour ? 72 : 24, colour ? 96 : 32, CV_16UC1, cv::Scalar(4321));
    ASSERT_EQ(0, SetSrcImage(h, Rec(done), OvMat(), OvMat()));
    ASSERT_EQ(0, SetProcessMark(h, tc.mark));
    ASSERT_EQ(done.data, tc.result().data) << tc.name;
    // Frame 2: the library runs the stage itself.
    cv::Mat depth = htest::RandomDepth(48, 64, 500, 3000, 70);
    ASSERT_EQ(0, SetSrcImage(h, Rec(depth), OvMat(), OvMat()));
    // The other two stages work on the binned depth, so binning runs first. In the ROI case it is
    // the stage under test and must not run twice in one frame.
    if (std::string(tc.name) != "roi") {
      ASSERT_EQ(0, ApplyRoiAndBinning(h, IMAGE_TOF));
    }
    ASSERT_EQ(0, tc.stage()) << tc.name;
    // 4321 lies outside the 500 to 3000 range requested for the second frame, so a written pixel
    // is easy to tell from an untouched one.
    EXPECT_EQ(0, cv::countNonZero(done != 4321)) << tc.name << ": the caller's buffer was written";
    EXPECT_NE(done.data, tc.result().data) << tc.name;
  }
  ReleaseHandle(&h);
}

// Reads the whole file unaltered. A missing file gives an empty vector, which the size check in
// the test then reports.
std::vector<char> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(HandleDumps, NamesCarryHandleAndCounter) {
  cv::Mat depth(2, 3, CV_16UC1);
  // Multiplying by 257 gives six distinct values, 0 to 1285, whose two bytes are equal within each
  // pixel.
  for (int i = 0; i < 6; ++i) depth.at<uint16_t>(i / 3, i % 3) = static_cast<uint16_t>(i * 257);
  cv::Mat rgb(2, 3, CV_8UC3, cv::Scalar(10, 20, 30));
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(0, CreateHandle(&a));
  ASSERT_EQ(0, CreateHandle(&b));
  // The second argument controls the counter: with false it stays at 0, so repeated frames reuse
  // the same file name.
  SetEnableSaveImage(true, false);
  ASSERT_EQ(0, SetSrcImage(a, Rec(depth), OvMat(), Rec(rgb)));
  ASSERT_EQ(0, SetSrcImage(b, Rec(depth), OvMat(), OvMat()));
  // The name is built from the handle's number, the counter and the stage. The file holds bare
  // pixels without a header: 2 x 3 x 2 = 12 bytes.
  const auto bytes = FileBytes("0_0depth_src.bin");
  ASSERT_EQ(12u, bytes.size());
  EXPECT_EQ(0, std::memcmp(bytes.data(), depth.data, 12));
  EXPECT_TRUE(std::filesystem::exists("1_0depth_src.bin"));
  EXPECT_TRUE(std::filesystem::exists("0_0rgb_src.png"));
  // With counting on, the two frames are written as 1 and 2, so the counter advances before the
  // name is formed and the earlier file 0 is not overwritten.
  SetEnableSaveImage(true, true);
  ASSERT_EQ(0, SetSrcImage(a, Rec(depth), OvMat(), OvMat()));
  ASSERT_EQ(0, SetSrcImage(a, Rec(depth), OvMat(), OvMat()));
  EXPECT_TRUE(std::filesystem::exists("0_1depth_src.bin"));
  EXPECT_TRUE(std::filesystem::exists("0_2depth_src.bin"));
  // The switches are shared by all handles, so leaving them on would make later tests write files
  // too.
  SetEnableSaveImage(false, false);
  ReleaseHandle(&a);
  ReleaseHandle(&b);
}

TEST(HandleConcurrency, CallsOnOneHandleAreSerialised) {
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  cv::Mat d1(48, 64, CV_16UC1, cv::Scalar(1)), d2(48, 64, CV_16UC1, cv::Scalar(2));
  // Both threads count failures here, so the counter must be atomic. It is checked only after the
  // joins because assertions that stop a test do not work from worker threads.
  std::atomic<int> bad{0};
  auto worker = [&](cv::Mat& mine) {
    for (int i = 0; i < 300; ++i) {
      if (SetSrcImage(h, Rec(mine), OvMat(), OvMat()) != 0) ++bad;
      OvMat out;
      OvMat grab;
      grab.rows = 8;
      grab.cols = 8;
      grab.depth = CV_8U;
      grab.channels = 1;
      if (GetDstImage(h, &out, nullptr, nullptr) != 0) ++bad;
      // Either image is a valid answer, since the other thread may have set its own between the
      // two calls. What must not appear is a null or any foreign pointer.
      if (out.data != d1.data && out.data != d2.data) ++bad;
      // Cycling through three indices makes both threads grow the same list and reuse the same
      // buffers, where unserialised access would collide.
      if (GetNewPtr(h, &grab, i % 3) != 0) ++bad;
    }
  };
  // std::ref is needed because std::thread copies its arguments, and the worker takes a non-const
  // reference.
  std::thread t1(worker, std::ref(d1)), t2(worker, std::ref(d2));
  t1.join();
  t2.join();
  EXPECT_EQ(0, bad.load());
  // Both threads have been joined by now; releasing the handle while a call is still running on it
  // would destroy it under that call.
  ReleaseHandle(&h);
}

}  // namespace
