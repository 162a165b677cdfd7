// Uncompressed 2-D frames (packed 4:2:2 UYVY and planar 4:2:0 YV12) from
// the emulated camera through the depth-processing library: the published
// 2-D image equals OpenCV's conversion of the frame sent, in BGR.
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "acquisition_fixture.h"
#include "twod_frames.h"

namespace {

using namespace ZTAPI;
using camtest::Acquisition;

}  // namespace

TEST_F(Acquisition, UncompressedTwoDFramesBecomeBgr) {
  constexpr uint32_t W = 96, H = 64;
  struct Case {
    const char* name;
    uint32_t encode;  // OV_INT_2D_ENCODE_TYPE: 6 packed 4:2:2, 5 planar 4:2:0
    uint16_t image_type;
    std::vector<uint8_t> bytes;
    int source_type;  // OpenCV layout of the frame
    int source_rows;
    int code;  // the reference conversion
  } cases[] = {
      {"UYVY", 6, 4, ovemu::UyvyFrame(W, H), CV_8UC2, int(H), cv::COLOR_YUV2BGR_UYVY},
      {"YV12", 5, ovemu::kImageTypeYuv420, ovemu::Yv12Frame(W, H), CV_8UC1, int(H * 3 / 2), cv::COLOR_YUV2BGR_YV12},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    emu->SetRegister(CUS_REG.at(1053), c.encode);
    emu->SetRegister(CUS_REG.at(3002), 0);
    emu->SetRegister(CUS_REG.at(3003), 0);
    emu->SetRegister(CUS_REG.at(3011), 1);
    emu->SetRegister(CUS_REG.at(1041), W);
    emu->SetRegister(CUS_REG.at(1042), H);
    ovemu::StreamConfig sc = Small(camtest::kMono12);
    sc.depth = sc.amplitude = false;
    sc.twod_bytes = c.bytes;
    sc.twod_image_type = c.image_type;
    sc.twod_format = c.image_type == 4 ? ovemu::kPixelUyvy : 0;
    sc.twod_width = W;
    sc.twod_height = H;
    Stream(sc);
    Open();
    ASSERT_EQ(c.encode, gige.device()->info().rgb_encode_type);
    // The host runs the 2-D steps and gives BGR.
    gige.m_2d_format = 8;
    gige.m_process_mv_up = 0x10;
    ImageProcessInfo& ip = gige.m_image_process_info;
    ip.rgb_process_flag = 1;
    ip.rgb_width = gige.m_2d_width = W;
    ip.rgb_height = gige.m_2d_height = H;
    ip.rgb_channels = 3;
    gige.m_image_size.rgb_width = W;
    gige.m_image_size.rgb_height = H;
    ASSERT_EQ(OV_SUCCESS, gige.Start());
    ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame(2000));
    void* p = nullptr;
    ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6001, &p));
    cv::Mat source(c.source_rows, int(W), c.source_type, c.bytes.data()), expected;
    cv::cvtColor(source, expected, c.code);
    cv::Mat got(int(H), int(W), CV_8UC3, p);
    EXPECT_EQ(0, cv::norm(expected, got, cv::NORM_INF));
    // The frame record carries the same image.
    ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6009, &p));
    const FrameInfo* f = static_cast<const FrameInfo*>(p);
    EXPECT_EQ(int(W), f->rgb_data.width);
    EXPECT_EQ(int(H), f->rgb_data.height);
    EXPECT_EQ(3, f->rgb_data.channels);
    EXPECT_EQ(0, f->rgb_data.data_type);
    EXPECT_EQ(0, std::memcmp(f->rgb_data.data, expected.data, W * H * 3));
  }
}
