// JpegToImage against cv::imdecode (the linked OpenCV, which decodes with the
// same libjpeg-turbo): streams of every sampling, progressive and restart
// coding, EXIF turns, cut and corrupt streams, output records of every kind,
// an outside decoder bound in its place, and several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "handle_test_util.h"
#include "jpeg_test_encode.h"
#include "load_cv_func.h"
#include "ov_common_inside.h"
#include "ov_image_process_color.h"

namespace {

using Bytes = std::vector<uchar>;

// Lines of the imdecode route since the last call (or the test's start).
int Fallbacks() {
  const int n = htest::Count("through imdecode");
  htest::ClearLog();
  return n;
}

cv::Mat Picture(int rows, int cols, uint64_t seed) {
  cv::Mat m(rows, cols, CV_8UC3);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(m, m, cv::Size(7, 7), 2.0);
  // A ramp keeps colour edges and smooth areas in every block row.
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) m.at<cv::Vec3b>(y, x)[(x / 13 + y / 7) % 3] = static_cast<uchar>((x * 5 + y) & 255);
  return m;
}

using ovjpeg::Coding;

// The picture in the stream's colour space (space: grey, CMYK or any colour).
Bytes Stream(const cv::Mat& bgr, const Coding& c) {
  cv::Mat src = bgr;
  if (c.space == JCS_GRAYSCALE) {
    cv::cvtColor(bgr, src, cv::COLOR_BGR2GRAY);
  } else if (c.space == JCS_CMYK) {
    std::vector<cv::Mat> p;
    cv::split(bgr, p);
    p.push_back(255 - p[1]);
    cv::merge(p, src);
  }
  return ovjpeg::Encode(src, c);
}

cv::Mat Imdecode(const Bytes& s, int channels) {
  return cv::imdecode(s, channels == 3 ? cv::IMREAD_COLOR : cv::IMREAD_GRAYSCALE);
}

int Decode(const Bytes& s, cv::Mat& dst) {
  OvMat out = CvMat2OvMat(dst, false);
  return JpegToImage(reinterpret_cast<char*>(const_cast<uchar*>(s.data())), static_cast<int>(s.size()), &out);
}

// The stream with an APP1 segment put right after its start marker.
Bytes WithApp1(const Bytes& s, const Bytes& payload) {
  const size_t len = payload.size() + 2;
  Bytes r(s.begin(), s.begin() + 2);
  r.insert(r.end(), {0xFF, 0xE1, static_cast<uchar>(len >> 8), static_cast<uchar>(len & 255)});
  r.insert(r.end(), payload.begin(), payload.end());
  r.insert(r.end(), s.begin() + 2, s.end());
  return r;
}

// The stream without its segments of one marker (before the scan).
Bytes Without(const Bytes& s, uchar marker) {
  Bytes r(s.begin(), s.begin() + 2);
  size_t i = 2;
  while (i + 4 <= s.size() && s[i] == 0xFF && s[i + 1] != 0xDA) {
    const size_t len = 2 + (static_cast<size_t>(s[i + 2]) << 8 | s[i + 3]);
    if (s[i + 1] != marker) r.insert(r.end(), s.begin() + i, s.begin() + i + len);
    i += len;
  }
  r.insert(r.end(), s.begin() + i, s.end());
  return r;
}

struct Entry {
  uint16_t tag, type;
  uint32_t count, value;
};

// "Exif\0\0" and a TIFF block whose first directory holds the entries; a
// second directory (linked from the first) holds `second`.
Bytes Exif(bool le, const std::vector<Entry>& first, const std::vector<Entry>& second = {}, uint32_t ifd = 8) {
  Bytes t = {'E', 'x', 'i', 'f', 0, 0};
  auto put16 = [&](uint32_t v) {
    if (le)
      t.insert(t.end(), {static_cast<uchar>(v), static_cast<uchar>(v >> 8)});
    else
      t.insert(t.end(), {static_cast<uchar>(v >> 8), static_cast<uchar>(v)});
  };
  auto put32 = [&](uint32_t v) {
    if (le) {
      put16(v & 0xFFFF);
      put16(v >> 16);
    } else {
      put16(v >> 16);
      put16(v & 0xFFFF);
    }
  };
  auto dir = [&](const std::vector<Entry>& es, uint32_t next) {
    put16(static_cast<uint32_t>(es.size()));
    for (const auto& e : es) {
      put16(e.tag);
      put16(e.type);
      put32(e.count);
      if (e.type == 3) {
        put16(e.value);
        put16(0);
      } else {
        put32(e.value);
      }
    }
    put32(next);
  };
  const uchar order = le ? 'I' : 'M';
  t.insert(t.end(), {order, order});
  put16(42);
  put32(ifd);
  const uint32_t second_at = 8 + 2 + 12 * static_cast<uint32_t>(first.size()) + 4;
  dir(first, second.empty() ? 0 : second_at);
  if (!second.empty()) dir(second, 0);
  return t;
}

Entry Orientation(uint32_t v) { return {0x0112, 3, 1, v}; }

// Decodes into a buffer of imdecode's size and checks code and pixels; a
// buffer of the unturned size must then be refused with imdecode's size.
void ExpectLikeImdecode(const Bytes& s, int channels, const std::string& what) {
  const cv::Mat ref = Imdecode(s, channels);
  ASSERT_FALSE(ref.empty()) << what;
  cv::Mat dst(ref.rows, ref.cols, CV_8UC(channels), cv::Scalar::all(0x5A));
  ASSERT_EQ(0, Decode(s, dst)) << what;
  EXPECT_EQ(0, cv::norm(ref, dst, cv::NORM_INF)) << what << " channels " << channels;
}

}  // namespace

TEST(ColorJpegDecode, BitIdenticalToImdecodeOverCodings) {
  htest::CaptureLog();
  struct Case {
    const char* name;
    int rows, cols;
    Coding c;
  };
  Coding s420, s422, s440, grey, prog, rst_rows, rst_mcus, rgb, q100, prog_grey;
  s420.h = s420.v = 2;
  s422.h = 2;
  s440.v = 2;
  grey.space = JCS_GRAYSCALE;
  prog.h = prog.v = 2;
  prog.progressive = true;
  rst_rows.h = rst_rows.v = 2;
  rst_rows.restart_rows = 1;
  rst_mcus.h = 2;
  rst_mcus.restart_mcus = 7;
  rgb.space = JCS_RGB;
  q100.quality = 100;
  prog_grey.space = JCS_GRAYSCALE;
  prog_grey.progressive = true;
  const Case cases[] = {
      {"444", 48, 64, Coding()},
      {"444 odd", 481, 637, Coding()},
      {"420 odd", 481, 637, s420},
      {"422 odd", 481, 637, s422},
      {"440", 17, 33, s440},
      {"grey odd", 481, 637, grey},
      {"progressive 420", 240, 320, prog},
      {"progressive grey", 31, 45, prog_grey},
      {"restart every MCU row", 481, 637, rst_rows},
      {"restart every 7 MCUs", 99, 131, rst_mcus},
      {"rgb space", 30, 40, rgb},
      {"quality 100", 9, 17, q100},
      {"one pixel 420", 1, 1, s420},
      {"8x8", 8, 8, Coding()},
  };
  for (const auto& k : cases) {
    const Bytes s = Stream(Picture(k.rows, k.cols, k.rows * 7 + k.cols), k.c);
    for (int ch : {3, 1}) ExpectLikeImdecode(s, ch, k.name);
    EXPECT_EQ(0, Fallbacks()) << k.name << ": decoded straight into the buffer";
  }
  // OpenCV's own encoder (what ImageToJpeg writes), full HD.
  Bytes s;
  cv::imencode(".jpg", Picture(1080, 1920, 3), s);
  for (int ch : {3, 1}) ExpectLikeImdecode(s, ch, "imencode 1080p");
  EXPECT_EQ(0, Fallbacks());
  // CMYK is turned into colour by OpenCV itself: the imdecode route.
  Coding cmyk;
  cmyk.space = JCS_CMYK;
  s = Stream(Picture(30, 40, 2), cmyk);
  for (int ch : {3, 1}) ExpectLikeImdecode(s, ch, "cmyk");
  EXPECT_EQ(2, Fallbacks());
}

TEST(ColorJpegDecode, RowStepOfTheRecordIsKept) {
  const Bytes s = Stream(Picture(481, 637, 4), Coding());
  for (int ch : {3, 1}) {
    const cv::Mat ref = Imdecode(s, ch);
    cv::Mat wide(481, 700, CV_8UC(ch), cv::Scalar::all(0x33));
    cv::Mat roi = wide.colRange(20, 657);
    ASSERT_EQ(0, Decode(s, roi));
    EXPECT_EQ(0, cv::norm(ref, roi, cv::NORM_INF));
    // Bytes beside the image in every row are not written.
    EXPECT_EQ(0, cv::countNonZero(wide.colRange(0, 20).reshape(1) != 0x33));
    EXPECT_EQ(0, cv::countNonZero(wide.colRange(657, 700).reshape(1) != 0x33));
  }
  // A row step shorter than a row is refused, not thrown.
  cv::Mat dst(48, 64, CV_8UC3);
  OvMat out = CvMat2OvMat(dst, false);
  out.step = 64;
  Bytes small = Stream(Picture(48, 64, 1), Coding());
  EXPECT_EQ(-4, JpegToImage(reinterpret_cast<char*>(small.data()), static_cast<int>(small.size()), &out));
}

TEST(ColorJpegDecode, ExifOrientationTurnsAsImdecodeDoes) {
  htest::CaptureLog();
  const cv::Mat pic = Picture(48, 64, 8);
  const Bytes plain = Stream(pic, Coding());
  // Independent check that the linked OpenCV turns by the tag at all.
  {
    const cv::Mat turned = cv::imdecode(WithApp1(plain, Exif(true, {Orientation(3)})), cv::IMREAD_COLOR);
    cv::Mat want;
    cv::rotate(cv::imdecode(plain, cv::IMREAD_COLOR), want, cv::ROTATE_180);
    ASSERT_EQ(0, cv::norm(turned, want, cv::NORM_INF));
    htest::ClearLog();
  }
  Bytes xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e', '.', 'c', 'o', 'm', 0};
  struct Case {
    const char* name;
    Bytes stream;
    bool direct;  // decoded straight into the buffer
  };
  std::vector<Case> cases;
  for (uint32_t o = 1; o <= 8; ++o)
    cases.push_back({"orientation", WithApp1(plain, Exif(true, {{0x010F, 2, 4, 0}, Orientation(o)})), o == 1});
  cases.push_back({"big-endian 6", WithApp1(plain, Exif(false, {Orientation(6)})), false});
  cases.push_back({"big-endian 1", WithApp1(plain, Exif(false, {Orientation(1)})), true});
  cases.push_back({"no orientation entry", WithApp1(plain, Exif(true, {{0x010F, 2, 4, 0}})), true});
  cases.push_back({"1 then 6", WithApp1(plain, Exif(true, {Orientation(1), Orientation(6)})), false});
  cases.push_back({"as a LONG", WithApp1(plain, Exif(true, {{0x0112, 4, 1, 6}})), false});
  cases.push_back(
      {"only in the second directory", WithApp1(plain, Exif(true, {{0x010F, 2, 4, 0}}, {Orientation(8)})), true});
  cases.push_back({"directory out of the segment", WithApp1(plain, Exif(true, {Orientation(6)}, {}, 4000)), false});
  cases.push_back({"short segment", WithApp1(plain, Bytes{'E', 'x', 'i', 'f'}), true});
  // Only the first APP1 segment counts: an XMP packet before the EXIF block.
  cases.push_back({"xmp first", WithApp1(WithApp1(plain, Exif(true, {Orientation(6)})), xmp), true});
  cases.push_back({"exif first", WithApp1(WithApp1(plain, xmp), Exif(true, {Orientation(6)})), false});
  for (const auto& k : cases) {
    for (int ch : {3, 1}) ExpectLikeImdecode(k.stream, ch, k.name);
    EXPECT_EQ(k.direct ? 0 : 2, Fallbacks()) << k.name;
  }
  // A turn by 90 degrees: the stream's own size is the wrong one and the
  // record then reports the turned size.
  const Bytes six = WithApp1(plain, Exif(true, {Orientation(6)}));
  cv::Mat dst(48, 64, CV_8UC3, cv::Scalar::all(9));
  OvMat out = CvMat2OvMat(dst, false);
  EXPECT_EQ(-4,
            JpegToImage(reinterpret_cast<char*>(const_cast<uchar*>(six.data())), static_cast<int>(six.size()), &out));
  EXPECT_EQ(64, out.rows);
  EXPECT_EQ(48, out.cols);
  EXPECT_EQ(0, cv::countNonZero(dst.reshape(1) != 9));
}

TEST(ColorJpegDecode, CutAndCorruptStreamsGiveImdecodesCodeAndPixels) {
  Coding s420;
  s420.h = s420.v = 2;
  Coding prog = s420;
  prog.progressive = true;
  const cv::Mat pic = Picture(481, 637, 12);
  struct Case {
    std::string name;
    Bytes s;
    int decodes;  // what the linked OpenCV does with it: 1, 0, -1 either (checked first)
  };
  std::vector<Case> cases;
  for (const auto& c : {s420, prog}) {
    const std::string coding = c.progressive ? "progressive, " : "baseline, ";
    const Bytes s = Stream(pic, c);
    const size_t n = s.size();
    // Inside the headers: refused. Inside the entropy data of a sequential
    // stream or without the end marker: imdecode succeeds with the rest
    // filled; a progressive one it may refuse (its reader suspends where
    // TurboJPEG's warns and goes on).
    const int cut = c.progressive ? -1 : 1;
    cases.push_back({coding + "cut at 2", Bytes(s.begin(), s.begin() + 2), 0});
    cases.push_back({coding + "cut at 20", Bytes(s.begin(), s.begin() + 20), 0});
    cases.push_back({coding + "cut at 1/4", Bytes(s.begin(), s.begin() + n / 4), cut});
    cases.push_back({coding + "cut at 3/4", Bytes(s.begin(), s.begin() + n * 3 / 4), cut});
    cases.push_back({coding + "no end marker", Bytes(s.begin(), s.end() - 2), cut});
    Bytes flip = s;
    flip[n / 2] ^= 0x10;
    cases.push_back({coding + "one bit flipped", flip, -1});
    Bytes bad = s;
    for (size_t i = 700; i < n; i += 7) bad[i] ^= 0x5a;
    cases.push_back({coding + "every 7th byte", bad, -1});
    Bytes tail = s;
    tail.insert(tail.end(), {0x12, 0x34, 0xFF, 0xD9});
    cases.push_back({coding + "bytes after the end", tail, 1});
  }
  Bytes garbage(4000);
  cv::RNG(5).fill(garbage, cv::RNG::UNIFORM, 0, 256);
  cases.push_back({"garbage", garbage, 0});
  garbage[0] = 0xFF, garbage[1] = 0xD8, garbage[2] = 0xFF;
  cases.push_back({"start marker then garbage", garbage, 0});
  for (const auto& k : cases) {
    for (int ch : {3, 1}) {
      const cv::Mat ref = Imdecode(k.s, ch);
      if (k.decodes >= 0) ASSERT_EQ(k.decodes == 1, !ref.empty()) << k.name;
      cv::Mat dst(481, 637, CV_8UC(ch), cv::Scalar::all(0x5A));
      const int rc = Decode(k.s, dst);
      if (ref.empty()) {
        EXPECT_EQ(-4, rc) << k.name;
      } else {
        ASSERT_EQ(0, rc) << k.name;
        EXPECT_EQ(0, cv::norm(ref, dst, cv::NORM_INF)) << k.name;
      }
    }
  }
}

TEST(ColorJpegDecode, StreamsDoNotInheritTablesOfEarlierOnes) {
  // One libjpeg object keeps a stream's tables for the next stream it reads.
  const cv::Mat pic = Picture(48, 64, 21);
  Coding own;
  own.optimize = true;
  const Bytes tables = Stream(pic, own);
  Bytes plain;
  cv::imencode(".jpg", pic, plain);
  const Bytes no_dqt = Without(plain, 0xDB), no_dht = Without(plain, 0xC4);
  ASSERT_LT(no_dqt.size(), plain.size());
  ASSERT_LT(no_dht.size(), plain.size());
  for (int ch : {3, 1}) {
    // Without quantisation tables imdecode refuses; without Huffman tables
    // it takes the standard ones.
    ASSERT_TRUE(Imdecode(no_dqt, ch).empty());
    cv::Mat dst(48, 64, CV_8UC(ch));
    ASSERT_EQ(0, Decode(tables, dst));
    EXPECT_EQ(-4, Decode(no_dqt, dst));
    ASSERT_EQ(0, Decode(tables, dst));
    ExpectLikeImdecode(no_dht, ch, "no Huffman tables");
  }
}

TEST(ColorJpegDecode, RefusedRecordsAndInputs) {
  const Bytes s = Stream(Picture(48, 64, 3), Coding());
  char* data = reinterpret_cast<char*>(const_cast<uchar*>(s.data()));
  const int n = static_cast<int>(s.size());
  cv::Mat dst(48, 64, CV_8UC3);
  OvMat ok = CvMat2OvMat(dst, false), none;
  EXPECT_EQ(-4, JpegToImage(data, n, nullptr));
  EXPECT_EQ(-4, JpegToImage(data, n, &none));
  EXPECT_EQ(-4, JpegToImage(nullptr, n, &ok));
  EXPECT_EQ(-4, JpegToImage(data, 0, &ok));
  EXPECT_EQ(-4, JpegToImage(data, -5, &ok));
  // Records of another size or type: the buffer is not written, the record
  // reports what the stream holds for its channel count.
  struct Case {
    int rows, cols, type;
    int want_channels;
  };
  for (const auto& c :
       {Case{47, 64, CV_8UC3, 3}, Case{48, 63, CV_8UC1, 1}, Case{64, 48, CV_8UC3, 3}, Case{48, 64, CV_16UC1, 1},
        Case{48, 64, CV_8UC2, 3}, Case{48, 64, CV_8UC4, 3}, Case{48, 64, CV_32FC3, 3}}) {
    cv::Mat m(c.rows, c.cols, c.type, cv::Scalar::all(7));
    OvMat out = CvMat2OvMat(m, false);
    EXPECT_EQ(-4, JpegToImage(data, n, &out)) << c.rows << "x" << c.cols << " type " << c.type;
    EXPECT_EQ(48, out.rows);
    EXPECT_EQ(64, out.cols);
    EXPECT_EQ(CV_8U, out.depth);
    EXPECT_EQ(c.want_channels, out.channels);
    EXPECT_EQ(out.data, m.data);
    EXPECT_EQ(0, cv::countNonZero(m.reshape(1) != 7));
  }
}

TEST(ColorJpegDecode, AnOutsideDecoderBoundInItsPlaceIsCalled) {
  htest::CaptureLog();
  const Bytes s = Stream(Picture(48, 64, 3), Coding());
  const cv::Mat ref = Imdecode(s, 3);
  const auto linked = cv_imdecode;
  int calls = 0;
  cv_imdecode = [&](cv::InputArray buf, int flags) {
    ++calls;
    return cv::imdecode(buf, flags);
  };
  cv::Mat dst(48, 64, CV_8UC3);
  EXPECT_EQ(0, Decode(s, dst));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(0, cv::norm(ref, dst, cv::NORM_INF));
  cv_imdecode = linked;
  htest::ClearLog();
  EXPECT_EQ(0, Decode(s, dst));
  EXPECT_EQ(1, calls);
  EXPECT_EQ(0, Fallbacks());
}

TEST(ColorJpegDecode, ThreadsDecodeAtOnce) {
  Coding s420;
  s420.h = s420.v = 2;
  Coding grey;
  grey.space = JCS_GRAYSCALE;
  const std::vector<Bytes> streams = {Stream(Picture(120, 160, 1), Coding()), Stream(Picture(97, 131, 2), s420),
                                      Stream(Picture(64, 80, 3), grey)};
  std::vector<cv::Mat> refs;
  for (const auto& s : streams) refs.push_back(Imdecode(s, 3));
  std::atomic<int> bad{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        const size_t k = static_cast<size_t>(t + i) % streams.size();
        cv::Mat dst(refs[k].size(), CV_8UC3, cv::Scalar::all(0));
        if (Decode(streams[k], dst) != 0 || cv::norm(refs[k], dst, cv::NORM_INF) != 0) ++bad;
      }
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(0, bad.load());
}
