/*
 * Pins down how rule values turn into text, numbers and flags, and how algorithm results are
 * prepared for templates. The first tests cover lenient readers, which take a fallback instead of
 * throwing when a value has the wrong kind, then trimming, previews and UTF-8 repair. The later
 * ones cover rendering JSON as text, unpacking JSON nested in strings and converting one result
 * layout to its older form. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "core/TextUtil.h"
#include "rules/RuleResult.h"
#include "rules/RuleText.h"

using namespace result_dispatcher::rule;
using nlohmann::json;

// The fallback passed in is the opposite of the expected answer where the value must decide ("off"
// with true gives false) and equal to it where the fallback must win: null, an array, an absent
// key and a container that is no object. Words are matched without regard to case or surrounding
// blanks.
TEST(RuleText, PickBool) {
  const json obj = {{"off", "Off"}, {"yes", " YES"},        {"zero", 0}, {"nul", nullptr}, {"num", 2.5},
                    {"on", "on"},   {"arr", json::array()}, {"t", true}};
  EXPECT_FALSE(PickBool(obj, "off", true));
  EXPECT_TRUE(PickBool(obj, "yes", false));
  EXPECT_FALSE(PickBool(obj, "zero", true));
  EXPECT_TRUE(PickBool(obj, "nul", true));
  EXPECT_TRUE(PickBool(obj, "num", false));
  EXPECT_TRUE(PickBool(obj, "on", false));
  EXPECT_TRUE(PickBool(obj, "arr", true));
  EXPECT_TRUE(PickBool(obj, "t", false));
  EXPECT_FALSE(PickBool(obj, "absent", false));
  EXPECT_TRUE(PickBool(json::array(), "t", true));
}

// Fractions are cut toward zero, so 1.9 gives 1 and -2.7 gives -2. A string counts by its leading
// digits, "12abc" as 12.
TEST(RuleText, PickIntAndToInt) {
  const json obj = {{"s2", "2"},    {"f", 1.9},  {"s12", "12abc"}, {"abc", "abc"},         {"big", 1e12},
                    {"neg", -1e12}, {"b", true}, {"nf", -2.7},     {"huge", "99999999999"}};
  EXPECT_EQ(PickInt(obj, "s2", 0), 2);
  EXPECT_EQ(PickInt(obj, "f", 0), 1);
  EXPECT_EQ(PickInt(obj, "s12", 0), 12);
  EXPECT_EQ(PickInt(obj, "abc", 7), 7);
  // A number beyond the int range is clamped to the nearest end, here 1e12 to the largest int.
  EXPECT_EQ(PickInt(obj, "big", 0), 2147483647);
  // Written as a subtraction because 2147483648 does not fit an int, so the plain literal would
  // have a wider type.
  EXPECT_EQ(PickInt(obj, "neg", 0), -2147483647 - 1);
  // A boolean is not taken as 0 or 1; the fallback applies.
  EXPECT_EQ(PickInt(obj, "b", 5), 5);
  EXPECT_EQ(PickInt(obj, "nf", 0), -2);
  // Digits in a string that overflow give the fallback, whereas an overflowing JSON number is
  // clamped.
  EXPECT_EQ(PickInt(obj, "huge", 3), 3);

  EXPECT_EQ(ToInt(" 42x", 0), 42);
  EXPECT_EQ(ToInt("x42", -1), -1);
  EXPECT_EQ(ToInt("99999999999", -1), -1);
  EXPECT_EQ(ToInt("", 9), 9);
  EXPECT_EQ(ToInt("-17", 0), -17);
}

TEST(RuleText, PickStringAndAsTemplate) {
  const json obj = {{"n", 3}, {"nul", nullptr}, {"s", "x"}, {"o", {{"b", 1}, {"a", 2}}}, {"f", 2.5}};
  EXPECT_EQ(PickString(obj, "n", "d"), "3");
  // A null that is present gives empty text, not the default; only an absent key gives "d".
  // PickBool treats null the other way and falls back.
  EXPECT_EQ(PickString(obj, "nul", "d"), "");
  EXPECT_EQ(PickString(obj, "s", "d"), "x");
  // Objects are written compactly with sorted keys, so "a" precedes "b" whatever the order in the
  // source.
  EXPECT_EQ(PickString(obj, "o", "d"), "{\"a\":2,\"b\":1}");
  EXPECT_EQ(PickString(obj, "absent", "d"), "d");
  EXPECT_EQ(PickString(obj, "f", "d"), "2.5");
  EXPECT_EQ(AsTemplate(nullptr), "");
  EXPECT_EQ(AsTemplate(true), "true");
  // Placeholders pass through unexpanded.
  EXPECT_EQ(AsTemplate("${a}"), "${a}");
}

TEST(RuleText, TrimLowerNumberArg) {
  EXPECT_EQ(TrimAscii(" \t\r\nab c\n"), "ab c");
  EXPECT_EQ(TrimAscii("\v x \f"), "\v x \f");  // only blank, tab, CR, LF are trimmed
  EXPECT_EQ(TrimAscii(" \n"), "");
  // The bytes C3 84 encode a capital letter outside ASCII and must stay as they are; changing
  // single bytes would damage the character.
  EXPECT_EQ(LowerAscii("AbC\xC3\x84"), "abc\xC3\x84");
  // The second argument is the index of the value, the third the fallback. A leading blank and a
  // trailing unit are ignored.
  EXPECT_DOUBLE_EQ(NumberArg({" 2.5kg"}, 0, -1), 2.5);
  EXPECT_DOUBLE_EQ(NumberArg({"kg"}, 0, -1), -1);
  // Hexadecimal is read as a number: 0x10 is 16.
  EXPECT_DOUBLE_EQ(NumberArg({"0x10"}, 0, -1), 16);
  EXPECT_DOUBLE_EQ(NumberArg({"1"}, 3, -1), -1);
  // Too large for a double, which gives the fallback and not infinity.
  EXPECT_DOUBLE_EQ(NumberArg({"1e999"}, 0, -1), -1);
}

TEST(RuleText, Preview) {
  std::string longText(201, 'a');
  // The limit is 200 bytes, and the dots come on top of it; text of exactly 200 stays whole.
  EXPECT_EQ(Preview(longText), std::string(200, 'a') + "...");
  EXPECT_EQ(Preview(std::string(200, 'b')), std::string(200, 'b'));
  // The explicit length of 9 keeps the text from ending at its embedded NUL. CR and LF are shown
  // as escapes, while NUL, tab and the lone byte E4 each become a question mark.
  EXPECT_EQ(Preview(std::string("a\rb\nc\0d\t\xE4", 9)), "a\\rb\\nc?d??");
}

// Each byte outside well-formed UTF-8 becomes U+FFFD, at the edges of every
// lead byte's range: the ends of each range are kept, one past them is not.
// The result is checked against the JSON library, which takes only UTF-8.
TEST(RuleText, RepairUtf8KeepsWellFormedTextOnly) {
  // U+FFFD in UTF-8. It appears once for each bad byte, so a three-byte surrogate gives three.
  const std::string R = "\xef\xbf\xbd";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xc2\x80\xdf\xbf", "\xc2\x80\xdf\xbf"},
      {"\xc1\xbf", R + R},  // overlong
      {"\xe0\xa0\x80\xef\xbf\xbf", "\xe0\xa0\x80\xef\xbf\xbf"},
      {"\xe0\x9f\xbf", R + R + R},  // overlong
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"\xed\xa0\x80", R + R + R},  // surrogate
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
      {"\xf0\x8f\xbf\xbf", R + R + R + R},  // overlong
      {"\xf4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xf5\x80", R + R},
      {"a\xe2\x82", "a" + R + R},  // cut short at the end
      {"a\xe2\x82z\xe2\x82\xac", "a" + R + R + "z\xe2\x82\xac"},
      {"F\xf6rder", "F" + R + "rder"},
  };
  for (const auto& c : cases) {
    // Starts as true so that a call which leaves the flag unwritten on well-formed input is
    // caught.
    bool replaced = true;
    EXPECT_EQ(result_dispatcher::text::RepairUtf8(c.in, &replaced), c.out) << c.in;
    EXPECT_EQ(replaced, c.in != c.out) << c.in;
    // No row holds a quote, a backslash or a control character, so only the UTF-8 can make the
    // quoted text unacceptable.
    EXPECT_EQ(json::accept("\"" + c.in + "\""), c.in == c.out) << c.in;
  }
}

TEST(RuleText, NowFormatted) {
  const std::string d = NowFormatted("%Y-%m-%d");
  // Only the shape is compared, since the clock moves: 4+1+2+1+2 characters.
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(d[4], '-');
  EXPECT_EQ(NowFormatted("%H:%M:%S").size(), 8u);
}

TEST(RuleResultText, JsonToText) {
  struct Case {
    json v;
    std::string text;
  };
  // Doubles carry at most six decimals with trailing zeros removed, and whole ones lose the point.
  // Zero with a sign gives "0", but -0.0000001 rounds to -0.000000 and keeps its sign as "-0".
  const std::vector<Case> cases = {
      {nullptr, ""},
      {"abc\"", "abc\""},
      {true, "true"},
      {-12, "-12"},
      {json(18446744073709551615ull), "18446744073709551615"},
      {2.0, "2"},
      {-0.0, "0"},
      {3.0, "3"},
      {0.1, "0.1"},
      {2.50, "2.5"},
      {0.0000001, "0"},
      {-0.0000001, "-0"},
      {1e15, "1000000000000000"},
      {1e20, "100000000000000000000"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {json::object({{"b", 1}, {"a", "x"}}), "{\"a\":\"x\",\"b\":1}"},
      {json::array({1, "2"}), "[1,\"2\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonToText(c.v), c.text) << c.v.dump();
  // Six decimals as printf rounds them; beyond the integer range every digit
  // printf writes.
  EXPECT_EQ(JsonToText(123.4567891), "123.456789");
  EXPECT_EQ(JsonToText(-0.0000016), "-0.000002");
  // 1e300 has 301 digits, which fit with the terminator.
  char big[400];
  std::snprintf(big, sizeof(big), "%.0f", 1e300);
  EXPECT_EQ(JsonToText(1e300), big);
}

TEST(RuleResultText, SafeDump) {
  // Split into two literals because a following "b" would be read as part of the hex escape.
  json v = {{"k", std::string("a\xFF"
                              "b")},
            {"z", "中"}};
  // The library's plain dump() throws on the invalid byte; here it becomes U+FFFD. An indent of -1
  // means one line.
  EXPECT_EQ(SafeDump(v, -1),
            "{\"k\":\"a\xEF\xBF\xBD"
            "b\",\"z\":\"中\"}");
  EXPECT_EQ(SafeDump(json::array({1}), 2), "[\n  1\n]");
  EXPECT_EQ(SafeDump(json(json::value_t::discarded), -1), "null");
}

TEST(RuleResultText, UnwrapResult) {
  // Three outcomes: "result" holds an object as text and is parsed, "data" turns into the number
  // 12, and "abc" is not JSON and stays a string.
  json r = UnwrapResult(R"({"result":"{\"pos\":[1,2]}","data":"12","results":"abc"})");
  EXPECT_EQ(r["result"], json({{"pos", {1, 2}}}));
  EXPECT_EQ(r["data"], json(12));
  EXPECT_EQ(r["results"], json("abc"));
  json arr = UnwrapResult(R"([{"result":"{\"a\":1}"}])");
  ASSERT_TRUE(arr.is_array());
  // Elements of a top-level array are not unpacked.
  EXPECT_TRUE(arr[0]["result"].is_string());
  EXPECT_TRUE(UnwrapResult("").is_null());
  EXPECT_TRUE(UnwrapResult("not json").is_null());
  // Text after a complete value spoils the whole parse.
  EXPECT_TRUE(UnwrapResult("{} x").is_null());
  json nested = UnwrapResult(R"({"data":"{\"result\":\"{}\"}"})");
  EXPECT_TRUE(nested["data"]["result"].is_string());  // one level only
}

// Slot A1 with status 1 and quality 3 becomes the single number 4 in the older layout. The
// conversion depends on the rule as well as on the algorithm, and input outside its conditions
// comes back unchanged.
TEST(RuleResultText, AdaptFernoVaskResult) {
  const json value = {{"A1", {{"status", 1}, {"quality", 3}}}};
  const json legacy = {{"A1", 4}};
  ProtocolRule fv;
  fv.id = "fv_slots";
  EXPECT_EQ(AdaptFernoVaskResult(fv, "5", value), legacy);
  EXPECT_EQ(AdaptFernoVaskResult(fv, "FernoVask", value), legacy);
  EXPECT_EQ(AdaptFernoVaskResult(fv, "Tarnquill", value), value);
  // Version 2 opts a rule out, even with an id and algorithm that are otherwise converted.
  fv.fernovask_result_version = 2;
  EXPECT_EQ(AdaptFernoVaskResult(fv, "5", value), value);

  ProtocolRule slots;
  slots.id = "slots";
  // An id without special treatment is converted while FernoVask is its only algorithm; a second
  // entry ends that.
  slots.algorithms = {"FernoVask"};
  EXPECT_EQ(AdaptFernoVaskResult(slots, "FernoVask", value), legacy);
  slots.algorithms.push_back("Tarnquill");
  EXPECT_EQ(AdaptFernoVaskResult(slots, "FernoVask", value), value);
}
