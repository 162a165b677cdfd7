// Value sources, paths, filters, expressions, templates and conditions of
// rule files: the documented examples as tables, angle filters against Eigen
// rotations, binary integers against Python's struct, member order against
// Python's json.dumps(sort_keys=True).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "rules/RuleEval.h"
#include "rules/RuleEvalDetail.h"
#include "rules/RuleParser.h"
#include "rules/RuleResult.h"
#include "rules/RuleTemplate.h"

using namespace result_dispatcher::rule;
using nlohmann::json;

namespace {

// Checks how rule expressions turn a request, a result and variables into values, texts,
// conditions and rendered payloads. Ctx builds one fixed context; tables of sources, filters,
// templates and conditions are evaluated against it or an adjusted copy. Element state such as
// item, key, parent and block texts lives in the same context, and a later test requires rendering
// to restore it. Some expected values are computed independently: Eigen rotations for the angle
// filters, and a python3 process, run through Py, for binary integers and sorted JSON.
EvalContext Ctx() {
  EvalContext c;
  // The leading blank and the line end tell apart the raw request, which is 8 bytes long, and
  // req.text, which is trimmed to a,b,c.
  c.request_raw = " a,b,c\r\n";
  c.request_json = json::parse(R"({"a":{"b":5},"list":[1,2,3],"x.y":"dot","q":"7"})");
  c.request_fields = {"GO", "12", ""};
  // The raw text, the parsed result and result_code hold unrelated values, so an expectation tells
  // which of them was read.
  c.result_raw = "{\"code\":3}";
  c.result_json = json::parse(R"({"x":3.0,"y":3.25,"s":"abc","obj":{"b":2,"a":1},"list":[4,5,6],"flag":true})");
  c.result_code = -2;
  c.result_message = "ok";
  // a.b is one variable name with a dot in it, so var.a.b has to be looked up whole and not as a
  // path.
  c.variables = {{"scale", "2.5"}, {"a.b", "dotted"}};
  c.algo = "box";
  c.protocol = "r1";
  c.port = 9000;
  c.seq = 7;
  return c;
}

// Runs a short Python program and returns its output without the trailing line end. The code is
// placed between single quotes in a shell command, so it must not contain a single quote itself.
// If popen fails or the program prints nothing, the result is empty and the caller's comparison
// fails.
std::string Py(const std::string& code) {
  std::string cmd = "python3 -c '" + code + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

TEST(RuleEval, PathsAndSources) {
  const EvalContext c = Ctx();
  // Names and paths that lead nowhere give null, except for blocks: an unknown block is an empty
  // text with count 0. Array elements are reached with brackets, where -1 means the last, so
  // list[-1] is 3 but list.0 is null. req.field takes no negative index.
  struct Case {
    std::string src;
    json want;
  } cases[] = {
      {"req.json.a.b", 5},
      {"req.json.list[-1]", 3},
      {"req.json.list[9]", nullptr},
      {"req.json[\"x.y\"]", "dot"},
      {"req.json.a.b.c", nullptr},
      {"req.json.list.0", nullptr},
      {"'42'", "42"},
      {"42", 42},
      {"4.50", 4.5},
      {"1e3", 1000},
      {"-", nullptr},
      {"+x", nullptr},
      {"12abc", nullptr},
      {"true", true},
      {"req", nullptr},
      {"res.unknown", nullptr},
      {"var.missing", nullptr},
      {"var.a.b", "dotted"},
      {"block.none", ""},
      {"block.none.count", 0},
      {"index.x", nullptr},
      {"key.x", nullptr},
      {"req.text", "a,b,c"},
      {"req.len", 8},
      {"req.hex", "20612C622C630D0A"},
      {"req.field.1", "12"},
      {"req.field.3", nullptr},
      {"req.field.-1", nullptr},
      {"req.fields", json({"GO", "12", ""})},
      {"res.code", -2},
      {"res.json.obj.a", 1},
      {"ctx.port", 9000},
      {"ctx.seq", 7},
      {"ctx.protocol", "r1"},
      {"item", nullptr},
      {"sibling.__occupancy", nullptr},
  };
  for (const auto& k : cases) {
    const json got = ResolveSource(k.src, c);
    EXPECT_EQ(got, k.want) << k.src;
    // nlohmann::json treats 3 and 3.0 as equal, so the kind is compared separately; otherwise an
    // integer turned into a float would go unnoticed.
    EXPECT_EQ(got.is_number_integer(), k.want.is_number_integer()) << k.src;
    EXPECT_EQ(got.is_number_float(), k.want.is_number_float()) << k.src;
    EXPECT_EQ(got.is_string(), k.want.is_string()) << k.src;
  }
  // Clock values differ from run to run, so just the length and a lower bound are checked.
  EXPECT_EQ(ResolveSource("ctx.date", c).get<std::string>().size(), 10u);
  EXPECT_GT(ResolveSource("ctx.ts_ms", c).get<int64_t>(), 1600000000000LL);

  // Inside a repeat: item paths, index, key and the companions of a member.
  const json parent = json::parse(R"({"bayA":{"status":1},"bayA__occupancy":55})");
  EvalContext e = c;
  // The context holds plain pointers, so parent must outlive e. A sibling is found by adding the
  // suffix to the key: bayA and __occupancy name the member holding 55.
  e.parent = &parent;
  e.item = &parent["bayA"];
  e.key = "bayA";
  e.index = 2;
  EXPECT_EQ(ResolveSource("item.status", e), 1);
  EXPECT_EQ(ResolveSource("sibling.__occupancy", e), 55);
  EXPECT_EQ(ResolveSource("index", e), 2);
  EXPECT_EQ(ResolveSource("key", e), json("bayA"));
}

TEST(RuleEval, NumbersAndArguments) {
  const EvalContext c = Ctx();
  // Text must be a number as a whole: surrounding blanks, exponents and hexadecimal are accepted,
  // 12abc is not. true counts as 1, while null, an empty text and an array fail.
  struct Case {
    json v;
    bool ok;
    double x;
  } cases[] = {{12, true, 12}, {" 3.5 ", true, 3.5}, {"1e3", true, 1000}, {"0x1A", true, 26},       {"12abc", false, 0},
               {"", false, 0}, {true, true, 1},      {nullptr, false, 0}, {json::array(), false, 0}};
  for (const auto& k : cases) {
    double x = -99;
    EXPECT_EQ(ToNumber(k.v, x), k.ok) << k.v.dump();
    if (k.ok) EXPECT_DOUBLE_EQ(x, k.x) << k.v.dump();
  }
  // An argument may be a literal or a source. The second parameter is its position and the third
  // the default, which is used when the argument is blank or missing, as in the last call with
  // position 3 of an empty list.
  EXPECT_DOUBLE_EQ(ArgNumber({"var.scale"}, 0, 1, c), 2.5);
  EXPECT_DOUBLE_EQ(ArgNumber({" 4 "}, 0, 1, c), 4);
  EXPECT_DOUBLE_EQ(ArgNumber({"req.json.q"}, 0, 1, c), 7);
  EXPECT_DOUBLE_EQ(ArgNumber({"  "}, 0, 1, c), 1);
  EXPECT_DOUBLE_EQ(ArgNumber({"true"}, 0, 1, c), 1);  // booleans are not numbers here
  EXPECT_DOUBLE_EQ(ArgNumber({}, 3, 9, c), 9);
}

TEST(RuleEval, FiltersTable) {
  EvalContext c = Ctx();
  // Arguments are split at colons, but default puts them together again, so 12:30 survives. clamp
  // takes its limits in either order. slice:-3:2 on 1,2,3,4 starts third from the end and takes
  // two, giving 2,3. at accepts a negative index, get does not. An empty split separator leaves
  // the text in one piece.
  struct Case {
    json v;
    // Input a filter cannot handle gives a fixed value, not an exception: div:0 and the square
    // root of -4 are 0, deg of a text is null, and an unknown filter passes its value on. count on
    // a text counts bytes, so the accented word of five letters gives 6.
    std::string expr;  // "| ..." applied to the value through a variable-free expression
    // The number kind is part of the expectation: num turns 3.0 into the integer 3 and keeps 3.25,
    // while round:-1 turns 1234 into 1230.0, still a float. wrap180 excludes its upper end: 180
    // becomes -180, and -190 becomes -190 + 360 = 170.
    json want;
  } cases[] = {
      {nullptr, "default:0", "0"},
      {5, "default:0", 5},
      {nullptr, "default:12:30", "12:30"},
      {"", "default:x", "x"},
      {3.0, "num", 3},
      {3.25, "num", 3.25},
      {"abc", "num", 0},
      {3.14159, "round:2", 3.14},
      {2.5, "fixed:2", "2.50"},
      {1234, "round:-1", 1230.0},
      {-2.5, "round", -3.0},
      {180, "wrap180", -180.0},
      {-190, "wrap180", 170.0},
      {-30, "wrap360", 330.0},
      {-30, "pos180", 150.0},
      {15, "clamp:10:0", 10.0},
      {-3, "clamp:10:0", 0.0},
      {10, "mul:var.scale", 25.0},
      {10, "div:0", 0.0},
      {7, "mod:3", 1.0},
      {-7, "mod:3", -1.0},
      {3, "pow", 9.0},
      {-4, "sqrt", 0.0},
      {-0.5, "sign", -1},
      {json({1, "x", 7, "2"}), "max", 7.0},
      {json({1, "x", 7, "2"}), "min", 1.0},
      {json::array(), "max", 0.0},
      {"abc", "deg", nullptr},
      {5, "neg180", -175.0},
      {json({1, 2, 3}), "at:-1", 3},
      {json({1, 2, 3}), "at:5", nullptr},
      {"a,b,c", "split:,:1", "b"},
      {"a,b,c", "split:", json({"a,b,c"})},
      {"a,,b", "split", json({"a", "", "b"})},
      {1, "map:1=ok;2=busy;*=unknown", "ok"},
      {7, "map:1=ok;2=busy;*=unknown", "unknown"},
      {7, "map:1=ok;2=busy", "7"},
      {true, "bool:Y:N", "Y"},
      {"FALSE", "bool:Y:N", "N"},
      {"0", "bool", false},
      {"no", "bool:Y", "Y"},
      {0, "bool:Y", "0"},
      {json::parse(R"({"b":2,"a":1})"), "keys", json({"a", "b"})},
      {json::parse(R"({"b":2,"a":1})"), "values", json({1, 2})},
      {json::parse(R"({"b":2,"a":1})"), "count", 2},
      {nullptr, "count", 0},
      {"héllo", "count", 6},
      {json({1, 2}), "join", "1,2"},
      {json({1, 2}), "join:", "12"},
      {json({1, "x"}), "sum", 1.0},
      {json({1, 2, 3, 4}), "slice:-3:2", json({2, 3})},
      {"abcdef", "slice:2:2", "cd"},
      {"abcdef", "substr:-2", "ef"},
      {"abcdef", "substr:9", ""},
      {"abc", "reverse", "cba"},
      {"ab", "upper", "AB"},
      {"7", "pad:3", "007"},
      {"7", "padr:3:x", "7xx"},
      {"abc", "pad:2", "abc"},
      {"aaa", "replace:a:aa", "aaaaaa"},
      {"abc", "left:-1", ""},
      {"abc", "right:2", "bc"},
      {"abc", "startswith:ab", true},
      {"abc", "endswith:", false},
      {"abc", "contains:z", false},
      {"AB", "hex", "4142"},
      {"41 4x2", "unhex", "AB"},
      {json::parse(R"({"k":"v"})"), "get:k", "v"},
      {json({1, 2}), "get:1", 2},
      {json({1, 2}), "get:-1", nullptr},
      {"x", "if_empty:E:F", "F"},
      {json::object(), "if_empty:E:F", "E"},
      {false, "if_empty:E:F", "F"},
      {10, "if_gt:9:big:small", "big"},
      {"10a", "if_gt:9:big:small", "small"},
      {"b", "if_eq:b:yes:no", "yes"},
      {"q\"\n", "json_escape", "q\\\"\\n"},
      {nullptr, "json", "null"},
      {3, "nosuchfilter", 3},
      {"x", "a | | upper", "X"},
  };
  for (const auto& k : cases) {
    // Wrapping the value in an object lets null, empty texts and arrays reach the filter through
    // res.json.v without being written into the expression.
    const json holder = {{"v", k.v}};
    c.result_json = holder;
    const json got = EvalExpression("res.json.v | " + k.expr, c);
    EXPECT_EQ(got, k.want) << k.v.dump() << " | " << k.expr;
    EXPECT_EQ(got.is_number_integer(), k.want.is_number_integer()) << k.v.dump() << " | " << k.expr;
    EXPECT_EQ(got.is_number_float(), k.want.is_number_float()) << k.v.dump() << " | " << k.expr;
    EXPECT_EQ(got.is_string(), k.want.is_string()) << k.v.dump() << " | " << k.expr;
  }
  // Filter names are case-insensitive; arguments keep their blanks.
  c.result_json = {{"v", "7"}};
  EXPECT_EQ(EvalExpression("res.json.v | PAD: 3", c), json("007"));
  EXPECT_EQ(EvalExpression("res.json.v | pad:3: ", c), json("007"));  // the part is trimmed first
  // The closing colon ends the fill argument and so shields its blank from the trimming. Without
  // it, as in the line above, the blank is lost and the pad character falls back to 0.
  EXPECT_EQ(EvalExpression("res.json.v | pad:3: :", c), json("  7"));
  // The total number of filters; adding or removing one means changing this figure.
  EXPECT_EQ(FilterCount(), 79u);
}

TEST(RuleEval, PoseFiltersAgainstEigenRotations) {
  const EvalContext c = Ctx();
  const double kDeg = M_PI / 180.0;
  // Pitch stays between -90 and 90 in these rows. Beyond that the same rotation has another set of
  // angles, and comparing with the inputs would fail.
  const double angles[][3] = {{10, 20, 30}, {-45, 5, 170}, {0, 0, 0}, {80, -60, -120}};
  for (const auto& a : angles) {
    const double roll = a[0], pitch = a[1], yaw = a[2];
    // Yaw about Z, pitch about Y and roll about X are multiplied in this order, so roll acts on a
    // vector first. The filters have to undo exactly this order; with several non-zero angles
    // another order gives other values.
    Eigen::Matrix3d r = (Eigen::AngleAxisd(yaw * kDeg, Eigen::Vector3d::UnitZ()) *
                         Eigen::AngleAxisd(pitch * kDeg, Eigen::Vector3d::UnitY()) *
                         Eigen::AngleAxisd(roll * kDeg, Eigen::Vector3d::UnitX()))
                            .toRotationMatrix();
    json m = json::array();
    // The outer loop runs over columns, so the 16 numbers are in column-major order: the
    // translation sits at indices 12 to 14 and the closing 1 at 15.
    for (int col = 0; col < 4; ++col) {
      for (int row = 0; row < 4; ++row) {
        double v = col < 3 && row < 3 ? r(row, col) : (row == 3 ? (col == 3 ? 1.0 : 0.0) : 0.0);
        // The translation is 100, 200, 300, so reading the wrong axis for ty cannot give 200.
        if (col == 3 && row < 3) v = 100.0 * (row + 1);
        m.push_back(v);
      }
    }
    const json v = m;
    EXPECT_NEAR(ApplyFilter(v, "yaw_deg", {}, c).get<double>(), yaw, 1e-9);
    EXPECT_NEAR(ApplyFilter(v, "pitch_deg", {}, c).get<double>(), pitch, 1e-9);
    EXPECT_NEAR(ApplyFilter(v, "roll_deg", {}, c).get<double>(), roll, 1e-9);
    EXPECT_EQ(ApplyFilter(v, "ty", {}, c), 200.0);
    // With the sync option pitch changes sign when yaw is positive: yaw 30 turns pitch 20 into
    // -20, while yaw -120 leaves -60 alone.
    const double sync = std::atan2(r(1, 0), r(0, 0)) > 0 ? -pitch : pitch;
    EXPECT_NEAR(ApplyFilter(v, "pitch_deg", {" SYNC_neg180 "}, c).get<double>(), sync, 1e-9);
  }
  json broken = json::array();
  for (int i = 0; i < 16; ++i) broken.push_back(i % 5 == 0 ? 1.0 : 0.0);
  // The loop made an identity matrix, with ones at 0, 5, 10 and 15. Index 6 is row 2 of column 1;
  // as a text it makes roll and pitch null, while yaw does not depend on it and stays 0.
  broken[6] = "0";
  EXPECT_TRUE(ApplyFilter(broken, "roll_deg", {}, c).is_null());
  EXPECT_TRUE(ApplyFilter(broken, "pitch_deg", {}, c).is_null());
  EXPECT_EQ(ApplyFilter(broken, "yaw_deg", {}, c), 0.0);
  // Two elements do not make a matrix, so the result is null rather than an exception.
  EXPECT_TRUE(ApplyFilter(json({1, 2}), "tx", {}, c).is_null());
}

TEST(RuleEval, BinaryIntegersAgainstPythonStruct) {
  const EvalContext c = Ctx();
  // The explicit length 12 is needed because the bytes contain zeros. At offset 4, fe ff read as a
  // little-endian signed pair is -2.
  const std::string bytes("\x01\x02\x03\x04\xfe\xff\x80\x00\x00\x00\x00\x00", 12);
  struct Read {
    // Offset, width, byte order and sign, in this order. The row with just 0 and 4 is compared
    // with a little-endian signed format, so those are the defaults.
    std::vector<std::string> args;
    const char* fmt;  // struct format of the same bytes
    int off;
  } reads[] = {{{"2", "2", "big", "unsigned"}, ">H", 2},  {{"0", "4"}, "<i", 0},
               {{"4", "2", "little", "signed"}, "<h", 4}, {{"4", "1", "big", "signed"}, ">b", 4},
               {{"4", "8", "big", "signed"}, ">q", 4},    {{"0", "8", "little", "unsigned"}, "<Q", 0}};
  std::string hex;
  // The loop variable has to be unsigned: a negative char would print fe as fffffffe, and the
  // three-byte buffer would cut that to ff.
  for (unsigned char b : bytes) {
    char h[3];
    std::snprintf(h, sizeof(h), "%02x", b);
    hex += h;
  }
  for (const auto& r : reads) {
    const std::string want = Py("import struct; print(struct.unpack_from(\"" + std::string(r.fmt) +
                                "\", bytes.fromhex(\"" + hex + "\"), " + std::to_string(r.off) + ")[0])");
    // Python prints decimal text, so the value is compared as text, which also keeps 64-bit
    // numbers exact.
    EXPECT_EQ(JsonToText(ApplyFilter(json(bytes), "read_int", r.args, c)), want) << r.fmt;
  }
  struct Pack {
    // Accepts a number, a numeric text or a float without a fraction: -1.0 packs like -1. The
    // largest unsigned 64-bit value is given as text.
    json v;
    std::vector<std::string> args;
    const char* py;  // Python expression of the packed bytes
  } packs[] = {{-2, {"2", "big"}, "struct.pack(\">h\", -2)"},
               {"300", {"2", "little", "unsigned"}, "struct.pack(\"<H\", 300)"},
               {-1.0, {"8", "big"}, "struct.pack(\">q\", -1)"},
               {"18446744073709551615", {"8", "big", "unsigned"}, "struct.pack(\">Q\", 18446744073709551615)"},
               {-128, {"1"}, "struct.pack(\"<b\", -128)"}};
  for (const auto& p : packs) {
    std::string want = Py(std::string("import struct; print(") + p.py + ".hex().upper())");
    EXPECT_EQ(ApplyFilter(p.v, "pack_int", p.args, c), want) << p.py;
  }
  // Failures, with texts naming the filter as written and the value.
  auto what = [&](const json& v, const char* f, std::vector<std::string> a) -> std::string {
    // Returns the message of a FilterError, or none if nothing was thrown, which matches no
    // expected text and so fails the comparison.
    try {
      ApplyFilter(v, f, a, c);
    } catch (const FilterError& e) {
      return e.what();
    }
    return "none";
  };
  const std::string four("\x01\x02\x03\x04", 4);
  // One wording serves a wrong width, byte order or sign. BIG draws it too, so these words are
  // case-sensitive, unlike filter names.
  const std::string shape = "width is 1, 2, 4 or 8, byte order big or little, sign signed or unsigned";
  // Offset 3 with width 2 ends at 3 + 2 - 1 = 4, one past the last index of four bytes. Two signed
  // bytes hold -32768 to 32767, so the cases include the first value outside on either side. The
  // message repeats the arguments as given, without filling in defaults.
  const std::pair<std::string, std::string> failures[] = {
      {what(four, "read_int", {"3", "2"}), "read_int:3:2: bytes 3..4 lie past the end of the 4-byte value"},
      {what(four, "read_int", {"999999", "8"}),
       "read_int:999999:8: bytes 999999..1000006 lie past the end of the 4-byte value"},
      {what(four, "read_int", {"0", "3"}), "read_int:0:3: " + shape},
      {what(4, "read_int", {"0", "2"}), "read_int:0:2: value \"4\" is not bytes"},
      {what(four, "read_int", {"1.5"}), "read_int:1.5: argument \"1.5\" is not a whole number from 0 to 1048576"},
      {what(four, "read_int", {"x"}), "read_int:x: argument \"x\" is not a whole number from 0 to 1048576"},
      {what(four, "read_int", {"0", "2", "BIG"}), "read_int:0:2:BIG: " + shape},
      {what(256, "pack_int", {"1", "little", "unsigned"}),
       "pack_int:1:little:unsigned: value \"256\" does not fit 1 unsigned byte"},
      {what(1.5, "pack_int", {"2"}), "pack_int:2: value \"1.5\" is not an integer"},
      {what(3e9, "pack_int", {"4"}), "pack_int:4: value \"3000000000\" does not fit 4 signed bytes"},
      {what(-1, "pack_int", {"2", "big", "unsigned"}), "pack_int:2:big:unsigned: value \"-1\" does not fit 2 unsigned bytes"},
      {what("12x", "pack_int", {"2"}), "pack_int:2: value \"12x\" is not an integer"},
      {what("", "pack_int", {"2"}), "pack_int:2: value \"\" is not an integer"},
      {what(70000, "pack_int", {"2"}), "pack_int:2: value \"70000\" does not fit 2 signed bytes"},
      {what(-32769, "pack_int", {"2"}), "pack_int:2: value \"-32769\" does not fit 2 signed bytes"},
      {what(32768, "pack_int", {"2"}), "pack_int:2: value \"32768\" does not fit 2 signed bytes"},
      {what("65536", "pack_int", {"2", "big", "unsigned"}),
       "pack_int:2:big:unsigned: value \"65536\" does not fit 2 unsigned bytes"},
      // Past even 64 bits.
      {what("99999999999999999999", "pack_int", {"8", "big", "signed"}),
       "pack_int:8:big:signed: value \"99999999999999999999\" does not fit 8 signed bytes"},
      {what("18446744073709551616", "pack_int", {"8", "big", "unsigned"}),
       "pack_int:8:big:unsigned: value \"18446744073709551616\" does not fit 8 unsigned bytes"},
      {what("-9223372036854775809", "pack_int", {"8"}), "pack_int:8: value \"-9223372036854775809\" does not fit 8 signed bytes"},
  };
  for (const auto& f : failures) EXPECT_EQ(f.first, f.second);
  // The edges themselves fit.
  EXPECT_EQ(ApplyFilter(-32768, "pack_int", {"2", "big"}, c), "8000");
  EXPECT_EQ(ApplyFilter("-9223372036854775808", "pack_int", {"8", "big"}, c), "8000000000000000");
  // Blanks and a plus sign are accepted in numeric text, and 255 still fits one unsigned byte.
  EXPECT_EQ(ApplyFilter(" +255 ", "pack_int", {"1", "big", "unsigned"}, c), "FF");
  EXPECT_EQ(ApplyFilter("32767", "pack_int", {"2", "big"}, c), "7FFF");
  // Arguments may be sources.
  EvalContext v = c;
  v.variables["w"] = "2";
  // The width comes from the variable: bytes 01 02, big-endian, are 1 * 256 + 2 = 258.
  EXPECT_EQ(ApplyFilter(four, "read_int", {"0", "var.w", "big"}, v), 258);
  // Through an expression the exception reaches the caller.
  v.request_raw = four;
  // Bytes 03 04 at offset 2 are 3 * 256 + 4 = 772.
  EXPECT_EQ(EvalExpression("req.raw | read_int:2:2:big:unsigned", v), 772u);
  // Two bytes from offset 3 run past the end, and RenderText lets the error out instead of
  // inserting an empty text.
  EXPECT_THROW(RenderText("${req.raw | read_int:3:2}", v), FilterError);
}

TEST(RuleEval, StockStateFilters) {
  EvalContext c = Ctx();
  const json parent = json::parse(R"({
        "bayA": {"status": 1, "quality": 3},
        "bayA__occupancy": 42,
        "bayA__detailed_info": [0, 0, 0, 1, 2, 3]
    })");
  c.parent = &parent;
  // Key and parent together lead to the companion members, such as bayA__occupancy; without them
  // the filters see just the value itself.
  c.key = "bayA";
  EXPECT_EQ(ApplyFilter(parent["bayA"], "fv_state", {}, c), 4);
  EXPECT_EQ(ApplyFilter(parent["bayA"], "fv_status", {}, c), 1);
  // fv_details wraps the single list in an outer one, while fv_detail returns it flat.
  EXPECT_EQ(ApplyFilter(parent["bayA"], "fv_details", {}, c), json::parse("[[0,0,0,1,2,3]]"));
  EXPECT_EQ(ApplyFilter(parent["bayA"], "fv_detail", {}, c), json::parse("[0,0,0,1,2,3]"));
  EXPECT_EQ(ApplyFilter(parent["bayA"], "fv_slot", {}, c), parent["bayA"]);  // objects unchanged
  // A bare status becomes an object filled from the companions: coverage_percent from
  // bayA__occupancy and detail__info from bayA__detailed_info. A value that is an object already
  // is passed through, as in the line above.
  const json slot = ApplyFilter(json(1), "fv_slot", {}, c);
  EXPECT_EQ(slot["status"], 1);
  EXPECT_EQ(slot["count"], 1u);
  EXPECT_EQ(slot["coverage_percent"], 42);
  EXPECT_EQ(slot["detail__info"], json::parse("[[0,0,0,1,2,3]]"));
  EXPECT_EQ(ApplyFilter(true, "fv_state", {}, c), 1);
  // true counts as state 1, but a text that is no number gives -2.
  EXPECT_EQ(ApplyFilter("x", "fv_state", {}, c), -2);
}

TEST(RuleEval, TemplatesAndConditions) {
  EvalContext c = Ctx();
  c.result_json = json::parse(R"({"n":10,"code":0})");
  c.variables["t"] = "${res.code}";
  // A missing value renders as nothing unless default steps in, and an unclosed placeholder stays
  // as written. The first closing brace ends a placeholder, even within quotes, which is why the
  // last row leaves '} behind.
  struct T {
    std::string tpl;
    std::string text;
  } texts[] = {
      {"plain", "plain"},
      {"x${res.code}y", "x-2y"},
      {"${res.code}${res.message}", "-2ok"},
      {"a${res.code}}b", "a-2}b"},
      {"a${res.code", "a${res.code"},
      {"${res.json.missing}|", "|"},
      {"${res.json.code | default:-1}", "0"},
      {"${res.json.nope | default:-1}", "-1"},
      // Inserted text is never scanned again.
      {"${var.t}", "${res.code}"},
      {"${'${res.code}'}", "'}"},
  };
  for (const auto& t : texts) EXPECT_EQ(RenderText(t.tpl, c), t.text) << t.tpl;
  // A lone placeholder keeps the type of its value, even with blanks around it. Two placeholders
  // or any further text turn the outcome into a string.
  EXPECT_EQ(RenderTyped(" ${res.code} ", c), json(-2));
  EXPECT_EQ(RenderTyped("${res.code}${res.code}", c), json("-2-2"));
  EXPECT_EQ(RenderTyped("x${res.code}", c), json("x-2"));

  c.request_raw = "b";
  // eq compares texts, so 1.5 and 1.50 differ; gt compares numbers and is false if a side is not
  // one, as with 10a. in trims the list entries but not the left side, so b is found and a b with
  // a leading blank is not. A broken pattern or an unknown operator gives false.
  struct K {
    // Without a placeholder expr is plain text: res.json.code is compared as that word, not as the
    // value 0.
    json cond;
    bool want;
  } conds[] = {
      {{{"expr", "${res.json.code}"}, {"op", "eq"}, {"value", "0"}}, true},
      {{{"expr", "res.json.code"}, {"op", "eq"}, {"value", "0"}}, false},
      {{{"expr", "${res.json.n}"}, {"op", "GT"}, {"value", "9"}}, true},
      {{{"expr", "10a"}, {"op", "gt"}, {"value", "9"}}, false},
      {{{"expr", "${req.raw}"}, {"op", "in"}, {"value", "a, b ,c"}}, true},
      {{{"expr", " b"}, {"op", "in"}, {"value", "a, b ,c"}}, false},
      {{{"expr", "x"}, {"op", "regex"}, {"value", "("}}, false},
      {{{"expr", "abc"}, {"op", "regex"}, {"value", "^A"}, {"ignore_case", true}}, true},
      {{{"expr", "abc"}, {"op", "always"}}, true},
      {{{"expr", "abc"}, {"op", "never"}}, false},
      {{{"expr", "${res.json.none}"}, {"op", "exists"}}, false},
      {{{"expr", "${res.json.n}"}, {"op", "not_exists"}}, false},
      {{{"expr", " "}, {"op", "empty"}}, true},
      {{{"expr", "abc"}, {"op", "startswith"}, {"value", "ab"}}, true},
      {{{"expr", "abc"}, {"op", "contains"}, {"value", ""}}, true},
      {{{"expr", "1.5"}, {"op", "eq"}, {"value", "1.50"}}, false},
      {{{"expr", "abc"}, {"op", "bogus"}}, false},
  };
  for (const auto& k : conds) EXPECT_EQ(EvalCondition(ParseConditionValue(k.cond), c), k.want) << k.cond.dump();
  // A regex subject beyond the limit makes the condition false instead of
  // recursing through the whole text.
  c.request_raw = std::string(kMaxRegexSubject + 1, 'a');
  EXPECT_FALSE(EvalCondition(ParseConditionValue({{"expr", "${req.raw}"}, {"op", "regex"}, {"value", "(a|b)*"}}), c));
  c.request_raw = std::string(1000, 'a');
  EXPECT_TRUE(EvalCondition(ParseConditionValue({{"expr", "${req.raw}"}, {"op", "regex"}, {"value", "a$"}}), c));

  // An empty group sets no restriction, so any is true without members, just as all is.
  EXPECT_TRUE(EvalConditionGroup(ParseConditionGroupValue(json::parse(R"({"any": []})")), c));
  EXPECT_TRUE(EvalConditionGroup(ParseConditionGroupValue(json::parse(R"({"all": []})")), c));
  // The deciding condition stops the evaluation: a throwing one after it never runs.
  c.request_raw = "ab";
  // The request is 2 bytes long, so reading 4 bytes at offset 9 would throw FilterError if the
  // second condition were evaluated.
  ConditionGroup any = ParseConditionGroupValue(json::parse(
      R"({"any": [{"expr": "x", "op": "always"}, {"expr": "${req.raw | read_int:9:4}", "op": "eq", "value": "1"}]})"));
  EXPECT_TRUE(EvalConditionGroup(any, c));
}

TEST(RuleTemplates, WorkedExamplesAndEdges) {
  EvalContext c = Ctx();
  c.result_json =
      json::parse(R"({"boxes":[{"id":1,"pose":{"x":0.5}},{"id":2,"pose":{"x":1.5}},{"id":3,"pose":{"x":2}}]})");
  const json tpl = json::parse(R"({"results":{"$repeat":"res.json.boxes","$max":2,
        "$item":{"id":"${item.id}","x":"${item.pose.x}"}}})");
  // $max cuts off the third box, and the values stay numbers because each placeholder stands alone
  // in its text.
  EXPECT_EQ(RenderJson(tpl, c), json::parse(R"({"results":[{"id":1,"x":0.5},{"id":2,"x":1.5}]})"));

  Payload text;
  text.type = "text";
  text.text = "POS;${block.rows};N=${block.rows.count}";
  RepeatBlock rows;
  rows.path = "res.json.boxes";
  rows.item = "${item.x},${item.y}";
  rows.join = "|";
  // Two boxes against a minimum of 3 give one filler, taken from empty: 1,2 and 3,4 are followed
  // by 0,0.
  rows.min = 3;
  rows.empty = "0,0";
  text.blocks["rows"] = rows;
  c.result_json = json::parse(R"({"boxes":[{"x":1,"y":2},{"x":3,"y":4}]})");
  EXPECT_EQ(RenderPayload(text, c), "POS;1,2|3,4|0,0;N=2");

  // Without $empty the fillers up to $min are null; in object form they bring no key, so the
  // object stays empty. Equal keys overwrite each other, so k ends as 3, from the last box. A
  // false $if removes its member or element, and at the top level it leaves an empty text. $where
  // gt 2 keeps just the box with x 3, hence [4].
  struct Case {
    const char* tpl;
    const char* want;  // compact text of the rendered payload
  } cases[] = {
      {R"({"a":{"$repeat":"res.json.none","$min":3}})", R"({"a":[null,null,null]})"},
      {R"({"a":{"$repeat":"res.json.none","$min":3,"$as":"object"}})", R"({"a":{}})"},
      {R"({"a":{"$repeat":"res.json.boxes","$as":"Object","$item":{"k":"${item.x}"}}})", R"({"a":{"k":3}})"},
      {R"({"a":{"$repeat":"res.json.boxes","$as":"object","$item":5}})", R"({"a":{}})"},
      {R"({"a":{"$if":{"expr":"x","op":"never"}},"b":1})", R"({"b":1})"},
      {R"([1,{"$if":{"expr":"x","op":"never"}},2])", "[1,2]"},
      {R"({"$if":{"expr":"x","op":"never"}})", ""},
      {R"({"$if":{"expr":"x","op":"always"}})", "true"},
      {R"({"$literal":"${res.code}"})", R"("${res.code}")"},
      {R"({"z":1,"a":2})", R"({"a":2,"z":1})"},
      {R"({"a":{"$repeat":"res.json.boxes","$where":{"expr":"${item.x}","op":"gt","value":"2"},"$item":"${item.y}"}})",
       R"({"a":[4]})"},
      {R"({"m":{"$repeat":"res.json.obj","$item":{"${key}":"${index}/${count}"},"$as":"object"}})",
       R"({"m":{"p":"0/2","q":"1/2"}})"},
  };
  // Needed by the last case. Object members are visited in key order, so p gets index 0 and q
  // index 1 although q is written first here.
  c.result_json["obj"] = {{"q", 1}, {"p", 2}};
  for (const auto& k : cases) {
    Payload p;
    p.json = json::parse(k.tpl);
    EXPECT_EQ(RenderPayload(p, c), k.want) << k.tpl;
  }
  // A block's count excludes fillers; the join sits between every output.
  rows.min = 3;
  text.text = "${block.rows}#${block.rows.count}";
  text.blocks["rows"] = rows;
  EXPECT_EQ(RenderPayload(text, c), "1,2|3,4|0,0#2");
  EXPECT_EQ(RenderPayload(Payload{"none", json(), "", {}}, c), "");
  c.result_raw = "raw bytes";
  EXPECT_EQ(RenderPayload(Payload{"raw", json(), "", {}}, c), "raw bytes");

  const json counts = json::parse(R"({"a":"12abc","b":"abc","c":2.9,"d":-2.9,"e":"${res.code}","f":[1]})");
  // More lenient than ToNumber: 12abc counts as its leading 12, fractions are cut toward zero, so
  // -2.9 gives -2, and an array or the missing key g gives 0.
  const std::pair<const char*, int> ints[] = {{"a", 12}, {"b", 0}, {"c", 2}, {"d", -2}, {"e", -2}, {"f", 0}, {"g", 0}};
  for (const auto& k : ints) EXPECT_EQ(EvalRepeatInt(counts, k.first, c), k.second) << k.first;
}

// Rendering works on the caller's context and leaves it as it was: element
// members and block texts come back, nested repeats included.
TEST(RuleTemplates, RenderingLeavesTheContextAsItWas) {
  EvalContext c = Ctx();
  c.result_json = json::parse(R"({"rows":[{"id":1,"cells":[{"v":"a"},{"v":"b"}]},{"id":2,"cells":[{"v":"c"}]}]})");
  const json outer = {{"tag", "outer"}};
  // The context starts as if an enclosing repeat stood at index 5 of 9. With two rows and $min 3
  // the filler is rendered with this outer item but its own index, hence outer/2.
  c.item = &outer;
  c.key = "k0";
  c.index = 5;
  c.count = 9;
  c.parent = &outer;
  c.block_texts = {{"pre", "P"}};
  c.block_counts = {{"pre", 1}};
  Payload p;
  p.json = json::parse(R"({"r":{"$repeat":"res.json.rows","$min":3,"$empty":"${item.tag}/${index}",
      "$item":{"id":"${item.id}","c":{"$repeat":"item.cells","$item":"${item.v}${index}/${count}"}}}})");
  // Inside the nested repeat, index and count belong to the cells: the first row has two, giving
  // a0/2 and b1/2, and the second has one, giving c0/1.
  EXPECT_EQ(RenderPayload(p, c), R"({"r":[{"c":["a0/2","b1/2"],"id":1},{"c":["c0/1"],"id":2},"outer/2"]})");
  RepeatBlock b;
  b.path = "${res.json.rows}";
  b.item = "${item.id}:${block.pre}";
  b.join = ",";
  Payload t{"text", json(), "${block.ids}|${block.ids.count}|${block.pre}", {{"ids", b}}};
  // The item template can read the block text pre that was there before, and the new block ids
  // does not replace it.
  EXPECT_EQ(RenderPayload(t, c), "1:P,2:P|2|P");
  // Pointers are compared by address, so an equal copy of outer would not do.
  EXPECT_EQ(c.item, &outer);
  EXPECT_EQ(c.key, "k0");
  EXPECT_EQ(c.index, 5);
  EXPECT_EQ(c.count, 9);
  EXPECT_EQ(c.parent, &outer);
  // Just pre may remain: the block ids made for this payload must be gone from both maps.
  EXPECT_EQ(c.block_texts, (std::map<std::string, std::string>{{"pre", "P"}}));
  EXPECT_EQ(c.block_counts, (std::map<std::string, int32_t>{{"pre", 1}}));
}

// A request-driven minimum cannot make a repeat render more than the cap.
TEST(RuleTemplates, RepeatOutputsAreCapped) {
  EvalContext c = Ctx();
  // A hundred million fillers are asked for over a path that does not exist, so the size of the
  // output is decided by the cap alone.
  c.request_json = {{"n", 100000000}};
  Payload p;
  p.json = json::parse(R"({"$repeat":"res.json.none","$min":"${req.json.n}","$empty":0})");
  const json out = json::parse(RenderPayload(p, c));
  EXPECT_EQ(out.size(), static_cast<size_t>(kMaxRepeatOutputs));
  RepeatBlock b;
  b.path = "res.json.none";
  b.min_template = "${req.json.n}";
  b.empty = "x";
  Payload t{"text", json(), "${block.b}", {{"b", b}}};
  // A filler is a single x with nothing between two of them, so the text length equals the number
  // of outputs.
  EXPECT_EQ(RenderPayload(t, c).size(), static_cast<size_t>(kMaxRepeatOutputs));
}

TEST(RuleTemplates, MemberOrderMatchesPythonSortedDump) {
  EvalContext c = Ctx();
  // Keys sort as text by code point: 10 comes before 9, then upper case, the underscore, lower
  // case, and the accented letter last. The nested object has to be sorted too.
  const char* tpl = R"({"zeta":1,"Alpha":{"b":[1,{"y":2,"x":1}],"a":"t"},"_u":null,"é":2,"10":3,"9":4})";
  Payload p;
  p.json = json::parse(tpl);
  // By default Python writes blanks after separators and escapes non-ASCII letters; both are
  // switched off to match the compact text of the payload. The template must stay free of single
  // quotes because of the shell quoting in Py.
  const std::string want = Py(std::string("import json; print(json.dumps(json.loads(r\"\"\"") + tpl +
                              "\"\"\"), sort_keys=True, separators=(\",\",\":\"), ensure_ascii=False))");
  EXPECT_EQ(RenderPayload(p, c), want);
}
