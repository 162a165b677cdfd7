// The NDC wire protocol as pure functions: the path message against the
// worked examples and an Eigen reference, vehicle poses packed by Python's
// struct, the option checks, controller replies and docking results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "config/DispatcherConfig.h"
#include "ndc_reference.h"
#include "rd_net_peer.h"
#include "wire/ByteFraming.h"
#include "wire/NdcProtocol.h"

using namespace result_dispatcher;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The fields in the order of the message. mm holds nine points as x, y pairs, so x values sit at
// even indexes and y values at odd ones.
struct Path {
  uint16_t type, len, word2;
  int16_t speed;
  uint16_t vehicle_heading, approach_heading;
  std::vector<int32_t> mm;
};

// Reads the bytes as little-endian without help from the encoder or the host's byte order: 12
// bytes of header and 18 values of 4 bytes make the 84.
Path Unpack(const std::string& b) {
  Path p{};
  EXPECT_EQ(b.size(), 84u);
  auto u16 = [&](size_t o) { return static_cast<uint16_t>(uint8_t(b[o]) | (uint8_t(b[o + 1]) << 8)); };
  p.type = u16(0);
  p.len = u16(2);
  p.word2 = u16(4);
  p.speed = static_cast<int16_t>(u16(6));
  p.vehicle_heading = u16(8);
  p.approach_heading = u16(10);
  for (size_t i = 0; i < 18; ++i) {
    uint32_t v = 0;
    // Starts at the highest byte, k = 3, and shifts it up as the lower ones follow; the memcpy
    // then takes the same bits as a signed number.
    for (int k = 3; k >= 0; --k) v = (v << 8) | uint8_t(b[12 + 4 * i + k]);
    int32_t s;
    std::memcpy(&s, &v, 4);
    p.mm.push_back(s);
  }
  return p;
}

// Hundredths of a degree from 0 to 35999. fmod keeps the sign, so a negative angle gets a full
// turn added: -90 degrees becomes 270 and gives 27000. Rounding can reach 36000, which the
// remainder turns into 0.
uint16_t HeadingRef(double rad) {
  double deg = std::fmod(rad * 180.0 / kPi, 360.0);
  if (deg < 0) deg += 360.0;
  return static_cast<uint16_t>(static_cast<long long>(std::round(deg * 100.0)) % 36000);
}

// A trigger that passes the option checks with no options given, so a refusal comes from what the
// test changes. The name "ndc1" is the one the expected error texts quote.
TriggerConfig NdcConfig(OptionMap options) {
  TriggerConfig c;
  c.name = "ndc1";
  c.type = "ndc";
  c.default_target = "cam0";
  c.options = std::move(options);
  return c;
}

}  // namespace

TEST(NdcProtocol, WorkedPathsInMillimetres) {
  ndc::Options o;  // speed -300, knot -0.22, blind 1.0
  const ndc::Pose v{0, 0, 0};
  // The pallet is 2 m behind the vehicle, so the speed is negative. The nine points form three
  // groups of three along x, 220 mm apart as the knot distance says: around the vehicle at 0,
  // around -780 and around the pallet at -2000. The middle comes from -2 + 1.0 + 0.22 = -0.78 m.
  Path behind = Unpack(ndc::EncodePath(v, ndc::Pose{-2, 0, 0}, o));
  EXPECT_EQ(behind.type, 100);
  EXPECT_EQ(behind.len, 84);
  EXPECT_EQ(behind.word2, 1);
  EXPECT_EQ(behind.speed, -300);
  EXPECT_EQ(behind.mm,
            (std::vector<int32_t>{220, 0, 0, 0, -220, 0, -560, 0, -780, 0, -1000, 0, -1780, 0, -2000, 0, -2220, 0}));
  // The same distance ahead turns the sign of the speed. Index 8 is the x of the fifth point and
  // index 14 that of the eighth.
  Path ahead = Unpack(ndc::EncodePath(v, ndc::Pose{2, 0, 0}, o));
  EXPECT_EQ(ahead.speed, 300);
  // U = 2 + 1.22 m computes as 3.2199999999999998: truncated, not rounded.
  EXPECT_EQ(ahead.mm[8], 3219);
  EXPECT_EQ(ahead.mm[14], 4000);  // W = P + 2b
  // Heading -90 degrees is field 27000.
  Path south = Unpack(ndc::EncodePath(ndc::Pose{0, 0, -kPi / 2}, ndc::Pose{1, 0, 0}, o));
  EXPECT_EQ(south.vehicle_heading, 27000);
  // The approach heading is the vehicle's plus the pallet's; the pallet's is 0 here, so both
  // fields agree.
  EXPECT_EQ(south.approach_heading, 27000);
  // 359.996 degrees rounds to 36000, which wraps to 0.
  Path wrap = Unpack(ndc::EncodePath(ndc::Pose{0, 0, 359.996 * kPi / 180}, ndc::Pose{1, 0, 0}, o));
  EXPECT_EQ(wrap.vehicle_heading, 0);
}

TEST(NdcProtocol, RandomPosesMatchTheEigenReference) {
  // The fixed seed repeats the same poses from run to run, so the index printed on a failure finds
  // the pose again.
  std::mt19937 rng(1234);
  // Angles up to 10 radians go well beyond a full turn both ways, so the wrapping of the headings
  // is covered too.
  std::uniform_real_distribution<double> pos(-50, 50), ang(-10, 10), pal(-5, 5);
  ndc::Options o;
  o.speed = -450;
  o.knot_distance = -0.35;
  o.blind_distance = 1.7;
  for (int i = 0; i < 2000; ++i) {
    const ndc::Pose v{pos(rng), pos(rng), ang(rng)};
    const ndc::Pose p{pal(rng), pal(rng), ang(rng)};
    const Path got = Unpack(ndc::EncodePath(v, p, o));
    // Whole millimetres are compared without tolerance, so a change in rounding or truncation on
    // one side shows up as a failure.
    ASSERT_EQ(got.mm, rdtest::EigenPathPoints(v, p, o.knot_distance, o.blind_distance)) << i;
    EXPECT_EQ(got.vehicle_heading, HeadingRef(v.heading));
    EXPECT_EQ(got.approach_heading, HeadingRef(v.heading + p.heading));
    // Turns the pallet position by the vehicle's heading and projects it on the driving direction:
    // positive means ahead, negative behind.
    const double f = (std::cos(v.heading) * (p.x * std::cos(v.heading) - p.y * std::sin(v.heading)) +
                      std::sin(v.heading) * (p.x * std::sin(v.heading) + p.y * std::cos(v.heading)));
    // Near zero, rounding errors could give either sign, so the direction is not checked there.
    // The size of the speed stays the 450 of the option.
    if (std::fabs(f) > 1e-9) EXPECT_EQ(got.speed, f < 0 ? -450 : 450);
  }
}

TEST(NdcProtocol, EncodePathRefusesBadPosesAndHugeCoordinates) {
  ndc::Options o;
  // NaN and infinity are refused in the vehicle's pose as well as in the pallet's, and with a
  // different exception type than a finite value that does not fit.
  EXPECT_THROW(ndc::EncodePath(ndc::Pose{NAN, 0, 0}, ndc::Pose{1, 0, 0}, o), std::invalid_argument);
  EXPECT_THROW(ndc::EncodePath(ndc::Pose{0, 0, 0}, ndc::Pose{1, 0, INFINITY}, o), std::invalid_argument);
  try {
    // 3e6 m are 3,000,000,000 mm, above the largest signed 32-bit value of 2,147,483,647. The try
    // block is there because the text of the exception is checked as well.
    ndc::EncodePath(ndc::Pose{3e6, 0, 0}, ndc::Pose{1, 0, 0}, o);
    FAIL() << "no throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "NDC coordinate exceeds signed 32-bit millimetres");
  }
}

TEST(NdcProtocol, DecodesVehiclePosesPackedByPythonStruct) {
  // Packed by an independent encoder; each line: hex of one message.
  const std::string py =
      "import struct\n"
      "f=struct.Struct('<HHHHiiii12s')\n"
      "print(f.pack(97,36,0,1,7,1500,-2500,-9000,b'\\0'*12).hex())\n"
      "print(f.pack(97,35,0,1,7,1500,-2500,-9000,b'\\0'*12).hex())\n"
      "print(f.pack(97,36,0,2,7,1500,-2500,-9000,b'\\0'*12).hex())\n"
      "print((f.pack(97,36,0,1,7,1500,-2500,-9000,b'\\0'*12)+b'\\0').hex())\n"
      "print(f.pack(98,36,0,1,7,1500,-2500,-9000,b'\\0'*12).hex())\n";
  std::string out = rdtest::Shell("python3 -c \"" + py + "\"");
  std::vector<std::string> frames;
  size_t start = 0;
  // Cuts the output at the line ends; print closes each line with one, so the last message is not
  // lost.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    frames.push_back(rule::HexToBytes(out.substr(start, nl - start)));
  }
  // If Python is missing or fails, there are fewer frames, and the test must stop before it
  // indexes into them.
  ASSERT_EQ(frames.size(), 5u);
  // Starts from 9 so that a field the decoder leaves alone stands out.
  ndc::Pose p{9, 9, 9};
  ASSERT_TRUE(ndc::DecodeRequest(frames[0], p));
  // Millimetres become metres and hundredths of a degree become radians: 1500 gives 1.5 and -9000
  // gives -pi/2.
  EXPECT_DOUBLE_EQ(p.x, 1.5);
  EXPECT_DOUBLE_EQ(p.y, -2.5);
  EXPECT_DOUBLE_EQ(p.heading, -kPi / 2);
  for (size_t i = 1; i < frames.size(); ++i) {
    ndc::Pose q{9, 9, 9};
    EXPECT_FALSE(ndc::DecodeRequest(frames[i], q)) << i;
    EXPECT_EQ(q.x, 9);  // untouched
  }
}

TEST(NdcProtocol, OptionChecks) {
  struct Case {
    OptionMap options;
    int32_t listen_port;
    std::string error;  // empty: accepted
  };
  // Whole-number options take digits and no other way of writing a number: "1e3", "502.0" and "502
  // " are refused even though they could be read as one. A minus sign is read, so "-99" counts as
  // out of range. The listening port matters just when ndc_control is 1 or 2; with 0 even port 0
  // passes.
  const std::vector<Case> cases = {
      {{}, 9000, ""},
      {{{"ndc_port", "70000"}}, 9000, "trigger ndc1: ndc_port is \"70000\", out of range (allowed 1..65535)"},
      {{{"ndc_port", "abc"}}, 9000, "trigger ndc1: ndc_port is \"abc\", not decimal digits (allowed 1..65535)"},
      {{{"ndc_port", "1e3"}}, 9000, "trigger ndc1: ndc_port is \"1e3\", not decimal digits (allowed 1..65535)"},
      {{{"ndc_port", "502.0"}}, 9000, "trigger ndc1: ndc_port is \"502.0\", not decimal digits (allowed 1..65535)"},
      {{{"ndc_port", "502.5"}}, 9000, "trigger ndc1: ndc_port is \"502.5\", not decimal digits (allowed 1..65535)"},
      {{{"ndc_port", "502 "}}, 9000, "trigger ndc1: ndc_port is \"502 \", not decimal digits (allowed 1..65535)"},
      {{{"ndc_port", "1e999"}}, 9000, "trigger ndc1: ndc_port is \"1e999\", not decimal digits (allowed 1..65535)"},
      {{{"ndc_knot_dist", "0.1"}}, 9000, "trigger ndc1: ndc_knot_dist is \"0.1\", out of range (allowed -10..-0.001)"},
      {{{"ndc_blind_distance", "nan"}}, 9000, "trigger ndc1: ndc_blind_distance is \"nan\", not a number (allowed 0..10)"},
      {{{"ndc_speed", "-99"}}, 9000, "trigger ndc1: ndc_speed is \"-99\", out of range (allowed -1000..-100)"},
      {{{"algorithm_type", "2"}}, 9000, "trigger ndc1: algorithm_type is \"2\", out of range (allowed 3..3)"},
      {{{"algorithm_type", "3"}}, 9000, ""},
      {{{"ndc_control", "0.5"}}, 9000, "trigger ndc1: ndc_control is \"0.5\", not decimal digits (allowed 0..2)"},
      {{{"ndc_host", "10.0.0.1:502"}}, 9000, "ndc_host must be an IPv4 address or DNS hostname"},
      {{{"ndc_host", "a b"}}, 9000, "ndc_host must be an IPv4 address or DNS hostname"},
      {{{"ndc_host", "u@h"}}, 9000, "ndc_host must be an IPv4 address or DNS hostname"},
      {{{"ndc_host", ""}}, 9000, "ndc_host must be an IPv4 address or DNS hostname"},
      {{{"ndc_host", "agv-ctl.local"}}, 9000, ""},
      {{{"ndc_control", "0"}}, 0, ""},
      {{{"ndc_control", "1"}}, 0, "trigger ndc1: listen_port is \"0\", out of range (allowed 1..65535)"},
      {{{"ndc_control", "2"}}, 70000, "trigger ndc1: listen_port is \"70000\", out of range (allowed 1..65535)"},
  };
  for (const auto& c : cases) {
    TriggerConfig cfg = NdcConfig(c.options);
    cfg.listen_port = c.listen_port;
    ndc::Options o;
    // Accepted options must also clear the error, as the comparison below expects it empty; text
    // left from an earlier call would otherwise look like a refusal.
    std::string error = "stale";
    EXPECT_EQ(ndc::ParseOptions(cfg, o, error), c.error.empty()) << c.error;
    EXPECT_EQ(error, c.error);
  }
  ndc::Options o;
  std::string error;
  ASSERT_TRUE(
      ndc::ParseOptions(NdcConfig({{"ndc_port", "1000"}, {"ndc_knot_dist", "-0.5"}, {"pallet_index", "2"}}), o, error));
  EXPECT_EQ(o.port, 1000);
  EXPECT_DOUBLE_EQ(o.knot_distance, -0.5);
  EXPECT_EQ(o.pallet_index, 2);
  TriggerConfig no_target = NdcConfig({});
  no_target.default_target.clear();
  EXPECT_FALSE(ndc::ParseOptions(no_target, o, error));
  EXPECT_EQ(error, "NDC requires a target camera");
  TriggerConfig slow = NdcConfig({});
  // One above the limit of 300000.
  slow.timeout_ms = 300001;
  EXPECT_FALSE(ndc::ParseOptions(slow, o, error));
  EXPECT_EQ(error, "trigger ndc1: timeout_ms is \"300001\", out of range (allowed 1..300000)");
}

// The listener question is read as a floating-point number; the dispatcher's
// configuration check asks the same function.
TEST(NdcProtocol, ControllerListenerAndTheConfigurationCheck) {
  struct Case {
    const char* value;  // nullptr: absent
    bool listens;
  };
  // Missing, "0" and "0.0" mean no listener. The rest counts as listening, even text such as "abc"
  // that is not a number, so a faulty value does not skip the check of the port.
  for (const Case& c : {Case{nullptr, false}, Case{"0", false}, Case{"0.0", false}, Case{"0.5", true}, Case{"1", true},
                        Case{"2abc", true}, Case{"abc", true}, Case{"1e999", true}}) {
    OptionMap o;
    if (c.value) o["ndc_control"] = c.value;
    EXPECT_EQ(ndc::UsesControllerListener(NdcConfig(o)), c.listens) << (c.value ? c.value : "absent");
    EXPECT_EQ(config::TriggerListens(NdcConfig(o)), c.listens);
  }
  ResultDispatcherConfig rc;
  rc.triggers.push_back(NdcConfig({{"ndc_control", "0.5"}}));
  // Two things are wrong now, and the port is reported first: "0.5" counts as listening, so port 0
  // is not allowed. With port 9100 the bad ndc_control itself is reported.
  rc.triggers[0].listen_port = 0;
  std::string error;
  EXPECT_FALSE(config::ValidateDispatcherConfig(rc, {}, {}, error));
  EXPECT_EQ(error, "trigger ndc1: listen_port is \"0\", out of range (allowed 1..65535)");
  rc.triggers[0].listen_port = 9100;
  EXPECT_FALSE(config::ValidateDispatcherConfig(rc, {}, {}, error));
  EXPECT_EQ(error, "trigger ndc1: ndc_control is \"0.5\", not decimal digits (allowed 0..2)");
  rc.triggers[0].options["ndc_control"] = "0";
  // Without a listener the port is not looked at, so 0 is accepted.
  rc.triggers[0].listen_port = 0;
  EXPECT_TRUE(config::ValidateDispatcherConfig(rc, {}, {}, error)) << error;
}

TEST(NdcProtocol, ControllerCommandsAndReplies) {
  // The first argument chooses the format and the second is the result. In format 1 a result of 0
  // has its own pattern, while 1 and 2 share another; format 2 puts the number into JSON; format 0
  // has no reply. The length of 8 is given because the strings contain zero bytes.
  EXPECT_EQ(ndc::ControllerReply(1, 0), std::string("\x00\x00\x01\x01\x00\x00\x00\x00", 8));
  EXPECT_EQ(ndc::ControllerReply(1, 1), std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(ndc::ControllerReply(1, 2), std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(ndc::ControllerReply(2, 1), "{\"result\":1}");
  EXPECT_EQ(ndc::ControllerReply(2, 0), "{\"result\":0}");
  EXPECT_EQ(ndc::ControllerReply(0, 0), "");
  // The last four bytes may hold anything; a 1 in the fourth byte already makes it another
  // command.
  EXPECT_TRUE(ndc::IsTriggerCommand(1, std::string("\x60\x06\x00\x00\x12\x34\x56\x78", 8)));
  EXPECT_FALSE(ndc::IsTriggerCommand(1, std::string("\x60\x06\x00\x01\x00\x00\x00\x00", 8)));
  // Format 2 needs a JSON object whose "action" is the string "3D". Leading blanks and other keys
  // do not matter, but an array or the number 3 is refused.
  EXPECT_TRUE(ndc::IsTriggerCommand(2, "{\"action\":\"3D\"}"));
  EXPECT_TRUE(ndc::IsTriggerCommand(2, " {\"x\":1, \"action\":\"3D\"}"));
  for (const char* no : {"{\"action\":\"2D\"}", "{abc}", "[\"3D\"]", "{\"action\":3}", ""}) {
    EXPECT_FALSE(ndc::IsTriggerCommand(2, no)) << no;
  }
  // 300 arrays inside each other: deep nesting must come back as a plain refusal and not as an
  // exception.
  EXPECT_FALSE(ndc::IsTriggerCommand(2, std::string(300, '[') + std::string(300, ']')));
}

TEST(NdcProtocol, DockingResults) {
  // Two pallets, so that the index can be seen to choose. Positions are in millimetres and yaw in
  // degrees, while the pose has metres and radians: -250.5 becomes -0.2505 and 90 becomes pi/2.
  const std::string good =
      R"({"valid":true,"ret_code":0,"pallets":[{"ret_code":0,"forklift_pose":{"x":1500,"y":-250.5,"yaw":90}},)"
      R"({"ret_code":0,"forklift_pose":{"x":10,"y":20,"yaw":-45}}]})";
  TriggerResponse r;
  r.result = good;
  ndc::Pose p;
  ASSERT_TRUE(ndc::DecodePalletResult(r, 0, p));
  EXPECT_DOUBLE_EQ(p.x, 1.5);
  EXPECT_DOUBLE_EQ(p.y, -0.2505);
  EXPECT_DOUBLE_EQ(p.heading, kPi / 2);
  ASSERT_TRUE(ndc::DecodePalletResult(r, 1, p));
  EXPECT_DOUBLE_EQ(p.heading, -kPi / 4);
  EXPECT_FALSE(ndc::DecodePalletResult(r, 2, p));   // list too short
  EXPECT_FALSE(ndc::DecodePalletResult(r, -1, p));  // negative index
  // Each entry breaks one condition: "valid" must be the JSON value true, not 1 and not missing;
  // both ret_code values must be 0; the pose must be an object with real numbers, so "1" as a
  // string and the overflowing 1e400 fail; pallets must be a list and the whole text a JSON
  // object.
  const std::vector<std::string> bad = {
      R"({"valid":1,"ret_code":0,"pallets":[{"ret_code":0,"forklift_pose":{"x":1,"y":2,"yaw":3}}]})",
      R"({"ret_code":0,"pallets":[{"ret_code":0,"forklift_pose":{"x":1,"y":2,"yaw":3}}]})",
      R"({"valid":true,"ret_code":1,"pallets":[{"ret_code":0,"forklift_pose":{"x":1,"y":2,"yaw":3}}]})",
      R"({"valid":true,"ret_code":0,"pallets":[{"ret_code":5,"forklift_pose":{"x":1,"y":2,"yaw":3}}]})",
      R"({"valid":true,"ret_code":0,"pallets":[{"ret_code":0,"forklift_pose":{"x":"1","y":2,"yaw":3}}]})",
      R"({"valid":true,"ret_code":0,"pallets":[{"ret_code":0,"forklift_pose":[1,2,3]}]})",
      R"({"valid":true,"ret_code":0,"pallets":[{"ret_code":0,"forklift_pose":{"x":1,"y":2,"yaw":1e400}}]})",
      R"({"valid":true,"ret_code":0,"pallets":{}})",
      R"([1,2])",
      "not json",
  };
  for (const auto& text : bad) {
    r.result = text;
    EXPECT_FALSE(ndc::DecodePalletResult(r, 0, p)) << text;
  }
  // The return code is compared as a number, so 0.0 is as good as 0.
  r.result = R"({"valid":true,"ret_code":0.0,"pallets":[{"ret_code":0,"forklift_pose":{"x":1,"y":2,"yaw":3}}]})";
  EXPECT_TRUE(ndc::DecodePalletResult(r, 0, p));
  // The text is still the accepted one, so the refusal comes from the response's own code.
  r.code = -1;
  EXPECT_FALSE(ndc::DecodePalletResult(r, 0, p));
}
