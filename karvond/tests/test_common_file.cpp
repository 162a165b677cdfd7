// File, JSON, text and time helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ov_common_function.h"
#include "ov_common_inside.h"

namespace {

// A missing file reads as an empty vector, so an expected empty result does not prove that the
// file exists.
std::vector<uint8_t> ReadAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
// The temporary stream closes at the end of the statement, so the text is in the file before the
// next call reads it.
void WriteText(const std::string& p, const std::string& t) { std::ofstream(p, std::ios::binary) << t; }
bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

struct Line {
  std::string text;
  int level;
};
// Filled by Sink, which stays registered after the test that set it. Clear it right before the
// call whose lines are counted.
std::vector<Line> g_lines;
void Sink(const char* t, int l, void*) { g_lines.push_back({t, l}); }

}  // namespace

TEST(SaveImage, BinWritesPackedRawBytes) {
  cv::Mat m(6, 5, CV_16UC3);
  cv::randu(m, 0, 65535);
  EXPECT_EQ(SaveImage(CvMat2OvMat(m, false), "dump.bin"), 0);
  std::vector<uint8_t> want(m.data, m.data + m.total() * m.elemSize());
  EXPECT_EQ(ReadAll("dump.bin"), want);

  // A view with a wider row step is still written row after row.
  cv::Mat parent(10, 12, CV_8UC1);
  cv::randu(parent, 0, 255);
  // 7 by 4 pixels inside rows of 12 bytes: the file must hold 28 bytes, without the 5 bytes
  // between one row's end and the next row's start.
  cv::Mat roi = parent(cv::Rect(2, 1, 7, 4));
  // The name contains .bin but ends in .raw, and still gives raw bytes rather than the encoder
  // error an unknown extension gets.
  EXPECT_EQ(SaveImage(CvMat2OvMat(roi, false), "roi.bin.raw"), 0);
  cv::Mat packed = roi.clone();
  EXPECT_EQ(ReadAll("roi.bin.raw"), std::vector<uint8_t>(packed.data, packed.data + packed.total()));
}

TEST(SaveImage, PngRoundTripsThroughImread) {
  cv::Mat g(17, 23, CV_16UC1);
  cv::randu(g, 0, 65535);
  ASSERT_EQ(SaveImage(CvMat2OvMat(g, false), "g.png"), 0);
  // IMREAD_UNCHANGED keeps the 16-bit single channel; the default flag would convert to 8-bit BGR.
  cv::Mat back = cv::imread("g.png", cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.type(), CV_16UC1);
  EXPECT_EQ(cv::norm(back, g, cv::NORM_INF), 0.0);
}

TEST(SaveImage, TwoChannelImageIsWrittenAsBgrFromUyvy) {
  // The width has to be even, because in UYVY two neighbouring pixels share one U and one V
  // sample.
  cv::Mat uyvy(8, 16, CV_8UC2);
  cv::randu(uyvy, 0, 255);
  ASSERT_EQ(SaveImage(CvMat2OvMat(uyvy, false), "c.png"), 0);
  cv::Mat back = cv::imread("c.png", cv::IMREAD_UNCHANGED);
  cv::Mat ref;
  cv::cvtColor(uyvy, ref, cv::COLOR_YUV2BGR_UYVY);
  ASSERT_EQ(back.type(), CV_8UC3);
  EXPECT_EQ(cv::norm(back, ref, cv::NORM_INF), 0.0);
}

// Size without data is refused with -4 on both the encoder and the raw route, before a file is
// created.
TEST(SaveImage, NullDataReturnsMinusFourAndWritesNothing) {
  OvMat m;
  m.rows = 4;
  m.cols = 4;
  EXPECT_EQ(SaveImage(m, "none.png"), -4);
  EXPECT_EQ(SaveImage(m, "none.bin"), -4);
  EXPECT_FALSE(Exists("none.png"));
  EXPECT_FALSE(Exists("none.bin"));
}

TEST(SaveImage, FailedWriteOrEncodeIsReportedAsFileError) {
  cv::Mat m(4, 4, CV_8UC1, cv::Scalar(3));
  OvMat r = CvMat2OvMat(m, false);
  EXPECT_EQ(SaveImage(r, "missing_dir/x.png"), -16);
  EXPECT_EQ(SaveImage(r, "missing_dir/x.bin"), -16);
  EXPECT_EQ(SaveImage(r, "x.unknownext"), -16);  // no encoder for the extension
  // /dev/full can be opened but refuses every write for lack of space. The link gives it a .bin
  // name to reach the raw route. These 16 bytes may fit in a stream buffer, so the error may show
  // up only at flush or close. A full.bin left from an earlier run makes symlink fail.
  ASSERT_EQ(symlink("/dev/full", "full.bin"), 0);
  EXPECT_EQ(SaveImage(r, "full.bin"), -16);  // short write
}

TEST(SaveFile, WritesBytesAndReportsOpenAndShortWriteFailures) {
  const std::string text = "hello\0world";
  EXPECT_EQ(SaveFile("a.dat", text.data(), static_cast<int>(text.size())), 0);
  EXPECT_EQ(ReadAll("a.dat"), std::vector<uint8_t>(text.begin(), text.end()));
  EXPECT_EQ(SaveFile("a.dat", "xy", 2), 0);  // truncates
  EXPECT_EQ(ReadAll("a.dat").size(), 2u);
  EXPECT_EQ(SaveFile("no/such/dir/a.dat", "x", 1), -16);
  std::vector<char> big(1 << 16, 'z');
  EXPECT_EQ(SaveFile("/dev/full", big.data(), static_cast<int>(big.size())), -16);
  // A negative length is an argument error, -4, kept apart from the -16 for file errors.
  EXPECT_EQ(SaveFile("neg.dat", "x", -1), -4);
}

TEST(LoadFile, StringAndBinaryReadsAndFailures) {
  SetLogCallback(Sink, nullptr);
  SetLogPath(nullptr, -1, false);
  WriteText("t.txt", "line1\nline2\n");
  std::string s = "old";
  EXPECT_EQ(LoadFileString("t.txt", s), 0);
  EXPECT_EQ(s, "line1\nline2\n");
  // A failed read also clears the string, so the caller never sees the old content.
  EXPECT_EQ(LoadFileString("missing.txt", s), -16);
  EXPECT_EQ(s, "");

  WriteText("empty.bin", "");
  std::vector<uint8_t> v = {1, 2, 3};
  // An empty file and a missing one both leave the vector empty; only the return code, 0 or -16,
  // tells them apart.
  EXPECT_EQ(LoadBinFile("empty.bin", v), 0);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(LoadBinFile("t.txt", v), 0);
  EXPECT_EQ(std::string(v.begin(), v.end()), "line1\nline2\n");

  v = {9};
  g_lines.clear();
  EXPECT_EQ(LoadBinFile("missing.bin", v), -16);
  EXPECT_TRUE(v.empty());
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, 0);
  EXPECT_NE(g_lines[0].text.find("load file failed:missing.bin"), std::string::npos);
}

TEST(LoadFile, BinaryFileOverTwoGigabytesIsRefused) {
  int fd = open("huge.bin", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // The size is 2147483664, 17 more than the largest int; as a signed 32-bit value it would read
  // as -2147483632. The shift is done in int64_t because 1 << 31 does not fit an int.
  ASSERT_EQ(ftruncate(fd, (int64_t{1} << 31) + 16), 0);  // sparse, no disk used
  close(fd);
  std::vector<uint8_t> v = {1};
  EXPECT_EQ(LoadBinFile("huge.bin", v), -16);
  EXPECT_TRUE(v.empty());
}

TEST(GetFilesInDir, KeepsRegularFilesLongerThanAndEndingWithSuffix) {
  mkdir("d", 0755);
  WriteText("d/a.json", "{}");
  WriteText("d/b.txt", "");
  // This name is exactly as long as the suffix, so it is left out for ".json" but kept for the
  // empty suffix.
  WriteText("d/.json", "");
  mkdir("d/c.json", 0755);
  // The link points to a regular file and has a matching name, yet it is not listed: the entry
  // itself has to be a regular file.
  symlink("a.json", "d/link.json");
  // The old entry checks that the result replaces the vector's content instead of being appended.
  std::vector<std::string> out = {"stale"};
  EXPECT_EQ(GetFilesInDir("d", out, ".json"), 0);
  EXPECT_EQ(out, std::vector<std::string>{"d/a.json"});

  EXPECT_EQ(GetFilesInDir("d", out, ""), 0);
  // Directory order is not fixed, so sort before comparing.
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{"d/.json", "d/a.json", "d/b.txt"}));

  EXPECT_EQ(GetFilesInDir("no_such_dir", out, ".json"), -1);
  EXPECT_TRUE(out.empty());
}

TEST(PathSplit, ParentAndCurrentTable) {
  // pos is the index of the separator where the path is cut, after a trailing one is stripped.
  // "/a/b/" becomes "/a/b", whose last separator is at 2, giving "/a/" and "b". Slash and
  // backslash both count, whichever comes last.
  struct Case {
    const char* path;
    const char* parent;
    const char* current;
    uint64_t pos;
  };
  // All bits set, the value of std::string::npos on a 64-bit target, stands for a path with no
  // separator left.
  const uint64_t none = ~uint64_t{0};
  const Case cases[] = {
      {"/a/b/c.txt", "/a/b/", "c.txt", 4},
      {"/a/b/", "/a/", "b", 2},
      {"c.txt", "", "c.txt", none},
      {"a\\b\\c", "a\\b\\", "c", 3},
      {"a/b\\c/d", "a/b\\c/", "d", 5},
      {"/x/\\", "/x/", "", 2},  // "/" is stripped before "\": the "/" stays
      {"", "", "", none},
      {"/", "", "", none},
  };
  for (const auto& c : cases) {
    // 7 is not an expected position in the table, so a call that leaves the output untouched
    // fails.
    uint64_t p1 = 7, p2 = 7;
    EXPECT_EQ(GetParentPath(c.path, &p1), c.parent) << c.path;
    EXPECT_EQ(GetCurrentPath(c.path, &p2), c.current) << c.path;
    EXPECT_EQ(p1, c.pos) << c.path;
    EXPECT_EQ(p2, c.pos) << c.path;
    EXPECT_EQ(GetParentPath(c.path, nullptr), c.parent);
  }
}

TEST(JsonFile, ValuesDefaultsAndConversionErrors) {
  WriteText("c.json", R"({"f": 1.5, "b": true, "i": 42, "s": "txt", "n": 7})");
  EXPECT_FLOAT_EQ(LoadJsonFile("c.json", "f", 0.f), 1.5f);
  EXPECT_EQ(LoadJsonFile("c.json", "b", false), true);
  EXPECT_EQ(LoadJsonFile("c.json", "i", 0), 42);
  EXPECT_EQ(LoadJsonFile("c.json", "s", std::string("d")), "txt");
  // With only bool and std::string overloads, C++ would turn a literal default into bool, since a
  // pointer-to-bool conversion beats a user-defined one. This line holds the text result in place.
  EXPECT_EQ(LoadJsonFile("c.json", "s", "d"), "txt");
  EXPECT_FLOAT_EQ(LoadJsonFile("c.json", "n", 0.f), 7.f);
  EXPECT_EQ(LoadJsonFile("c.json", "missing", 9), 9);
  EXPECT_EQ(LoadJsonFile("nofile.json", "i", 5), 5);
  // Valid JSON whose root is not an object has no keys to look up, so the default comes back.
  WriteText("arr.json", "[1,2]");
  EXPECT_EQ(LoadJsonFile("arr.json", "i", 5), 5);

  SetLogCallback(Sink, nullptr);
  g_lines.clear();
  EXPECT_EQ(LoadJsonFile("c.json", "s", 3), 3);  // text asked as int
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, 2);
  EXPECT_NE(g_lines[0].text.find("load calib_params.json failed! s"), std::string::npos);
  g_lines.clear();
  // Broken JSON gives the default and one log line here, while load_json_safe throws on it.
  WriteText("bad.json", "{\"i\": ");
  EXPECT_EQ(LoadJsonFile("bad.json", "i", 4), 4);
  EXPECT_EQ(g_lines.size(), 1u);
}

TEST(JsonFile, IntOutsideItsRangeGivesTheDefault) {
  WriteText("r.json", R"({"max": 2147483647, "min": -2147483648, "frac": -2147483648.9, "high": 2147483647.9,
      "over": 2147483648, "under": -2147483649, "wide": 4294967297, "big": 1e40, "small": -1e40, "fover": 2147483648.0, "funder": -2147483649.0})");
  // The fraction is dropped before the range counts: -2147483648.9 becomes the smallest int and is
  // accepted, while 2147483648.0 is one too high and gives 9. 4294967297 is 2^32 + 1, so a plain
  // cut to 32 bits would return 1 instead of the default. The smallest int is written as
  // -2147483647 - 1 because 2147483648 is not an int literal.
  struct Case {
    const char* key;
    int want;
  } cases[] = {{"max", 2147483647}, {"min", -2147483647 - 1}, {"frac", -2147483647 - 1}, {"high", 2147483647},
               {"over", 9},         {"under", 9},              {"wide", 9},               {"big", 9},
               {"small", 9},        {"fover", 9},              {"funder", 9}};
  for (const Case& c : cases) EXPECT_EQ(LoadJsonFile("r.json", c.key, 9), c.want) << c.key;
}

TEST(JsonFile, LoadJsonSafe) {
  EXPECT_TRUE(qv::load_json_safe(nullptr).is_null());
  EXPECT_TRUE(qv::load_json_safe("missing.json").is_null());
  // Only the first value is read; what follows it is not a parse error.
  WriteText("two.json", R"({"a": 1} {"b": 2})");
  auto j = qv::load_json_safe("two.json");
  EXPECT_EQ(j, nlohmann::json({{"a", 1}}));
  WriteText("bad.json", "{\"a\": ");
  EXPECT_THROW(qv::load_json_safe("bad.json"), nlohmann::json::parse_error);
}

TEST(Base64, Rfc4648VectorsAndStopRules) {
  // Decoding stops at the first character outside the alphabet, be it padding, a newline or "*",
  // and drops the rest. Leftover bits make a byte only when there are eight: "TW" carries 12 bits
  // and gives "M", "T" carries 6 and gives nothing.
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"Zg==", "f"},
                                                       {"Zm8=", "fo"},
                                                       {"Zm9v", "foo"},
                                                       {"Zm9vYg==", "foob"},
                                                       {"Zm9vYmE=", "fooba"},
                                                       {"Zm9vYmFy", "foobar"},
                                                       {"TWFu", "Man"},
                                                       {"TWE=", "Ma"},
                                                       {"TW", "M"},
                                                       {"T", ""},
                                                       {"TWFu\nTWFu", "Man"},
                                                       {"TWFu*TWFu", "Man"},
                                                       {"TWFu=TWFu", "Man"}};
  for (auto& c : cases) {
    auto out = base64_decode(c.first);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.second) << c.first;
  }
  auto bytes = base64_decode("TWFu");
  EXPECT_EQ(bytes, (std::vector<uint8_t>{77, 97, 110}));
  // The values 63, 63, 59, 61 join to 24 one-heavy bits, ff fe fd, which covers "/" and bytes
  // above 0x7f.
  auto hi = base64_decode("//79");
  EXPECT_EQ(hi, (std::vector<uint8_t>{0xff, 0xfe, 0xfd}));
  EXPECT_TRUE(is_base64('+'));
  EXPECT_TRUE(is_base64('z'));
  EXPECT_FALSE(is_base64('='));
  EXPECT_FALSE(is_base64('-'));
}

TEST(Timing, OvTimeMeasuresMillisecondsWithThreeDecimals) {
  OvTime t;
  Sleep_ms(30);
  float ms = t.GetTotalTime();
  EXPECT_GE(ms, 29.f);
  EXPECT_LT(ms, 5000.f);
  double scaled = static_cast<double>(ms) * 1000.0;
  // Three decimals mean that ms times 1000 is close to a whole number. The tolerance grows with
  // the value because a float gets coarser: for 30.123 ms it is 0.05 * 3.0123, about 0.15.
  EXPECT_NEAR(scaled, std::round(scaled), 0.05 * std::max(1.0, scaled / 1e4));
  t.Reset();
  EXPECT_LT(t.GetTotalTime(), ms);
}

TEST(Timing, SleepMsNonPositiveReturnsAtOnce) {
  auto t0 = std::chrono::steady_clock::now();
  // A negative time must not become a huge unsigned wait.
  Sleep_ms(-5);
  Sleep_ms(0);
  auto dt = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(dt).count(), 20);
}

// Sleeps around and across whole seconds, side by side so the test takes
// about two seconds: each lasts at least its time and less than 750 ms more.
TEST(Timing, SleepMsAcrossWholeSeconds) {
  // Values just below, at and above whole seconds exercise the carry from milliseconds into
  // seconds.
  const int cases[] = {999, 1000, 1001, 1500, 1999, 2000};
  // Each thread writes only its own element and the array is read after the joins, so no lock is
  // needed.
  double took[6] = {};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 6; ++i)
    sleepers.emplace_back([&, i] {
      const auto t0 = std::chrono::steady_clock::now();
      Sleep_ms(cases[i]);
      took[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    });
  for (auto& t : sleepers) t.join();
  for (int i = 0; i < 6; ++i) {
    EXPECT_GE(took[i], cases[i]) << cases[i];
    EXPECT_LT(took[i], cases[i] + 750.0) << cases[i];
  }
}

TEST(Timing, DateTimeFormatAndCurrentDate) {
  const char* s = GetDateTime();
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"))) << s;
  time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  char day[16];
  strftime(day, sizeof(day), "%Y-%m-%d", &t);
  EXPECT_EQ(std::string(s).substr(0, 10), day);
  // This compares addresses, not text: the next call overwrites what s points to, so a caller that
  // keeps the time has to copy it.
  EXPECT_EQ(GetDateTime(), s);  // one shared buffer
}

TEST(Invalid2Nan, ZeroDepthBecomesNanOthersKeepValue) {
  cv::Mat d = (cv::Mat_<uint16_t>(1, 4) << 0, 1000, 65535, 1);
  cv::Mat before = d.clone();
  cv::Mat f = Invalid2Nan(d);
  ASSERT_EQ(f.type(), CV_32FC1);
  EXPECT_TRUE(std::isnan(f.at<float>(0)));
  EXPECT_EQ(f.at<float>(1), 1000.f);
  EXPECT_EQ(f.at<float>(2), 65535.f);
  EXPECT_EQ(f.at<float>(3), 1.f);
  // The input must stay unchanged, although the function takes it by non-const reference.
  EXPECT_EQ(cv::norm(d, before, cv::NORM_INF), 0.0);

  // For float input the zero test works on the value cut to 16 bits, while the output keeps the
  // float: 2.7 is tested as 2, is not zero, and stays 2.7.
  cv::Mat fl = (cv::Mat_<float>(1, 4) << -3.f, 0.5f, 65536.f, 2.7f);
  cv::Mat g = Invalid2Nan(fl);
  EXPECT_TRUE(std::isnan(g.at<float>(0)));  // negative -> 0
  EXPECT_TRUE(std::isnan(g.at<float>(1)));  // truncates to 0
  EXPECT_TRUE(std::isnan(g.at<float>(2)));  // low 16 bits zero
  EXPECT_FLOAT_EQ(g.at<float>(3), 2.7f);
}
