// The command-line helpers the dry runs share with the rule check.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "rules/RuleCheck.h"

using namespace result_dispatcher::rule;

namespace {

// Checks three helpers by what they return and by the text they write to a caller's stream: option
// lookup, reading an argument as a file or as literal text, and loading a rule with a report. Rule
// files are written to the current directory just before they are read, so the relative names
// passed in are also the names expected in the messages. One rule object and one stream run
// through successive loads, which lets a later step check what an earlier one left behind.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

TEST(RuleCheckApi, OptionValue) {
  const std::vector<std::string> args = {"--forward", "r.json", "--algo", "5", "--source"};
  EXPECT_EQ(OptionValue(args, "--algo", "x"), "5");
  EXPECT_EQ(OptionValue(args, "--source", "cam"), "cam");  // last element: no value
  EXPECT_EQ(OptionValue(args, "--code", "0"), "0");
  EXPECT_EQ(OptionValue(args, "--ALGO", "x"), "x");
  EXPECT_EQ(OptionValue(args, "r.json", "x"), "--algo");  // positional arguments are scanned too
  EXPECT_EQ(OptionValue({"--algo"}, "--algo", "x"), "x");
  // With a repeated option the first occurrence wins.
  EXPECT_EQ(OptionValue({"--algo", "1", "--algo", "2"}, "--algo", "x"), "1");
}

TEST(RuleCheckApi, ReadFileOrLiteral) {
  // The explicit length 10 keeps the final zero byte, which a plain C string constructor would
  // drop: 7 characters of JSON, then CR, LF and NUL.
  Write("result.json", std::string("{\"a\":1}\r\n\0", 10));
  EXPECT_EQ(ReadFileOrLiteral("result.json"), std::string("{\"a\":1}\r\n\0", 10));
  EXPECT_EQ(ReadFileOrLiteral("{\"literal\":true}"), "{\"literal\":true}");
  EXPECT_EQ(ReadFileOrLiteral("."), ".");  // a directory is not a file
  EXPECT_EQ(ReadWholeFile("missing.json"), "");
}

TEST(RuleCheckApi, LoadRuleOrReport) {
  Write("clean.json", R"({"id":"ok","trigger":{"commands":[{}]}})");
  Write("warn.json", R"({"id":"w","schema_version":2,"trigger":{"commands":[{}]}})");
  Write("bad.json", R"({"id":"tcp","trigger":{"commands":[{}]}})");
  Write("empty.json", "");

  ProtocolRule rule;
  std::ostringstream out;
  EXPECT_TRUE(LoadRuleOrReport("clean.json", rule, out));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(rule.id, "ok");
  EXPECT_EQ(rule.source_path, "clean.json");

  // Emptying the buffer makes the next comparison cover a single load's report.
  out.str("");
  EXPECT_TRUE(LoadRuleOrReport("warn.json", rule, out));
  EXPECT_EQ(out.str(),
            "\n--- warn.json ---\n  协议 id : w\n"
            "  [提醒] schema_version: 本版本只认识 schema_version=1，高版本字段会被忽略\n"
            "  结果   : 通过\n");
  EXPECT_EQ(rule.id, "w");

  out.str("");
  EXPECT_FALSE(LoadRuleOrReport("bad.json", rule, out));
  EXPECT_EQ(out.str(),
            "\n--- bad.json ---\n  协议 id : tcp\n"
            "  [错误] id: \"tcp\" 已被内置协议占用，换一个名字\n"
            "  结果   : 不可用（先修掉上面的错误）\n");
  EXPECT_EQ(rule.id, "w");  // the caller's rule is left alone

  out.str("");
  EXPECT_FALSE(LoadRuleOrReport("empty.json", rule, out));
  EXPECT_EQ(out.str(), "读不到文件或文件为空: empty.json\n");
}
