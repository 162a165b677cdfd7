// Soft-pack JSON dialects as pure functions: request reading, poses taken out
// of results (checked against Eigen poses and OpenCV rectangles), the reply
// texts (checked against Python's json.dumps) and the three codecs.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "rd_net_peer.h"
#include "wire/SoftpackJsonCommon.h"

using namespace result_dispatcher;
using namespace result_dispatcher::softpack;

namespace {

// The options given here become the trigger's configured options, which a request then overlays
// with its own. "cam0" and 2500 are what an accepted request carries when its payload names no
// target or timeout.
TriggerConfig Cfg(OptionMap options = {}) {
  TriggerConfig c;
  c.default_target = "cam0";
  c.timeout_ms = 2500;
  c.options = std::move(options);
  return c;
}

// "X" is the label put in front of each parse error, hence texts such as "X action must be 3D".
// The sequence number 7 becomes request_id "7" when the payload brings no id.
TcpTriggerRequest Parse(const std::string& payload, OptionMap options = {}, uint64_t seq = 7) {
  return ParseSoftpack3DRequest(payload, Cfg(std::move(options)), seq, "X");
}

// Returns a marker for a missing key, so an option that is present but empty cannot be mistaken
// for one that was never set.
std::string Opt(const TcpTriggerRequest& r, const std::string& key) {
  auto it = r.options.find(key);
  return it == r.options.end() ? std::string("<absent>") : it->second;
}

constexpr double kPi = 3.141592653589793;
double Rad(double deg) { return deg * kPi / 180.0; }

// A 4x4 transform, column by column, from a position and roll/pitch/yaw in
// degrees (R = Rz(yaw) Ry(pitch) Rx(roll)).
Json MatrixJson(double x, double y, double z, double roll, double pitch, double yaw) {
  // The rightmost factor acts first on a point: roll, then pitch, then yaw, then the translation.
  // Another order would build a different rotation, and the angles read back would no longer equal
  // the arguments.
  Eigen::Affine3d t = Eigen::Translation3d(x, y, z) * Eigen::AngleAxisd(Rad(yaw), Eigen::Vector3d::UnitZ()) *
                      Eigen::AngleAxisd(Rad(pitch), Eigen::Vector3d::UnitY()) *
                      Eigen::AngleAxisd(Rad(roll), Eigen::Vector3d::UnitX());
  const Eigen::Matrix4d m = t.matrix();
  Json arr = Json::array();
  // Eigen stores a Matrix4d by columns unless told otherwise, so data() yields the first column
  // first and the translation lands at elements 12, 13 and 14.
  for (int i = 0; i < 16; ++i) arr.push_back(m.data()[i]);  // column-major
  return arr;
}

// A Python float literal of exactly v.
std::string Num(double v) {
  char buf[64];
  // Seventeen significant digits are enough for a double to survive the trip through text
  // unchanged.
  std::snprintf(buf, sizeof(buf), "%.17g", v);
  std::string s = buf;
  // 800 prints as "800", which Python would read as an int and dump without a fraction. Appending
  // ".0" keeps it a float, as it is in the reply. A text with a point or an exponent is already a
  // float literal.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// What Python writes for a dict of the given members (values are Python
// literals), compact.
std::string PythonDump(const std::string& dict_literal) {
  // The literal ends up inside single quotes on a shell command line, so it must not contain a
  // single quote itself. Double quotes pass through. json.dumps keeps the members in the order
  // written, so a comparison with this text also checks member order, and stdout.write adds no
  // newline.
  const std::string cmd =
      "python3 -c 'import json,sys; sys.stdout.write(json.dumps(" + dict_literal + ", separators=(\",\", \":\")))'";
  return rdtest::Shell(cmd);
}

}  // namespace

// ---- request side ----

TEST(SoftpackRequest, FramingOfTheObject) {
  // Bytes before the first opening brace and after its matching closing brace are ignored, and
  // braces inside strings do not count. That is why the array row succeeds: its inner object is
  // what gets read. The action is compared without regard to case but is not trimmed, so "3d"
  // passes and " 3D" does not.
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
    std::string error;
    std::string target;
  } cases[] = {
      {"bare", R"({"action":"3D"})", true, "", "cam0"},
      {"header and tail", "\x7F\x7F{\"action\":\"3d\",\"target\":\"a\"}\r\nzz", true, "", "a"},
      {"braces in strings", R"(xx{"action":"3D","target":"a}b{\"}"}yy)", true, "", "a}b{\"}"},
      {"first object only", R"({"action":"3D","target":"one"}{"action":"no","target":"two"})", true, "", "one"},
      {"number", "3", false, "X request must be a JSON object", ""},
      {"empty", "", false, "X request must be a JSON object", ""},
      {"unclosed", R"({"action":"3D")", false, "X request must be a JSON object", ""},
      {"array", R"([{"action":"3D"}])", true, "", "cam0"},  // the object inside is the first one
      {"no action", R"({"type":1})", false, "X action must be 3D", ""},
      {"blank action", R"({"action":" 3D"})", false, "X action must be 3D", ""},
      {"other action", R"({"action":"2D"})", false, "X action must be 3D", ""},
      {"too deep", std::string(300, '[') + std::string(300, ']'), false, "X request must be a JSON object", ""},
  };
  for (const auto& c : cases) {
    TcpTriggerRequest r = Parse(c.payload);
    EXPECT_EQ(r.parse_ok, c.ok) << c.name;
    EXPECT_EQ(r.parse_error, c.error) << c.name;
    // For refused rows only the flag and the error text are compared; their target column is a
    // filler.
    if (c.ok) {
      EXPECT_EQ(r.target, c.target) << c.name;
      EXPECT_EQ(r.request_id, "7") << c.name;
      EXPECT_EQ(r.timeout_ms, 2500) << c.name;
      EXPECT_EQ(r.work_id, -1) << c.name;
      EXPECT_EQ(r.response_mode, "json") << c.name;
      // The stored action has one fixed spelling, even for the row whose payload says "3d".
      EXPECT_EQ(Opt(r, "softpack_action"), "3D") << c.name;
    }
  }
}

TEST(SoftpackRequest, TypeReadingAndEcho) {
  // softpack_type is the bare number, while type_json keeps the JSON spelling of the request,
  // quotes and blanks included, so that a reply can echo it. The template comes from a per-type
  // option if one is non-empty (an empty type_3_template gives way to template_3), otherwise from
  // prefix, number and suffix, as in "tp_3_s". With none of these set it is the number alone.
  struct Case {
    std::string type_member;  // inserted as "type":<this>; empty = absent
    OptionMap options;
    bool ok;
    std::string softpack_type, type_json, active_template;
  } cases[] = {
      {"", {}, true, "1", "1", "1"},
      {"2", {}, true, "2", "2", "2"},
      {"\"2\"", {}, true, "2", "\"2\"", "2"},
      {"\" 12abc\"", {}, true, "12", "\" 12abc\"", "12"},
      {"", {{"default_softpack_type", "5"}}, true, "5", "5", "5"},
      {"", {{"default_softpack_type", "0"}, {"default_type", "4"}}, true, "4", "4", "4"},
      {"3", {{"softpack_type_3_template", "bag_a"}}, true, "3", "3", "bag_a"},
      {"3", {{"type_3_template", ""}, {"template_3", "t3"}}, true, "3", "3", "t3"},
      {"3", {{"template_prefix", "tp_"}, {"template_suffix", "_s"}}, true, "3", "3", "tp_3_s"},
      {"2.0", {}, false, "", "", ""},
      {"0", {}, false, "", "", ""},
      {"-1", {}, false, "", "", ""},
      {"\"abc\"", {}, false, "", "", ""},
      {"true", {}, false, "", "", ""},
      {"null", {}, false, "", "", ""},
      {"[2]", {}, false, "", "", ""},
      {"4294967298", {}, false, "", "", ""},  // beyond 32 bits: not the low bits 2
  };
  for (const auto& c : cases) {
    // The type text is pasted in without added quotes, so each row decides its own JSON type: 2 is
    // a number, "\"2\"" a string. An empty text leaves the member out, which brings in the
    // configured defaults. There a default_softpack_type of "0" is passed over as not positive and
    // default_type 4 is used.
    const std::string payload =
        c.type_member.empty() ? R"({"action":"3D"})" : R"({"action":"3D","type":)" + c.type_member + "}";
    TcpTriggerRequest r = Parse(payload, c.options);
    EXPECT_EQ(r.parse_ok, c.ok) << payload;
    if (!c.ok) {
      EXPECT_EQ(r.parse_error, "X type must be a positive integer") << payload;
      continue;
    }
    EXPECT_EQ(Opt(r, "softpack_type"), c.softpack_type) << payload;
    EXPECT_EQ(Opt(r, "softpack_type_json"), c.type_json) << payload;
    EXPECT_EQ(RequestSoftpackTypeJson(r), c.type_json) << payload;
    // Compared as text, so member order and spacing inside param are part of the expectation.
    EXPECT_EQ(r.param, R"({"active_template":")" + c.active_template + R"(","save":false})") << payload;
  }
  // The type is read before the action: a refused action keeps it.
  TcpTriggerRequest r = Parse(R"({"action":"2D","type":4})");
  EXPECT_FALSE(r.parse_ok);
  // The formal codec's error reply relies on this: a refused "2D" request with type 4 is still
  // answered with type 4.
  EXPECT_EQ(RequestSoftpackTypeJson(r), "4");
}

TEST(SoftpackRequest, MembersIntoTheRequest) {
  TcpTriggerRequest r =
      Parse(R"({"action":"3D","request_id":4294967297,"target":"t","camera":"c","camera_id":9,"algorithm_type":"12",)"
            R"("options":{"a":{"b":1},"t":true,"f":1.5,"n":-3,"softpack_type":"9","reply_scope":"all"},)"
            R"("send_count":2,"pose_decimals":1,"unlisted":5,"type":2})",
            {{"algorithm_type", "7"}, {"keep", "k"}});
  ASSERT_TRUE(r.parse_ok);
  // 4294967297 is 2^32 + 1; an id squeezed into 32 bits would come out as "1".
  EXPECT_EQ(r.request_id, "4294967297");
  // With target, camera and camera_id all present, camera_id decides, and its number 9 becomes
  // text. Between the first two, camera beats target, as a row further down shows with camera
  // written first.
  EXPECT_EQ(r.target, "9");
  // The request's value, here a numeric string, replaces the 7 from the trigger options.
  EXPECT_EQ(r.algorithm_type, 12);
  // Option values are flattened to text: objects as compact JSON, booleans as words, and the
  // fraction 1.5 with six decimals.
  EXPECT_EQ(Opt(r, "a"), R"({"b":1})");
  EXPECT_EQ(Opt(r, "t"), "true");
  EXPECT_EQ(Opt(r, "f"), "1.500000");
  EXPECT_EQ(Opt(r, "n"), "-3");
  // Certain top-level members, such as send_count and pose_decimals, are copied into the options.
  // A member outside that set is dropped, as "unlisted" shows.
  EXPECT_EQ(Opt(r, "send_count"), "2");
  EXPECT_EQ(Opt(r, "pose_decimals"), "1");
  EXPECT_EQ(Opt(r, "unlisted"), "<absent>");
  // Trigger options that the request does not mention stay in place beneath the request's own.
  EXPECT_EQ(Opt(r, "keep"), "k");
  EXPECT_EQ(Opt(r, "reply_scope"), "all");
  EXPECT_EQ(Opt(r, "softpack_type"), "2");  // the options object cannot change it

  // An algorithm_type that is no integer or does not fit 32 bits is ignored in a request, so the
  // configured 7 stays. The configured value itself is cut to 32 bits: 4294967299 is 2^32 + 3 and
  // gives 3. With neither present the value is 1.
  struct Case {
    std::string members;
    OptionMap options;
    std::string target;
    int algorithm_type;
  } cases[] = {
      {R"("target":{"a":1})", {}, "cam0", 1},  // an object keeps the previous target
      {R"("camera":"c","target":"t")", {}, "c", 1},
      {R"("algorithm_type":5000000000)", {{"algorithm_type", "7"}}, "cam0", 7},  // out of range: ignored
      {R"("algorithm_type":2.5)", {{"algorithm_type", "7"}}, "cam0", 7},
      {R"("algorithm_type":-4)", {}, "cam0", -4},
      {"", {{"algorithm_type", "4294967299"}}, "cam0", 3},  // the configured one is stored in 32 bits
  };
  for (const auto& c : cases) {
    // The comma is added only when members follow, since a trailing comma would make the payload
    // invalid JSON and the request would be refused.
    const std::string payload = R"({"action":"3D")" + (c.members.empty() ? "" : "," + c.members) + "}";
    TcpTriggerRequest q = Parse(payload, c.options);
    ASSERT_TRUE(q.parse_ok) << payload;
    EXPECT_EQ(q.target, c.target) << payload;
    EXPECT_EQ(q.algorithm_type, c.algorithm_type) << payload;
  }
}

TEST(SoftpackRequest, OptionReaders) {
  // Leading blanks and trailing text are tolerated, so " 7" and "7x" both read as 7. A text
  // without digits, an empty one, or one beyond the int range such as 99999999999 yields the
  // fallback.
  const OptionMap o = {{"sp7", " 7"}, {"7x", "7x"}, {"x", "x"}, {"big", "99999999999"}, {"neg", "-3"}, {"e", ""}};
  struct Case {
    const char* key;
    int expected;
  } ints[] = {{"sp7", 7}, {"7x", 7}, {"x", -1}, {"big", -1}, {"neg", -3}, {"e", -1}, {"absent", -1}};
  for (const auto& c : ints) EXPECT_EQ(OptionInt(o, c.key, -1), c.expected) << c.key;
  // Keys are tried in the order listed. "x" holds no number and "neg" is -3, so both are passed
  // over before a positive 7 is found.
  EXPECT_EQ(FirstPositiveOptionInt(o, {"x", "neg", "7x", "sp7"}, 9), 7);
  EXPECT_EQ(FirstPositiveOptionInt(o, {"x", "neg"}, 9), 9);
  // An empty value counts as present; the fallback is for a missing key only.
  EXPECT_EQ(OptionString(o, "e", "fb"), "");
  EXPECT_EQ(OptionString(o, "absent", "fb"), "fb");

  // Names are read trimmed and without regard to case. An unknown word such as "bogus" passes the
  // decision to the next key, while "right" settles it against a later coord_system of "left".
  // negate_x set to 1 still gives left-handed output beside "right". The fallback applies when
  // nothing decides.
  struct Hand {
    OptionMap options;
    bool fallback;
    bool left;
  } hands[] = {
      {{}, false, false},
      {{}, true, true},
      {{{"coordinate_system", " LEFT "}}, false, true},
      {{{"coordinate_system", "bogus"}, {"coord_system", "left"}}, false, true},
      {{{"coordinate_system", "right"}, {"coord_system", "left"}}, true, false},
      {{{"coordinate_system", "right"}, {"negate_x", "1"}}, false, true},
      {{{"output_coordinate_system", "custom"}, {"left_handed", "no"}}, false, false},
      {{{"left_hand_coordinate", "yes"}, {"left_handed", "maybe"}}, false, true},
  };
  for (const auto& h : hands) EXPECT_EQ(LeftHandCoordinateEnabled(h.options, h.fallback), h.left);
  EXPECT_TRUE(SizeOutputEnabled({{"include_size", "1"}}, false));
  // When the two switches disagree, append_size overrides include_size, and it also overrides a
  // default of true.
  EXPECT_FALSE(SizeOutputEnabled({{"include_size", "1"}, {"append_size", "off"}}, true));

  EXPECT_EQ(TrimAscii("\v\f 3D \r\n"), "3D");
  // Only A to Z change; the two bytes of the UTF-8 letter after them must stay as they are.
  EXPECT_EQ(LowerAscii("AbC\xC3\x89"), "abc\xC3\x89");
  const std::string printable(200, 'a');
  // The limit counts payload characters, and the dots come on top: 200 characters cut at 160 give
  // a preview of 163.
  EXPECT_EQ(PreviewPayload(printable, 160), std::string(160, 'a') + "...");
  // Line breaks and tabs become visible two-character escapes, and other unprintable bytes become
  // question marks, so a preview stays on one line.
  EXPECT_EQ(PreviewPayload("a\r\n\tb\x7F\x80", 160), "a\\r\\n\\tb??");
  EXPECT_EQ(PreviewPayload("abc", 2), "ab...");
  EXPECT_EQ(ExtractFirstJsonObject(std::string("no brace")), "");
  // The two backslashes are one escaped backslash, so the quote after them ends the string and the
  // next brace closes the object. Taking that quote as escaped would run past the end.
  EXPECT_EQ(ExtractFirstJsonObject(std::string(R"(a{"k":"\\"}b)")), R"({"k":"\\"})");
}

// ---- poses ----

TEST(SoftpackPoses, MatrixAnglesMatchTheEigenPose) {
  // Pitch stays strictly between -90 and 90 degrees, where roll and yaw are unique and can be
  // compared directly; at exactly 90 only a combination of the two is defined. The rolls and yaws
  // beyond 90 check that the right quadrant is recovered.
  struct P {
    double x, y, z, roll, pitch, yaw;
  } poses[] = {
      {100, 200, 300, 0, 0, 0},   {-12.5, 3.25, 900, 10, 20, 30}, {1, 2, 3, -170, 45, 135},
      {0, 0, 0, 89, -60, -179.5}, {5, 5, 5, 0, 89.9, 0},          {7, -8, 9, 33.3, -12.1, 91.7},
  };
  for (const auto& p : poses) {
    Pose out;
    ASSERT_TRUE(ExtractMatrixPose(MatrixJson(p.x, p.y, p.z, p.roll, p.pitch, p.yaw), out));
    EXPECT_NEAR(out.x, p.x, 1e-9);
    EXPECT_NEAR(out.y, p.y, 1e-9);
    EXPECT_NEAR(out.z, p.z, 1e-9);
    EXPECT_NEAR(out.roll, p.roll, 1e-9);
    EXPECT_NEAR(out.pitch, p.pitch, 1e-9);
    EXPECT_NEAR(out.yaw, p.yaw, 1e-9);
    EXPECT_EQ(out.rz, out.yaw);
  }
  // A matrix with a non-number among the elements read is no pose.
  Json bad = MatrixJson(1, 2, 3, 0, 0, 0);
  // Element 6 is the third row of the second column, part of the rotation. A numeric string does
  // not count as a number here, although x, y and z of an object pose may be strings.
  bad[6] = "0";
  Pose out;
  EXPECT_FALSE(ExtractMatrixPose(bad, out));
  EXPECT_FALSE(ExtractMatrixPose(Json::array({1, 2, 3}), out));
  // The identity with a translation: all angles 0, pitch written as -0.0.
  Json id = Json::array();
  // Indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix.
  for (int i = 0; i < 16; ++i) id.push_back(i % 5 == 0 ? 1 : 0);
  id[12] = 100;
  id[13] = 200;
  id[14] = 300;
  const std::vector<Pose> poses1 = ExtractPoses(id.dump(), Cfg());
  ASSERT_EQ(poses1.size(), 1u);
  // The comparison is on text because -0.0 equals 0.0 as a number, so a numeric check could not
  // see the sign. It also shows the integer elements being written as floats.
  EXPECT_EQ(BuildPoseArray(poses1, {{"pos_output_order", "x,y,z,roll,pitch,yaw"}}, false, false).dump(),
            "[100.0,200.0,300.0,0.0,-0.0,0.0]");
}

TEST(SoftpackPoses, ResultShapes) {
  const Json m1 = MatrixJson(1, 2, 3, 0, 0, 30);
  const Json m2 = MatrixJson(4, 5, 6, 0, 0, -45);
  // A result may be one pose or a list, bare or under "results", and a list may mix matrices,
  // position arrays and objects. An unusable item is skipped without ending the list. A limit that
  // is not positive is passed over, so a send_count of 0 leaves the choice to result_count 2.
  struct Case {
    const char* name;
    std::string result;
    OptionMap options;
    std::vector<std::vector<double>> xyzrz;  // x, y, z, rz per pose
  } cases[] = {
      {"one pos array", "[1,2,3,45]", {}, {{1, 2, 3, 45}}},
      {"pos arrays", "[[1,2,3,4],[5,6,7,8]]", {}, {{1, 2, 3, 4}, {5, 6, 7, 8}}},
      {"matrix in a list", Json::array({m1}).dump(), {}, {{1, 2, 3, 30}}},
      {"results of matrices", Json{{"results", Json::array({m1, m2})}}.dump(), {}, {{1, 2, 3, 30}, {4, 5, 6, -45}}},
      {"objects",
       R"({"results":[{"rot_matrix":)" + m1.dump() + R"(},{"pos":[7,8,9,10]},{"X":1,"Y":"2.5","z":3}]})",
       {},
       {{1, 2, 3, 30}, {7, 8, 9, 10}, {1, 2.5, 3, 0}}},
      {"limit", "[[1,2,3,4],[5,6,7,8],[9,9,9,9]]", {{"send_count", "1"}}, {{1, 2, 3, 4}}},
      {"limit chain",
       "[[1,2,3,4],[5,6,7,8],[9,9,9,9]]",
       {{"send_count", "0"}, {"result_count", "2"}},
       {{1, 2, 3, 4}, {5, 6, 7, 8}}},
      {"bad items skipped", R"([[1,2,3],{"x":1},"s",[1,2,3,4]])", {}, {{1, 2, 3, 4}}},
      {"a single object", R"({"x":1,"y":2,"z":3,"rz":4})", {}, {{1, 2, 3, 4}}},
      {"not JSON", "nope", {}, {}},
      {"empty results", R"({"results":[]})", {}, {}},
      {"number", "5", {}, {}},
  };
  for (const auto& c : cases) {
    const std::vector<Pose> poses = ExtractPoses(c.result, Cfg(c.options));
    // This must be an ASSERT: the loop below indexes both lists by the same i and would read out
    // of bounds if their lengths differed.
    ASSERT_EQ(poses.size(), c.xyzrz.size()) << c.name;
    for (size_t i = 0; i < poses.size(); ++i) {
      EXPECT_NEAR(poses[i].x, c.xyzrz[i][0], 1e-9) << c.name;
      EXPECT_NEAR(poses[i].y, c.xyzrz[i][1], 1e-9) << c.name;
      EXPECT_NEAR(poses[i].z, c.xyzrz[i][2], 1e-9) << c.name;
      EXPECT_NEAR(poses[i].rz, c.xyzrz[i][3], 1e-9) << c.name;
    }
  }
}

TEST(SoftpackPoses, PositionArraysAndObjectSpellings) {
  // The array length selects the layout: four elements are x, y, z and rz; six add length and
  // width; eight hold x, y, z, roll, pitch, yaw, length and width. For objects, yaw is preferred
  // to rz, and a named size member replaces one taken from an embedded array, so "len" 100
  // overrides the 80 while width 20 stays.
  struct Case {
    const char* item;
    double x, roll, pitch, yaw, length, width;
    bool has_size;
  } cases[] = {
      {"[1,2,3,40]", 1, 0, 0, 40, 0, 0, false},
      {"[1,2,3,40,100,30]", 1, 0, 0, 40, 100, 30, true},
      {"[1,2,3,10,20,30,100,30]", 1, 10, 20, 30, 100, 30, true},
      {"[1,2,3,10,20,\"x\",100,30]", 1, 10, 20, 10, 0, 0, false},  // element 5 not a number: size from 4 and 5 fails
      {R"({"X":1,"y":2,"Z":3,"Yaw":30})", 1, 0, 0, 30, 0, 0, false},
      {R"({"x":1,"y":2,"z":3,"rz":30})", 1, 0, 0, 30, 0, 0, false},
      {R"({"x":1,"y":2,"z":3,"yaw":10,"rz":20})", 1, 0, 0, 10, 0, 0, false},
      {R"({"x":"1.5abc","y":2,"z":3,"RX":5,"r_y":6,"RZ":7,"Length":90,"w":40})", 1.5, 5, 6, 7, 90, 40, true},
      {R"({"pose":[1,2,3,9],"roll":1,"box_size":[50,20]})", 1, 1, 0, 9, 50, 20, true},
      {R"({"pos":[1,2,3,9,80,20],"len":100})", 1, 0, 0, 9, 100, 20, true},  // length found without width: written
      // A text that reads as infinite or not-a-number is no number: the next
      // spelling is used.
      {R"({"x":"nan","X":4,"y":"inf","Y":2,"z":3})", 4, 0, 0, 0, 0, 0, false},
      {R"({"x":1,"y":2,"corners":[[0,0],[100,0],[100,40],[0,40]]})", 0, 0, 0, 0, 0, 0, false},  // no z: no pose
  };
  for (const auto& c : cases) {
    Pose p;
    const Json item = Json::parse(c.item);
    const bool ok = item.is_array() ? ExtractPosArray(item, p) : ExtractObjectPose(item, p);
    // The expected refusal is recognised by the word "corners" in the item, not by a column of the
    // table. Another row that should be refused needs that word too, or a column of its own.
    if (std::string(c.item).find("corners") != std::string::npos) {
      EXPECT_FALSE(ok) << c.item;
      continue;
    }
    ASSERT_TRUE(ok) << c.item;
    EXPECT_DOUBLE_EQ(p.x, c.x) << c.item;
    EXPECT_DOUBLE_EQ(p.roll, c.roll) << c.item;
    EXPECT_DOUBLE_EQ(p.pitch, c.pitch) << c.item;
    EXPECT_DOUBLE_EQ(p.yaw, c.yaw) << c.item;
    // Whichever spelling supplied the angle, rz and yaw must hold the same value, because output
    // fields can read either one.
    EXPECT_DOUBLE_EQ(p.rz, p.yaw) << c.item;
    EXPECT_EQ(p.has_size, c.has_size) << c.item;
    EXPECT_DOUBLE_EQ(p.length, c.length) << c.item;
    EXPECT_DOUBLE_EQ(p.width, c.width) << c.item;
  }
}

TEST(SoftpackPoses, RectangleSizesMatchMinAreaRect) {
  struct Case {
    double cx, cy, length, width, angle_deg;
  } cases[] = {{50, 20, 100, 40, 0}, {0, 0, 100, 40, 30}, {300, -120, 64.5, 48.25, 30}, {10, 10, 30, 80, 75}};
  for (const auto& c : cases) {
    const double a = Rad(c.angle_deg);
    // (ux, uy) is the unit vector along the length; (-uy, ux), at right angles to it, runs along
    // the width.
    const double ux = std::cos(a), uy = std::sin(a);
    std::vector<cv::Point2f> cv_pts;
    Json corners = Json::array();
    // The sign pairs walk round the rectangle, so neighbouring corners share a side. For the first
    // case they give (0,0), (100,0), (100,40) and (0,40).
    for (const auto& s : {std::pair<int, int>{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}) {
      const double px = c.cx + s.first * c.length / 2 * ux - s.second * c.width / 2 * uy;
      const double py = c.cy + s.first * c.length / 2 * uy + s.second * c.width / 2 * ux;
      corners.push_back(Json::array({px, py}));
      cv_pts.emplace_back(static_cast<float>(px), static_cast<float>(py));
    }
    const cv::RotatedRect rect = cv::minAreaRect(cv_pts);
    // OpenCV's width and height can swap with the angle, so the sides are sorted before comparing.
    // The extractor likewise calls the longer side length: the 30 by 80 case must give length 80
    // and width 30.
    const double ref_len = std::max(rect.size.width, rect.size.height);
    const double ref_wid = std::min(rect.size.width, rect.size.height);
    Pose p;
    ASSERT_TRUE(ExtractRectPointSize(corners, p));
    // The tolerance is relative because OpenCV works on the float copies of the corners, while the
    // extractor gets the doubles.
    EXPECT_NEAR(p.length, ref_len, 1e-3 * ref_len);
    EXPECT_NEAR(p.width, ref_wid, 1e-3 * ref_wid);
    // The same corners as objects, under a key of a result object.
    Json objs = Json::array();
    // Mixed-case keys are deliberate here, as X and y are both accepted. The values are the same
    // doubles as before, so the sizes must agree closely rather than within the OpenCV tolerance.
    for (const Json& pt : corners) objs.push_back(Json{{"X", pt[0]}, {"y", pt[1]}});
    Pose q;
    ASSERT_TRUE(ExtractRectPointSize(Json{{"rectpoints", objs}}, q));
    EXPECT_DOUBLE_EQ(q.length, p.length);
    EXPECT_DOUBLE_EQ(q.width, p.width);
  }
  Pose two;
  // Two points are taken as opposite corners of an upright box: the differences are 10 in x and 40
  // in y, and the larger becomes the length.
  ASSERT_TRUE(ExtractRectPointSize(Json::parse("[[10,10],[0,50]]"), two));
  EXPECT_EQ(two.length, 40);
  EXPECT_EQ(two.width, 10);
  Pose same;
  // Coinciding corners have no extent, so the call fails and has_size stays false.
  EXPECT_FALSE(ExtractRectPointSize(Json::parse("[[5,5],[5,5],[5,5],[5,5]]"), same));
  EXPECT_FALSE(same.has_size);
  Pose one;
  EXPECT_FALSE(ExtractRectPointSize(Json::parse("[[5,5]]"), one));
  // Corners far out give a finite size, not an overflow to infinity.
  Pose far;
  // Squaring 1e200 would give 1e400, above the largest double of about 1.8e308, so the side length
  // cannot come from a plain sum of squares.
  ASSERT_TRUE(ExtractRectPointSize(Json::parse("[[0,0],[1e200,0],[1e200,1e199],[0,1e199]]"), far));
  EXPECT_DOUBLE_EQ(far.length, 1e200);
  EXPECT_DOUBLE_EQ(far.width, 1e199);
}

TEST(SoftpackPoses, WrappingsAndSizeLists) {
  const std::string inner = R"({"results":[[1,2,3,4]]})";
  // Each level wraps the previous one as a string in "result" or an object
  // in "results"; four levels unwrap, a fifth does not.
  std::vector<std::string> levels = {inner};
  // levels[0] is the unwrapped text and each pass adds one wrapper, so an index into levels equals
  // its nesting depth. Five passes reach depth 5, the first that must yield no pose.
  for (int i = 0; i < 5; ++i) {
    const Json prev = Json::parse(levels.back());
    // Even passes embed the previous level as an escaped string, odd passes as a parsed object, so
    // both forms count towards the same depth limit.
    levels.push_back(i % 2 == 0 ? Json{{"result", levels.back()}}.dump() : Json{{"result", prev}}.dump());
  }
  for (size_t depth = 0; depth < levels.size(); ++depth) {
    const size_t n = ExtractPoses(levels[depth], Cfg()).size();
    EXPECT_EQ(n, depth <= 4 ? 1u : 0u) << "depth " << depth;
  }
  // "results" holding a string with an array keeps the other members.
  const Json j = UnwrapResultJson(R"({"results":"[[1,2,3,4],[5,6,7,8]]","sizes":[[100,40]]})");
  ASSERT_TRUE(j["results"].is_array());
  ASSERT_TRUE(j.contains("sizes"));
  const std::vector<Pose> poses = ExtractPoses(j.dump(), Cfg());
  ASSERT_EQ(poses.size(), 2u);
  EXPECT_TRUE(poses[0].has_size);
  EXPECT_EQ(poses[0].length, 100);
  EXPECT_EQ(poses[0].width, 40);
  // Sizes are matched to poses by index. The list has one entry for two poses, so the second stays
  // without a size.
  EXPECT_FALSE(poses[1].has_size);
  // "results" holding a string with an object unwraps into it.
  const std::vector<Pose> viaString = ExtractPoses(Json{{"results", inner}}.dump(), Cfg());
  EXPECT_EQ(viaString.size(), 1u);
  // A size item replaces the pose's own size; one without size keeps it.
  const std::vector<Pose> sized =
      ExtractPoses(R"({"results":[{"x":1,"y":2,"z":3,"length":9,"width":8},{"x":1,"y":2,"z":3,"length":9,"width":8}],)"
                   R"("result_rectpoints":[[[0,0],[100,0],[100,40],[0,40]],{"nothing":1}]})",
                   Cfg());
  ASSERT_EQ(sized.size(), 2u);
  EXPECT_EQ(sized[0].length, 100);
  EXPECT_EQ(sized[0].width, 40);
  EXPECT_EQ(sized[1].length, 9);
  EXPECT_EQ(sized[1].width, 8);
}

TEST(SoftpackReply, FieldsDecimalsAndHandedness) {
  Pose p;
  p.x = 1.26;
  p.y = 2.0;
  p.z = 3.0;
  // Both are set because extracted poses hold them equal, and the default order prints rz while
  // the roll/pitch/yaw order prints yaw.
  p.rz = p.yaw = 45.04;
  p.roll = 1.5;
  p.pitch = -1.5;
  // Field names may be separated by commas, blanks or bars, or given as a JSON array in text. Case
  // and punctuation are ignored, so "Center-X" means x, and the 7 in that array is skipped. A
  // blank list passes to the next option; one with no known name gives the default x, y, z, rz. A
  // pose_decimals of 400 would need a scale of 10^400, beyond any double, yet 1.26 must still come
  // out.
  struct Case {
    OptionMap options;
    bool size_default;
    std::string expected;
  } cases[] = {
      {{}, false, "[1.26,2.0,3.0,45.04]"},
      {{{"pose_decimals", "1"}}, false, "[1.3,2.0,3.0,45.0]"},
      {{{"pose_decimals", "-1"}}, false, "[1.26,2.0,3.0,45.04]"},
      {{{"pose_decimals", "0"}, {"pos_output_order", "roll pitch"}}, false, "[2.0,-2.0]"},
      {{{"pos_output_order", "z,x"}}, false, "[3.0,1.26]"},
      {{{"pos_output_order", "x x"}}, false, "[1.26,1.26]"},
      {{{"pos_output_order", "bogus"}}, false, "[1.26,2.0,3.0,45.04]"},
      {{{"pos_output_order", R"(["Center-X","THETA",7])"}}, false, "[1.26,45.04]"},
      {{{"output_fields", "  "}, {"pos_fields", "tz|ty"}}, false, "[3.0,2.0]"},
      {{{"include_rpy", "1"}}, false, "[1.26,2.0,3.0,1.5,-1.5,45.04]"},
      {{}, true, "[1.26,2.0,3.0,45.04,0.0,0.0]"},
      {{{"coordinate_system", "left"}}, false, "[-1.26,2.0,3.0,45.04]"},
      {{{"pose_decimals", "400"}}, false, "[1.26,2.0,3.0,45.04]"},
      {{{"pose_decimals", "2147483647"}}, false, "[1.26,2.0,3.0,45.04]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildPoseArray({p}, c.options, false, c.size_default).dump(), c.expected);
  }
  Pose zero;
  // Left-handed output, here the default passed in, negates x even when it is zero; comparing text
  // makes the sign visible.
  EXPECT_EQ(BuildPoseArray({zero}, {{"pos_output_order", "x"}}, true, false).dump(), "[-0.0]");
  Pose sized;
  sized.length = 100.456;
  sized.width = 40.444;
  sized.has_size = true;
  // Length and width follow size_decimals, not pose_decimals: 100.456 becomes 100.46, where zero
  // decimals would have given 100.0.
  EXPECT_EQ(BuildPoseArray({sized}, {{"pos_output_order", "l,w"}, {"pose_decimals", "0"}, {"size_decimals", "2"}},
                           false, false)
                .dump(),
            "[100.46,40.44]");

  // Rounding is std::round (halves away from zero) at the requested scale.
  const double values[] = {1.5, -1.5, 2.5, 0.125, -0.125, 123.4567891, -0.0005, 1e6 + 0.5};
  for (int d = 0; d <= 6; ++d) {
    for (double v : values) {
      Pose q;
      q.x = v;
      double s = 1.0;
      // Powers of ten up to 10^6 are exact in a double, so the scale carries no error. At two
      // decimals 0.125 scales to exactly 12.5 and rounds to 13, giving 0.13, where rounding halves
      // to even would give 0.12.
      for (int i = 0; i < d; ++i) s *= 10.0;
      const Json arr =
          BuildPoseArray({q}, {{"pos_output_order", "x"}, {"pose_decimals", std::to_string(d)}}, false, false);
      EXPECT_EQ(arr[0].get<double>(), std::round(v * s) / s) << v << " at " << d;
    }
  }
}

TEST(SoftpackReply, TextsMatchPython) {
  std::vector<Pose> poses(2);
  poses[0].x = 100.5;
  poses[0].y = -20.25;
  poses[0].z = 800;
  poses[0].rz = 30.123;
  poses[1].x = -0.001;
  poses[1].y = 1e5;
  poses[1].z = 3.3;
  poses[1].rz = -179.9;
  const Json arr = BuildPoseArray(poses, {}, false, false);
  std::string literal = "[";
  // The literal is built from values already rounded in arr, so this test compares number
  // formatting and member order, not rounding.
  for (size_t i = 0; i < arr.size(); ++i) literal += (i ? "," : "") + Num(arr[i].get<double>());
  literal += "]";
  EXPECT_EQ(BuildPosResultJson(2, arr), PythonDump("{\"result\": 2, \"pos\": " + literal + "}"));
  EXPECT_EQ(BuildProtocolJson(2, "3", arr), PythonDump("{\"result\": 2, \"type\": 3, \"pos\": " + literal + "}"));
  EXPECT_EQ(BuildProtocolJson(2, "\"3\"", arr),
            PythonDump("{\"result\": 2, \"type\": \"3\", \"pos\": " + literal + "}"));
  // An empty type text becomes the number 0, while text that is not JSON, such as abc below, is
  // written as a quoted string.
  EXPECT_EQ(BuildProtocolJson(1, "", Json::array({1.0})), PythonDump("{\"result\": 1, \"type\": 0, \"pos\": [1.0]}"));
  EXPECT_EQ(BuildProtocolJson(1, "abc", Json::array()), PythonDump("{\"result\": 1, \"type\": \"abc\", \"pos\": []}"));

  const std::string failure = BuildPosResultFailureJson();
  // The zeros of the failure reply are integers, written 0, unlike the 0.0 style of pose values in
  // a success reply. The Pendrel form adds two leading 0x7F bytes, which makes 30 bytes out of 28.
  EXPECT_EQ(failure, "{\"result\":0,\"pos\":[0,0,0,0]}");
  EXPECT_EQ(failure.size(), 28u);
  EXPECT_EQ(BuildPendrelFailureReply(), std::string("\x7F\x7F") + failure);
  EXPECT_EQ(BuildPendrelFailureReply().size(), 30u);
  EXPECT_EQ(BuildFailureJson("2"), "{\"result\":0,\"type\":2,\"pos\":[0,0,0,0]}");
}

// ---- the three codecs ----

TEST(SoftpackCodecs, PendrelReplies) {
  const TriggerConfig cfg = Cfg();
  const TriggerResponse two{0, "ok", "[[1.23456,2,3,10],[4,5,6,20]]"};
  // A hex escape takes in every hex digit that follows it. The brace ends it here, but a digit or
  // a letter from a to f placed there would become part of the escape.
  TcpTriggerRequest req = ParsePendrelRequest("\x7F\x7F{\"action\":\"3D\"}", cfg, 1);
  ASSERT_TRUE(req.parse_ok);
  // "result" counts poses, not numbers: two poses give eight values in one flat list. Without a
  // pose_decimals option values have three decimals, so 1.23456 becomes 1.235.
  EXPECT_EQ(BuildPendrelReply(req, two, cfg), "\x7F\x7F{\"result\":2,\"pos\":[1.235,2.0,3.0,10.0,4.0,5.0,6.0,20.0]}");
  // A failed run gives the failure reply even with poses.
  EXPECT_EQ(BuildPendrelReply(req, TriggerResponse{-1, "bad", two.result}, cfg), BuildPendrelFailureReply());
  // A successful run without a single pose is answered like a failed one.
  EXPECT_EQ(BuildPendrelReply(req, TriggerResponse{0, "ok", "{}"}, cfg), BuildPendrelFailureReply());
  // The limit comes from the trigger options only.
  TcpTriggerRequest limited = ParsePendrelRequest(R"({"action":"3D","send_count":1})", cfg, 2);
  // Offset 3 is the position after the two header bytes and the opening brace. The count stays 2
  // although the request asked for 1.
  EXPECT_EQ(BuildPendrelReply(limited, two, cfg).find("\"result\":2"), 3u);
  const TriggerConfig one = Cfg({{"send_count", "1"}});
  TcpTriggerRequest r1 = ParsePendrelRequest(R"({"action":"3D"})", one, 3);
  EXPECT_EQ(BuildPendrelReply(r1, two, one), "\x7F\x7F{\"result\":1,\"pos\":[1.235,2.0,3.0,10.0]}");
  // Left-handed output from the request.
  TcpTriggerRequest left = ParsePendrelRequest(R"({"action":"3D","options":{"coordinate_system":"left"}})", cfg, 4);
  // rfind with position 0 can match only at the very start, so a result of 0 means the reply
  // begins with this text.
  EXPECT_EQ(BuildPendrelReply(left, two, cfg).rfind("\x7F\x7F{\"result\":2,\"pos\":[-1.235,2.0,", 0), 0u);
  // A refused request: the error reply is the failure reply.
  TcpTriggerRequest bad = ParsePendrelRequest(R"({"type":1})", cfg, 5);
  EXPECT_FALSE(bad.parse_ok);
  EXPECT_EQ(bad.parse_error, "Pendrel softpack action must be 3D");
}

TEST(SoftpackCodecs, PlainAndFormalReplies) {
  const TriggerConfig cfg = Cfg();
  const TriggerResponse three{0, "ok", "[[1,2,3,4],[5,6,7,8],[9,10,11,12]]"};
  TcpTriggerRequest plain = ParsePlainSoftpackRequest("\x7F\x7F{\"action\":\"3D\",\"send_count\":1}", cfg, 1);
  ASSERT_TRUE(plain.parse_ok);
  // The plain dialect accepts the 0x7F header but does not send one. Unlike the Pendrel reply, it
  // honours the request's send_count and keeps one pose of three.
  EXPECT_EQ(BuildPlainSoftpackReply(plain, three, cfg), "{\"result\":1,\"pos\":[1.0,2.0,3.0,4.0]}");
  TcpTriggerRequest zero = ParsePlainSoftpackRequest(R"({"action":"3D","type":0})", cfg, 2);
  EXPECT_EQ(zero.parse_error, "plain softpack type must be a positive integer");

  // The type is echoed in the form it arrived in, so 3 and "3" give different replies, and a
  // configured default is echoed as a number. The failed run still names its type.
  // max_result_count from the request also limits the poses, here to two of three.
  struct Case {
    std::string payload;
    OptionMap options;
    TriggerResponse response;
    std::string reply;
  } cases[] = {
      {R"({"action":"3D","type":3})", {}, {0, "ok", "[1,2,3,4]"}, R"({"result":1,"type":3,"pos":[1.0,2.0,3.0,4.0]})"},
      {R"({"action":"3D","type":"3"})",
       {},
       {0, "ok", "[1,2,3,4]"},
       R"({"result":1,"type":"3","pos":[1.0,2.0,3.0,4.0]})"},
      {R"({"action":"3D"})",
       {{"default_softpack_type", "5"}},
       {0, "ok", "[1,2,3,4]"},
       R"({"result":1,"type":5,"pos":[1.0,2.0,3.0,4.0]})"},
      {R"({"action":"3D","type":2})", {}, {-1, "bad", "[1,2,3,4]"}, R"({"result":0,"type":2,"pos":[0,0,0,0]})"},
      {R"({"action":"3D","type":2,"max_result_count":2})",
       {},
       three,
       R"({"result":2,"type":2,"pos":[1.0,2.0,3.0,4.0,5.0,6.0,7.0,8.0]})"},
  };
  for (const auto& c : cases) {
    const TriggerConfig fc = Cfg(c.options);
    TcpTriggerRequest r = ParseFormalRequest(c.payload, fc, 9);
    ASSERT_TRUE(r.parse_ok) << c.payload;
    EXPECT_EQ(BuildFormalReply(r, c.response, fc), c.reply) << c.payload;
  }
  // Refused requests: the failure reply with the type as far as it is known.
  RegisterResultDispatcherCustomTcpCodecs();
  struct Refused {
    std::string payload;
    OptionMap options;
    std::string reply;
  } refused[] = {
      {"not json", {}, R"({"result":0,"type":0,"pos":[0,0,0,0]})"},
      {"not json", {{"softpack_type", "6"}}, R"({"result":0,"type":6,"pos":[0,0,0,0]})"},
      {"not json", {{"softpack_type_json", "\"7\""}}, R"({"result":0,"type":"7","pos":[0,0,0,0]})"},
      {R"({"action":"2D","type":4})", {}, R"({"result":0,"type":4,"pos":[0,0,0,0]})"},
  };
  for (const auto& c : refused) {
    const TriggerConfig fc = Cfg(c.options);
    TcpTriggerRequest r = ParseFormalRequest(c.payload, fc, 9);
    ASSERT_FALSE(r.parse_ok) << c.payload;
    // The config passed here names only the codec, not the row's options. The type in the reply
    // must therefore have been kept in the request when parsing failed.
    EXPECT_EQ(TcpMessageCodecRegistry::buildErrorReply(r, r.parse_error, Cfg({{"codec", "formal_softpack_json"}})),
              c.reply)
        << c.payload;
  }
}

TEST(SoftpackCodecs, RegisteredAndSelectableByName) {
  RegisterResultDispatcherCustomTcpCodecs();
  RegisterTorvanSoftpackJsonCodec();  // again: replaces, does not add
  // The names cover several aliases per codec, and one row has blanks and capitals, which the
  // lookup must tolerate. The replies tell the dialects apart: header without type, type without
  // header, and neither.
  struct Case {
    const char* name;
    std::string ok_reply;
  } cases[] = {
      {"pendrel_softpack_json", "\x7F\x7F{\"result\":1,\"pos\":[1.0,2.0,3.0,4.0]}"},
      {" TORVAN_SOFTPACK_JSON_CODEC ", "\x7F\x7F{\"result\":1,\"pos\":[1.0,2.0,3.0,4.0]}"},
      {"softpack_json", "{\"result\":1,\"type\":1,\"pos\":[1.0,2.0,3.0,4.0]}"},
      {"formal_softpack_json_codec", "{\"result\":1,\"type\":1,\"pos\":[1.0,2.0,3.0,4.0]}"},
      {"softpack_json_no_header", "{\"result\":1,\"pos\":[1.0,2.0,3.0,4.0]}"},
      {"plain_softpack_json", "{\"result\":1,\"pos\":[1.0,2.0,3.0,4.0]}"},
  };
  for (const auto& c : cases) {
    // The codec is chosen through "codec_type" here and through "codec" in the formal error
    // replies, so both option keys must keep working.
    const TriggerConfig cfg = Cfg({{"codec_type", c.name}});
    TcpTriggerRequest r = TcpMessageCodecRegistry::parseRequest(R"({"action":"3D"})", cfg, 1);
    ASSERT_TRUE(r.parse_ok) << c.name;
    EXPECT_EQ(TcpMessageCodecRegistry::buildReply(r, TriggerResponse{0, "ok", "[1,2,3,4]"}, cfg), c.ok_reply) << c.name;
  }
  std::vector<std::string> types;
  for (const auto& d : TcpMessageCodecRegistry::descriptors()) {
    // The filter leaves out codecs of other categories, so registering one of those does not
    // affect the list below.
    if (d.category == "softpack" || d.category == "robot") {
      types.push_back(d.type);
      EXPECT_EQ(d.direction, "trigger");
      EXPECT_EQ(d.algorithms, std::vector<std::string>{"Tarnquill"});
    }
  }
  // The comparison covers order and number of entries, so a repeated registration that added a
  // second entry would fail here. A new codec in either category has to be added to this list.
  EXPECT_EQ(types, (std::vector<std::string>{"vrekA_codec", "pendrel_softpack_json_codec", "softpack_json_codec",
                                             "plain_softpack_json_codec"}));
}
