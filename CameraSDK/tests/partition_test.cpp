// Frame partition: pixel unpacking against OpenCV arithmetic on the same
// bytes, size announcement and re-sizing, refused blocks, the algorithm
// outputs, the compressed 2-D path and the size of raw 2-D frames.
#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "algor_wire.h"
#include "cam_test_util.h"
#include "device_gige_access.h"
#include "feature_ids.h"
#include "gvsp_wire.h"
#include "interface_gige.h"
#include "jpeg_decode.h"
#include "pixel_unpack.h"

using namespace ZTAPI;
namespace px = ovwire::pixel;

namespace {

// Random test bytes. The data comes from OpenCV's default generator, which moves on with each
// call, so two calls with one seed still differ; the seed's low byte is only XORed over the
// result.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  cv::Mat m(1, static_cast<int>(n), CV_8U);
  cv::randu(m, 0, 256);
  std::vector<uint8_t> v(m.begin<uint8_t>(), m.end<uint8_t>());
  for (size_t i = 0; i < v.size(); ++i) v[i] ^= static_cast<uint8_t>(seed);
  return v;
}

// Reference unpacking with OpenCV: the block as a matrix of 3-byte groups.
cv::Mat Reference(const std::vector<uint8_t>& bytes, uint32_t format, int n) {
  cv::Mat out(1, n, CV_16U);
  if (format == px::kMono8 || format == px::kMono8s) {
    // cv::Mat takes a non-const pointer even for data that is only read, hence the cast.
    cv::Mat(1, n, CV_8U, const_cast<uint8_t*>(bytes.data())).convertTo(out, CV_16U);
  } else if (format == px::kMono12) {
    cv::Mat(1, n, CV_16U, const_cast<uint8_t*>(bytes.data())).copyTo(out);
  } else {
    // Two 12-bit pixels share three bytes. An odd count rounds up: 9 pixels need 5 groups, or 15
    // bytes, and zeros stand in for whatever the block doesn't hold of the last group.
    int groups = (n + 1) / 2;
    std::vector<uint8_t> padded(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 3 * groups));
    padded.resize(3 * groups, 0);
    cv::Mat g(groups, 3, CV_8U, padded.data()), b0, b1, b2;
    g.col(0).convertTo(b0, CV_16U);
    g.col(1).convertTo(b1, CV_16U);
    g.col(2).convertTo(b2, CV_16U);
    cv::Mat lo, hi, p0, p1;
    cv::bitwise_and(b1, cv::Scalar(0x0F), lo);
    hi = (b1 - lo) / 16;  // exact: the high nibble
    // The two packings differ in where the first pixel keeps its middle nibble. Bytes AB CD EF
    // give 0xABD and 0xEFC when packed, but 0xDAB and 0xEFC in the other format.
    if (format == px::kMono12Packed) {
      p0 = b0 * 16 + lo;
      p1 = b2 * 16 + hi;
    } else {
      p0 = b0 + lo * 256;
      p1 = hi + b2 * 16;
    }
    cv::Mat both;
    cv::hconcat(p0, p1, both);  // groups x 2, row-major = p0, p1, p0, p1, ...
    // For an odd count the last group yields one value too many, which the column range drops.
    both.reshape(1, 1).colRange(0, n).copyTo(out);
  }
  return out;
}

// Drives the partition methods directly on blocks in memory. Each test gets its own InterfaceGige
// with a new device, because the partition code consults the device's attributes.
class Partition : public ::testing::Test {
 protected:
  void SetUp() override {
    int32_t type = 1005;
    gige.m_device.reset(new DeviceGige(type, 0));
  }
  // Sets whether the image size is announced beforehand. When on, a block of another size is
  // refused; when off, the configured size follows the block.
  void Announce(bool on, int w, int h) {
    gige.m_device->get_device_attribute().support_preget_size = on;
    gige.m_3d_width = w;
    gige.m_3d_height = h;
  }
  // The frame partition writes into.
  Frame& W() { return *gige.workFrame(); }
  InterfaceGige gige;
};

}  // namespace

TEST_F(Partition, PixelFormatsAgainstOpenCv) {
  struct Case {
    const char* what;
    uint32_t format;
    int w, h;
  } cases[] = {
      {"Mono8", px::kMono8, 64, 48},       {"Mono8s", px::kMono8s, 64, 48},
      {"Mono12", px::kMono12, 64, 48},     {"Mono12Packed", px::kMono12Packed, 64, 48},
      {"Mono12p", px::kMono12p, 64, 48},   {"Mono12Packed odd", px::kMono12Packed, 3, 3},
      {"Mono12p odd", px::kMono12p, 5, 1},
  };
  Announce(false, 0, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = c.w * c.h;
    // The block is exactly as long as the format requires, so the copy made below, one byte
    // shorter, lies just under the limit.
    std::vector<uint8_t> block = Bytes(px::BytesFor(c.format, n), c.format);
    ASSERT_TRUE(gige.partitionDepth2(block.data(), c.w, c.h, c.format, 0, block.size()));
    ASSERT_EQ(size_t(n), W().depth.count<uint16_t>()) << "exactly width x height values";
    // This matrix only wraps the frame's buffer, so it must be compared before the next depth
    // block is partitioned.
    cv::Mat got(1, n, CV_16U, W().depth.data<uint16_t>());
    EXPECT_EQ(0, cv::norm(Reference(block, c.format, n), got, cv::NORM_INF));
    ASSERT_TRUE(gige.partitionAmp2(block.data(), c.w, c.h, c.format, 0, block.size()));
    ASSERT_EQ(size_t(n), W().amp.count<uint16_t>());
    // Amplitude must unpack just like depth, so the same bytes have to give identical values in
    // both.
    EXPECT_EQ(0, std::memcmp(W().depth.data<uint16_t>(), W().amp.data<uint16_t>(), 2 * size_t(n)));
    // One byte short is refused and nothing is read past the block.
    std::vector<uint8_t> shorter(block.begin(), block.end() - 1);
    int before = gige.m_partition_error_count.load();
    EXPECT_FALSE(gige.partitionDepth2(shorter.data(), c.w, c.h, c.format, 0, shorter.size()));
    EXPECT_EQ(before + 1, gige.m_partition_error_count.load());
  }
  // Mono8 is widened to 16 bits without scaling: 200 stays 200.
  std::vector<uint8_t> mono8 = {200, 7};
  ASSERT_TRUE(gige.partitionDepth2(mono8.data(), 2, 1, px::kMono8, 0, 2));
  const uint16_t* d = W().depth.data<uint16_t>();
  EXPECT_EQ((std::vector<uint16_t>{200, 7}), std::vector<uint16_t>(d, d + W().depth.count<uint16_t>()));
}

TEST_F(Partition, RefusedBlocksAndSizes) {
  camtest::LogCapture log;
  std::vector<uint8_t> block(640 * 480 * 2, 1);
  // Mono16 is not a depth format; nor is any other code.
  Announce(false, 0, 0);
  EXPECT_FALSE(gige.partitionDepth2(block.data(), 4, 4, 0x01100007, 0, block.size()));
  // The log prints the format in decimal: 17825799 is 0x01100007.
  EXPECT_EQ(1u, log.Count(" not support this pixel_format:17825799 when partitionDepth"));
  EXPECT_FALSE(gige.partitionAmp2(block.data(), 4, 4, 0x12345678, 0, block.size()));
  EXPECT_EQ(1u, log.Count(" when partitionAmp"));
  struct Case {
    const char* what;
    const uint8_t* data;
    int w, h;
  } bad[] = {{"null", nullptr, 4, 4}, {"zero width", block.data(), 0, 4}, {"negative height", block.data(), 4, -1}};
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(gige.partitionDepth2(c.data, c.w, c.h, px::kMono12, 0, block.size()));
  }

  // Announced 320 x 240: a 640 x 480 block is dropped, logged once at error.
  Announce(true, 320, 240);
  // Gives the depth buffer the announced size first, so that the count checked after the refusals
  // shows they left it alone.
  W().depth.shape<uint16_t>(320, 240);
  int before = gige.m_partition_error_count.load();
  EXPECT_FALSE(gige.partitionDepth2(block.data(), 640, 480, px::kMono12, 0, block.size()));
  // A repeated mismatch adds to the error count again but writes no second error line; the info
  // line appears each time.
  EXPECT_FALSE(gige.partitionDepth2(block.data(), 640, 480, px::kMono12, 0, block.size()));
  EXPECT_EQ(before + 2, gige.m_partition_error_count.load());
  EXPECT_EQ(1u, log.Count("error|partitionDepth2  real image size [640,480] not match expected size [320 ,240]. "
                          "drop it.... start"));
  EXPECT_EQ(2u, log.Count("info|partitionDepth2  real image size [640,480]"));
  // Amplitude tracks its own run of mismatches, so its first refusal is logged as an error
  // although the depth run is still open.
  EXPECT_FALSE(gige.partitionAmp2(block.data(), 640, 480, px::kMono12, 0, block.size()));
  EXPECT_EQ(1u, log.Count("error|partitionAmp2 [100] real image size [640,480]"));
  EXPECT_EQ(320u * 240u, W().depth.count<uint16_t>());
  // The right size passes and closes the run.
  EXPECT_TRUE(gige.partitionDepth2(block.data(), 320, 240, px::kMono12, 0, block.size()));
  // The closing line totals the run: two depth refusals, with the amplitude one left out.
  EXPECT_EQ(1u, log.Count(". stop,all count:2"));

  // Without announcement the buffers and the configured size follow.
  Announce(false, 320, 240);
  EXPECT_TRUE(gige.partitionDepth2(block.data(), 640, 480, px::kMono12, 0, block.size()));
  EXPECT_EQ(640 * 480u, W().depth.count<uint16_t>());
  // The configured size changes along with the buffer, and the log line names the old size beside
  // the new one.
  EXPECT_EQ(640, gige.m_3d_width);
  EXPECT_EQ(480, gige.m_3d_height);
  EXPECT_EQ(1u, log.Count(" init device_tof_width: 320 device_tof_height:240 get depthdata width:640 height:480"));
}

TEST_F(Partition, AlgorithmOutputs) {
  namespace aw = ovwire::algor;
  camtest::LogCapture log;
  aw::Avoidance a;
  // Header and trailer get distinct patterns, so a copy from a wrong offset shows up as a
  // mismatch.
  for (int i = 0; i < 16; ++i) a.header[i] = static_cast<uint8_t>(i + 1);
  for (int i = 0; i < 4096; ++i) a.trailer[i] = static_cast<uint8_t>(i * 7);
  // Built before points and boxes are filled in, so this block has neither and its trailer begins
  // at byte 28.
  std::vector<uint8_t> empty = aw::BuildAvoidance(a);
  // A point takes 16 bytes and a box 1688, so these lengths must come back as counts of 3 and 2.
  a.points = Bytes(16 * 3, 1);
  a.boxes = Bytes(1688 * 2, 2);
  std::vector<uint8_t> full = aw::BuildAvoidance(a);

  gige.m_algor_mode = 4;
  ASSERT_TRUE(gige.partitionAlgor2(empty.data(), static_cast<int>(empty.size()), 1, 0, 0x8005, empty.size()));
  ASSERT_TRUE(W().avoidance);
  // Without points or boxes the output pointers are null, so readers must go by them or the counts
  // before touching the data.
  EXPECT_EQ(nullptr, W().avoidance->cloud_output);
  EXPECT_EQ(nullptr, W().avoidance->obstacleBoxs);
  EXPECT_EQ(0, std::memcmp(W().avoidance->trailer, empty.data() + 28, 4096));
  EXPECT_EQ(0, std::memcmp(W().avoidance->header, a.header.data(), 16));

  // Width x height of the block may split its length any way.
  ASSERT_TRUE(gige.partitionAlgor2(full.data(), static_cast<int>(full.size() / 4), 4, 0, 0x8005, full.size()));
  const OvAvoidanceOutputN& o = *W().avoidance;
  EXPECT_EQ(3u, o.number_3d);
  EXPECT_EQ(2u, o.number_box);
  EXPECT_EQ(0, std::memcmp(o.cloud_output, a.points.data(), a.points.size()));
  EXPECT_EQ(0, std::memcmp(o.obstacleBoxs, a.boxes.data(), a.boxes.size()));
  EXPECT_EQ(0, std::memcmp(o.trailer, a.trailer.data(), 4096));

  // A block of only four bytes carries just a result code. The point count must drop from 3 to 0,
  // so nothing of the previous output is mistaken for new data.
  std::vector<uint8_t> result = {5, 0, 0, 0};
  ASSERT_TRUE(gige.partitionAlgor2(result.data(), 4, 1, 0, 0x8005, 4));
  EXPECT_EQ(5u, W().avoidance->result);
  EXPECT_EQ(0u, W().avoidance->number_3d);

  struct Case {
    // The last column tells how far the partition error count must move. A block that overruns its
    // length or doesn't fit the algorithm mode is counted; payload 0x8002 and a negative height
    // are refused without counting.
    const char* what;
    uint32_t mode;
    uint16_t payload;
    int w, h;
    uint64_t length;
    bool ok;
    int counted;
  } cases[] = {
      {"0x8005 counts past the block", 4, 0x8005, static_cast<int>(full.size() - 1), 1, full.size() - 1, false, 1},
      {"declared size past the block", 4, 0x8005, static_cast<int>(full.size()), 2, full.size(), false, 1},
      {"0x8005 in mode 2", 2, 0x8005, 100, 1, 100, false, 1},
      {"0x8003 in mode 1", 1, 0x8003, 100, 1, 100, false, 1},
      {"0x8004 in mode 3", 3, 0x8004, 10, 10, 100, true, 0},
      {"0x8002", 1, 0x8002, 100, 1, 100, false, 0},
      {"custom payload", 9, 0x7001, 10, 3, 30, true, 0},
      {"negative height", 4, 0x7001, 10, -3, 100, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mode decides which payload is accepted, so it has to be set before each call; the buffer
    // is the same for all rows.
    gige.m_algor_mode = c.mode;
    int before = gige.m_partition_error_count.load();
    EXPECT_EQ(c.ok, gige.partitionAlgor2(full.data(), c.w, c.h, 0, c.payload, c.length));
    EXPECT_EQ(before + c.counted, gige.m_partition_error_count.load());
  }
  // The payload is logged in decimal: 32773 is 0x8005.
  EXPECT_EQ(1u, log.Count(" partitionAlgor2 error, m_algor_mode:2 payload:32773. start"));
  // The 100 bytes stored by the 0x8004 row are still there after the rows that followed it.
  EXPECT_EQ(std::vector<uint8_t>(full.begin(), full.begin() + 100), W().algor);
  // A custom payload is stored behind its own length: a four-byte integer and then 30 bytes make
  // 34.
  ASSERT_EQ(34u, W().custom.size());
  int32_t stored = 0;
  std::memcpy(&stored, W().custom.data(), 4);
  EXPECT_EQ(30, stored);
  EXPECT_EQ(0, std::memcmp(W().custom.data() + 4, full.data(), 30));
  EXPECT_EQ(1u, log.Count("error|partitionAlgor2 algordata == nullptr || width <= 0 || height <= 0. start"));
}

TEST_F(Partition, CompressedTwoD) {
  cv::Mat scene(48, 64, CV_8UC3);
  cv::randu(scene, 0, 256);
  // Smoothing makes the noise compress better. The JPEG has to come out smaller than the 64 * 48 *
  // 3 = 9216 byte image buffer, since a frame that isn't smaller is refused.
  cv::GaussianBlur(scene, scene, cv::Size(5, 5), 0);
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", scene, jpeg);
  // The configured 2-D size and channel count set the size of the decoded image.
  gige.m_2d_width = 64;
  gige.m_2d_height = 48;
  gige.m_2d_channels = 3;
  gige.m_2d_data_type = 0;
  ASSERT_TRUE(gige.partitionRgb2(jpeg.data(), static_cast<int>(jpeg.size()), 1, jpeg.size(), 0x4006));
  EXPECT_EQ(64u * 48u * 3u, W().rgb.bytes());
  ASSERT_NE(nullptr, W().rgb.data<uint8_t>());
  cv::Mat got(48, 64, CV_8UC3, W().rgb.data<uint8_t>());
  // The decoded pixels must equal OpenCV's own colour decoding exactly, which also fixes the
  // channel order as blue first.
  EXPECT_EQ(0, cv::norm(cv::imdecode(jpeg, cv::IMREAD_COLOR), got, cv::NORM_INF));

  // Not compressed: accepted untouched.
  const cv::Mat decoded = got.clone();
  // The comparison needs the cloned copy, as the other matrix merely wraps the frame's buffer and
  // would change along with it. The address check shows that the buffer wasn't replaced either.
  EXPECT_TRUE(gige.partitionRgb2(jpeg.data(), 20, 1, 20, 0x0001));
  EXPECT_EQ(W().rgb.data<uint8_t>(), got.data);
  EXPECT_EQ(0, cv::norm(decoded, got, cv::NORM_INF));

  // A frame not smaller than the 2-D buffer is refused; counted only when larger.
  camtest::LogCapture log;
  std::vector<uint8_t> big(64 * 48 * 3 + 1, 0);
  int count = gige.m_partition_error_count.load();
  // Exactly 9216 bytes is refused but not counted; one byte more is refused and counted.
  EXPECT_FALSE(gige.partitionRgb2(big.data(), 10, 1, static_cast<uint32_t>(big.size() - 1), 0x0006));
  EXPECT_EQ(count, gige.m_partition_error_count.load());
  EXPECT_FALSE(gige.partitionRgb2(big.data(), 10, 1, static_cast<uint32_t>(big.size()), 0x0006));
  EXPECT_EQ(count + 1, gige.m_partition_error_count.load());
  EXPECT_EQ(1u, log.Count(" rgb size abnormal, rgbsize:9216. start"));

  // A broken JPEG is counted and logged.
  std::vector<uint8_t> broken(jpeg.begin(), jpeg.begin() + 20);
  // The first 20 bytes still look like the start of a JPEG but hold no image. The count is then
  // two above its start: one for the oversized frame and one for this.
  EXPECT_FALSE(gige.partitionRgb2(broken.data(), 20, 1, 20, 0x0006));
  EXPECT_EQ(count + 2, gige.m_partition_error_count.load());
  EXPECT_EQ(1u, log.Count(" JpegToRgb error. start"));
}

namespace {

// A raw 2-D block of `format` and `bytes` as the camera of 2-D encoding
// `encode` sends it (8 x 4 pixels, 4:2:0 of 4 luma rows), received and
// taken apart; whether partitionRgb took it.
class RawTwoD : public Partition {
 protected:
  // Sets up a camera with the given 2-D encoding. A new device for each table row keeps one row's
  // stream state out of the next; the 2-D stream must be both enabled and marked as streaming
  // before blocks are fed in.
  void Camera(uint32_t encode) {
    int32_t type = 1005;
    gige.m_device.reset(new DeviceGige(type, 0));
    DeviceGige& dev = *gige.m_device;
    dev.info().rgb_encode_type = encode;
    dev.update_params({{feature::OV_BOOL_ENABLE_2D_STREAM, 1}});
    DeviceGigeTestAccess::streaming2D(dev, true);
    gige.m_2d_width = 8;
    gige.m_2d_height = 4;
    gige.m_image_size.rgb_height = 4;  // the luma rows of 4:2:0
  }
  // Clears the streaming mark set above before the fixture and its device are destroyed.
  void TearDown() override {
    if (gige.m_device) DeviceGigeTestAccess::streaming2D(*gige.m_device, false);
  }
  // Sends one block through the normal receive path: it is cut into datagrams, fed to the device
  // one by one, fetched as a frame and then partitioned.
  bool Take(uint32_t format, const std::vector<uint8_t>& frame) {
    namespace gv = ovwire::gvsp;
    DeviceGige& dev = *gige.m_device;
    // Emptied first, so that an image found afterwards can only come from this block.
    W().rgb.clear();
    gv::Header h;
    // Numbers start at 1 and go up across devices, so consecutive blocks never share an id, time
    // stamp or frame number.
    h.block_id = ++block_;
    gv::Leader l;
    l.image_type = 4;
    l.payload_type = 1;
    l.seconds = block_;
    l.frame_id = block_;
    l.pixel_format = format;
    l.width = 8;
    l.height = 4;
    for (std::vector<uint8_t>& d : gv::buildBlock(h, l, frame.data(), frame.size(), 1400)) {
      int len = static_cast<int>(d.size());
      dev.deal_gvsp_data("127.0.0.1", d.data(), len, nullptr, nullptr);
    }
    // The frame must arrive even if its content will be refused, so a false result comes from
    // partitioning and not from lost packets. An ASSERT can't stand here, as it needs a function
    // returning void.
    EXPECT_EQ(OV_SUCCESS, dev.get_one_frame(1));
    return gige.partitionRgb();
  }
  uint16_t block_ = 0;
};

constexpr uint32_t kMono16 = 0x01100007, kUyvy = px::kYuv422Uyvy, kRgb8 = 0x02180014, kYuyv = 0x02100032;

}  // namespace

// A raw 2-D frame is taken only when it holds what its readers take from it:
// the frame record's 2-D block (channels and bytes a value as its pixel
// format says: Mono8 one byte, Mono16 two, RGB8 three), or the 4:2:2 and
// 4:2:0 source images of the processing (two channels and one, as they came).
TEST_F(RawTwoD, FrameHoldsWhatItsReadersTake) {
  // The image is 8 x 4 = 32 pixels, which makes 32 bytes for Mono8, 64 for Mono16 and 4:2:2, 96
  // for RGB8 and 32 * 3 / 2 = 48 for 4:2:0. Lengths one byte below the limit must fail. The
  // channel count is checked only for frames that are taken.
  struct Case {
    const char* what;
    uint32_t encode;
    uint32_t format;
    size_t bytes;
    bool taken;
    int channels;  // of the frame's 2-D image
  } cases[] = {
      {"Mono8", 0, px::kMono8, 32, true, 1},
      {"Mono8 a byte short", 0, px::kMono8, 31, false, 0},
      {"Mono16, one byte a pixel", 0, kMono16, 32, false, 0},
      {"Mono16", 0, kMono16, 64, true, 1},
      {"RGB8", 0, kRgb8, 96, true, 3},
      {"RGB8 a byte short", 0, kRgb8, 95, false, 0},
      {"4:2:2", 6, kUyvy, 64, true, 2},
      {"4:2:2 a byte short", 6, kUyvy, 63, false, 0},
      {"4:2:0", 5, 0, 48, true, 1},
      {"4:2:0 a byte short", 5, 0, 47, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Camera(c.encode);
    std::vector<uint8_t> frame = Bytes(c.bytes, c.format);
    EXPECT_EQ(c.taken, Take(c.format, frame));
    if (c.taken) {
      // A raw frame is stored byte for byte, with no conversion of layout or channel order.
      ASSERT_EQ(c.bytes, W().rgb.bytes());
      EXPECT_EQ(c.channels, W().rgb.channels());
      EXPECT_TRUE(std::equal(frame.begin(), frame.end(), W().rgb.data<uint8_t>()));
    }
  }
}

// A block whose pixel format is not what the camera's 2-D encoding sends is
// refused with a line naming both, whatever its length (a long enough one
// would otherwise be read in the encoding's layout), and records a
// partition error of the 2-D stream; a block that agrees is taken after it.
TEST_F(RawTwoD, PixelFormatAgainstEncoding) {
// A macro, because adjacent string literals are joined at compile time, which a variable wouldn't
// allow in the table below.
#define RAW "a mono or RGB format of whole 1- or 2-byte values (Mono8, Mono16, RGB8, RGBa8, ...)"
  struct Case {
    const char* what;
    uint32_t encode;
    uint32_t format;
    size_t bytes;
    const char* line;
  } cases[] = {
      {"Mono16 as 4:2:2", 6, kMono16, 64, "0x01100007 refused: 2-D encoding 6 takes 0x0210001F (YUV422_8_UYVY)"},
      {"Mono8 as 4:2:2", 6, px::kMono8, 32, "0x01080001 refused: 2-D encoding 6 takes 0x0210001F (YUV422_8_UYVY)"},
      {"RGB8 as 4:2:2", 6, kRgb8, 96, "0x02180014 refused: 2-D encoding 6 takes 0x0210001F (YUV422_8_UYVY)"},
      {"YUYV as 4:2:2", 6, kYuyv, 64, "0x02100032 refused: 2-D encoding 6 takes 0x0210001F (YUV422_8_UYVY)"},
      {"none as 4:2:2", 6, 0, 64, "0x00000000 refused: 2-D encoding 6 takes 0x0210001F (YUV422_8_UYVY)"},
      {"UYVY as 4:2:0", 5, kUyvy, 64,
       "0x0210001F refused: 2-D encoding 5 takes 0 (planar 4:2:0 blocks carry no pixel format)"},
      {"RGB8 as 4:2:0", 5, kRgb8, 96,
       "0x02180014 refused: 2-D encoding 5 takes 0 (planar 4:2:0 blocks carry no pixel format)"},
      {"Mono8 as 4:2:0", 5, px::kMono8, 32,
       "0x01080001 refused: 2-D encoding 5 takes 0 (planar 4:2:0 blocks carry no pixel format)"},
      {"UYVY as raw", 0, kUyvy, 64, "0x0210001F refused: 2-D encoding 0 takes " RAW},
      {"none as raw", 0, 0, 64, "0x00000000 refused: 2-D encoding 0 takes " RAW},
      {"Mono12p as raw", 0, px::kMono12p, 48, "0x010C0047 refused: 2-D encoding 0 takes " RAW},
  };
#undef RAW
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Camera(c.encode);
    // A fresh capture for each row, so the single expected line belongs to this block alone.
    camtest::LogCapture log;
    EXPECT_FALSE(Take(c.format, Bytes(c.bytes, c.format)));
    EXPECT_TRUE(W().rgb.empty());
    EXPECT_EQ(1u, log.Count(std::string(" 2-D block of pixel format ") + c.line + ". start"));
    // The format is judged before the length: Mono8 sent as 4:2:2 has 32 bytes where 64 are
    // needed, yet only the format line may appear.
    EXPECT_EQ(0u, log.Count(" data length not correct"));
    EXPECT_EQ(OV_E_IMAGE_PARTITION_ERROR, gige.get_stream_process_error(IMG_RGB));
    // The format the encoding takes, right after.
    const uint32_t agreeing = c.encode == 6 ? kUyvy : c.encode == 5 ? 0 : kRgb8;
    const std::vector<uint8_t> frame = Bytes(c.encode == 6 ? 64 : c.encode == 5 ? 48 : 96, c.encode);
    // The same device is used without another setup, so a refused block must leave nothing behind
    // that blocks the next good one.
    EXPECT_TRUE(Take(agreeing, frame));
    EXPECT_FALSE(W().rgb.empty());
    ASSERT_EQ(frame.size(), W().rgb.bytes());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), W().rgb.data<uint8_t>()));
    // The stream's error reflects the latest block: a good frame clears what the refusal set.
    EXPECT_EQ(OV_SUCCESS, gige.get_stream_process_error(IMG_RGB));
  }
}
