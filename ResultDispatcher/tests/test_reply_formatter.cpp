// Reply formatters, value extraction and the option readers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wire/TcpMessageCodec.h"
#include "ov_child.h"

using namespace result_dispatcher;

namespace {

// Feeds hand-made requests, responses and trigger configs to BuildFormattedTcpReply and compares
// the reply bytes. The request picks the formatter and the field to extract, the response supplies
// code, message and result, and the config supplies the delimiter. Req and Resp build the usual
// inputs, with request id "7" so that it can be recognised in the output. Formatter registration
// is process-wide, so tests that register run in a fresh process, while the others rely on the
// built-ins being untouched. The last tests of the first block cover the option readers, which
// need no reply at all.
TcpTriggerRequest Req(const std::string& field = "", const std::string& mode = "json") {
  TcpTriggerRequest r;
  r.result_field = field;
  r.response_mode = mode;
  r.request_id = "7";
  return r;
}

TriggerResponse Resp(const std::string& result, int code = 0, const std::string& msg = "ok") {
  TriggerResponse r;
  r.code = code;
  r.message = msg;
  r.result = result;
  return r;
}

// The whole line is compared, so member order counts: the names come out alphabetically. With no
// result field asked for, "value" repeats the whole result, and work_id is the request's default
// of -1.
TEST(ReplyFormatter, BuiltinJsonLine) {
  TriggerConfig cfg;
  std::string out = BuildFormattedTcpReply(Req(), Resp("r"), cfg);
  EXPECT_EQ(out,
            "{\"code\":0,\"field\":\"\",\"message\":\"ok\",\"request_id\":\"7\",\"result\":\"r\","
            "\"value\":\"r\",\"work_id\":-1}\n");
  // An independent reader sees the same members.
  auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["work_id"], -1);
  EXPECT_TRUE(j["result"].is_string());
}

// A path may be dotted or start with a slash, and a number indexes an array, so "a.b.1" gives 6. A
// path that leads nowhere falls back to the result text exactly as received, with its members
// still in the order a, s, n, whereas "." gives the parsed document written out again in the order
// a, n, s. Empty dotted segments are skipped, null becomes empty text, and leading zeros are
// allowed, but an index of 99999999999999999999 does not fit 64 bits and counts as not found.
TEST(ReplyFormatter, ValueExtraction) {
  const std::string result = R"({"a":{"b":[5,6]},"s":"text","n":null})";
  struct Case {
    std::string field;
    std::string value;
  } cases[] = {
      {"a.b.1", "6"},
      {"/a/b/0", "5"},
      {"a.c", result},
      {"a", R"({"b":[5,6]})"},
      {".", R"({"a":{"b":[5,6]},"n":null,"s":"text"})"},
      {"s", "text"},
      {"n", ""},
      {"a.b.2", result},
      {"a.b.x", result},
      {"a.b.-1", result},
      {"/a/zz", result},
      {"/a/b/~9", result},
      {"..a..b..0", "5"},
      {"s.x", result},
      {"a.b.0000000000000000000001", "6"},
      {"a.b.99999999999999999999", result},
  };
  TriggerConfig cfg;
  for (const auto& c : cases) {
    std::string out = BuildFormattedTcpReply(Req(c.field, "value"), Resp(result), cfg);
    EXPECT_EQ(out, c.value + "\n") << c.field;
  }
  // A result that is not JSON: the whole text.
  EXPECT_EQ(BuildFormattedTcpReply(Req("a.b", "value"), Resp("plain"), cfg), "plain\n");
}

// The choice falls in this order: the request's formatter name, then a template if one is set,
// then the response mode, and JSON when all three are empty. That is why "raw" with a template
// gives R, while the same template with mode "value" gives [R]. Case does not matter in a name. An
// unknown name still gets a JSON reply, with code -11 and the name as the caller wrote it.
TEST(ReplyFormatter, NameChoiceAndCase) {
  TriggerConfig cfg;
  struct Case {
    std::string formatter, tpl, mode;
    std::string expect;
  } cases[] = {
      {"", "", "",
       "{\"code\":0,\"field\":\"\",\"message\":\"ok\",\"request_id\":\"7\",\"result\":\"R\",\"value\":\"R\",\"work_"
       "id\":-1}\n"},
      {"", "", "JSON",
       "{\"code\":0,\"field\":\"\",\"message\":\"ok\",\"request_id\":\"7\",\"result\":\"R\",\"value\":\"R\",\"work_"
       "id\":-1}\n"},
      {"", "", "Value", "R\n"},
      {"", "", "RAW", "R\n"},
      {"", "[{result}]", "value", "[R]\n"},
      {"raw", "[{result}]", "value", "R\n"},
      {"", "", "nope",
       "{\"code\":-11,\"field\":\"\",\"message\":\"response formatter not found: nope\","
       "\"request_id\":\"7\",\"result\":\"R\",\"value\":\"R\",\"work_id\":-1}\n"},
      {"NoPe", "", "",
       "{\"code\":-11,\"field\":\"\",\"message\":\"response formatter not found: NoPe\","
       "\"request_id\":\"7\",\"result\":\"R\",\"value\":\"R\",\"work_id\":-1}\n"},
  };
  for (const auto& c : cases) {
    TcpTriggerRequest r = Req("", c.mode);
    r.formatter = c.formatter;
    r.response_template = c.tpl;
    EXPECT_EQ(BuildFormattedTcpReply(r, Resp("R"), cfg), c.expect) << c.formatter << "/" << c.tpl << "/" << c.mode;
  }
}

// The delimiter is added unless the result already ends with the whole of it. "x\n" therefore
// still gets "\r\n", and "ND" is not taken for the tail of "END". An empty delimiter option counts
// as unset and gives a newline, and an empty result still sends the delimiter.
TEST(ReplyFormatter, Delimiters) {
  struct Case {
    std::string delim;  // "<absent>" for none
    std::string result;
    std::string expect;
  } cases[] = {
      {"<absent>", "x", "x\n"},   {"<absent>", "x\n", "x\n"}, {"", "x", "x\n"},        {"\r\n", "x\r\n", "x\r\n"},
      {"\r\n", "x\n", "x\n\r\n"}, {"\r\n", "", "\r\n"},       {"END", "xEND", "xEND"}, {"END", "ND", "NDEND"},
  };
  for (const auto& c : cases) {
    TriggerConfig cfg;
    if (c.delim != "<absent>") cfg.options["response_delimiter"] = c.delim;
    EXPECT_EQ(BuildFormattedTcpReply(Req("", "raw"), Resp(c.result), cfg), c.expect);
  }
}

TEST(ReplyFormatter, Templates) {
  TriggerConfig cfg;
  struct Case {
    std::string tpl;
    std::string message;
    std::string result;
    std::string expect;
  } cases[] = {
      {"{message}/{result}", "{result}", "R", "{result}/R\n"},  // inserted text is not rescanned
      {"{message_json}", "say \"hi\"", "", "\"say \\\"hi\\\"\"\n"},
      {"{code}|{request_id}|{field}|{value}|{target}|{algorithm_type}|{work_id}", "ok", "R", "3|7|f|R|cam|9|12\n"},
      {"{option.mode}/{option_json.mode}", "ok", "", "fast/\"fast\"\n"},
      {"{param.p}|{param_json.p}", "ok", "", "pv|\"pv\"\n"},
      {"{result_json}", "ok", "a\nb", "\"a\\nb\"\n"},
      {"{unknown}", "ok", "", "{unknown}\n"},
  };
  // The request keeps mode "json", yet the template decides the format. The results here are not
  // JSON, so field "f" finds nothing and {value} is the whole result. The _json placeholders
  // insert a quoted, escaped string, and an unknown placeholder stays in the text as written.
  for (const auto& c : cases) {
    TcpTriggerRequest r = Req("f");
    r.response_template = c.tpl;
    r.target = "cam";
    r.algorithm_type = 9;
    r.work_id = 12;
    r.options["mode"] = "fast";
    r.formatter_params["p"] = "pv";
    TriggerResponse resp = Resp(c.result, 3, c.message);
    // Code 3 is kept just for the template that prints it; the other cases answer with code 0.
    if (c.tpl.find("{code}") == std::string::npos) resp.code = 0;
    EXPECT_EQ(BuildFormattedTcpReply(r, resp, cfg), c.expect) << c.tpl;
  }
  // Template from the formatter parameters: "template" first, then
  // "response_template"; none gives the JSON object.
  TcpTriggerRequest r = Req("", "template");
  r.formatter_params["response_template"] = "B:{result}";
  EXPECT_EQ(BuildFormattedTcpReply(r, Resp("x"), cfg), "B:x\n");
  r.formatter_params["template"] = "A:{result}";
  EXPECT_EQ(BuildFormattedTcpReply(r, Resp("x"), cfg), "A:x\n");
  // Mode "template" with no template in the request or its parameters.
  TcpTriggerRequest plain = Req("", "template");
  EXPECT_EQ(BuildFormattedTcpReply(plain, Resp("x"), cfg).substr(0, 9), "{\"code\":0");
}

// An error reply goes through the same request and config, but its code is -10, its message is the
// given text and its result is empty.
TEST(ReplyFormatter, ErrorReply) {
  TriggerConfig cfg;
  auto j = nlohmann::json::parse(BuildFormattedTcpErrorReply(Req(), "bad thing", cfg));
  EXPECT_EQ(j["code"], -10);
  EXPECT_EQ(j["message"], "bad thing");
  EXPECT_EQ(j["result"], "");
}

// Byte 0xff cannot occur in UTF-8, and 0xc3 alone is a lead byte without its continuation. Formats
// that must write such text as JSON answer with a fixed error object instead, which still ends
// with the configured delimiter, here set to "\r\n" to tell it from the default newline.
TEST(ReplyFormatter, InvalidUtf8StillAnswers) {
  TriggerConfig cfg;
  cfg.options["response_delimiter"] = "\r\n";
  const std::string fallback = "{\"code\":-500,\"message\":\"trigger response failed\",\"result\":\"\"}\r\n";
  EXPECT_EQ(BuildFormattedTcpReply(Req(), Resp("\xff\xfe"), cfg), fallback);
  TcpTriggerRequest t = Req();
  t.response_template = "{result_json}";
  EXPECT_EQ(BuildFormattedTcpReply(t, Resp("\xc3"), cfg), fallback);
  // Formats that do not escape pass the bytes through.
  EXPECT_EQ(BuildFormattedTcpReply(Req("", "raw"), Resp("\xff"), cfg), "\xff\r\n");
}

// Formatters stay registered for the life of the process (there is no way
// back), so the tests that register run in a process of their own.
TEST(ReplyFormatter, RegisteredFormatters) {
  ovtest::InFreshProcess([] {
    TriggerConfig cfg;
    // Registered as "Upper" and requested as "UPPER", so registered names ignore case too. A
    // registered formatter's text is sent as returned: the expected reply has no newline after it.
    TcpReplyFormatterRegistry::registerFormatter("Upper", [](const std::string& text, const TcpReplyContext& ctx) {
      std::string s = text;
      for (auto& ch : s) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      return s + "|" + ctx.value + "|" + ctx.request.request_id;
    });
    TcpReplyFormatterRegistry::registerSimpleFormatter("echo", [](const std::string& t) { return "E" + t; });
    // The requests below leave their formatter name empty and are still answered by the one their
    // mode names, so this entry must never be picked.
    TcpReplyFormatterRegistry::registerFormatter(
        "", [](const std::string&, const TcpReplyContext&) { return std::string("never"); });
    // An empty callable must not become a usable entry: asking for it gives the same code -11 as
    // an unknown name.
    TcpReplyFormatterRegistry::registerSimpleFormatter("nullfn", TcpSimpleReplyFormatter());
    EXPECT_EQ(BuildFormattedTcpReply(Req("", "UPPER"), Resp("abc"), cfg), "ABC|abc|7");
    EXPECT_EQ(BuildFormattedTcpReply(Req("", "echo"), Resp("x"), cfg), "Ex");
    EXPECT_EQ(BuildFormattedTcpReply(Req("", "nullfn"), Resp("x"), cfg).substr(0, 11), "{\"code\":-11");
    // Replacing a built-in after first use takes effect.
    TcpReplyFormatterRegistry::registerSimpleFormatter("raw", [](const std::string& t) { return "<" + t + ">"; });
    EXPECT_EQ(BuildFormattedTcpReply(Req("", "raw"), Resp("x"), cfg), "<x>");
  });
}

// The built-ins are put in place by the first format call and overwrite what was registered under
// their names before. This needs a process that has not formatted anything yet; in one that has,
// the registration would replace the built-in, as the "raw" case above shows.
TEST(ReplyFormatter, BuiltinsReplaceEarlierRegistrations) {
  ovtest::InFreshProcess([] {
    // Registered before the first format call: the built-in wins.
    TcpReplyFormatterRegistry::registerSimpleFormatter("value", [](const std::string&) { return std::string("mine"); });
    TriggerConfig cfg;
    EXPECT_EQ(BuildFormattedTcpReply(Req("", "value"), Resp("v"), cfg), "v\n");
  });
}

// The flag reader trims and ignores case, and a word it does not know, such as "2", yields the
// caller's default. The size reader takes leading digits, so "12abc" is 12; a minus sign wraps,
// making "-1" SIZE_MAX, and text without digits or a value beyond 64 bits yields the default. The
// plain reader returns a present value untouched, even when empty, and uses the default just for a
// missing key.
TEST(OptionReaders, Table) {
  OptionMap o = {{"y", " Yes "},     {"two", "2"},  {"off", "OFF"}, {"n", "12abc"},
                 {"letters", "abc"}, {"neg", "-1"}, {"empty", ""},  {"big", "99999999999999999999"}};
  EXPECT_TRUE(TcpOptionBool(o, "y", false));
  EXPECT_TRUE(TcpOptionBool(o, "two", true));
  EXPECT_FALSE(TcpOptionBool(o, "two", false));
  EXPECT_FALSE(TcpOptionBool(o, "off", true));
  EXPECT_TRUE(TcpOptionBool(o, "absent", true));
  EXPECT_EQ(TcpOptionSize(o, "n", 5), 12u);
  EXPECT_EQ(TcpOptionSize(o, "letters", 5), 5u);
  EXPECT_EQ(TcpOptionSize(o, "neg", 5), SIZE_MAX);
  EXPECT_EQ(TcpOptionSize(o, "empty", 5), 5u);
  EXPECT_EQ(TcpOptionSize(o, "big", 5), 5u);
  EXPECT_EQ(TcpOption(o, "empty", "fb"), "");
  EXPECT_EQ(TcpOption(o, "y", "fb"), " Yes ");
  EXPECT_EQ(TcpOption(o, "absent", "fb"), "fb");
}

}  // namespace

// Options whose values hold further placeholders are inserted as they are:
// one pass over the template, never over inserted text. Eighteen chained
// options used to expand exponentially (minutes of CPU from one request).
TEST(ReplyFormatter, TemplateExpandsInOnePass) {
  TriggerConfig cfg;
  TcpTriggerRequest r = Req();
  std::string tpl;
  // Each option holds the next one's placeholder twice, so expanding o0 completely would leave
  // 2^18 = 262144 placeholders. The expected text is simply the stored values joined in template
  // order.
  for (int i = 0; i < 18; ++i) {
    const std::string next = "{option.o" + std::to_string(i + 1) + "}";
    r.options["o" + std::to_string(i)] = next + next;
    tpl += "{option.o" + std::to_string(i) + "}";
  }
  r.response_template = tpl;
  std::string want;
  for (int i = 0; i < 18; ++i) want += r.options["o" + std::to_string(i)];
  EXPECT_EQ(BuildFormattedTcpReply(r, Resp("R"), cfg), want + "\n");
  // Neither a message that looks like a placeholder.
  r.response_template = "{message}|{code}";
  EXPECT_EQ(BuildFormattedTcpReply(r, Resp("R", 1, "{code}"), cfg), "{code}|1\n");
}

// A reply longer than the limit becomes the codec's error reply.
TEST(ReplyFormatter, OverlongReplyIsTheErrorReply) {
  TriggerConfig cfg;
  TcpTriggerRequest r = Req();
  r.options["big"] = std::string(1 << 20, 'x');
  std::string tpl;
  // Twenty copies of 1 MiB come to 20971520 bytes, above the limit of 16777216.
  for (int i = 0; i < 20; ++i) tpl += "{option.big}";
  r.response_template = tpl;
  const std::string out = BuildFormattedTcpReply(r, Resp("R"), cfg);
  // The small size shows that none of the expanded text is sent along with the error.
  ASSERT_LT(out.size(), 4096u);
  const auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["code"], -10);
  EXPECT_EQ(j["message"], "trigger reply longer than 16777216 bytes");
  // A long reply within the limit is sent whole.
  r.response_template = "{option.big}";
  EXPECT_EQ(BuildFormattedTcpReply(r, Resp("R"), cfg).size(), (1u << 20) + 1);
  // The limit counts the whole reply, its newline included: 16 MiB is sent,
  // one byte more is not.
  for (size_t reply : {size_t(16) << 20, (size_t(16) << 20) + 1}) {
    // One byte is left for the newline: 16777215 characters plus the newline just reach the limit,
    // and one character more exceeds it.
    r.options["big"] = std::string(reply - 1, 'x');
    const std::string sent = BuildFormattedTcpReply(r, Resp("R"), cfg);
    if (reply == size_t(16) << 20)
      EXPECT_EQ(sent.size(), reply);
    else
      EXPECT_EQ(nlohmann::json::parse(sent)["code"], -10);
  }
}
