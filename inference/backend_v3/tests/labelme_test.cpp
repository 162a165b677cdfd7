/*
 * Saves hand-built detection results through the public save calls and checks the LabelMe JSON
 * files that come out, both as text and parsed. Each test that saves first gets a handle from a
 * small one-head package, then fills a map from head name to results, saves it and reads back
 * <output>/<head>/<name>.json. The cases cover exact layout, shape choice and grouping, escaping,
 * values JSON cannot hold, the lookup of the source image, and the refusal of names that could
 * leave the output folder. Paths are relative, so files land under the current directory.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "LabelMe.h"
#include "v3_test_util.h"
#include "zorvu_v3/ZorvuV3API.h"

using namespace v3test;
using namespace zorvu::v3::internal;

namespace {

// The 320 x 240 input differs from the 200 x 100 default of bbox(), so a test can tell which of
// the two sizes ended up in a file. h is read as soon as onThread returns, so the callable must
// have finished by then.
std::shared_ptr<void> handle() {
  TestPackage p = basicPackage(1, "OD26");
  p.set_input_width(320);
  p.set_input_height(240);
  p.set_model(npuModel(320, 240, {floatOutput({1, 5, 1}, {})}));
  modelDir("model", p);
  std::shared_ptr<void> h;
  onThread([&] { h = zorvuInit("model", nullptr); });
  return h;
}

// Takes centre and extent, not corners. rw and rh are the source image size, which the writer uses
// for clamping and for imageWidth and imageHeight when no image is found.
std::shared_ptr<ZORVU_V3::BBoxResultE> bbox(float cx, float cy, float w, float h, int rw = 200, int rh = 100) {
  auto b = std::make_shared<ZORVU_V3::BBoxResultE>();
  b->cx = cx;
  b->cy = cy;
  b->width = w;
  b->height = h;
  b->raw_width = rw;
  b->raw_height = rh;
  b->score = 0.87654321f;
  b->className = "pallet";
  b->classIndex = 0;
  b->ID = "zorvuv3-1";
  b->type = "BBoxResult";
  return b;
}

// Returns the message of a std::invalid_argument, or an empty string if fn does not throw. The
// specific handler has to come first because std::exception is its base; the "other: " prefix
// makes an exception of another type fail the comparison in the caller.
std::string invalidArg(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

}  // namespace

TEST(V3LabelMe, BoxFileTextAndParsedFields) {
  auto h = handle();
  // The first box spans 50 ± 10 by 40 ± 5, giving corners (40, 35) and (60, 45). The second would
  // reach x = 205 in an image 200 wide.
  ZORVU_V3::ResultMap results{{"OD26", {bbox(50, 40, 20, 10), bbox(195, 50, 20, 10)}}};
  zorvuSaveResult(h, results, "out", "frame1");
  const std::string text = readFile("out/OD26/frame1.json");
  // Compared as text because parsing would hide key order, indentation, the ".0" on whole numbers
  // and the final newline. No image exists here, so the name falls back to the stem plus ".jpg".
  const std::string expected =
      "{\n"
      "  \"version\": \"5.2.0\",\n"
      "  \"flags\": {},\n"
      "  \"shapes\": [\n"
      "    {\n"
      "      \"label\": \"pallet\",\n"
      "      \"points\": [\n"
      "        [\n"
      "          40.0,\n"
      "          35.0\n"
      "        ],\n"
      "        [\n"
      "          60.0,\n"
      "          45.0\n"
      "        ]\n"
      "      ],\n"
      "      \"group_id\": null,\n"
      "      \"description\": \"\",\n"
      "      \"shape_type\": \"rectangle\",\n"
      "      \"flags\": {},\n"
      "      \"score\": 0.87654322,\n"
      "      \"class_id\": 0,\n"
      "      \"id\": \"zorvuv3-1\"\n"
      "    },\n"
      "    {\n"
      "      \"label\": \"pallet\",\n"
      "      \"points\": [\n"
      "        [\n"
      "          185.0,\n"
      "          45.0\n"
      "        ],\n"
      "        [\n"
      "          199.0,\n"
      "          55.0\n"
      "        ]\n"
      "      ],\n"
      "      \"group_id\": null,\n"
      "      \"description\": \"\",\n"
      "      \"shape_type\": \"rectangle\",\n"
      "      \"flags\": {},\n"
      "      \"score\": 0.87654322,\n"
      "      \"class_id\": 0,\n"
      "      \"id\": \"zorvuv3-1\"\n"
      "    }\n"
      "  ],\n"
      "  \"imagePath\": \"frame1.jpg\",\n"
      "  \"imageData\": null,\n"
      "  \"imageHeight\": 100,\n"
      "  \"imageWidth\": 200,\n"
      "  \"filename\": \"frame1.jpg\",\n"
      "  \"size\": {\n"
      "    \"depth\": 3,\n"
      "    \"width\": 200,\n"
      "    \"height\": 100\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(text, expected);
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["version"], "5.2.0");
  EXPECT_EQ(j["shapes"].size(), 2u);
  EXPECT_EQ(j["shapes"][1]["points"][1][0], 199);  // right edge clamped to width - 1
  EXPECT_TRUE(j["imageData"].is_null());

  // The same call with an empty image path writes the same file; writing again replaces it.
  zorvuSaveResultWithImage(h, {{"OD26", {bbox(50, 40, 20, 10)}}}, "out", "frame1", "");
  EXPECT_EQ(nlohmann::json::parse(readFile("out/OD26/frame1.json"))["shapes"].size(), 1u);
}

TEST(V3LabelMe, EmptyMapsListsAndPackageSize) {
  auto h = handle();
  // An empty map still creates the output directory, but no head folder in it.
  zorvuSaveResult(h, {}, "none", "f");
  EXPECT_TRUE(fs::is_directory("none"));
  EXPECT_TRUE(fs::is_empty("none"));
  // A head with an empty list, by contrast, does get its folder and a file with no shapes.
  zorvuSaveResult(h, {{"OD26", {}}}, "emptyhead", "f");
  const std::string text = readFile("emptyhead/OD26/f.json");
  EXPECT_NE(text.find("  \"shapes\": [],\n"), std::string::npos) << text;
  auto j = nlohmann::json::parse(text);
  // No image and no result size: the package input size.
  EXPECT_EQ(j["imageWidth"], 320);
  EXPECT_EQ(j["imageHeight"], 240);
}

TEST(V3LabelMe, MasksRotatedBoxesAndGroups) {
  auto h = handle();
  auto mask = std::make_shared<ZORVU_V3::InstanceSegmentationResultE>();
  // Assigns only the base part of the object. That copies the type string "BBoxResult" too, yet a
  // polygon is expected below, so the shape cannot be chosen from that string.
  static_cast<ZORVU_V3::BBoxResultE&>(*mask) = *bbox(50, 50, 60, 60);
  mask->segmat = cv::Mat::zeros(100, 200, CV_8UC1);
  // The square's contour encloses about 29 x 29 = 841, the circle of radius 12 at most about 452,
  // so the square must come first. It reduces to 4 points, while the circle needs more.
  cv::rectangle(mask->segmat, cv::Rect(20, 20, 30, 30), cv::Scalar(255), cv::FILLED);
  cv::circle(mask->segmat, cv::Point(150, 50), 12, cv::Scalar(255), cv::FILLED);
  auto tiny = std::make_shared<ZORVU_V3::InstanceSegmentationResultE>();
  static_cast<ZORVU_V3::BBoxResultE&>(*tiny) = *bbox(10, 10, 4, 4);
  tiny->segmat = cv::Mat::zeros(100, 200, CV_8UC1);
  tiny->segmat.at<uint8_t>(5, 5) = 255;  // a single pixel: no contour of area 1
  auto rot = std::make_shared<ZORVU_V3::RBBoxResultE>();
  static_cast<ZORVU_V3::BBoxResultE&>(*rot) = *bbox(100, 50, 40, 20);
  // The angle is in radians; a quarter turn swaps the 40 x 20 extents.
  rot->angle = 3.1415927f / 2;
  zorvuSaveResult(h, {{"OD26", {mask, tiny, rot}}}, "out", "m");
  auto j = nlohmann::json::parse(readFile("out/OD26/m.json"));
  auto& shapes = j["shapes"];
  // Two polygons from the first mask, one rectangle because the tiny mask yields no usable contour
  // and falls back to its box, and one rotated box.
  ASSERT_EQ(shapes.size(), 4u);
  // Largest contour first; both polygons of the first result share group 0.
  EXPECT_EQ(shapes[0]["shape_type"], "polygon");
  EXPECT_EQ(shapes[0]["group_id"], 0);
  EXPECT_EQ(shapes[1]["group_id"], 0);
  EXPECT_EQ(shapes[0]["points"].size(), 4u);
  EXPECT_GT(shapes[1]["points"].size(), 4u);
  EXPECT_EQ(shapes[2]["shape_type"], "rectangle");
  EXPECT_TRUE(shapes[2]["group_id"].is_null());
  EXPECT_EQ(shapes[3]["shape_type"], "polygon");
  EXPECT_TRUE(shapes[3]["group_id"].is_null());
  ASSERT_EQ(shapes[3]["points"].size(), 4u);
  // Rotated by 90 degrees: the corners span 20 columns and 40 rows.
  float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
  // Taking the extremes keeps the check independent of the order in which corners are written.
  for (auto& p : shapes[3]["points"]) {
    minX = std::min(minX, p[0].get<float>());
    maxX = std::max(maxX, p[0].get<float>());
    minY = std::min(minY, p[1].get<float>());
    maxY = std::max(maxY, p[1].get<float>());
  }
  EXPECT_NEAR(maxX - minX, 20.0f, 1e-3);
  EXPECT_NEAR(maxY - minY, 40.0f, 1e-3);
}

TEST(V3LabelMe, EscapingTable) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       {Case{"plain", "plain"}, Case{"a\"b", "a\\\"b"}, Case{"back\\slash", "back\\\\slash"},
        Case{"t\tn\nr\r", "t\\tn\\nr\\r"}, Case{std::string("\x1b\x08\x0c", 3), "\\u001b\\u0008\\u000c"},
        Case{"托盘", "托盘"}, Case{"\x7f", "\x7f"}})
    EXPECT_EQ(escapeJson(c.in), c.out) << c.in;
  auto h = handle();
  auto b = bbox(50, 40, 20, 10);
  b->className = "托盘 \"x\"\x1b";
  zorvuSaveResult(h, {{"OD26", {b}}}, "out", "e");
  auto j = nlohmann::json::parse(readFile("out/OD26/e.json"));
  EXPECT_EQ(j["shapes"][0]["label"], "托盘 \"x\"\x1b");
}

// Values that JSON cannot hold: the file stays JSON. Non-finite scores are
// null, a rotated box whose corners are not finite is left out, bytes that
// are not UTF-8 are replaced.
TEST(V3LabelMe, NonFiniteNumbersAndInvalidUtf8StayJson) {
  auto h = handle();
  auto nanScore = bbox(50, 40, 20, 10);
  nanScore->score = std::numeric_limits<float>::quiet_NaN();
  // 0xff and 0xfe can never occur in UTF-8, and the final two bytes are the start of a three-byte
  // character cut short. Each of the three spots becomes one U+FFFD in the expected label.
  nanScore->className = std::string("bad\xff\xfe utf8 \xe6\x89", 13);
  auto infScore = bbox(60, 40, 20, 10);
  infScore->score = std::numeric_limits<float>::infinity();
  auto huge = std::make_shared<ZORVU_V3::RBBoxResultE>();
  huge->className = "huge";
  // Centre plus half the extent is 4.5e38, beyond float's maximum of about 3.4e38, though a double
  // would still hold it.
  huge->cx = 3e38f;
  huge->cy = 3e38f;
  huge->width = 3e38f;
  huge->height = 3e38f;
  huge->angle = 0.5f;
  auto nanBox = std::make_shared<ZORVU_V3::RBBoxResultE>();
  nanBox->className = "nan";
  nanBox->cx = std::numeric_limits<float>::quiet_NaN();
  nanBox->width = 10;
  nanBox->height = 10;
  zorvuSaveResult(h, {{"OD26", {nanScore, infScore, huge, nanBox}}}, "out", "n");
  const std::string text = readFile("out/OD26/n.json");
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  EXPECT_EQ(text.find("inf"), std::string::npos) << text;
  nlohmann::json j;
  ASSERT_NO_THROW(j = nlohmann::json::parse(text)) << text;
  const auto& shapes = j["shapes"];
  // Only the first two shapes are certain. The huge box may be kept or left out, as long as every
  // coordinate written is a number.
  ASSERT_GE(shapes.size(), 2u);
  EXPECT_TRUE(shapes[0]["score"].is_null());
  EXPECT_TRUE(shapes[1]["score"].is_null());
  EXPECT_EQ(shapes[0]["label"], "bad\xef\xbf\xbd\xef\xbf\xbd utf8 \xef\xbf\xbd");
  for (const auto& s : shapes) {
    EXPECT_NE(s["label"], "nan");
    for (const auto& p : s["points"])
      for (const auto& v : p) EXPECT_TRUE(v.is_number()) << s.dump();
  }
}

TEST(V3LabelMe, ImagePathsAndSizes) {
  auto h = handle();
  fs::create_directories("data/images");
  // cv::Mat takes rows before columns, so this image is 40 wide and 30 high. Its size must win
  // over the 200 x 100 stored in the result.
  cv::imwrite("data/images/shot.png", cv::Mat(30, 40, CV_8UC3, cv::Scalar::all(9)));
  // Found next to the output directory under images/.
  zorvuSaveResult(h, {{"OD26", {bbox(5, 5, 2, 2)}}}, "data/out", "shot");
  auto j = nlohmann::json::parse(readFile("data/out/OD26/shot.json"));
  // The path is relative to the folder of the JSON file, data/out/OD26, so two steps up lead to
  // data.
  EXPECT_EQ(j["imagePath"], "../../images/shot.png");
  EXPECT_EQ(j["filename"], "shot.png");
  EXPECT_EQ(j["imageWidth"], 40);
  EXPECT_EQ(j["imageHeight"], 30);
  // Given explicitly.
  zorvuSaveResultWithImage(h, {{"OD26", {bbox(5, 5, 2, 2)}}}, "other", "x", "data/images/shot.png");
  j = nlohmann::json::parse(readFile("other/OD26/x.json"));
  EXPECT_EQ(j["imagePath"], "../../data/images/shot.png");
  // Missing and unreadable images.
  try {
    zorvuSaveResultWithImage(h, {}, "o2", "x", "nope.jpg");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "source image does not exist: " + (fs::current_path() / "nope.jpg").string());
  }
  // The file exists, so the save gets past the existence check and fails on decoding instead.
  writeFile("o3.jpg", "not a jpeg");
  try {
    zorvuSaveResultWithImage(h, {}, "o3", "x", "o3.jpg");
    FAIL();
  } catch (const std::runtime_error& e) {
    // rfind with position 0 tests for a prefix, leaving the rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("cannot read source image: ", 0), 0u);
  }
}

TEST(V3LabelMe, UnsafeNamesAreRefused) {
  auto h = handle();
  for (const char* name : {"", "a/b", "../up", "/abs"})
    EXPECT_EQ(invalidArg([&] {
                zorvuSaveResult(h, {{"OD26", {}}}, "out", name);
              }),
              "LabelMe result name must be a file stem")
        << name;
  // The lists are empty, so the head name has to be checked even when there is nothing to draw.
  for (const char* head : {"..", ".", "", "a/b", "a\\b", "tab\t", "cr\r", "del\x7f"}) {
    EXPECT_EQ(invalidArg([&] {
                zorvuSaveResult(h, {{head, {}}}, "out", "f");
              }),
              std::string("ZorvuV3 head name is not a safe directory name: ") + head)
        << head;
  }
  // Head ".." would have resolved out/../f.json to this path.
  EXPECT_FALSE(fs::exists("f.json"));
  // The explicit length keeps the embedded zero byte, which a plain C string would cut off,
  // leaving the harmless "nul".
  EXPECT_FALSE(safeHeadName(std::string("nul\0x", 5)));
  // Names packages carry are accepted: they cannot leave the output folder.
  for (const char* head : {"IS26", "my_head-2", "v1.2", "rot seg", "托盘", "..x", "x.."}) {
    EXPECT_TRUE(safeHeadName(head)) << head;
    zorvuSaveResult(h, {{head, {bbox(50, 40, 20, 10)}}}, "out", "f");
    EXPECT_TRUE(fs::is_regular_file(fs::path("out") / head / "f.json")) << head;
  }
}
