// The four dToF exports on a processing handle: argument order of the
// checks, module creation and reuse, the parameter record, captures handed to
// the handle as views, and exceptions turned into result codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "dtof_test_util.h"

using dtest::json;
using dtest::Probe;
using dtest::Step;

namespace {

// The handle starts null in each test and TearDown releases whatever the test left there, so tests
// need no clean-up of their own, even after a failed init.
class DtofExports : public ::testing::Test {
 protected:
  void SetUp() override {
    // Probes must be known to the factory before an init names them, and the log is cleared so
    // that the line counts start at zero for each test.
    dtest::RegisterProbes();
    htest::CaptureLog();
    htest::ClearLog();
  }
  void TearDown() override { ReleaseHandle(&h); }
  // Replaces the handle's whole record, not just nhist, then hands the same 64-byte frame over. A
  // failed SetDtofConfig is reported but does not stop the call.
  int Process(int nhist, int size = 64) {
    ProcessParams pp = dtest::Params(nhist);
    EXPECT_EQ(SetDtofConfig(h, &pp), 0);
    return DtofProcess(h, frame.data(), size);
  }
  void* h = nullptr;
  std::vector<uint8_t> frame = std::vector<uint8_t>(64, 1);
};

TEST_F(DtofExports, ArgumentChecksComeInTheirOrder) {
  // Both pointers are null here, and -4 instead of -3 shows that the frame pointer is looked at
  // before the handle.
  EXPECT_EQ(DtofProcess(nullptr, nullptr, 10), -4);
  EXPECT_EQ(htest::Count("raw ptr is null", 2), 1);
  EXPECT_EQ(DtofProcess(nullptr, frame.data(), 10), -3);
  EXPECT_EQ(htest::Count("input PARAMS_HANDLE is NULL! handle", 2), 1);
  ProcessParams pp = dtest::Params();
  EXPECT_EQ(SetDtofConfig(nullptr, &pp), -3);
  EXPECT_EQ(GetDtofConfig(nullptr, &pp), -3);
  EXPECT_EQ(htest::Count("SetDtofConfig: input PARAMS_HANDLE is NULL! handle", 2), 1);
  EXPECT_EQ(htest::Count("DtofProcess: raw ptr is null", 2), 1);
  // Every line, the shared handle check's too, names this family's file.
  EXPECT_EQ(htest::Count("ov_dtof_process.cpp[", 2), 4);
  // Four refused calls wrote four lines: one for the raw pointer and three for the null handle,
  // one each from process, set and get.
  EXPECT_EQ(htest::Count("ov_image_process.cpp[", 2), 0);
}

TEST_F(DtofExports, HandleWithoutModule) {
  ASSERT_EQ(CreateHandle(&h), 0);
  ProcessParams pp = dtest::Params(5), out;
  // A known pattern makes a skipped copy visible: an int left alone reads back as 0x5A5A5A5A even
  // though GetDtofConfig returns 0.
  std::memset(&out, 0x5A, sizeof(out));
  EXPECT_EQ(SetDtofConfig(h, &pp), 0);
  EXPECT_EQ(GetDtofConfig(h, &out), 0);
  EXPECT_EQ(out.nhist, 0x5A5A5A5A);  // nothing copied
  // Without a module, set and get succeed, but a frame has nowhere to go and gives -1; the closing
  // "process done." line is written all the same.
  EXPECT_EQ(DtofProcess(h, frame.data(), 64), -1);
  EXPECT_EQ(htest::Count("process done. ", 0), 1);
  EXPECT_EQ(htest::Count("SetDtofConfig Done", 0), 1);
}

TEST_F(DtofExports, FailedInitStillLeavesHandleAndModule) {
  InputInfo info = dtest::ProbeInfo();
  // The handle and its module are made before the pipeline is loaded, so a failed init still
  // leaves an object that must be released.
  EXPECT_EQ(InitDtofHandle(&h, "./no-such-dir", &info), -16);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(htest::P(h)->dtof_module);
  EXPECT_EQ(htest::Count("init failed.", 2), 1);
  EXPECT_EQ(DtofProcess(h, frame.data(), 64), -4);  // the module refuses: no pipeline
}

TEST_F(DtofExports, RefusesAnInputInfoWithoutTerminatedWorkmode) {
  dtest::WritePipeline(".", json::array({json::array()}));
  InputInfo info = dtest::ProbeInfo();
  std::memset(info.workmode, 'A', sizeof(info.workmode));
  EXPECT_EQ(InitDtofHandle(&h, ".", &info), -16);
  // Contrast with a missing pipeline: a bad record is refused before a handle is created, so h
  // stays null.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(InitDtofHandle(&h, ".", nullptr), -16);
  EXPECT_EQ(InitDtofHandle(nullptr, ".", &info), -16);
}

TEST_F(DtofExports, SecondInitKeepsModuleAndRecordByteForByte) {
  dtest::WritePipeline(".", json::array({json::array()}));
  InputInfo info = dtest::ProbeInfo();
  ASSERT_EQ(InitDtofHandle(&h, ".", &info), 0);
  EXPECT_EQ(htest::Count("Init Done !", 0), 1);
  ProcessParams pp, back;
  auto* bytes = reinterpret_cast<uint8_t*>(&pp);
  // Steps of 7 modulo 256 repeat only after 256 bytes, so a lost or shifted byte shows in the
  // memcmp. The arbitrary nhist does no harm, as no frame is processed here.
  for (size_t i = 0; i < sizeof(pp); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  ASSERT_EQ(SetDtofConfig(h, &pp), 0);
  auto* module = htest::P(h)->dtof_module.get();
  void* before = h;
  ASSERT_EQ(InitDtofHandle(&h, ".", &info), 0);
  EXPECT_EQ(h, before);
  EXPECT_EQ(htest::P(h)->dtof_module.get(), module);
  ASSERT_EQ(GetDtofConfig(h, &back), 0);
  EXPECT_EQ(std::memcmp(&pp, &back, sizeof(pp)), 0);
  // A null record is refused, not read or written.
  EXPECT_EQ(SetDtofConfig(h, nullptr), -4);
  EXPECT_EQ(GetDtofConfig(h, nullptr), -4);
  EXPECT_EQ(htest::Count("input illegal: null ProcessParams", 2), 2);
}

TEST_F(DtofExports, CallsOnOneHandleAreSerialised) {
  // The probe reads the record's min_amp at the start and the end of a slow
  // work call; a concurrent SetDtofConfig must wait for it.
  struct Slow : dtof_operator_base {
    // A local class cannot have static data members, so the counter lives in a static function.
    static int& torn() {
      static int t = 0;
      return t;
    }
    int init(const json&, std::string, const InputInfo&, void*) override { return 0; }
    int update_param(const json&, std::shared_ptr<dtof_operator_param_base>) override { return 0; }
    int work(std::vector<PackDataHistogram>&, const ProcessParams& pp, std::shared_ptr<dtof_operator_param_base>,
             void*) override {
      const int before = pp.min_amp;
      // Two milliseconds leave the writer thread ample time to change min_amp between the two
      // reads if nothing holds it back.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (pp.min_amp != before) ++torn();
      return 0;
    }
  };
  static AutoRegister slow("slow", "probe", []() { return std::make_shared<Slow>(); });
  dtest::WritePipeline(".", json::array({json::array({Step("slow", "probe")})}));
  InputInfo info = dtest::ProbeInfo();
  ASSERT_EQ(InitDtofHandle(&h, ".", &info), 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // nhist stays 0 because these records are the ones DtofProcess works with, and a pipeline of
    // one module accepts no other index.
    ProcessParams pp = dtest::Params(0);
    while (!stop) {
      ++pp.min_amp;
      SetDtofConfig(h, &pp);
    }
  });
  for (int i = 0; i < 50; ++i) ASSERT_EQ(DtofProcess(h, frame.data(), 64), 0);
  stop = true;
  writer.join();
  EXPECT_EQ(Slow::torn(), 0);
}

TEST_F(DtofExports, TwoModuleCaptureRefreshesTheHandleOnlyWhenComplete) {
  dtest::WritePipeline(".", json::array({json::array({Step("probe", "a", {{"v", 100}, {"publish", 1}})}),
                                         json::array({Step("probe", "b", {{"v", 1}})})}));
  InputInfo info = dtest::ProbeInfo();
  ASSERT_EQ(InitDtofHandle(&h, ".", &info), 0);
  cv::Mat own(3, 3, CV_16UC1, cv::Scalar(9));
  ASSERT_EQ(SetSrcImage(h, htest::Rec(own), OvMat(), OvMat()), 0);
  EXPECT_EQ(Process(0), 0);                          // 27 inside the module
  EXPECT_EQ(htest::P(h)->cur_depth.data, own.data);  // nothing completed yet: the handle keeps its image
  EXPECT_EQ(Process(1), 0);
  OvMat d, a, rgb;
  ASSERT_EQ(GetDstImage(h, &d, &a, &rgb), 0);
  ASSERT_EQ(d.rows, 6);
  EXPECT_EQ(htest::View(d).at<uint16_t>(1, 1), 100);
  // The probe fills the amplitude with v + 1, here 101 for v 100.
  EXPECT_EQ(htest::View(a).at<uint16_t>(1, 1), 101);
  EXPECT_EQ(d.data, htest::P(h)->dtof_module->depth.data);  // a view, not a copy
  EXPECT_EQ(
      htest::Count(
          "processparams >>>> min_amp:0,laser_temp:0,tof_temp:0,enable_remove_glare:0,nhist:1,src_log_level:-1", 0),
      1);
  // Later calls hand the module's images over again, stage marks reset.
  htest::P(h)->process_mark.depth_undistort = 1;
  // This capture is again incomplete (27 inside the module), but the images of the finished one
  // are still there and are handed over; the mark set to 1 must fall back to 0.
  EXPECT_EQ(Process(0), 0);
  EXPECT_EQ(htest::P(h)->process_mark.depth_undistort, 0);
  EXPECT_EQ(htest::P(h)->cur_depth.data, htest::P(h)->dtof_module->depth.data);
}

TEST_F(DtofExports, ModuleFailureStillHandsOverItsImages) {
  dtest::WritePipeline(".", json::array({json::array({Step("probe", "a", {{"v", 50}, {"publish", 1}})})}));
  InputInfo info = dtest::ProbeInfo(4);  // 4 bytes per pixel of 96 x 240
  ASSERT_EQ(InitDtofHandle(&h, ".", &info), 0);
  std::vector<uint8_t> big(96 * 240 * 4);
  ProcessParams pp = dtest::Params(0);
  ASSERT_EQ(SetDtofConfig(h, &pp), 0);
  ASSERT_EQ(DtofProcess(h, big.data(), static_cast<int>(big.size())), 0);
  // Dropping the handle's image first makes the hand-over of the failing call visible; the module
  // keeps its own reference to the pixels.
  htest::P(h)->cur_depth.release();
  EXPECT_EQ(DtofProcess(h, big.data(), 100), -4);
  EXPECT_EQ(htest::Count("raw_size:100,raw_height:96", 2), 1);
  EXPECT_EQ(htest::P(h)->cur_depth.data, htest::P(h)->dtof_module->depth.data);
}

TEST_F(DtofExports, NonContiguousResultLeavesTheHandleImage) {
  dtest::WritePipeline(".", json::array({json::array({Step("probe", "a", {{"v", 5}, {"publish", 1}, {"roi", 1}})})}));
  InputInfo info = dtest::ProbeInfo();
  ASSERT_EQ(InitDtofHandle(&h, ".", &info), 0);
  cv::Mat own(3, 3, CV_16UC1, cv::Scalar(9));
  ASSERT_EQ(SetSrcImage(h, htest::Rec(own), htest::Rec(own), OvMat()), 0);
  // The refusal of the view is printed to stdout and not to the captured log; the call itself
  // still returns 0.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Process(0), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" CvMat2OvMat force_continue "), std::string::npos);
  EXPECT_EQ(htest::P(h)->cur_depth.data, own.data);
  EXPECT_EQ(htest::P(h)->cur_ampt.data, own.data);
}

TEST_F(DtofExports, ExceptionsBecomeCodesAndReleaseTheLock) {
  dtest::WritePipeline(".", json::array({json::array({Step("probe", "a", {{"throw_init", 1}})})}));
  InputInfo info = dtest::ProbeInfo();
  EXPECT_EQ(InitDtofHandle(&h, ".", &info), -16);
  EXPECT_EQ(htest::Count("InitDtofHandle: unknow error probe init throws", 2), 1);

  // A JSON value of the wrong kind in the operator's parameters.
  dtest::WritePipeline(".", json::array({json::array({Step("probe", "a", {{"v", "seven"}})})}));
  EXPECT_EQ(InitDtofHandle(&h, ".", &info), -16);

  dtest::WritePipeline(".", json::array({json::array({Step("probe", "a", {{"throw_work", 1}})})}));
  ASSERT_EQ(InitDtofHandle(&h, ".", &info), 0);
  EXPECT_EQ(Process(0), -4);
  EXPECT_EQ(htest::Count("DtofProcess: unknow error probe work throws", 2), 1);
  bool locked = false;
  std::thread t([&] {
    // Asking from another thread gives a true answer: the owner's own try_lock would succeed on a
    // recursive mutex and is undefined on a plain one. A lock gained here is given back at once
    // for TearDown.
    locked = htest::P(h)->mutex.try_lock();
    if (locked) htest::P(h)->mutex.unlock();
  });
  t.join();
  EXPECT_TRUE(locked);
}

}  // namespace
