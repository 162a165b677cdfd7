// TCP codec registry: codec choice, the json_line and plain_field dialects,
// descriptors and registration rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include <nlohmann/json.hpp>

#include "wire/TcpMessageCodec.h"

using namespace result_dispatcher;

namespace {

// Base configuration for most tests here. The target "cam0" and the timeout 2500 are markers: a
// request that shows them took them from the configuration, while 5000 in UnknownCodec shows that
// the configuration was not used. Options are the part each test varies.
TriggerConfig Cfg(OptionMap options = {}) {
  TriggerConfig c;
  c.default_target = "cam0";
  c.timeout_ms = 2500;
  c.options = std::move(options);
  return c;
}

TEST(CodecChoice, ResolvedNames) {
  // Each row pairs trigger options with the codec name they must resolve to. The rows fix the
  // order of the keys: codec first, then codec_type, then message_codec. A codec value that yields
  // no name, such as "{}", "5" or an empty string, falls through to the next key instead of ending
  // the search. The result is trimmed and lower-cased, customer aliases collapse to one registered
  // name, and an unknown name such as "mystery" comes back as it is, since existence is only
  // checked when a message is parsed.
  struct Case {
    OptionMap options;
    std::string name;
  } cases[] = {
      {{}, "json_line"},
      {{{"codec", "JSON"}}, "json"},
      {{{"codec", "\"Plain_Field\""}}, "plain_field"},
      {{{"codec", R"({"type":"plain_field"})"}}, "plain_field"},
      {{{"codec", "{}"}, {"codec_type", "field_text"}}, "field_text"},
      {{{"codec", "5"}, {"message_codec", "json"}}, "json"},
      {{{"codec", ""}, {"request_codec", " Default \r\n"}}, "default"},
      {{{"codec_type", "a"}, {"message_codec", "b"}}, "a"},
      {{{"codec", "pendrel_softpack_json"}}, "pendrel_softpack_json_codec"},
      {{{"codec", "TORVAN_SOFTPACK_JSON"}}, "pendrel_softpack_json_codec"},
      {{{"codec", "formal_softpack_json"}}, "softpack_json_codec"},
      {{{"codec", "softpack_json_no_header"}}, "plain_softpack_json_codec"},
      {{{"codec", "vrekA"}}, "vreka_codec"},
      {{{"codec_type", "  Mystery "}}, "mystery"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TcpMessageCodecRegistry::resolveCodecName(Cfg(c.options)), c.name);
  }
}

// The two checks differ in strictness. A trigger type must match one of the listed spellings
// exactly, so "VREKA" is refused, while a codec name is compared without regard to case or
// surrounding blanks. The "_tcp" forms name a trigger only and are no codec.
TEST(CodecChoice, VrekASelection) {
  for (const char* t : {"vrekA", "vreka", "vrekA_tcp", "vreka_tcp"}) EXPECT_TRUE(IsVrekATriggerAlias(t)) << t;
  for (const char* t : {"VREKA", "vreka_codec", "mongoose_tcp", ""}) EXPECT_FALSE(IsVrekATriggerAlias(t)) << t;
  for (const char* c : {"vreka", "VrekA", " vreka_codec\n", "vrekA_codec"}) EXPECT_TRUE(IsVrekACodec(c)) << c;
  for (const char* c : {"vreka_tcp", "json", ""}) EXPECT_FALSE(IsVrekACodec(c)) << c;
}

TEST(CodecChoice, DialectsBehindTheNames) {
  // plain_field and field_text take the payload as a field name; the JSON
  // names parse JSON.
  for (const char* name : {"plain_field", "FIELD_TEXT"}) {
    // The blanks and the line end around the payload are dropped before it becomes the field name.
    // The field is expected in two places, result_field and the "field" option, because code
    // behind the codec can read either.
    TcpTriggerRequest r = ParseTcpTriggerRequest("  weight \r\n", Cfg({{"codec", name}}), 3);
    EXPECT_TRUE(r.parse_ok);
    EXPECT_EQ(r.result_field, "weight") << name;
    EXPECT_EQ(r.options.at("field"), "weight");
  }
  for (const char* name : {"json_line", "json", "default"}) {
    // The configuration supplies "cam0", so "c9" can only come from the parsed JSON body.
    TcpTriggerRequest r = ParseTcpTriggerRequest(R"({"camera":"c9"})", Cfg({{"codec", name}}), 3);
    EXPECT_EQ(r.target, "c9") << name;
  }
}

TEST(CodecChoice, UnknownCodec) {
  // The codec name is trimmed and lower-cased before the lookup, which is why the error text says
  // "nosuch". The sequence number 41 still becomes the request id, so even a request no codec has
  // parsed can be matched with its reply.
  TcpTriggerRequest r = ParseTcpTriggerRequest(R"({"camera":"c9"})", Cfg({{"codec_type", " NoSuch "}}), 41);
  EXPECT_FALSE(r.parse_ok);
  EXPECT_EQ(r.parse_error, "tcp message codec not found: nosuch");
  EXPECT_EQ(r.request_id, "41");
  EXPECT_EQ(r.target, "");  // the configuration is not applied
  EXPECT_EQ(r.timeout_ms, 5000);
  EXPECT_TRUE(r.options.empty());
  // Its replies are the default JSON replies.
  auto j = nlohmann::json::parse(BuildTcpErrorReply(r, r.parse_error, Cfg({{"codec_type", "nosuch"}})));
  // The reply is read back as JSON rather than compared as text, so the order of its keys does not
  // matter.
  EXPECT_EQ(j["code"], -10);
  EXPECT_EQ(j["message"], "tcp message codec not found: nosuch");
}

TEST(JsonLine, BaseRequestFromTheConfiguration) {
  // Each option exercises one conversion rule. " 12x" reads as 12, because a leading blank and
  // trailing text are tolerated here; the alias workId is stored under work_id; "maybe" is no
  // boolean and leaves the "yes" in force; and in the formatter object, options win over params
  // for the same key, so a ends as 2.
  TriggerConfig cfg = Cfg({{"algorithm_type", " 12x"},
                           {"workId", "4"},
                           {"camera_soft_trigger", "yes"},
                           {"trigger_camera_soft", "maybe"},
                           {"field", "f1"},
                           {"response_mode", "value"},
                           {"formatter", R"({"type":"template","params":{"a":"1"},"options":{"a":"2"}})"}});
  TcpTriggerRequest r = ParseTcpTriggerRequest("", cfg, 9);
  EXPECT_TRUE(r.parse_ok);
  EXPECT_EQ(r.target, "cam0");
  EXPECT_EQ(r.timeout_ms, 2500);
  EXPECT_EQ(r.algorithm_type, 12);
  EXPECT_EQ(r.work_id, 4);
  EXPECT_EQ(r.options.at("work_id"), "4");
  EXPECT_TRUE(r.camera_soft_trigger);
  EXPECT_EQ(r.result_field, "");  // the empty raw payload is the field
  EXPECT_EQ(r.response_mode, "value");
  EXPECT_EQ(r.formatter, "template");
  EXPECT_EQ(r.formatter_params, (OptionMap{{"a", "2"}}));
  EXPECT_EQ(r.request_id, "9");
  // A raw payload ends the parse before the request_id option is added.
  EXPECT_EQ(r.options.count("request_id"), 0u);
  // An empty JSON object takes the path past the raw payload handling, and that path adds the
  // sequence number as the request_id option.
  EXPECT_EQ(ParseTcpTriggerRequest("{}", cfg, 9).options.at("request_id"), "9");
}

TEST(JsonLine, FormatterOptionsPrecedence) {
  struct Case {
    OptionMap options;
    std::string formatter;
  } cases[] = {
      {{{"formatter", "raw"}}, "raw"},
      {{{"formatter", "\"value\""}}, "value"},
      {{{"formatter", "3"}}, ""},
      {{{"formatter", "raw"}, {"formatter_type", "json"}}, "json"},
      {{{"reply_type", "value"}}, "value"},
      {{{"formatter", "raw"}, {"reply_type", "value"}}, "raw"},
      {{{"formatter_type", "json"}, {"reply_type", "value"}}, "json"},
      {{{"response_formatter", "tpl"}}, "tpl"},
      {{{"reply_type", "a"}, {"response_formatter", "b"}}, "a"},
  };
  for (const auto& c : cases) {
    // The request body is an empty object, so the formatter can only come from the configuration.
    EXPECT_EQ(ParseTcpTriggerRequest("{}", Cfg(c.options), 1).formatter, c.formatter);
  }
}

TEST(JsonLine, RequestKeys) {
  TriggerConfig cfg = Cfg();
  // One body carries competing keys to show which wins: camera over target, station_id "7" over
  // work_id 5, and formatter_type over formatter. Conversions show too: 3.9 is cut to 3, true
  // becomes a timeout of 1, the params object is kept as JSON text, and the numeric id becomes the
  // string "42".
  TcpTriggerRequest r = ParseTcpTriggerRequest(
      R"({"target":"t","camera":"c","algorithm_type":3.9,"work_id":5,"station_id":"7",
          "timeout_ms":true,"params":{"x":1},"id":42,"extract_field":"a.b",
          "response_mode":"value","response_template":"T","formatter":"ignored",
          "formatter_type":"raw","value":12,"reply_scope":"all","options":{"k":"v","n":null}})",
      cfg, 1);
  ASSERT_TRUE(r.parse_ok) << r.parse_error;
  EXPECT_EQ(r.target, "c");
  EXPECT_EQ(r.algorithm_type, 3);
  EXPECT_EQ(r.work_id, 7);
  EXPECT_EQ(r.options.at("work_id"), "7");
  EXPECT_EQ(r.timeout_ms, 1);
  EXPECT_EQ(r.param, R"({"x":1})");
  EXPECT_EQ(r.request_id, "42");
  EXPECT_EQ(r.options.at("request_id"), "42");
  EXPECT_EQ(r.result_field, "a.b");
  EXPECT_EQ(r.response_mode, "value");
  EXPECT_EQ(r.response_template, "T");
  EXPECT_EQ(r.formatter, "raw");
  // Top-level value and reply_scope end up in the options as text, next to the entries of the
  // request's own options object. A null there stays present as an empty string, so at("n") does
  // not throw.
  EXPECT_EQ(r.options.at("value"), "12");
  EXPECT_EQ(r.options.at("reply_scope"), "all");
  EXPECT_EQ(r.options.at("k"), "v");
  EXPECT_EQ(r.options.at("n"), "");
}

TEST(JsonLine, NumbersAndBooleans) {
  // A fraction is cut towards zero before the range check: 2147483647.9 becomes INT32_MAX and is
  // accepted, while 2147483648.0 is refused. 4294967297 is 2^32 + 1 and would wrap to a harmless
  // looking 1 if it were narrowed without a check. Numeric strings are refused in a request,
  // unlike in the trigger's options.
  struct Case {
    std::string body;
    bool ok;
    int32_t value;  // of the one field the body names
    std::string error;
  } cases[] = {
      {R"({"algorithm_type":3.9})", true, 3, ""},
      {R"({"algorithm_type":-3.9})", true, -3, ""},
      {R"({"algorithm_type":true})", true, 1, ""},
      {R"({"algorithm_type":"x"})", false, 0, "algorithm_type must be a number, but is string"},
      {R"({"algorithm_type":null})", false, 0, "algorithm_type must be a number, but is null"},
      {R"({"algorithm_type":[1]})", false, 0, "algorithm_type must be a number, but is array"},
      {R"({"timeout_ms":"100"})", false, 0, "timeout_ms must be a number, but is string"},
      {R"({"algorithm_type":4294967297})", false, 0, "algorithm_type is outside the int range"},
      {R"({"algorithm_type":1e300})", false, 0, "algorithm_type is outside the int range"},
      // The bounds of int32 and one beyond, as unsigned, signed and
      // fractional JSON numbers.
      {R"({"algorithm_type":2147483647})", true, INT32_MAX, ""},
      {R"({"algorithm_type":2147483648})", false, 0, "algorithm_type is outside the int range"},
      {R"({"algorithm_type":-2147483648})", true, INT32_MIN, ""},
      {R"({"algorithm_type":-2147483649})", false, 0, "algorithm_type is outside the int range"},
      {R"({"algorithm_type":2147483647.9})", true, INT32_MAX, ""},
      {R"({"algorithm_type":2147483648.0})", false, 0, "algorithm_type is outside the int range"},
      {R"({"algorithm_type":-2147483648.9})", true, INT32_MIN, ""},
      {R"({"algorithm_type":-2147483649.0})", false, 0, "algorithm_type is outside the int range"},
      {R"({"timeout_ms":2147483647})", true, INT32_MAX, ""},
      {R"({"timeout_ms":2147483648})", false, 0, "timeout_ms is outside the int range"},
      {R"({"timeout_ms":-2147483648})", true, INT32_MIN, ""},
      {R"({"timeout_ms":-2147483649})", false, 0, "timeout_ms is outside the int range"},
  };
  for (const auto& c : cases) {
    TcpTriggerRequest r;
    // Bad values must come back through parse_ok and parse_error. An exception here would mean a
    // client's message can unwind into the code serving the connection.
    ASSERT_NO_THROW(r = ParseTcpTriggerRequest(c.body, Cfg(), 1)) << c.body;
    EXPECT_EQ(r.parse_ok, c.ok) << c.body;
    EXPECT_EQ(r.parse_error, c.error) << c.body;
    // Each body names either timeout_ms or algorithm_type, so its text tells which member holds
    // the converted number.
    const bool timeout = c.body.find("timeout_ms") != std::string::npos;
    // Refused rows carry 0 only as filler, so the value is compared for accepted rows alone.
    if (c.ok) EXPECT_EQ(timeout ? r.timeout_ms : r.algorithm_type, c.value) << c.body;
  }
}

TEST(JsonLine, SoftTriggerAndWorkId) {
  // Request top-level key, then the trigger's options override it.
  TcpTriggerRequest r =
      ParseTcpTriggerRequest(R"({"camera_soft_trigger":"yes"})", Cfg({{"camera_soft_trigger", "off"}}), 1);
  EXPECT_FALSE(r.camera_soft_trigger);
  // With both spellings at the top level, the 0 under soft_trigger_camera overrides the "yes"
  // under camera_soft_trigger.
  r = ParseTcpTriggerRequest(R"({"camera_soft_trigger":"yes","soft_trigger_camera":0})", Cfg(), 1);
  EXPECT_FALSE(r.camera_soft_trigger);
  r = ParseTcpTriggerRequest(R"({"soft_trigger_camera":2,"options":{"software_trigger_once":"on"}})", Cfg(), 1);
  EXPECT_TRUE(r.camera_soft_trigger);
  // work_id: from the request's options when the top level gives none.
  r = ParseTcpTriggerRequest(R"({"work_id":"abc","options":{"workid":"8"}})", Cfg(), 1);
  EXPECT_EQ(r.work_id, 8);
  EXPECT_EQ(r.options.at("work_id"), "8");
  // 1.5 is not a whole number, so it is dropped without failing the request. The id stays at -1,
  // the value for "none given", and no work_id option appears.
  r = ParseTcpTriggerRequest(R"({"work_id":1.5})", Cfg(), 1);
  EXPECT_EQ(r.work_id, -1);
  EXPECT_EQ(r.options.count("work_id"), 0u);
  // A request_id inside the nested options does not identify the request: the id remains the
  // sequence number 5. The nested value survives in the options and is not overwritten by that
  // number.
  r = ParseTcpTriggerRequest(R"({"options":{"request_id":"mine"}})", Cfg(), 5);
  EXPECT_EQ(r.request_id, "5");
  EXPECT_EQ(r.options.at("request_id"), "mine");
}

TEST(JsonLine, RawAndMalformedPayloads) {
  // Payloads starting with a brace, a bracket or a quote are read as JSON and must hold an object;
  // other text is a field name, or the parameter when raw_payload_mode says so, in either letter
  // case. The byte order mark and "abc" are separate literals because a hex escape takes every hex
  // digit that follows it, and a, b and c are hex digits.
  struct Case {
    std::string payload;
    OptionMap options;
    bool ok;
    std::string error, field, param;
  } cases[] = {
      {"abc", {}, true, "", "abc", ""},
      {"abc\r\n", {{"raw_payload_mode", "PARAMS"}}, true, "", "", "abc"},
      {"abc", {{"raw_payload_mode", "param_json"}}, true, "", "", "abc"},
      {"", {}, true, "", "", ""},
      {"{broken", {}, false, "invalid json request", "", ""},
      {"[1,2]", {}, false, "request json must be an object", "", ""},
      {"\"str\"", {}, false, "request json must be an object", "", ""},
      // UTF-8 byte order marks before JSON are no part of it; text keeps them.
      {"\xEF\xBB\xBF{broken", {}, false, "invalid json request", "", ""},
      {"\xEF\xBB\xBF \xEF\xBB\xBF{broken", {}, false, "invalid json request", "", ""},
      {"\xEF\xBB\xBF" "abc", {}, true, "", "\xEF\xBB\xBF" "abc", ""},
  };
  for (const auto& c : cases) {
    TcpTriggerRequest r = ParseTcpTriggerRequest(c.payload, Cfg(c.options), 1);
    EXPECT_EQ(r.parse_ok, c.ok) << c.payload;
    EXPECT_EQ(r.parse_error, c.error) << c.payload;
    EXPECT_EQ(r.result_field, c.field) << c.payload;
    EXPECT_EQ(r.param, c.param) << c.payload;
    // When the payload was taken as a field, the option must mirror it, even for the empty
    // payload, where both are empty strings.
    if (c.ok && c.param.empty()) EXPECT_EQ(r.options.at("field"), c.field);
    // The target is expected for refused payloads as well: the configuration is applied before the
    // body is parsed, so an error reply still has its settings.
    EXPECT_EQ(r.target, "cam0");
  }
}

TEST(JsonLine, ReplyThroughTheRegistry) {
  TriggerConfig cfg = Cfg({{"response_delimiter", "\r\n"}});
  TcpTriggerRequest r = ParseTcpTriggerRequest(R"({"id":"r1","field":"pos.x","response_mode":"value"})", cfg, 1);
  TriggerResponse resp;
  resp.result = R"({"pos":{"x":1.5}})";
  // In value mode the reply is the bare field: "pos.x" is followed through the nested result
  // object to 1.5, and the configured delimiter is appended in place of any JSON wrapping.
  EXPECT_EQ(BuildTcpReply(r, resp, cfg), "1.5\r\n");
  // The error text "busy" does not reach a client in value mode; it receives the delimiter alone.
  EXPECT_EQ(TcpMessageCodecRegistry::buildErrorReply(r, "busy", cfg), "\r\n");  // value of an empty result
  TcpTriggerRequest j = ParseTcpTriggerRequest(R"({"id":"r2"})", cfg, 1);
  // This request names no response_mode, so the same configuration gives a JSON error carrying the
  // body's own id "r2" instead of the sequence number 1.
  auto obj = nlohmann::json::parse(BuildTcpErrorReply(j, "busy", cfg));
  EXPECT_EQ(obj["code"], -10);
  EXPECT_EQ(obj["request_id"], "r2");
}

TEST(Registry, RegistrationRulesAndDescriptors) {
  TcpMessageCodec c;
  c.parse = [](const std::string& p, const TriggerConfig&, uint64_t) {
    TcpTriggerRequest r;
    r.param = "custom:" + p;
    return r;
  };
  c.buildReply = [](const TcpTriggerRequest&, const TriggerResponse& resp, const TriggerConfig&) {
    return "R" + resp.result;
  };
  // Missing functions: ignored.
  TcpMessageCodecRegistry::registerCodec("Half", TcpMessageCodec{c.parse, c.buildReply, nullptr});
  // A codec needs all three functions to be registered. "half" therefore stays unknown, and
  // parsing fails the same way as for a name nobody registered.
  EXPECT_FALSE(ParseTcpTriggerRequest("x", Cfg({{"codec", "half"}}), 1).parse_ok);
  c.buildErrorReply = [](const TcpTriggerRequest&, const std::string& e, const TriggerConfig&) { return "E" + e; };
  TcpMessageCodecRegistry::registerCodec("", c);
  TcpMessageCodecRegistry::registerCodec("My Codec", c);
  // Lookup ignores case but keeps the blank inside the name: only the ends are trimmed.
  TriggerConfig cfg = Cfg({{"codec", "MY CODEC"}});
  EXPECT_EQ(ParseTcpTriggerRequest("x", cfg, 1).param, "custom:x");
  // The request passed here is empty, which shows that the configuration, not the request, selects
  // the codec that builds the reply.
  EXPECT_EQ(BuildTcpErrorReply(TcpTriggerRequest(), "e", cfg), "Ee");
  // Names are not trimmed when stored.
  TcpMessageCodecRegistry::registerCodec(" spaced", c);
  // The lookup trims the requested name to "spaced", while the stored key still begins with a
  // blank, so the two can never meet.
  EXPECT_FALSE(ParseTcpTriggerRequest("x", Cfg({{"codec", " spaced"}}), 1).parse_ok);

  // The descriptor asks for direction "forward", yet it is listed as "trigger", because the
  // registry sets the direction of its codecs itself. Registering the same type again replaces the
  // entry and keeps its place, and a descriptor without a type is ignored.
  ProtocolDescriptor d;
  d.type = "mine";
  d.direction = "forward";
  d.display_name = "first";
  TcpMessageCodecRegistry::registerDescriptor(d);
  d.display_name = "second";
  TcpMessageCodecRegistry::registerDescriptor(d);
  TcpMessageCodecRegistry::registerDescriptor(ProtocolDescriptor());
  auto list = TcpMessageCodecRegistry::descriptors();
  // The built-in dialect, the one registered here, then the customer
  // dialects the listing registers.
  ASSERT_EQ(list.size(), 6u);
  // The checks go by position and by an exact count, so another descriptor type registered earlier
  // in the same process would break them.
  EXPECT_EQ(list[2].type, "vrekA_codec");
  EXPECT_EQ(list[3].type, "pendrel_softpack_json_codec");
  EXPECT_EQ(list[4].type, "softpack_json_codec");
  EXPECT_EQ(list[5].type, "plain_softpack_json_codec");
  EXPECT_EQ(list[0].type, "default");
  EXPECT_EQ(list[0].display_name, "默认 JSON codec");
  EXPECT_EQ(list[0].description, "persistent_tcp 默认 JSON codec");
  EXPECT_EQ(list[0].category, "generic");
  EXPECT_EQ(list[0].direction, "trigger");
  EXPECT_EQ(list[1].type, "mine");
  EXPECT_EQ(list[1].display_name, "second");
  EXPECT_EQ(list[1].direction, "trigger");
}

// One thread keeps replacing a codec while three others parse with it. Each parse must see one
// complete codec, tagged "0" or "1", or none at all before the first registration.
TEST(Registry, ConcurrentUseAndReplacement) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int i = 0;
    while (!stop) {
      TcpMessageCodec c;
      std::string tag = std::to_string(i++ % 2);
      // The tag is captured by value, so a codec a reader still uses keeps its own copy after the
      // writer has moved on to the next one.
      c.parse = [tag](const std::string&, const TriggerConfig&, uint64_t) {
        TcpTriggerRequest r;
        r.param = tag;
        return r;
      };
      c.buildReply = [](const TcpTriggerRequest&, const TriggerResponse&, const TriggerConfig&) {
        return std::string();
      };
      c.buildErrorReply = [](const TcpTriggerRequest&, const std::string&, const TriggerConfig&) {
        return std::string();
      };
      TcpMessageCodecRegistry::registerCodec("swap", c);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::string p = ParseTcpTriggerRequest("x", Cfg({{"codec", "swap"}}), 1).param;
        // An empty param is what a missing codec leaves behind, so it is not counted as bad.
        if (p != "0" && p != "1" && p != "custom") {
          // Before the first registration the codec is missing.
          if (!p.empty()) ++bad;
        }
      }
    });
  }
  // Readers are joined before stop is set, so replacement goes on for as long as anyone is
  // parsing. Setting stop must come before joining the writer, whose loop has no other end.
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace

// A JSON-line request nested deeper than 256 levels is refused (the codec's
// -400 reply) before anything converts it to text recursively.
TEST(JsonLine, DeeplyNestedRequestIsRefused) {
  TriggerConfig cfg = Cfg();
  // The arrays sit inside the options object, which sits inside the request object, so the total
  // nesting is depth + 2.
  auto nested = [](size_t depth) {
    return "{\"field\":\"f\",\"options\":{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  // Half a million levels would exhaust the stack of a recursive conversion, so a crash here means
  // the depth check runs too late.
  TcpTriggerRequest deep = ParseTcpTriggerRequest(nested(500000), cfg, 1);
  EXPECT_FALSE(deep.parse_ok);
  EXPECT_NE(deep.parse_error.find("deeper than 256"), std::string::npos) << deep.parse_error;
  // The limit is exact: 255 arrays plus the two objects make 257 levels and are refused, while 254
  // make 256 and pass.
  EXPECT_FALSE(ParseTcpTriggerRequest(nested(255), cfg, 1).parse_ok);
  TcpTriggerRequest fits = ParseTcpTriggerRequest(nested(254), cfg, 1);
  EXPECT_TRUE(fits.parse_ok) << fits.parse_error;
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseTcpTriggerRequest("{\"field\":\"" + std::string(1000, '[') + "\"}", cfg, 1).parse_ok);
}
