// The VREK-A dialect as pure functions: request grammar, slot counts, the
// fixed-slot frames byte for byte, angles and 32-bit limits.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include <nlohmann/json.hpp>

#include "wire/VrekACodec.h"

using namespace result_dispatcher;
using nlohmann::json;

namespace {

// Only the default target, the timeout and the options are set. RequestGrammar expects the first
// two back in each parsed request, including refused ones.
TriggerConfig Cfg(OptionMap options = {}) {
  TriggerConfig c;
  c.default_target = "seat_cam";
  c.timeout_ms = 3000;
  c.options = std::move(options);
  return c;
}

// A 16-element column-major matrix with the elements that matter set.
json Matrix(double e0, double e1, double x, double y, double z) {
  // Starts as the identity: i % 5 == 0 picks indices 0, 5, 10 and 15, the diagonal. Elements 0 and
  // 1 are then the cosine and sine of the angle, and 12 to 14 the translation.
  json m = json::array();
  for (int i = 0; i < 16; ++i) m.push_back(i % 5 == 0 ? 1.0 : 0.0);
  m[0] = e0;
  m[1] = e1;
  m[12] = x;
  m[13] = y;
  m[14] = z;
  return m;
}

// A missing key reads as "<absent>", so a test can tell an option that was never set from one set
// to an empty string.
std::string Opt(const TcpTriggerRequest& r, const std::string& key) {
  auto it = r.options.find(key);
  return it == r.options.end() ? std::string("<absent>") : it->second;
}

// The frame of five empty slots: the pose count 0, then four zeros (x, y, z, angle) for each slot,
// 21 numbers in all, each followed by an A.
const char kZero5[] = "3DA0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0AOK";

}  // namespace

// A usable default_bag_num goes before slot_count: 4 beats 9, while the unreadable "abc" leaves
// slot_count 2 in force. The count is capped at 6 (8 gives 6), and zero or a negative number gives
// 5.
TEST(VrekA, SlotCountsFromOptions) {
  struct Case {
    OptionMap options;
    int slots;
  } cases[] = {
      {{}, 5},
      {{{"default_bag_num", "8"}}, 6},
      {{{"slot_count", "3"}}, 3},
      {{{"default_bag_num", "0"}}, 5},
      {{{"default_bag_num", "-2"}}, 5},
      {{{"slot_count", "2"}, {"default_bag_num", "abc"}}, 2},
      {{{"slot_count", "9"}, {"default_bag_num", "4"}}, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(vreka::ConfigSlotCount(Cfg(c.options)), c.slots);
}

// After 3D comes one seat digit, not 0, then at most one count digit: 3D259 is seat 2 with 5 bags.
// A count of 9 is capped at 6; a count of 0 or a non-digit falls back to the configured one. The
// prefix is case-sensitive, surrounding whitespace is dropped, and template_width pads the
// template name with zeros, so seat 7 at width 3 is 007.
TEST(VrekA, RequestGrammar) {
  struct Case {
    std::string payload;
    OptionMap options;
    bool ok;
    std::string seat, bag_num, param;
  } cases[] = {
      {"3D1", {}, true, "1", "5", R"({"active_template":"1","save":false})"},
      {"3D19", {}, true, "1", "6", R"({"active_template":"1","save":false})"},
      {"3D10", {{"slot_count", "3"}}, true, "1", "3", R"({"active_template":"1","save":false})"},
      {"3D25", {}, true, "2", "5", R"({"active_template":"2","save":false})"},
      {"3D2x", {{"default_bag_num", "4"}}, true, "2", "4", R"({"active_template":"2","save":false})"},
      {"3D259", {}, true, "2", "5", R"({"active_template":"2","save":false})"},
      {" \t3D2\r\n", {}, true, "2", "5", R"({"active_template":"2","save":false})"},
      {"3D7", {{"template_width", "3"}}, true, "7", "5", R"({"active_template":"007","save":false})"},
      {"3D7", {{"template_width", "1"}}, true, "7", "5", R"({"active_template":"7","save":false})"},
      {"3D3", {{"template_width", "2"}}, true, "3", "5", R"({"active_template":"03","save":false})"},
      {"3d2", {}, false, "", "", ""},
      {"D2", {}, false, "", "", ""},
      {"3D", {}, false, "", "", ""},
      {"3D0", {}, false, "", "", ""},
      {"4D1", {}, false, "", "", ""},
      {"", {}, false, "", "", ""},
  };
  for (const auto& c : cases) {
    TcpTriggerRequest r = vreka::ParseRequest(c.payload, Cfg(c.options), 42);
    EXPECT_EQ(r.parse_ok, c.ok) << c.payload;
    EXPECT_EQ(r.request_id, "42") << c.payload;
    EXPECT_EQ(r.target, "seat_cam") << c.payload;
    EXPECT_EQ(r.timeout_ms, 3000) << c.payload;
    // A refused request still carries its id, target and timeout, but no seat option, so the
    // checks below would not apply to it.
    if (!c.ok) {
      EXPECT_EQ(r.parse_error, "vrekA request must be 3D<seat>[bag_count]") << c.payload;
      EXPECT_EQ(Opt(r, "vrekA_camera_seat"), "<absent>") << c.payload;
      continue;
    }
    EXPECT_EQ(Opt(r, "vrekA_camera_seat"), c.seat) << c.payload;
    EXPECT_EQ(Opt(r, "vrekA_bag_num"), c.bag_num) << c.payload;
    EXPECT_EQ(r.param, c.param) << c.payload;
  }
  // 4294967301 is 2^32 + 5; the value is narrowed to 32 bits, which leaves 5.
  EXPECT_EQ(vreka::ParseRequest("3D1", Cfg({{"algorithm_type", "4294967301"}}), 1).algorithm_type, 5);
  EXPECT_EQ(vreka::ParseRequest("3D1", Cfg(), 1).algorithm_type, 0);
}

TEST(VrekA, FramesByteExact) {
  const TriggerConfig cfg = Cfg();
  // No count digit, so the configured five slots size the frame: one pose fills the first and the
  // other four stay zero.
  TcpTriggerRequest req = vreka::ParseRequest("3D1", cfg, 1);
  // One pose x 120 (mirrored from -120 by the default left-handed frame),
  // y -45, z 900, angle just above 30 degrees.
  const json one = {
      {"results", json::array({json{{"rot_matrix", Matrix(std::cos(0.5236), std::sin(0.5236), -120, -45, 900)}}})}};
  EXPECT_EQ(vreka::BuildReply(req, {0, "ok", one.dump()}, cfg),
            "3DA1A120A-45A900A30A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0AOK");
  // A non-zero code empties the frame even though the result holds a usable pose.
  EXPECT_EQ(vreka::BuildReply(req, {-1, "failed", one.dump()}, cfg), kZero5);
  // The error text does not reach the wire; the peer sees only the zero frame, also for a request
  // that failed to parse.
  EXPECT_EQ(vreka::BuildErrorReply(req, "whatever", cfg), kZero5);
  TcpTriggerRequest bad = vreka::ParseRequest("3d1", cfg, 2);
  EXPECT_EQ(vreka::BuildErrorReply(bad, bad.parse_error, cfg), kZero5);
  EXPECT_EQ(vreka::BuildReply(req, {0, "ok", "not json"}, cfg), kZero5);
  vreka::SlotTable slots{};
  slots[0] = {1, -2, 3, -4};
  // The pose count is held between 0 and the slot count: -3 is written as 0, and 9 with two slots
  // as 2. The slot values are written whatever the count says.
  EXPECT_EQ(vreka::BuildFixedFrame(slots, -3, 1), "3DA0A1A-2A3A-4AOK");
  EXPECT_EQ(vreka::BuildFixedFrame(slots, 9, 2), "3DA2A1A-2A3A-4A0A0A0A0AOK");
}

// A pose may be a bare matrix or an object holding one under rot_matrix, matrix or pose. A matrix
// of the wrong length takes no slot, so the next pose moves up. Poses beyond the slot count are
// dropped, and the leading number counts the poses placed. Mirroring x comes before the cut to 32
// bits: -1e12 becomes 1e12, then 2147483647.
TEST(VrekA, PosesIntoSlots) {
  struct Case {
    const char* name;
    json results;
    OptionMap options;
    std::string request;
    std::string frame;
  } cases[] = {
      {"more poses than slots",
       json::array({Matrix(1, 0, -1, 1, 1), Matrix(1, 0, -2, 2, 2), Matrix(1, 0, -3, 3, 3)}),
       {},
       "3D12",
       "3DA2A1A1A1A0A2A2A2A0AOK"},
      {"configured count wins when asked",
       json::array({Matrix(1, 0, -1, 1, 1), Matrix(1, 0, -2, 2, 2), Matrix(1, 0, -3, 3, 3)}),
       {{"respect_request_bag_num", "false"}, {"slot_count", "3"}},
       "3D12",
       "3DA3A1A1A1A0A2A2A2A0A3A3A3A0AOK"},
      {"12-element matrix skipped",
       json::array({json::array({1, 0, 0, 0, 1, 0, 0, 0, 1, 5, 5, 5}), Matrix(1, 0, -7, 8, 9)}),
       {},
       "3D11",
       "3DA1A7A8A9A0AOK"},
      {"rot_matrix not an array: matrix",
       json::array(
           {json{{"rot_matrix", 5}, {"matrix", Matrix(1, 0, -4, 0, 0)}}, json{{"pose", Matrix(1, 0, 0, 0, 0)}}}),
       {},
       "3D12",
       "3DA1A4A0A0A0A0A0A0A0AOK"},
      {"truncation and right-handed",
       json::array({Matrix(1, 0, 123.9, -0.7, 5.99)}),
       {{"coordinate_system", "right"}},
       "3D11",
       "3DA1A123A0A5A0AOK"},
      {"left-handed truncation", json::array({Matrix(1, 0, 123.9, 0, 0)}), {}, "3D11", "3DA1A-123A0A0A0AOK"},
      {"angles",
       json::array({Matrix(0, 1, 0, 0, 0), Matrix(-1, 0, 0, 0, 0), Matrix(0, -1, 0, 0, 0)}),
       {},
       "3D13",
       "3DA3A0A0A0A90A0A0A0A180A0A0A0A-90AOK"},
      {"beyond 32 bits",
       json::array({Matrix(1, 0, -1e12, -3e9, 2147483648.0), Matrix(1, 0, 2147483648.5, 4294967296.0, -2147483649.0)}),
       {},
       "3D12",
       "3DA2A2147483647A-2147483648A2147483647A0A-2147483648A2147483647A-2147483648A0AOK"},
  };
  for (const auto& c : cases) {
    const TriggerConfig cfg = Cfg(c.options);
    TcpTriggerRequest req = vreka::ParseRequest(c.request, cfg, 1);
    ASSERT_TRUE(req.parse_ok) << c.name;
    const json result = {{"results", c.results}};
    EXPECT_EQ(vreka::BuildReply(req, {0, "ok", result.dump()}, cfg), c.frame) << c.name;
  }
  // Angles follow atan2 in degrees, truncated toward zero.
  for (double a : {-179.7, -91.2, -0.4, 12.9, 45.0, 133.33, 179.99}) {
    const double r = a * 3.141592653589793 / 180.0;
    const double e0 = std::cos(r), e1 = std::sin(r);
    const TriggerConfig cfg = Cfg();
    TcpTriggerRequest req = vreka::ParseRequest("3D11", cfg, 1);
    const json result = {{"results", json::array({Matrix(e0, e1, 0, 0, 0)})}};
    // Computed from the same cosine and sine the codec receives, not from a: rounding may turn
    // 45.0 into slightly less, which truncates to 44 on both sides.
    const int expected = static_cast<int>(std::trunc(std::atan2(e1, e0) * 180.0 / 3.141592653589793));
    EXPECT_EQ(vreka::BuildReply(req, {0, "ok", result.dump()}, cfg), "3DA1A0A0A0A" + std::to_string(expected) + "AOK")
        << a;
  }
  // A wrapped result is unwrapped first.
  const TriggerConfig cfg = Cfg();
  TcpTriggerRequest req = vreka::ParseRequest("3D11", cfg, 1);
  // The inner document is dumped first, so "result" holds JSON as a string, not as a nested
  // object.
  const json wrapped = {{"result", json{{"results", json::array({Matrix(1, 0, -6, 0, 0)})}}.dump()}};
  EXPECT_EQ(vreka::BuildReply(req, {0, "ok", wrapped.dump()}, cfg), "3DA1A6A0A0A0AOK");
  // Truncation toward zero brings this value back into range, to exactly INT32_MIN; the next one
  // is cut to one below the maximum, not rounded up to it.
  EXPECT_EQ(vreka::SaturatingTrunc(-2147483648.9), INT32_MIN);
  EXPECT_EQ(vreka::SaturatingTrunc(2147483646.9), 2147483646);
}

TEST(VrekA, RegisteredUnderItsNames) {
  // The lookups by name below need the codecs registered first.
  RegisterResultDispatcherCustomTcpCodecs();
  // Names match without regard to case or surrounding spaces, and the short form reaches the same
  // codec.
  for (const char* name : {"vreka", "VrekA_codec", " vreka_codec "}) {
    const TriggerConfig cfg = Cfg({{"codec_type", name}});
    TcpTriggerRequest r = TcpMessageCodecRegistry::parseRequest("3D2", cfg, 5);
    ASSERT_TRUE(r.parse_ok) << name;
    EXPECT_EQ(r.options["vrekA_camera_seat"], "2");
    EXPECT_EQ(TcpMessageCodecRegistry::buildErrorReply(r, "x", cfg), kZero5);
  }
  // Without this flag a missing descriptor would pass unnoticed, since the checks in the loop run
  // only on a match. The type is compared in its exact spelling.
  bool found = false;
  for (const auto& d : TcpMessageCodecRegistry::descriptors()) {
    if (d.type != "vrekA_codec") continue;
    found = true;
    EXPECT_EQ(d.display_name, "VREK-A codec");
    EXPECT_EQ(d.description, "VREK-A TCP 请求/响应 codec");
    EXPECT_EQ(d.category, "robot");
  }
  EXPECT_TRUE(found);
}
