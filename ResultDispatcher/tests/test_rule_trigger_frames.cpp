// Frame processing of rule triggers, the rule result cache and the HTTP
// request limits, without sockets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ResultDispatcher.h"
#include "net/HttpLimits.h"
#include "ov_child.h"
#include "rules/RuleParser.h"
#include "rules/RuleResultCache.h"
#include "rules/RuleTrigger.h"

using namespace result_dispatcher;
using namespace result_dispatcher::rule;
using nlohmann::json;

namespace {

// Goes through the real parser, so the JSON in these tests has to satisfy its checks too. The
// check is non-fatal because gtest's fatal assertions cannot be used in a function that returns a
// value. The variable "station" is there for the tests on variables and options.
ProtocolRule Rule(const std::string& trigger_json) {
  const std::string text =
      R"({"schema_version":1,"id":"r1","variables":{"station":"A1"},"trigger":)" + trigger_json + "}";
  RuleLoadResult r = ParseProtocolRuleText(text, "r1.json");
  EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0]);
  return r.rule;
}

// The target "camX" and the timeout of 3000 are the values that show up in a request when neither
// command nor rule supplies its own.
TriggerConfig Config() {
  TriggerConfig c;
  c.name = "t1";
  c.listen_host = "127.0.0.1";
  c.listen_port = 9100;
  c.default_target = "camX";
  c.timeout_ms = 3000;
  return c;
}

// Stands in for the real trigger handler: it keeps a copy of each request and gives back a fixed
// response.
struct Recorded {
  std::vector<TriggerRequest> requests;
  TriggerHandler Handler(int code = 0, std::string result = "{\"v\":1}") {
    // Captures this, so the recorder must outlive every handler taken from it. Code and result are
    // copied, so handlers with different answers can share one recorder.
    return [this, code, result](const TriggerRequest& r) {
      requests.push_back(r);
      TriggerResponse resp;
      resp.code = code;
      resp.message = code == 0 ? "ok" : "bad";
      resp.result = result;
      return resp;
    };
  }
};

// Returns the reply bytes, empty when nothing is to be sent. Without a handler, a command that
// triggers is answered with code -1.
std::string Answer(const ProtocolRule& rule, const std::string& frame, const TriggerHandler& h = nullptr) {
  return RuleTrigger::ProcessFrameForTest(rule, Config(), frame, h);
}

}  // namespace

TEST(RuleTriggerFrames, DefaultRepliesAndCommandChoice) {
  Recorded rec;
  ProtocolRule none;  // the parser insists on a command; the engine copes without
  none.id = "r0";
  none.has_trigger = true;
  EXPECT_EQ(Answer(none, "x"), R"({"code":-1,"data":"","message":"unknown command"})");

  // "go" and "go2" have the same condition, so their order in the list decides which one acts.
  const ProtocolRule rule = Rule(R"({"request":{"encoding":"text","split":","},
        "commands":[
          {"name":"go","when":"${req.field.0} == GO","request":{"work_id":"${req.field.1}","algorithm_type":"4"}},
          {"name":"go2","when":"${req.field.0} == GO","action":"ack"},
          {"name":"latest","when":"${req.field.0} == LAST","action":"latest_result","cache":{"algo":"nothing"}},
          {"name":"ls","when":"${req.field.0} == LS","action":"list"},
          {"name":"quiet","when":"${req.field.0} == Q","action":"ack","reply":{"type":"none"}},
          {"name":"short","when":"${req.field.0} == S","reply":"R:${res.code}:${ctx.request_id}"}
        ]})");
  // A result that is itself JSON is embedded as an object. One that is not, as in the "not json"
  // check below, becomes a string.
  EXPECT_EQ(Answer(rule, "GO,17", rec.Handler()), R"({"code":0,"data":{"v":1},"message":"ok"})");
  ASSERT_EQ(rec.requests.size(), 1u);  // only the first matching command acts
  EXPECT_EQ(rec.requests[0].work_id, 17);
  EXPECT_EQ(rec.requests[0].algorithm_type, 4);
  EXPECT_EQ(rec.requests[0].target, "camX");
  // Neither the rule nor the command sets a timeout, so the configured one is used.
  EXPECT_EQ(rec.requests[0].timeout_ms, 3000);
  EXPECT_EQ(Answer(rule, "GO,1", rec.Handler(5, "not json")), R"({"code":5,"data":"not json","message":"bad"})");
  // Code 1 separates an empty cache from a failure, which has -1.
  EXPECT_EQ(Answer(rule, "LAST"), R"({"code":1,"data":"","message":"no result yet"})");
  // A reply of type "none" is silence, although the command did match and run.
  EXPECT_EQ(Answer(rule, "Q"), "");
  // The short form answers failures too.
  EXPECT_EQ(Answer(rule, "S", rec.Handler(7)), "R:7:1");
  EXPECT_EQ(Answer(rule, "S", nullptr), "R:-1:1");  // no handler configured
}

TEST(RuleTriggerFrames, RequestFieldsFromTheRule) {
  Recorded rec;
  // Timeout and target are set at several levels here, with different values (800 in the rule
  // against 3000 in the configuration, camT against camX), so each expected value shows which
  // level supplied it.
  const ProtocolRule rule = Rule(R"({"request":{"encoding":"text","split":","},"timeout_ms":800,
        "default_target":"camT","algorithm_type":9,
        "commands":[{"name":"c","when":{"expr":"x","op":"always"},
          "request":{"timeout_ms":"${req.field.1}","camera_soft_trigger":"${req.field.2}",
                     "target":"${req.field.3}","options":{"k":"${var.station}-${req.field.0}"},
                     "param":"${req.fields | count}"},
          "reply":"${req.fields | json}"}]})");
  // In "a,,b" field 1 is empty, which leaves the timeout at the rule's 800, field 2 is "b" and
  // counts as false, and field 3 does not exist and renders empty. "p,x,2" shows that unreadable
  // text also leaves 800 and that "2" is not a true value, while "ON" is. An empty frame still has
  // one field, the empty string.
  struct Case {
    std::string frame;
    int timeout;
    bool soft;
    std::string target;
    std::string reply;
  } cases[] = {
      // A command target that renders empty falls back to the configuration's.
      {"a,,b", 800, false, "camX", R"(["a","","b"])"},
      {"p,250,ON,cam2", 250, true, "cam2", R"(["p","250","ON","cam2"])"},
      {"p,x,2", 800, false, "camX", R"(["p","x","2"])"},
      {"", 800, false, "camX", R"([""])"},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so that index 0 below is the request of this frame.
    rec.requests.clear();
    EXPECT_EQ(Answer(rule, c.frame, rec.Handler()), c.reply) << c.frame;
    ASSERT_EQ(rec.requests.size(), 1u);
    EXPECT_EQ(rec.requests[0].timeout_ms, c.timeout) << c.frame;
    EXPECT_EQ(rec.requests[0].camera_soft_trigger, c.soft) << c.frame;
    EXPECT_EQ(rec.requests[0].target, c.target) << c.frame;
    EXPECT_EQ(rec.requests[0].algorithm_type, 9);
    // First fields are at most one character long, so the first character of the frame is the
    // whole field: "p,250,ON,cam2" gives "A1-p", the empty frame "A1-".
    EXPECT_EQ(rec.requests[0].options.at("k"), "A1-" + (c.frame.empty() ? std::string() : c.frame.substr(0, 1)));
  }
  // A configuration timeout below 1 makes the rule's the default; an option
  // replaces a rule variable of the same name.
  TriggerConfig cfg = Config();
  cfg.timeout_ms = 0;
  cfg.options["station"] = "B2";
  rec.requests.clear();
  RuleTrigger::ProcessFrameForTest(rule, cfg, "z", rec.Handler());
  EXPECT_EQ(rec.requests.at(0).timeout_ms, 800);
  EXPECT_EQ(rec.requests.at(0).options.at("k"), "B2-z");
}

TEST(RuleTriggerFrames, ScopesAndFraming) {
  // The trigger sets the scope for all commands and "b" overrides it. The frame adds a one-byte
  // length and the prefix byte 02 to each reply.
  const ProtocolRule rule = Rule(R"({"reply_scope":"all_clients","commands":[
        {"name":"a","when":"${req.raw} == A","action":"ack"},
        {"name":"b","when":"${req.raw} == B","action":"ack","reply_scope":"requester"}],
        "reply_frame":{"length_bytes":1,"prefix":"hex:02"}})");
  std::map<std::string, std::string> vars;
  FrameOutcome a = ProcessFrame(rule, Config(), vars, nullptr, "A", 1);
  // Command "a" has no scope of its own and inherits the trigger's.
  EXPECT_TRUE(a.all_clients);
  const std::string body = R"({"code":0,"data":"","message":"ok"})";
  // The prefix comes first and is not counted in the length: the body has 35 bytes, so the frame
  // is 02, 23 hex and then the body, 37 bytes in all.
  EXPECT_EQ(a.bytes, std::string("\x02", 1) + static_cast<char>(body.size()) + body);
  EXPECT_FALSE(ProcessFrame(rule, Config(), vars, nullptr, "B", 1).all_clients);
  // A reply its length field cannot hold is not sent at all.
  const ProtocolRule big = Rule(R"({"commands":[{"name":"a","when":{"op":"always"},"action":"ack",
        "reply":"${var.pad}"}],"reply_frame":{"length_bytes":1}})");
  // One length byte can express at most 255, so 300 is refused and marked as failed instead of
  // being cut or wrapped.
  vars["pad"] = std::string(300, 'p');
  FrameOutcome o = ProcessFrame(big, Config(), vars, nullptr, "x", 1);
  EXPECT_FALSE(o.has_reply);
  EXPECT_TRUE(o.bytes.empty());
  EXPECT_TRUE(o.failed);
  // The largest body that fits: 255 bytes and one length byte make 256.
  vars["pad"] = std::string(255, 'p');
  EXPECT_EQ(ProcessFrame(big, Config(), vars, nullptr, "x", 1).bytes.size(), 256u);
}

// The listing and the latest-result command read the process-wide cache,
// so this runs where nothing stored into it before.
TEST(RuleTriggerFrames, CacheAndListing) {
  ovtest::InFreshProcess([] {
    RuleResultCache& cache = RuleResultCache::instance();
    CachedResult r;
    EXPECT_FALSE(cache.get("", "", r));
    // The variables "algo" and "src" are not defined by the rule, so they render empty and the
    // command asks for the latest result of any algorithm. Options in a configuration can fill
    // them in later.
    const ProtocolRule rule = Rule(R"({"commands":[
          {"name":"ls","when":"${req.raw} == LS","action":"list"},
          {"name":"last","when":"${req.raw} == L","action":"latest_result","cache":{"algo":"${var.algo}","source":"${var.src}"}}]})");
    // An empty cache gives an empty listing with code 0, not the "no result yet" answer.
    EXPECT_EQ(Answer(rule, "LS"), R"({"code":0,"data":{"algos":{}},"message":"ok"})");

    // Through the dispatcher: every dispatched result lands in the cache.
    EnsureRuleResultCachePublisher();
    // A second call must be harmless, since the registration is asked for by name as something to
    // ensure.
    EnsureRuleResultCachePublisher();
    ResultDispatcher::instance().dispatchResult("A", "r1", "cam1");
    ResultDispatcher::instance().dispatchResult("A", "{\"k\":2}", "cam2");
    std::string algo, source;
    // An empty source asks for the latest of the algorithm, which is cam2, stored last.
    ASSERT_TRUE(cache.get("A", "", r, &algo, &source));
    EXPECT_EQ(r.result, "{\"k\":2}");
    EXPECT_EQ(source, "cam2");
    ASSERT_TRUE(cache.get("", "", r, &algo, &source));
    EXPECT_EQ(algo, "A");
    ASSERT_TRUE(cache.get("A", "cam1", r, &algo, &source));
    EXPECT_EQ(r.result, "r1");
    // Date, blank and time, as in "2000-01-01 00:00:00", are 19 characters.
    EXPECT_EQ(r.time.size(), 19u);
    EXPECT_FALSE(cache.get("A", "cam9", r));
    // The empty source is a key of its own: it becomes the latest for A without replacing cam1 or
    // cam2, which is why A has three entries below.
    cache.put("A", "", "nosrc");
    ASSERT_TRUE(cache.get("A", "", r));
    EXPECT_EQ(r.result, "nosrc");
    cache.put("B", "s", "rb");
    ASSERT_TRUE(cache.get("", "", r, &algo));
    EXPECT_EQ(algo, "B");
    EXPECT_EQ(cache.latestSources(), (std::map<std::string, std::string>{{"A", ""}, {"B", "s"}}));
    EXPECT_EQ(cache.snapshot().at("A").size(), 3u);

    // No algorithm is given, so the store made last, the one for B, answers.
    EXPECT_EQ(Answer(rule, "L"), R"({"code":0,"data":"rb","message":"ok"})");
    const json listing = json::parse(Answer(rule, "LS"));
    EXPECT_EQ(listing["data"]["algos"]["A"]["latest_source"], "");
    // The entry with the empty name is listed alongside cam1 and cam2.
    EXPECT_EQ(listing["data"]["algos"]["A"]["sources"].size(), 3u);
    EXPECT_TRUE(listing["data"]["algos"]["B"]["sources"]["s"]["ts_ms"].is_number_integer());
    TriggerConfig cfg = Config();
    // Selects an older entry on purpose: the latest of A is "nosrc", but naming cam2 brings back
    // its own result, embedded as an object.
    cfg.options = {{"algo", "A"}, {"src", "cam2"}};
    EXPECT_EQ(RuleTrigger::ProcessFrameForTest(rule, cfg, "L", nullptr), R"({"code":0,"data":{"k":2},"message":"ok"})");
  });
}

// A filter refusing a value of the exchange (in a condition, the request or
// the reply) makes it an error: code -1 and the filter's text, answered by
// on_error where the rule has one, else by the default answer, never by
// silence; the handler is not called when the request could not be built.
TEST(RuleTriggerFrames, FilterRefusalIsAnsweredAsAnError) {
  // The value has 20 digits, while the largest signed 8-byte integer, 9223372036854775807, has 19.
  const std::string pack = "pack_int:8:big:signed: value \"99999999999999999999\" does not fit 8 signed bytes";
  // Eight bytes from offset 999999 end at 999999 + 8 - 1 = 1000006. The 28 bytes are those of the
  // frame: "TRIGGER," has 8 and the number 20.
  const std::string read = "read_int:999999:8: bytes 999999..1000006 lie past the end of the 28-byte value";
  const std::string big = "TRIGGER,99999999999999999999";
  // Reply and error are separate because a rule may answer with its own text or not at all; the
  // filter's message is reported to the caller in either case. The number of calls tells whether
  // the refusal came before or after the handler ran.
  struct Case {
    std::string name, trigger, frame, reply, error;
    size_t calls;
  } cases[] = {
      {"request param, no reply spec",
       R"({"request":{"encoding":"text","split":","},"commands":[{"name":"t","when":"${req.field.0} == TRIGGER",
           "request":{"param":"${req.field.1|pack_int:8:big:signed}"}}]})",
       big, R"({"code":-1,"data":"","message":)" + json(pack).dump() + "}", pack, 0},
      {"reply that fails again falls back to the default answer",
       R"({"request":{"encoding":"text","split":","},"commands":[{"name":"t","when":{"op":"always"},
           "reply":"${req.field.1|pack_int:8:big:signed}"}]})",
       big, "", pack, 1},
      {"on_error answers",
       R"({"request":{"encoding":"text","split":","},"commands":[{"name":"t","when":{"op":"always"},
           "action":"ack","reply":{"on_success":"${req.raw|read_int:999999:8}","on_error":"E ${res.code} ${res.message}"}}]})",
       big, "E -1 " + read, read, 0},
      {"condition, trigger default reply",
       R"({"request":{"encoding":"text"},"default_reply":{"on_error":{"code":"${res.code}","why":"${res.message}"}},
           "commands":[{"name":"t","when":"${req.raw|read_int:999999:8} == 1"}]})",
       big, R"({"code":-1,"why":")" + read + "\"}", read, 0},
      {"a refusing condition ends the matching: the later command does not run",
       R"({"request":{"encoding":"text"},"commands":[{"name":"t","when":"${req.raw|read_int:999999:8} == 1"},
           {"name":"any","when":{"op":"always"},"reply":"RAN"}]})",
       big, R"({"code":-1,"data":"","message":)" + json(read).dump() + "}", read, 0},
      {"a plain default reply is sent instead of the filter's text",
       R"({"request":{"encoding":"text"},"default_reply":"PLAIN","commands":[{"name":"t",
           "when":"${req.raw|read_int:999999:8} == 1"},{"name":"any","when":{"op":"always"},"reply":"RAN"}]})",
       big, "PLAIN", read, 0},
      {"type none stays silent", R"({"request":{"encoding":"text"},"commands":[{"name":"t","when":{"op":"always"},
           "action":"ack","reply":{"on_success":"${req.raw|read_int:999999:8}","on_error":{"type":"none"}}}]})",
       big, "", read, 0},
  };
  for (auto& c : cases) {
    // In this row the handler had already succeeded when the reply failed. The default answer
    // keeps its data, {"v":1}, but code and message now come from the filter.
    if (c.calls == 1) c.reply = R"({"code":-1,"data":{"v":1},"message":)" + json(pack).dump() + "}";
    Recorded rec;
    std::string error;
    const ProtocolRule rule = Rule(c.trigger);
    EXPECT_EQ(RuleTrigger::ProcessFrameForTest(rule, Config(), c.frame, rec.Handler(), &error), c.reply) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // Counted before the live path below, which uses the same recorder and may add another
    // request.
    EXPECT_EQ(rec.requests.size(), c.calls) << c.name;
    // The live path answers the same.
    auto state = std::make_shared<RuleTrigger::State>();
    state->rule = rule;
    state->config = Config();
    state->handler = rec.Handler();
    const FrameOutcome live = SafeProcessFrame(state, c.frame, 1);
    // Where the expected text is empty there must be no reply at all, not a reply of zero bytes.
    EXPECT_EQ(live.has_reply, !c.reply.empty()) << c.name;
    EXPECT_EQ(live.bytes, c.reply) << c.name;
    // A refused value is an answered error. The failed flag is for exchanges that could not be
    // completed, such as a throwing handler or a reply too long for its length field.
    EXPECT_FALSE(live.failed) << c.name;
  }
}

TEST(RuleTriggerFrames, SafeProcessingSwallowsThrows) {
  // The configuration is left at its defaults, as only the throw matters here.
  auto state = std::make_shared<RuleTrigger::State>();
  state->rule = Rule(R"({"commands":[{"name":"c","when":{"op":"always"}}]})");
  state->handler = [](const TriggerRequest&) -> TriggerResponse { throw std::runtime_error("boom"); };
  // The exception becomes an outcome without a reply, so it does not reach whoever delivered the
  // frame.
  FrameOutcome o = SafeProcessFrame(state, "x", 1);
  EXPECT_FALSE(o.has_reply);
  EXPECT_TRUE(o.failed);
  // The test entry point lets the same exception through, which shows that the catching is done in
  // SafeProcessFrame.
  EXPECT_THROW(RuleTrigger::ProcessFrameForTest(state->rule, Config(), "x", state->handler), std::runtime_error);
}

TEST(RuleTriggerFrames, QueryStrings) {
  // A plus sign is a blank and %21 an exclamation mark, while an invalid escape such as %zz stays
  // as typed. A pair without a key is dropped, a key without "=" gets an empty value, and the last
  // of two equal keys wins. When no pair is left the frame is empty text, not "{}".
  const std::pair<const char*, const char*> cases[] = {
      {"a=1&b=x+y%21", R"({"a":"1","b":"x y!"})"},
      {"a=%zz", R"({"a":"%zz"})"},
      {"=v&k", R"({"k":""})"},
      {"k=1&k=2", R"({"k":"2"})"},
      {"", ""},
      {"&&", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryToJsonFrame(c.first), c.second) << c.first;
}

// InspectHeaders over raw header blocks, parsed by the event loop's parser.
TEST(HttpLimits, InspectHeadersTable) {
  // Status 0 lets the request pass. POST and PUT in either case need a body length, or get 411,
  // but POSTX is no match for POST. A length must be plain digits, given once and not next to a
  // transfer encoding, and the only encoding taken is exactly "chunked" in any case. The limit is
  // inclusive: 65536 passes and 65537 gets 413. So does 2 to the power of 64, which would be 0 if
  // it wrapped.
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"POST / HTTP/1.1\r\ncontent-length: 5\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH: 5\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunkedx\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\n\r\n", 411},
      {"put / HTTP/1.1\r\n\r\n", 411},
      {"GET / HTTP/1.1\r\n\r\n", 0},
      {"DELETE / HTTP/1.1\r\n\r\n", 0},
      {"POSTX / HTTP/1.1\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    mg_http_message hm;
    // A positive return means that the header block is complete, so a row with a typing error
    // fails here and not as a wrong status. The parsed message points into the row's string, which
    // outlives it.
    ASSERT_GT(mg_http_parse(c.head.data(), c.head.size(), &hm), 0) << c.head;
    const http_limits::RequestDecision d = http_limits::InspectHeaders(hm, 65536);
    EXPECT_EQ(d.status, c.status) << c.head;
    // A request that passes carries an empty message, not a null pointer, which the string
    // comparison would reject.
    if (d.status == 0) EXPECT_STREQ(d.message, "");
  }
}
