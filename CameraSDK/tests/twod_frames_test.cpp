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

constexpr uint32_t W = 96, H = 64;

// The emulated camera sends 2-D blocks of `image_type` and `format` while it
// reports 2-D encoding `encode`; the host runs the 2-D steps and gives BGR.
class TwoDFrames : public camtest::Acquisition {
 protected:
  // The answer of the start, whose check takes a frame apart.
  // `output` is the 2-D output format, `mask` the host's steps.
  int StartTwoD(uint32_t encode, uint16_t image_type, uint32_t format, const std::vector<uint8_t>& bytes, bool depth,
                int32_t output = 8, int32_t mask = 0x10, uint32_t height = H) {
    TearDown();
    SetUp();
    emu->SetRegister(CUS_REG.at(1053), encode);
    emu->SetRegister(CUS_REG.at(3002), depth ? 1 : 0);
    emu->SetRegister(CUS_REG.at(3003), 0);
    emu->SetRegister(CUS_REG.at(3011), 1);
    emu->SetRegister(CUS_REG.at(1041), W);
    emu->SetRegister(CUS_REG.at(1042), height);
    sent = Small(camtest::kMono12);
    sent.depth = depth;
    sent.amplitude = false;
    sent.twod_bytes = bytes;
    sent.twod_image_type = image_type;
    sent.twod_format = format;
    sent.twod_width = W;
    sent.twod_height = height;
    Stream(sent);
    Open();
    EXPECT_EQ(encode, gige.device()->info().rgb_encode_type);
    gige.m_2d_format = output;
    gige.m_process_mv_up = mask;
    ImageProcessInfo& ip = gige.m_image_process_info;
    ip.rgb_process_flag = 1;
    ip.tof_process_flag = 0;
    ip.rgb_width = gige.m_2d_width = W;
    ip.rgb_height = gige.m_2d_height = static_cast<int32_t>(height);
    if (output == 5) gige.m_2d_height = static_cast<int32_t>(height + (height + 1) / 2);
    ip.rgb_channels = output == 8 ? 3 : output == 6 ? 2 : 1;
    gige.m_image_size.rgb_width = W;
    gige.m_image_size.rgb_height = height;
    return gige.Start();
  }
  // What the camera sends.
  ovemu::StreamConfig sent;
};

}  // namespace

TEST_F(TwoDFrames, UncompressedTwoDFramesBecomeBgr) {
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
    ASSERT_EQ(OV_SUCCESS, StartTwoD(c.encode, c.image_type, c.image_type == 4 ? ovemu::kPixelUyvy : 0, c.bytes, false));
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

// Blocks in another layout than the camera's 2-D encoding says: refused as a
// frame that cannot be taken apart, with a line naming both formats; the
// host gets no 2-D image from them (no conversion of pixels read in the
// wrong layout), and the depth of the same frames still comes.
TEST_F(TwoDFrames, BlocksAgainstTheirEncodingRefused) {
  struct Case {
    const char* name;
    uint32_t encode;
    uint32_t format;
    std::vector<uint8_t> bytes;
    const char* line;
  } cases[] = {
      {"Mono16 from a 4:2:2 camera", 6, 0x01100007, ovemu::RawTwoDFrame(0x01100007, W, H),
       " 2-D block of pixel format 0x01100007 refused: 2-D encoding 6 takes 0x0210001F (YUV422_8_UYVY)"},
      {"RGB8 from a 4:2:0 camera", 5, 0x02180014, ovemu::RawTwoDFrame(0x02180014, W, H),
       " 2-D block of pixel format 0x02180014 refused: 2-D encoding 5 takes 0 (planar 4:2:0 blocks carry no "
       "pixel format)"},
      {"UYVY from a raw camera", 0, ovemu::kPixelUyvy, ovemu::UyvyFrame(W, H),
       " 2-D block of pixel format 0x0210001F refused: 2-D encoding 0 takes a mono or RGB format of whole 1- or "
       "2-byte values (Mono8, Mono16, RGB8, RGBa8, ...)"},
  };
  for (Case& c : cases) {
    for (bool depth : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (depth ? ", with depth" : ""));
      camtest::LogCapture log;
      ASSERT_EQ(OV_SUCCESS, StartTwoD(c.encode, 4, c.format, c.bytes, depth));
      for (int frame = 0; frame < 3; ++frame) {
        // A frame lost on a loaded machine is no frame taken (the getters
        // answer -4 then, and a pull with depth fails): pull again.
        int got = OV_E_TIME_OUT, answer = OV_E_INPUT_ILLEGAL;
        void* p = &p;
        for (int pull = 0; pull < 10 && (answer == OV_E_INPUT_ILLEGAL || (depth && got != OV_SUCCESS)); ++pull) {
          got = gige.GetNewFrame(2000);
          p = &p;
          answer = gige.GetPtrValue(6001, &p);
        }
        EXPECT_EQ(OV_ERROR, answer);  // a frame without a 2-D image
        EXPECT_EQ(nullptr, p);
        if (!depth) {
          // As for a frame whose 2-D block was lost: no image of any stream came.
          EXPECT_EQ(OV_E_TIME_OUT, got);
          continue;
        }
        ASSERT_EQ(OV_SUCCESS, got);
        ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6009, &p));
        const FrameInfo* f = static_cast<const FrameInfo*>(p);
        EXPECT_EQ(nullptr, f->rgb_data.data);
        EXPECT_NE(nullptr, f->depth_data.data);
        EXPECT_EQ(OV_E_IMAGE_PARTITION_ERROR, gige.get_stream_process_error(IMG_RGB));
      }
      // A line for each block refused (the first also ending ". start").
      EXPECT_LE(3u, log.Count(c.line));
      EXPECT_EQ(0u, log.Count("ApplyConvertColor"));
    }
  }
}

// Planar 4:2:0 frames kept as sent (output format 5): each frame comes whole,
// one channel of 1.5 x height rows, with or without depth and the host's
// 3-D steps running on the same frame.
TEST_F(TwoDFrames, PlanarFramesKeptAsSentComeWithDepth) {
  const std::vector<uint8_t> sent = ovemu::Yv12Frame(W, H);
  for (bool depth : {false, true}) {
    SCOPED_TRACE(depth ? "with depth" : "2-D alone");
    camtest::LogCapture log;
    ASSERT_EQ(OV_SUCCESS, StartTwoD(5, ovemu::kImageTypeYuv420, 0, sent, depth, 5, depth ? 0x100 : 0));
    // A loaded machine may lose a frame or a part of one (frame_state says
    // so); whole frames come all the same.
    int whole = 0;
    for (int pull = 0; pull < 30 && whole < 3; ++pull) {
      if (gige.GetNewFrame(2000) != OV_SUCCESS) continue;
      void* p = nullptr;
      ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6009, &p));
      const FrameInfo* f = static_cast<const FrameInfo*>(p);
      if (f->frame_state != OV_SUCCESS) continue;
      ++whole;
      EXPECT_EQ(int(W), f->rgb_data.width);
      EXPECT_EQ(int(H), f->rgb_data.height);
      EXPECT_EQ(1, f->rgb_data.channels);
      EXPECT_EQ(0, f->rgb_data.data_type);
      EXPECT_EQ(depth, f->depth_data.data != nullptr);
      ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6001, &p));
      EXPECT_EQ(0, std::memcmp(sent.data(), p, sent.size()));
    }
    EXPECT_EQ(3, whole) << "whole frames";
    EXPECT_EQ(0u, log.Count("image size not match"));
  }
}

// Of an odd height, planar 4:2:0 frames are 12 bits a pixel, which ends
// half-way through the last chroma row: the image is handed out in whole
// rows of the width (the luma rows, then the chroma rows counted up), the
// sent bytes first, the half row the camera did not send neutral (128).
TEST_F(TwoDFrames, PlanarFramesOfAnOddHeight) {
  constexpr uint32_t odd = H - 1;
  const std::vector<uint8_t> sent_bytes = ovemu::Yv12Frame(W, odd);
  ASSERT_EQ(size_t(W) * odd * 3 / 2, sent_bytes.size());
  const size_t whole = size_t(W) * (odd + (odd + 1) / 2);
  for (bool depth : {false, true}) {
    SCOPED_TRACE(depth ? "with depth" : "2-D alone");
    ASSERT_EQ(OV_SUCCESS, StartTwoD(5, ovemu::kImageTypeYuv420, 0, sent_bytes, depth, 5, depth ? 0x100 : 0, odd));
    int whole_frames = 0;
    for (int pull = 0; pull < 30 && whole_frames < 2; ++pull) {
      if (gige.GetNewFrame(2000) != OV_SUCCESS) continue;
      void* p = nullptr;
      ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6009, &p));
      const FrameInfo* f = static_cast<const FrameInfo*>(p);
      if (f->frame_state != OV_SUCCESS) continue;
      ++whole_frames;
      EXPECT_EQ(int(W), f->rgb_data.width);
      EXPECT_EQ(int(odd), f->rgb_data.height);
      EXPECT_EQ(1, f->rgb_data.channels);
      ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6001, &p));
      ASSERT_EQ(f->rgb_data.data, p);
      const uint8_t* image = static_cast<const uint8_t*>(p);
      EXPECT_EQ(0, std::memcmp(sent_bytes.data(), image, sent_bytes.size()));
      // Read to the end of the last whole row (AddressSanitizer checks the length).
      EXPECT_EQ(std::vector<uint8_t>(whole - sent_bytes.size(), 128),
                std::vector<uint8_t>(image + sent_bytes.size(), image + whole));
    }
    EXPECT_EQ(2, whole_frames) << "whole frames";
  }
}

// A 2-D block shorter than the camera's 2-D size is refused: the frame comes
// with its depth alone, its state saying its 2-D block was refused (it came,
// unlike a lost one), after frames whose 2-D block was taken.
TEST_F(TwoDFrames, ShortBlockRefusedNotLost) {
  ASSERT_EQ(OV_SUCCESS, StartTwoD(6, 4, ovemu::kPixelUyvy, ovemu::UyvyFrame(W, H), true, 6, 0));
  sent.twod_height = H - 1;
  sent.twod_bytes = ovemu::UyvyFrame(W, H - 1);
  camtest::LogCapture log;
  streamer->SetConfig(sent);
  // Frames sent before the change may still come whole, and on a loaded
  // machine a block may be lost on the way: pull until a frame says refused.
  const FrameInfo* f = nullptr;
  for (int pull = 0; pull < 30 && !f; ++pull) {
    if (gige.GetNewFrame(2000) != OV_SUCCESS) continue;
    void* p = nullptr;
    ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6009, &p));
    f = static_cast<const FrameInfo*>(p);
    if (f->frame_state != OV_E_IMAGE_PARTITION_ERROR) f = nullptr;
  }
  ASSERT_NE(nullptr, f) << "no frame with its short 2-D block refused";
  EXPECT_LE(1u, log.Count(" data length not correct"));
  EXPECT_EQ(nullptr, f->rgb_data.data);
  EXPECT_NE(nullptr, f->depth_data.data);
  EXPECT_EQ(OV_E_IMAGE_PARTITION_ERROR, gige.get_stream_process_error(IMG_RGB));
  EXPECT_EQ(0, f->rgb_data.width);
  void* p = nullptr;
  EXPECT_EQ(OV_ERROR, gige.GetPtrValue(6001, &p));
  EXPECT_EQ(OV_SUCCESS, gige.GetPtrValue(6003, &p));
}

namespace {
int FailingStep(void*, int) { return -1; }
}  // namespace

// A frame that lacks a part whose stream is on (its block lost on the way,
// or its 2-D step failed) still comes with its other parts: the missing
// part's block has no pointer and no size, and the frame's state says why.
TEST_F(TwoDFrames, FrameWithoutAPartComesWithTheOthers) {
  struct Case {
    const char* name;
    int lost_type;  // image type of the blocks the camera loses, 0 none
    bool failing_conversion;
    bool rgb_kept;  // the 2-D image comes, else depth does
    int state;
  } cases[] = {
      {"2-D block lost", 4, false, false, OV_E_FRAME_LOSS},
      {"depth block lost", 1, false, true, OV_E_FRAME_LOSS},
      {"2-D conversion failed", 0, true, false, OV_E_PROCESS_IMAGE_FAILED},
  };
  const auto saved = qv_ApplyConvertColor;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(OV_SUCCESS, StartTwoD(6, 4, ovemu::kPixelUyvy, ovemu::UyvyFrame(W, H), true));
    if (c.lost_type) {
      ovemu::StreamFaults faults;
      faults.image_type = c.lost_type;
      faults.loss = 1;
      streamer->SetFaults(faults);
    }
    if (c.failing_conversion) qv_ApplyConvertColor = FailingStep;
    // Frames sent before the loss may still come whole: pull until one lacks the part.
    const FrameInfo* f = nullptr;
    for (int pull = 0; pull < 30; ++pull) {
      if (gige.GetNewFrame(2000) != OV_SUCCESS) continue;
      void* p = nullptr;
      ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6009, &p));
      f = static_cast<const FrameInfo*>(p);
      const FrameDataBlock& missing = c.rgb_kept ? f->depth_data : f->rgb_data;
      const FrameDataBlock& kept = c.rgb_kept ? f->rgb_data : f->depth_data;
      // (On a loaded machine a block may also be lost where a step should fail.)
      if (!missing.data && kept.data && f->frame_state == c.state) break;
      f = nullptr;
    }
    qv_ApplyConvertColor = saved;
    ASSERT_NE(nullptr, f) << "no frame with the part missing and a state saying why";
    const FrameDataBlock& missing = c.rgb_kept ? f->depth_data : f->rgb_data;
    EXPECT_EQ(0, missing.width);
    EXPECT_EQ(0, missing.height);
    EXPECT_EQ(0, missing.channels);
    if (c.rgb_kept) {
      EXPECT_EQ(int(W), f->rgb_data.width);
      EXPECT_EQ(int(H), f->rgb_data.height);
      EXPECT_EQ(3, f->rgb_data.channels);
      void* p = nullptr;
      EXPECT_EQ(OV_ERROR, gige.GetPtrValue(6003, &p));  // OV_PTR_3D_DEPTH_DATA
    } else {
      EXPECT_EQ(64, f->depth_data.width);
      EXPECT_EQ(48, f->depth_data.height);
      EXPECT_EQ(1, f->depth_data.channels);
      void* p = nullptr;
      EXPECT_EQ(OV_ERROR, gige.GetPtrValue(6001, &p));  // OV_PTR_2D_IMAGE_DATA
      EXPECT_EQ(OV_SUCCESS, gige.GetPtrValue(6003, &p));
    }
    // The amplitude stream is off: its block stays empty and decides nothing.
    EXPECT_EQ(nullptr, f->amp_data.data);
    EXPECT_EQ(0, f->amp_data.width);
  }
}

// A 3-D pull takes its frame's 2-D block with the frame and leaves it. A
// 2-D pull after it, when no 2-D block came since (the next frame's was
// lost), finds none: it answers as for a frame lacking the 2-D image (the
// getter -1 and no pointer, the record's 2-D block empty), never with the
// 3-D pull's block. With a 2-D block come, a 2-D pull hands it out.
TEST_F(TwoDFrames, TwoDPullAfterAThreeDPullTakesNoEarlierBlock) {
  ASSERT_EQ(OV_SUCCESS, StartTwoD(6, 4, ovemu::kPixelUyvy, ovemu::UyvyFrame(W, H), true));
  streamer->Hold(true);
  ASSERT_TRUE(streamer->SendFrame());
  ASSERT_EQ(OV_SUCCESS, gige.GetNewFrame3D(2000));
  ovemu::StreamFaults lost;
  lost.image_type = 4;
  lost.loss = 1;
  streamer->SetFaults(lost);
  ASSERT_TRUE(streamer->SendFrame());
  EXPECT_NE(OV_SUCCESS, gige.GetNewFrame2D(2000));
  void* p = &p;
  EXPECT_EQ(OV_ERROR, gige.GetPtrValue(6001, &p));  // OV_PTR_2D_IMAGE_DATA
  EXPECT_EQ(nullptr, p);
  ASSERT_EQ(OV_SUCCESS, gige.GetPtrValue(6009, &p));
  const FrameInfo* f = static_cast<const FrameInfo*>(p);
  EXPECT_EQ(nullptr, f->rgb_data.data);
  EXPECT_EQ(0, f->rgb_data.width);
  EXPECT_EQ(0, f->rgb_data.height);

  streamer->SetFaults(ovemu::StreamFaults());
  ASSERT_TRUE(streamer->SendFrame());
  EXPECT_EQ(OV_SUCCESS, gige.GetNewFrame2D(2000));
  EXPECT_EQ(OV_SUCCESS, gige.GetPtrValue(6001, &p));
  EXPECT_NE(nullptr, p);
}
