// Request policy of the short-connection trigger: size limit, body parsing
// with its refusal texts, and the guarded handler call.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "triggers/MongooseTriggerRequest.h"

using namespace result_dispatcher;
using namespace result_dispatcher::mongoose_trigger;

namespace {

// The target and timeout here differ on purpose from a plain TriggerRequest, which has an empty
// target and 5000 ms, so a test can tell an endpoint default from an untouched request. A test
// passes just the options it is about; with none, the size limit falls back to 65536 and the
// algorithm type to 0.
TriggerConfig Endpoint(OptionMap options = {}) {
  TriggerConfig c;
  c.default_target = "cam0";
  c.timeout_ms = 3000;
  c.options = std::move(options);
  return c;
}

// Text that isn't a plain positive decimal number gives 65536: empty, zero, signed, with a leading
// blank or with trailing letters. Numbers above 16777216 are cut down to it. The last two rows
// mark where these rules meet: 18446744073709551615 still fits in 64 bits and is clamped, while
// one more overflows and counts as unreadable, so it gets the default rather than the maximum.
TEST(TriggerRequest, MaxRequestBytesTable) {
  struct Case {
    const char* value;  // nullptr: absent
    uint64_t limit;
  } cases[] = {
      {nullptr, 65536},
      {"", 65536},
      {"0", 65536},
      {"12k", 65536},
      {"-5", 65536},
      {" 100", 65536},
      {"100", 100},
      {"16777216", 16777216},
      {"99999999", 16777216},
      {"18446744073709551616", 65536},
      {"18446744073709551615", 16777216},
  };
  for (const auto& c : cases) {
    OptionMap o;
    // A null value leaves the key out of the map, which keeps the absent case apart from the empty
    // string in the second row.
    if (c.value) o["max_request_bytes"] = c.value;
    EXPECT_EQ(MaxRequestBytes(Endpoint(o)), c.limit) << (c.value ? c.value : "(absent)");
  }
}

// The limit is inclusive and counts bytes of the body: with 16 configured, 16 bytes pass and 17
// are refused before their content matters.
TEST(TriggerRequest, BodyAtTheLimitIsParsedOneMoreIsRefused) {
  TriggerConfig cfg = Endpoint({{"max_request_bytes", "16"}});
  ParseResult at = ParseRequest(std::string(16, 'x'), cfg);
  EXPECT_TRUE(at.ok);
  EXPECT_EQ(at.request.param, std::string(16, 'x'));
  ParseResult over = ParseRequest(std::string(17, 'x'), cfg);
  EXPECT_FALSE(over.ok);
  EXPECT_EQ(over.error, "request too large");
}

// A body is read as JSON when its first byte after blanks and marks is a brace or bracket;
// otherwise it is the parameter itself, so 42 and null stay text although both are valid JSON. An
// array must parse, but is then passed on whole as the parameter. Where two names mean the same
// thing, camera wins over target, soft_trigger_camera over camera_soft_trigger, and param_json
// over params. A parameter that is not a string is written back as compact JSON, so {"a": 1}
// arrives as {"a":1}.
TEST(TriggerRequest, AcceptedBodies) {
  struct Case {
    std::string body;
    std::string target;
    int32_t alg;
    // Rows with 3000 show the endpoint's timeout standing in for a missing one; 1 and 60000 are
    // the two ends of the accepted range.
    int32_t timeout;
    bool soft;
    std::string param;
  } cases[] = {
      {"START", "cam0", 0, 3000, false, "START"},
      {"  START \r\n", "cam0", 0, 3000, false, "START"},
      {"", "cam0", 0, 3000, false, ""},
      {"[1,2]", "cam0", 0, 3000, false, "[1,2]"},
      {"42", "cam0", 0, 3000, false, "42"},
      {"null", "cam0", 0, 3000, false, "null"},
      {R"({"timeout_ms": 60000})", "cam0", 0, 60000, false, ""},
      {R"({"timeout_ms": 1})", "cam0", 0, 1, false, ""},
      {R"({"camera": "c2", "target": "c1"})", "c2", 0, 3000, false, ""},
      {R"({"target": ""})", "", 0, 3000, false, ""},
      {R"({"target": "相机1"})", "相机1", 0, 3000, false, ""},
      {R"({"algorithm_type": -2147483648})", "cam0", INT32_MIN, 3000, false, ""},
      {R"({"camera_soft_trigger": "ON"})", "cam0", 0, 3000, true, ""},
      {R"({"camera_soft_trigger": 1})", "cam0", 0, 3000, true, ""},
      {R"({"camera_soft_trigger": true, "soft_trigger_camera": " off "})", "cam0", 0, 3000, false, ""},
      {R"({"params": {"a": 1}})", "cam0", 0, 3000, false, R"({"a":1})"},
      {R"({"param_json": "p1", "params": "p2"})", "cam0", 0, 3000, false, "p1"},
      {R"({"param_json": null})", "cam0", 0, 3000, false, "null"},
      {R"({"param_json": 3.5})", "cam0", 0, 3000, false, "3.5"},
      {R"({"work_id": 77, "unknown": 1})", "cam0", 0, 3000, false, ""},
      // Plain text is a parameter however many brackets it holds.
      {"MOVE " + std::string(257, '['), "cam0", 0, 3000, false, "MOVE " + std::string(257, '[')},
      {" \tGO " + std::string(300, '{') + std::string(300, ']') + "\r\n", "cam0", 0, 3000, false,
       "GO " + std::string(300, '{') + std::string(300, ']')},
      // UTF-8 byte order marks before JSON are no part of it, however many
      // (blanks around them aside); plain text is kept as it came.
      {"\xEF\xBB\xBF{\"target\":\"elsewhere\",\"timeout_ms\":9}", "elsewhere", 0, 9, false, ""},
      {" \xEF\xBB\xBF {\"target\":\"x\"}", "x", 0, 3000, false, ""},
      {"\xEF\xBB\xBF \r\n[1]", "cam0", 0, 3000, false, "\xEF\xBB\xBF \r\n[1]"},
      {"\xEF\xBB\xBFSTART", "cam0", 0, 3000, false, "\xEF\xBB\xBFSTART"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"target\":\"x\"}", "x", 0, 3000, false, ""},
      {"\xEF\xBB\xBF \xEF\xBB\xBF\r\n\xEF\xBB\xBF[1]", "cam0", 0, 3000, false, "\xEF\xBB\xBF \xEF\xBB\xBF\r\n\xEF\xBB\xBF[1]"},
      // A part of a mark, or text between marks, is text.
      {"\xEF\xBB{\"target\":\"x\"}", "cam0", 0, 3000, false, "\xEF\xBB{\"target\":\"x\"}"},
      {"\xEF\xBB\xBF\xEF\xBB{\"target\":\"x\"}", "cam0", 0, 3000, false, "\xEF\xBB\xBF\xEF\xBB{\"target\":\"x\"}"},
      {"\xEF\xBB\xBFx\xEF\xBB\xBF{\"target\":\"x\"}", "cam0", 0, 3000, false,
       "\xEF\xBB\xBFx\xEF\xBB\xBF{\"target\":\"x\"}"},
  };
  for (const auto& c : cases) {
    ParseResult r = ParseRequest(c.body, Endpoint());
    // A refused body ends the test here, since the fields compared below would then hold plain
    // defaults and report misleading differences.
    ASSERT_TRUE(r.ok) << c.body << ": " << r.error;
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.request.target, c.target) << c.body;
    EXPECT_EQ(r.request.algorithm_type, c.alg) << c.body;
    EXPECT_EQ(r.request.timeout_ms, c.timeout) << c.body;
    EXPECT_EQ(r.request.camera_soft_trigger, c.soft) << c.body;
    EXPECT_EQ(r.request.param, c.param) << c.body;
    EXPECT_EQ(r.request.work_id, -1) << c.body;  // never read from the body
  }
}

// Values are checked by JSON type as well as range, so 1500.0 and "1500" fail as timeouts. The big
// algorithm types catch careless narrowing: 4294967296 cut to 32 bits would pass as 0, and
// 18446744073709551615 read as signed would pass as -1. The 257 unclosed brackets are reported as
// too deep, not as invalid JSON, so depth has to be judged before the parser's verdict.
TEST(TriggerRequest, RefusedBodies) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"[1,2", "invalid json request"},
      {"{not json", "invalid json request"},
      {R"({"target": "cam1", "timeout_ms": 0})", "timeout_ms is outside the supported range"},
      {R"({"timeout_ms": 60001})", "timeout_ms is outside the supported range"},
      {R"({"timeout_ms": 1500.0})", "timeout_ms is outside the supported range"},
      {R"({"timeout_ms": "1500"})", "timeout_ms is outside the supported range"},
      {R"({"target": null})", "target and camera must be bounded strings"},
      {R"({"target": 5})", "target and camera must be bounded strings"},
      {"{\"target\": \"" + std::string(257, 'a') + "\"}", "target and camera must be bounded strings"},
      {R"({"camera": "a\tb"})", "target and camera must be bounded strings"},
      {R"({"camera": "a\u007fb"})", "target and camera must be bounded strings"},
      {R"({"algorithm_type": 4294967296})", "algorithm_type must be a 32-bit integer"},
      {R"({"algorithm_type": 2147483648})", "algorithm_type must be a 32-bit integer"},
      {R"({"algorithm_type": "3"})", "algorithm_type must be a 32-bit integer"},
      {R"({"algorithm_type": 18446744073709551615})", "algorithm_type must be a 32-bit integer"},
      {R"({"camera_soft_trigger": 2})", "camera_soft_trigger must be a boolean"},
      {R"({"camera_soft_trigger": "maybe"})", "camera_soft_trigger must be a boolean"},
      {R"({"soft_trigger_camera": null})", "soft_trigger_camera must be a boolean"},
      {R"({"options": {"": "x"}})", "option key is invalid"},
      {"{\"options\": {\"" + std::string(129, 'k') + "\": 1}}", "option key is invalid"},
      {R"({"options": {"a\nb": 1}})", "option key is invalid"},
      {R"({"options": [1]})", "options must be an object with at most 128 fields"},
      {R"({"options": "x"})", "options must be an object with at most 128 fields"},
      {"{\"options\": {\"o\": " + std::string(300, '[') + std::string(300, ']') + "}}",
       "json request nests too deeply"},
      {" \r\n" + std::string(257, '['), "json request nests too deeply"},
      {"\xEF\xBB\xBF{not json", "invalid json request"},
  };
  for (const auto& c : cases) {
    ParseResult r = ParseRequest(c.body, Endpoint());
    EXPECT_FALSE(r.ok) << c.body;
    // The exact wording is compared, so changing a refusal text in the parser means changing this
    // table too.
    EXPECT_EQ(r.error, c.error) << c.body;
    // A refusal carries the plain defaults, not the endpoint's.
    EXPECT_EQ(r.request.target, "");
    EXPECT_EQ(r.request.timeout_ms, 5000);
    EXPECT_TRUE(r.request.options.empty());
  }
}

// Request options are laid over the endpoint's key by key: mode changes from a to 3, while keep
// survives because the request doesn't name it. Values end up as text, and a JSON null becomes the
// string null instead of removing the key.
TEST(TriggerRequest, OptionsMergeOverTheEndpoint) {
  TriggerConfig cfg = Endpoint({{"mode", "a"}, {"keep", "k"}});
  ParseResult r = ParseRequest(R"({"options": {"mode": 3, "n": null, "s": "t", "o": {"x": 1}}})", cfg);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.request.options,
            (OptionMap{{"keep", "k"}, {"mode", "3"}, {"n", "null"}, {"o", R"({"x":1})"}, {"s", "t"}}));
  // Builds 129 distinct keys, k0 to k128, one more than allowed. They must differ, as repeated
  // keys would collapse into one field when parsed.
  std::string many = "{\"options\": {";
  for (int i = 0; i < 129; ++i) many += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":1";
  many += "}}";
  EXPECT_EQ(ParseRequest(many, cfg).error, "options must be an object with at most 128 fields");
}

// A leading blank or plus sign is accepted but a trailing blank is not. A key that is present but
// empty is refused, unlike an absent one, which gives 0. 2147483648 is one past the largest 32-bit
// value.
TEST(TriggerRequest, ConfiguredAlgorithmType) {
  struct Case {
    const char* value;
    bool ok;
    int32_t alg;
  } cases[] = {
      {"7", true, 7},  {" -3", true, -3}, {"+9", true, 9},          {"7 ", false, 0},
      {"x", false, 0}, {"", false, 0},    {"2147483648", false, 0}, {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // The plain text body carries no algorithm type of its own, so the outcome depends on the
    // configured value alone; a bad one refuses even a request that is otherwise fine.
    ParseResult r = ParseRequest("go", Endpoint({{"algorithm_type", c.value}}));
    EXPECT_EQ(r.ok, c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(r.request.algorithm_type, c.alg) << c.value;
    } else {
      EXPECT_EQ(r.error, "configured algorithm_type is invalid") << c.value;
    }
  }
  // The request may still override a valid configured number.
  ParseResult r = ParseRequest(R"({"algorithm_type": 12})", Endpoint({{"algorithm_type", "7"}}));
  // The override replaces the configured 7, which is why that number must itself be valid for the
  // request to get this far.
  EXPECT_EQ(r.request.algorithm_type, 12);
}

TEST(TriggerRequest, InvokeHandler) {
  TriggerRequest rq;
  // A default-constructed handler holds no function; calling it directly would throw, so it must
  // be answered with its own code, -1, distinct from the -500 of a handler that failed.
  TriggerResponse none = InvokeHandler(TriggerHandler(), rq);
  EXPECT_EQ(none.code, -1);
  EXPECT_EQ(none.message, "trigger handler not configured");
  EXPECT_EQ(none.result, "");
  // The exception's text must not reach the caller: the reply holds a fixed message and an empty
  // result, with no trace of the thrown string.
  TriggerResponse thrown =
      InvokeHandler([](const TriggerRequest&) -> TriggerResponse { throw std::runtime_error("secret"); }, rq);
  EXPECT_EQ(thrown.code, -500);
  EXPECT_EQ(thrown.message, "trigger handler failed");
  EXPECT_EQ(thrown.result, "");
  // An int is not a std::exception, so a guard that caught that type alone would let this one
  // escape.
  TriggerResponse other = InvokeHandler([](const TriggerRequest&) -> TriggerResponse { throw 1; }, rq);
  EXPECT_EQ(other.code, -500);
  // A normal reply passes through unchanged. The request below is filled by position, so
  // reordering the fields of TriggerRequest would silently put these values elsewhere or stop the
  // build.
  TriggerResponse ok = InvokeHandler(
      [](const TriggerRequest& r) {
        return TriggerResponse{3, "m", r.param};
      },
      TriggerRequest{"", 0, -1, "P", false, 5000, {}});
  EXPECT_EQ(ok.code, 3);
  EXPECT_EQ(ok.message, "m");
  EXPECT_EQ(ok.result, "P");
}

// A valid JSON request is whole exactly when the bytes so far parse, fed a
// byte at a time to one scan or in two pieces cut anywhere; brackets and
// escaped quotes inside strings do not count.
TEST(TriggerRequest, ScanOfValidJsonAgreesWithTheParser) {
  using Whole = RequestScan::Whole;
  // The first document holds closing and opening brackets inside strings, an escaped quote, and a
  // string of one escaped backslash whose next quote does close it. The others cover leading
  // blanks, deep nesting and one or several marks.
  const std::string docs[] = {
      R"({"camera":"c}]\"{[","options":{"k":[1,{"v":"\\"}]},"params":"\\\""})",
      " \r\n\t[1, [2], {\"a\": \"]\"}, 3]",
      R"({"a":{"b":{"c":[[[]]]}}})",
      "\xEF\xBB\xBF {\"target\":\"x\"}",
      "\xEF\xBB\xBF\xEF\xBB\xBF\r\n\xEF\xBB\xBF{\"target\":\"x\"}",
  };
  // Blanks and byte order marks alone are no JSON request (yet), nor the
  // start of a mark; the parser reads what follows them.
  const auto want = [](std::string_view prefix) {
    const std::string_view bom = "\xEF\xBB\xBF";
    std::string_view after = prefix;
    // Blanks and marks may alternate in any order, so one kind is removed per turn until neither
    // is in front. With fewer than three bytes left, the comparison with the mark fails and the
    // loop ends.
    for (;;) {
      if (!after.empty() && std::string_view(" \t\r\n").find(after[0]) != std::string_view::npos) {
        after.remove_prefix(1);
      } else if (after.substr(0, 3) == bom) {
        after.remove_prefix(3);
      } else {
        break;
      }
    }
    // One or two leftover bytes that begin a mark, such as EF BB, can't be judged yet: the next
    // byte may complete the mark or turn them into text.
    if (after.empty() || (after.size() < 3 && bom.substr(0, after.size()) == after)) return Whole::kAfterPause;
    return nlohmann::json::accept(after.begin(), after.end()) ? Whole::kYes : Whole::kNo;
  };
  for (const std::string& doc : docs) {
    // One scan lives through all prefixes of a document, and each call gets the whole text so far,
    // not just the new byte. This exercises the state it carries between calls.
    RequestScan each;
    for (size_t n = 1; n <= doc.size(); ++n) {
      const std::string_view prefix(doc.data(), n);
      ASSERT_EQ(each.Check(prefix), want(prefix)) << doc << " at " << n;
      // Last repeats the verdict of the latest Check without being given the text again.
      ASSERT_EQ(each.Last(), want(prefix));
    }
    // Checks the expectation itself: a document that was not valid JSON would make the comparisons
    // above agree on the wrong thing.
    EXPECT_EQ(want(doc), Whole::kYes);
    for (size_t cut = 1; cut < doc.size(); ++cut) {
      // A fresh scan for each cut, so the second call resumes from exactly the state the first
      // piece left, for example in the middle of an escape or a mark.
      RequestScan two;
      const std::string_view first(doc.data(), cut);
      EXPECT_EQ(two.Check(first), want(first)) << doc << " cut at " << cut;
      EXPECT_EQ(two.Check(doc), Whole::kYes) << doc << " cut at " << cut;
    }
  }
}

// What else a growing request can be: raw text (whole after a pause), text
// that can no longer become valid JSON or whose brackets do not match (whole
// at once, for the parser to refuse), JSON still open, and the blanks before
// a request deciding nothing.
TEST(TriggerRequest, ScanOfOtherRequests) {
  using Whole = RequestScan::Whole;
  // Pieces matter because a verdict may change as bytes arrive: EF BB followed by x is text, and
  // the brace after it no longer counts, while EF BB BF followed by a brace opens JSON. In the
  // last row the stray x makes the JSON invalid, yet the answer stays kNo because the 5000 blanks
  // put it beyond the parse check and the brace is still open.
  struct Case {
    std::vector<std::string> pieces;
    Whole whole;  // after the last piece
  } cases[] = {
      {{"START"}, Whole::kAfterPause},
      {{"ST", "{"}, Whole::kAfterPause},
      {{"  \r\n"}, Whole::kAfterPause},
      {{"  ", " ", "{\"a\":"}, Whole::kNo},
      {{"  ", "x{"}, Whole::kAfterPause},
      {{"{\"a\" ", "x"}, Whole::kYes},
      {{"{\"a\":1]"}, Whole::kYes},
      {{"[1,", "2"}, Whole::kNo},
      {{"\xEF", "\xBB"}, Whole::kAfterPause},
      {{"\xEF\xBB\xBF", "{\"a\":"}, Whole::kNo},
      {{"\xEF\xBB\xBF{\"a\":1]"}, Whole::kYes},
      {{"\xEF\xBB", "x{\"a\":"}, Whole::kAfterPause},
      {{" \xEF", "\xBB\xBF {\"a\":"}, Whole::kNo},
      {{"\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":"}, Whole::kNo},
      {{"\xEF\xBB\xBF", " \xEF\xBB", "\xBF{\"a\":"}, Whole::kNo},
      {{"\xEF\xBB\xBF\xEF\xBB", "x{\"a\":"}, Whole::kAfterPause},
      {{"{\"a\":\"", std::string(5000, 'x')}, Whole::kNo},
      // Past the parse check's reach, only brackets decide.
      {{"{\"a\":", std::string(5000, ' '), "x"}, Whole::kNo},
  };
  for (const auto& c : cases) {
    RequestScan scan;
    std::string text;
    Whole got = Whole::kNo;
    // The piece is appended first, so Check sees the grown text: ST, then ST{. The string may move
    // its buffer while growing, so a scan can't rely on pointers into an earlier view.
    for (const auto& p : c.pieces) got = scan.Check(text += p);
    // Only the first 40 bytes are printed, to keep the rows with 5000 filler bytes readable on
    // failure.
    EXPECT_EQ(got, c.whole) << text.substr(0, 40);
  }
}

}  // namespace
