// Rule-defined trigger servers: frame processing and the TCP, UDP and HTTP
// endpoints.
#include "rules/RuleTrigger.h"

#include <spdlog/spdlog.h>
#include <cinttypes>
#include <cstdio>

#include "core/DeferredWork.h"
#include "core/JsonLimits.h"
#include "core/TextUtil.h"
#include "net/HttpLimits.h"
#include "net/ListenError.h"
#include "rules/RuleResult.h"
#include "rules/RuleResultCache.h"
#include "rules/RuleTemplate.h"
#include "rules/RuleText.h"
#include "wire/ByteFraming.h"

namespace result_dispatcher {
namespace rule {

using nlohmann::json;

namespace {

template <typename... Args>
void Log(spdlog::level::level_enum level, const char* fmt, const Args&... args) {
  try {
    if (auto log = RuleLogger()) log->log(level, fmt::runtime(fmt), args...);
  } catch (...) {}
}

enum class Kind { kSuccess, kFailure, kError };

const char* KindText(Kind k) { return k == Kind::kSuccess ? "success" : (k == Kind::kFailure ? "failure" : "error"); }

const Payload* ChoosePayload(const ReplySpec* spec, Kind kind) {
  if (spec == nullptr) return nullptr;
  if (kind == Kind::kError && spec->has_on_error) return &spec->on_error;
  if (kind != Kind::kSuccess && spec->has_on_failure) return &spec->on_failure;
  if (spec->has_on_success) return &spec->on_success;
  return nullptr;
}

TriggerResponse BusyTriggerHandler(const TriggerRequest&) {
  TriggerResponse r;
  r.code = -429;
  r.message = "trigger server busy";
  r.result.clear();
  return r;
}

}  // namespace

json BuildListJson() {
  const auto snap = RuleResultCache::instance().snapshot();
  const auto latest = RuleResultCache::instance().latestSources();
  json algos = json::object();
  for (const auto& a : snap) {
    json entry = json::object();
    json sources = json::object();
    for (const auto& s : a.second) sources[s.first] = {{"time", s.second.time}, {"ts_ms", s.second.ts_ms}};
    entry["sources"] = sources;
    auto it = latest.find(a.first);
    if (it != latest.end()) entry["latest_source"] = it->second;
    algos[a.first] = entry;
  }
  return json{{"algos", algos}};
}

namespace {

// The evaluation context of one received frame: raw text, JSON (when the
// rule's request is JSON and not nested too deep), split fields, variables
// and the endpoint's identity.
EvalContext FrameContext(const ProtocolRule& rule, const TriggerConfig& config,
                         const std::map<std::string, std::string>& variables, const std::string& frame, uint64_t seq) {
  const TriggerSection& t = rule.trigger;
  EvalContext ctx;
  ctx.request_raw = frame;
  if (t.request.encoding == "json" && JsonTextDepthWithin(frame)) {
    // The lead of blanks and byte order marks is no part of the JSON.
    const auto document = frame.begin() + static_cast<std::ptrdiff_t>(JsonLeadLength(frame));
    ctx.request_json = json::parse(document, frame.end(), nullptr, false, false);
    // Text that is not UTF-8 is read with U+FFFD in place of its stray bytes.
    bool repaired = false;
    const std::string utf8 = ctx.request_json.is_discarded()
                                 ? text::RepairUtf8(std::string(document, frame.end()), &repaired)
                                 : std::string();
    if (repaired) ctx.request_json = json::parse(utf8, nullptr, false, false);
  }
  if (ctx.request_json.is_discarded()) ctx.request_json = json();
  if (!t.request.split.empty()) {
    size_t pos = 0;
    for (size_t p; (p = frame.find(t.request.split, pos)) != std::string::npos; pos = p + t.request.split.size()) {
      ctx.request_fields.push_back(frame.substr(pos, p - pos));
    }
    ctx.request_fields.push_back(frame.substr(pos));
  }
  ctx.result_message = "ok";
  ctx.variables = variables;
  ctx.protocol = rule.id;
  ctx.name = config.name;
  ctx.host = config.listen_host;
  ctx.port = config.listen_port;
  ctx.seq = seq;
  char seqText[32];
  std::snprintf(seqText, sizeof(seqText), "%llu", static_cast<unsigned long long>(seq));
  ctx.request_id = seqText;
  return ctx;
}

// The first command whose condition holds, or none.
const CommandRule* MatchCommand(const TriggerSection& t, const EvalContext& ctx) {
  for (const auto& c : t.commands) {
    if (EvalConditionGroup(c.when, ctx)) return &c;
  }
  return nullptr;
}

// The trigger request a "trigger" command renders.
TriggerRequest CommandRequest(const ProtocolRule& rule, const TriggerConfig& config, const CommandRule& cmd,
                              EvalContext& ctx) {
  const TriggerSection& t = rule.trigger;
  TriggerRequest req;
  req.algorithm_type = 0;
  req.work_id = -1;
  req.camera_soft_trigger = false;
  req.timeout_ms = 5000;
  if (!cmd.target.empty())
    req.target = RenderText(cmd.target, ctx);
  else
    req.target = !t.default_target.empty() ? t.default_target : config.default_target;
  if (req.target.empty()) req.target = config.default_target;
  req.algorithm_type = ToInt(RenderText(cmd.algorithm_type, ctx), t.algorithm_type);
  req.work_id = ToInt(RenderText(cmd.work_id, ctx), -1);
  const int32_t timeoutDefault = t.has_timeout_ms || config.timeout_ms < 1 ? t.timeout_ms : config.timeout_ms;
  req.timeout_ms = ToInt(RenderText(cmd.timeout_ms, ctx), timeoutDefault);
  const std::string soft = LowerText(RenderText(cmd.camera_soft_trigger, ctx));
  req.camera_soft_trigger = soft == "1" || soft == "true" || soft == "yes" || soft == "on";
  req.param = RenderPayload(cmd.param, ctx);
  req.options = config.options;
  for (const auto& o : cmd.options) req.options[o.first] = RenderText(o.second, ctx);
  return req;
}

// "trigger": the handler runs the algorithm; its answer becomes the result.
Kind RunTriggerCommand(const ProtocolRule& rule, const TriggerConfig& config, const CommandRule& cmd,
                       const TriggerHandler& handler, EvalContext& ctx) {
  const TriggerRequest req = CommandRequest(rule, config, cmd, ctx);
  Log(spdlog::level::info,
      "RuleTrigger run algorithm, rule={}, command={}, target={}, algorithm_type={}, work_id={}, param={}", rule.id,
      cmd.name, req.target, req.algorithm_type, req.work_id, Preview(req.param));
  TriggerResponse resp;
  if (handler) {
    resp = handler(req);
  } else {
    resp.code = -1;
    resp.message = "trigger handler not configured";
    resp.result.clear();
  }
  const std::string algo = std::to_string(req.algorithm_type);
  ctx.result_raw = resp.result;
  ctx.result_json = AdaptFernoVaskResult(rule, algo, UnwrapResult(resp.result));
  ctx.result_code = resp.code;
  ctx.result_message = resp.message;
  ctx.algo = algo;
  ctx.source = req.target;
  return resp.code == 0 ? Kind::kSuccess : Kind::kFailure;
}

// "latest_result": the cached result of the rendered algorithm and source.
Kind RunLatestResultCommand(const ProtocolRule& rule, const CommandRule& cmd, EvalContext& ctx) {
  CachedResult hit;
  std::string algo, source;
  if (!RuleResultCache::instance().get(RenderText(cmd.cache_algo, ctx), RenderText(cmd.cache_source, ctx), hit, &algo,
                                       &source)) {
    ctx.result_code = 1;
    ctx.result_message = "no result yet";
    return Kind::kFailure;
  }
  ctx.result_raw = hit.result;
  ctx.result_json = AdaptFernoVaskResult(rule, algo, UnwrapResult(hit.result));
  ctx.result_code = 0;
  ctx.result_message = "ok";
  ctx.algo = algo;
  ctx.source = source;
  return Kind::kSuccess;
}

// Runs the matched command's action (or answers an unknown command).
Kind RunCommand(const ProtocolRule& rule, const TriggerConfig& config, const CommandRule* cmd,
                const TriggerHandler& handler, const std::string& frame, EvalContext& ctx) {
  if (cmd == nullptr) {
    ctx.result_code = -1;
    ctx.result_message = "unknown command";
    Log(spdlog::level::warn, "RuleTrigger no command matched, rule={}, frame={}", rule.id, Preview(frame));
    return Kind::kError;
  }
  if (cmd->action == "trigger") return RunTriggerCommand(rule, config, *cmd, handler, ctx);
  if (cmd->action == "latest_result") return RunLatestResultCommand(rule, *cmd, ctx);
  if (cmd->action == "list") {
    ctx.result_json = BuildListJson();
    ctx.result_raw = SafeDump(ctx.result_json, -1);
  }
  ctx.result_code = 0;
  ctx.result_message = "ok";
  return Kind::kSuccess;
}

// The default JSON answer: {"code":..,"data":..,"message":..}.
std::string DefaultReply(const EvalContext& ctx) {
  json reply = json::object();
  reply["code"] = ctx.result_code;
  reply["message"] = ctx.result_message;
  const bool usable = !ctx.result_json.is_null() && !ctx.result_json.is_discarded();
  reply["data"] = usable ? ctx.result_json : json(ctx.result_raw);
  return SafeDump(reply, -1);
}

// The reply body: the chosen payload rendered, or the default JSON answer;
// false when the payload says to send nothing.
bool ReplyBody(const ReplySpec* spec, Kind kind, EvalContext& ctx, std::string& body) {
  const Payload* payload = ChoosePayload(spec, kind);
  if (payload == nullptr) {
    body = DefaultReply(ctx);
    return true;
  }
  if (payload->type == "none") return false;
  body = RenderPayload(*payload, ctx);
  return true;
}

// A filter that refuses a value of this exchange makes it an error: code -1
// with the filter's text, answered by the error payload, or by the default
// answer when that payload stumbles too.
bool FilterErrorReply(const ProtocolRule& rule, const CommandRule* cmd, const ReplySpec* spec, const FilterError& e,
                      EvalContext& ctx, std::string& body) {
  Log(spdlog::level::warn, "RuleTrigger filter refused a value, rule={}, command={}, error={}", rule.id,
      cmd != nullptr ? cmd->name : std::string("<none>"), std::string(e.what()));
  ctx.result_code = -1;
  ctx.result_message = e.what();
  try {
    return ReplyBody(spec, Kind::kError, ctx, body);
  } catch (const FilterError&) {
    body = DefaultReply(ctx);
    return true;
  }
}

}  // namespace

FrameOutcome ProcessFrame(const ProtocolRule& rule, const TriggerConfig& config,
                          const std::map<std::string, std::string>& variables, const TriggerHandler& handler,
                          const std::string& frame, uint64_t seq) {
  const TriggerSection& t = rule.trigger;
  EvalContext ctx = FrameContext(rule, config, variables, frame, seq);
  const CommandRule* cmd = nullptr;
  FrameOutcome out;
  out.all_clients = t.reply_scope == "all_clients";
  const ReplySpec* spec = t.has_default_reply ? &t.default_reply : nullptr;
  Kind kind = Kind::kError;
  std::string body;
  bool reply = false;
  try {
    cmd = MatchCommand(t, ctx);
    if (cmd != nullptr) {
      if (!cmd->reply_scope.empty()) out.all_clients = cmd->reply_scope == "all_clients";
      if (cmd->has_reply) spec = &cmd->reply;
    }
    kind = RunCommand(rule, config, cmd, handler, frame, ctx);
    reply = ReplyBody(spec, kind, ctx, body);
  } catch (const FilterError& e) {
    kind = Kind::kError;
    out.error = e.what();
    reply = FilterErrorReply(rule, cmd, spec, e, ctx, body);
  }
  if (!reply) return out;
  bool tooLong = false;
  std::string bytes = EncodeFrame(body, t.reply_frame, &tooLong);
  if (tooLong) {
    // A saturated length field would desynchronise the peer: not sent.
    Log(spdlog::level::err, "RuleTrigger 回包过长，长度字段({} 字节)装不下 {} 字节载荷，未发送, rule={}",
        t.reply_frame.length_bytes, body.size(), rule.id);
    out.failed = true;
    return out;
  }
  out.has_reply = true;
  out.bytes = std::move(bytes);
  Log(spdlog::level::info, "RuleTrigger reply, rule={}, command={}, kind={}, bytes={}, preview={}", rule.id,
      cmd != nullptr ? cmd->name : std::string("<none>"), KindText(kind), out.bytes.size(), Preview(out.bytes));
  return out;
}

FrameOutcome SafeProcessFrame(const std::shared_ptr<RuleTrigger::State>& state, const std::string& frame,
                              uint64_t seq) {
  try {
    return ProcessFrame(state->rule, state->config, state->vars, state->handler, frame, seq);
  } catch (const std::exception& e) {
    Log(spdlog::level::err, "RuleTrigger 处理请求时抛异常(已吞掉,本帧不回包), rule={}, what={}, frame={}",
        state->rule.id, std::string(e.what()), Preview(frame));
  } catch (...) {
    Log(spdlog::level::err, "RuleTrigger 处理请求时抛未知异常(已吞掉,本帧不回包), rule={}, frame={}", state->rule.id,
        Preview(frame));
  }
  FrameOutcome out;
  out.failed = true;
  return out;
}

std::string RuleTrigger::ProcessFrameForTest(const ProtocolRule& rule, const TriggerConfig& config,
                                             const std::string& frame, const TriggerHandler& handler,
                                             std::string* error) {
  std::map<std::string, std::string> vars = rule.variables;
  for (const auto& o : config.options) vars[o.first] = o.second;
  FrameOutcome out = ProcessFrame(rule, config, vars, handler, frame, 1);
  if (error != nullptr) *error = out.error;
  return out.has_reply ? out.bytes : std::string();
}

// ---- HTTP query strings ----

std::string DecodeHttpQueryPart(const char* s, size_t n) {
  if (n == 0) return std::string();
  std::string out(n + 1, '\0');
  const int len = mg_url_decode(s, n, &out[0], out.size(), 1);
  if (len < 0) return std::string(s, n);
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string QueryToJsonFrame(const std::string& query) {
  json obj = json::object();
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string part = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    const std::string key = DecodeHttpQueryPart(part.data(), eq == std::string::npos ? part.size() : eq);
    const std::string value =
        eq == std::string::npos ? std::string() : DecodeHttpQueryPart(part.data() + eq + 1, part.size() - eq - 1);
    if (key.empty()) continue;
    obj[key] = value;
  }
  return obj.empty() ? std::string() : SafeDump(obj, -1);
}

bool JsonDocumentToHandOver(const std::string& document) {
  if (json::accept(document)) return true;
  bool repaired = false;
  const std::string utf8 = text::RepairUtf8(document, &repaired);
  return repaired && json::accept(utf8);
}

bool FeedInbox(FrameReader& in, const char* bytes, size_t n, const std::function<bool(std::string&&)>& take,
               const PassedOverFn& passed, const std::function<bool()>& room,
               const std::function<void(uint64_t count)>& empty) {
  if (n > 0) in.Append(bytes, n);
  std::string frame;
  uint64_t broken = in.Passed().count;
  const auto tellBroken = [&in, &broken, &passed] {
    if (in.Passed().count == broken) return;
    if (passed) passed(in.Passed().last, in.Passed().count - broken);
    broken = in.Passed().count;
  };
  // Empty length-prefixed frames, told once per call.
  uint64_t empties = 0;
  const auto tellEmpty = [&empty, &empties](bool result) {
    if (empties > 0 && empty) empty(empties);
    return result;
  };
  while (in.Pending() > 0) {
    if (room && !room()) return tellEmpty(true);
    const size_t before = in.Pending();
    const bool got = in.Pop(frame);
    tellBroken();
    if (!got) {
      // A skipped byte may leave a frame behind it; anything else waits.
      if (in.Pending() != before && in.Pending() > 0 && in.Rule().kind == FrameKind::kLengthPrefix) continue;
      break;
    }
    if (frame.empty()) {
      if (in.Rule().kind == FrameKind::kLengthPrefix) ++empties;
      continue;
    }
    // A balanced document that is not JSON is passed over as a broken one is.
    if (in.Rule().kind == FrameKind::kJson && !JsonDocumentToHandOver(frame)) {
      if (passed) passed(frame.substr(0, FramePassed::kExcerpt + 1), 1);
      continue;
    }
    if (!take(std::move(frame))) {
      in.Clear();
      return tellEmpty(false);
    }
    frame = std::string();
  }
  return tellEmpty(false);
}

// ---- endpoints ----

namespace {

enum class Transport { kTcp, kUdp, kHttp, kModbus };

Transport TransportOf(const ProtocolRule& rule) {
  const std::string& t = rule.trigger.transport;
  if (t == "udp_server") return Transport::kUdp;
  if (t == "http_server") return Transport::kHttp;
  if (t == "modbus_server") return Transport::kModbus;
  return Transport::kTcp;
}

bool IsHttp(const RuleTrigger::State& s) { return TransportOf(s.rule) == Transport::kHttp; }

std::string ListenUrl(const ProtocolRule& rule, const TriggerConfig& config) {
  const std::string host = config.listen_host.empty() ? "0.0.0.0" : config.listen_host;
  const Transport t = TransportOf(rule);
  const char* scheme = t == Transport::kUdp ? "udp://" : (t == Transport::kHttp ? "http://" : "tcp://");
  return scheme + host + ":" + std::to_string(config.listen_port);
}

std::string ContentTypeHeader(const RuleTrigger::State& s) {
  return "Content-Type: " + s.rule.trigger.http_content_type + "\r\n";
}

// Bytes an HTTP connection may hold beyond the request it waits on: one
// more request of any framing.
size_t HttpBacklogBytes(const RuleTrigger::State& s) {
  return http_limits::kMaxHeadBytes + s.max_http_body_bytes + http_limits::kChunkAllowance;
}

// Queues a reply for one connection; sent by the loop thread at its wake-up.
// A copy (a reply that goes to every client) is dropped for a peer that has
// not taken what was sent to it before.
void QueueReply(const std::shared_ptr<RuleTrigger::State>& state, uint64_t id, const std::string& bytes, int status,
                bool copy = false) {
  if (IsHttp(*state)) {
    const std::string headers = status == 200 ? ContentTypeHeader(*state) : std::string();
    RuleTrigger::State* raw = state.get();
    state->runner.Post(id, [raw, bytes, headers, status, copy](mg_connection* c) {
      if (c == nullptr || (copy && !raw->runner.TakesCopy(c, bytes.size()))) return;
      c->is_full = 0;  // the next request may come in
      mg_http_reply_n(c, status, headers.empty() ? nullptr : headers.c_str(), bytes.data(), bytes.size());
    });
  } else if (copy) {
    state->runner.SendCopy(id, bytes);
  } else {
    state->runner.Send(id, bytes);
  }
}

// Runs one frame. A TCP requester's own reply is returned, to go out with the
// settlement of the reply it is owed; every other reply is queued here.
std::string RunTask(const std::shared_ptr<RuleTrigger::State>& state, uint64_t id, const std::string& frame,
                    uint64_t seq) {
  FrameOutcome out = SafeProcessFrame(state, frame, seq);
  if (!state->running) return std::string();
  if (!out.has_reply || out.bytes.empty()) {
    // An HTTP request must get an answer, or the connection stays held.
    if (IsHttp(*state)) QueueReply(state, id, std::string(), out.failed ? 500 : 204);
    return std::string();
  }
  if (out.all_clients) {
    for (uint64_t other : state->runner.Connections()) QueueReply(state, other, out.bytes, 200, other != id);
    return std::string();
  }
  if (!IsHttp(*state)) return std::move(out.bytes);
  QueueReply(state, id, out.bytes, 200);
  return std::string();
}

// Settles the reply to frame number index of connection id once every reply
// before it is settled, with those finished after it that were waiting.
void SettleInOrder(RuleTrigger::State& state, uint64_t id, uint64_t index, std::string reply) {
  std::lock_guard<std::mutex> lock(state.order_mutex);
  auto it = state.reply_order.find(id);
  if (it == state.reply_order.end()) {  // the connection is gone
    state.runner.SettleReply(id, std::move(reply));
    return;
  }
  RuleTrigger::State::ReplyOrder& order = it->second;
  if (index != order.sent) {
    order.ready.emplace(index, std::move(reply));
    return;
  }
  state.runner.SettleReply(id, std::move(reply));
  ++order.sent;
  for (auto next = order.ready.begin(); next != order.ready.end() && next->first == order.sent;) {
    state.runner.SettleReply(id, std::move(next->second));
    ++order.sent;
    next = order.ready.erase(next);
  }
}

bool StartAsyncFrame(const std::shared_ptr<RuleTrigger::State>& state, mg_connection* c, std::string frame) {
  if (c == nullptr) return false;
  const uint64_t id = c->id;
  const uint64_t seq = ++state->request_seq;
  auto shared = std::make_shared<const std::string>(std::move(frame));
  // A TCP requester that half-closes still waits for this reply (HTTP
  // requests are held by the event loop itself).
  const bool owed = !IsHttp(*state);
  uint64_t index = 0;
  if (owed) {
    std::lock_guard<std::mutex> lock(state->order_mutex);
    index = state->reply_order[id].taken++;
  }
  // The figures of a refusal are those it was decided on.
  trigger_runtime::TriggerTaskExecutor::Stats st;
  if (state->executor) {
    if (state->executor->TrySubmit([state, id, shared, seq, owed, index] {
          std::string reply = RunTask(state, id, *shared, seq);
          if (owed) SettleInOrder(*state, id, index, std::move(reply));
        },
                                   &st)) {
      if (owed) state->runner.OweReply(c);
      return true;
    }
  }
  if (owed) {
    std::lock_guard<std::mutex> lock(state->order_mutex);
    --state->reply_order[id].taken;
  }
  Log(spdlog::level::warn,
      "RuleTrigger request rejected: queue saturated, rule={}, conn_id={}, active={}, queued={}, rejected={}",
      state->rule.id, id, st.running, st.queued, st.rejected);
  FrameOutcome busy;
  try {
    busy = ProcessFrame(state->rule, state->config, state->vars, BusyTriggerHandler, *shared, seq);
  } catch (const std::exception& e) {
    Log(spdlog::level::err, "RuleTrigger overload reply failed, rule={}, what={}", state->rule.id,
        std::string(e.what()));
  } catch (...) {
    Log(spdlog::level::err, "RuleTrigger overload reply failed, rule={}: unknown exception", state->rule.id);
  }
  const bool reply = busy.has_reply && !busy.bytes.empty();
  if (IsHttp(*state)) {
    // The kit holds a connection's next request until this one is answered:
    // nothing earlier is owed.
    const std::string headers = ContentTypeHeader(*state);
    if (reply) mg_http_reply_n(c, 503, headers.c_str(), busy.bytes.data(), busy.bytes.size());
    c->is_draining = 1;
  } else {
    // The replies to the frames taken before go out first.
    state->runner.CloseAfterOwed(c, reply ? std::move(busy.bytes) : std::string());
  }
  return false;
}

// "<endpoint> passed over a document that is not JSON from <peer>: <excerpt>".
void WarnPassedOver(RuleTrigger::State& state, const mg_connection* c, const std::string& excerpt, uint64_t count) {
  const std::string what = count == 1 ? std::string("a document") : std::to_string(count) + " documents";
  state.passed_over.Warn(state.label + " passed over " + what + " that " + (count == 1 ? "is" : "are") +
                         " not JSON from " + net::PeerAddress(c) + (count == 1 ? ": " : ", the last: ") +
                         RequestExcerpt(excerpt));
}

// Cuts what arrived on c (nothing: the frames held back before) and hands
// its frames over while the connection takes more (its share of the
// executor, its unsent replies). The rest waits in its reader, and the
// socket is not read meanwhile, so TCP slows the sender; a settled reply or
// a write goes on here.
void OnTcpRead(const std::shared_ptr<RuleTrigger::State>& state, mg_connection* c) {
  FrameReader& in = state->inbox.try_emplace(c->id, state->rule.trigger.framing).first->second;
  const uint64_t refused = in.Refused();
  const bool lost = in.Desynchronised();
  const bool waiting = FeedInbox(
      in, reinterpret_cast<const char*>(c->recv.buf), c->recv.len,
      [&state, c](std::string&& frame) { return StartAsyncFrame(state, c, std::move(frame)); },
      [&state, c](const std::string& excerpt, uint64_t count) { WarnPassedOver(*state, c, excerpt, count); },
      [&state, c] { return state->runner.TakesMore(c); },
      [&state, c](uint64_t count) {
        state->passed_over.Warn(state->label + " passed over " +
                                (count == 1 ? std::string("a frame") : std::to_string(count) + " frames") +
                                " whose length header declared no bytes from " + net::PeerAddress(c));
      });
  mg_iobuf_del(&c->recv, 0, c->recv.len);
  c->is_full = waiting ? 1 : 0;
  if (lost || !in.Desynchronised()) {
    if (in.Refused() != refused) {
      WarnOverLimit(state->refusals, state->label, net::PeerAddress(c), in.RefusedSize(), in.Limit(),
                    in.RefusedExcerpt());
    }
    return;
  }
  Log(spdlog::level::warn,
      "RuleTrigger closing connection: a length header declared {} bytes, more than max_bytes {}; the frames after "
      "it cannot be found, rule={}, conn_id={}, peer={}",
      in.DeclaredLength(), in.Limit(), state->rule.id, c->id, net::PeerAddress(c));
  // Read no more, as if the peer had stopped sending: the replies it is
  // still owed go out, then the connection closes.
  c->is_eof = 1;
}

void OnEvent(const std::shared_ptr<RuleTrigger::State>& state, mg_connection* c, int ev, void* ev_data) {
  const Transport t = TransportOf(state->rule);
  if (ev == MG_EV_CLOSE) {
    const auto in = state->inbox.find(c->id);
    if (in != state->inbox.end()) {
      WarnHeldBack(state->held_back, state->label, net::PeerAddress(c), in->second.Held(), !state->running);
      state->inbox.erase(in);
    }
    // What the kit leaves unread at the close is a request cut short (a body
    // shorter than its length, a head without its end) or one not taken
    // behind a last reply; a refused one was dropped already.
    if (t == Transport::kHttp && c->recv.len > 0) {
      WarnHeldBack(state->held_back, state->label, net::PeerAddress(c),
                   std::string_view(reinterpret_cast<const char*>(c->recv.buf), c->recv.len), !state->running);
    }
    std::lock_guard<std::mutex> lock(state->order_mutex);
    state->reply_order.erase(c->id);
    return;
  }
  if (c->is_listening && t != Transport::kUdp) return;
  if (ev == MG_EV_POLL && t == Transport::kTcp && ev_data != nullptr) {
    // A large frame's buffer goes back once its connection has gone quiet.
    const auto in = state->inbox.find(c->id);
    if (in != state->inbox.end()) in->second.ReleaseWhenQuiet(*static_cast<const uint64_t*>(ev_data));
  }
  if (ev == MG_EV_READ) {
    if (c->recv.len == 0) return;
    if (t == Transport::kUdp) {
      std::string frame(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
      mg_iobuf_del(&c->recv, 0, c->recv.len);
      const uint64_t seq = ++state->request_seq;
      FrameOutcome out = SafeProcessFrame(state, frame, seq);
      if (out.has_reply && !out.bytes.empty()) mg_send(c, out.bytes.data(), out.bytes.size());
    } else if (t == Transport::kHttp) {
      http_limits::GuardHttpEvent(c, ev, ev_data, state->max_http_body_bytes, &state->refusals, state->label);
      // Pipelined requests behind one still running: once a whole next one
      // may be buffered the socket is not read until the reply goes out.
      if (c->is_hold && c->recv.len >= HttpBacklogBytes(*state)) c->is_full = 1;
    } else if (!c->is_draining) {
      OnTcpRead(state, c);
    }
  } else if ((ev == MG_EV_WAKEUP || ev == MG_EV_WRITE || ev == MG_EV_POLL) && t == Transport::kTcp && c->is_full && !c->is_draining) {
    OnTcpRead(state, c);  // frames held back for room
  } else if (ev == MG_EV_HTTP_MSG && t == Transport::kHttp) {
    if (!http_limits::GuardHttpEvent(c, ev, ev_data, state->max_http_body_bytes, &state->refusals, state->label)) {
      return;
    }
    auto* hm = static_cast<mg_http_message*>(ev_data);
    std::string frame = hm->body.len > 0
                            ? std::string(hm->body.buf, hm->body.len)
                            : QueryToJsonFrame(std::string(hm->query.buf ? hm->query.buf : "", hm->query.len));
    StartAsyncFrame(state, c, std::move(frame));
  }
}

}  // namespace

RuleTrigger::RuleTrigger(ProtocolRule rule) : rule_(std::move(rule)) {}

RuleTrigger::~RuleTrigger() {
  try {
    stop();
  } catch (...) {}
}

bool RuleTrigger::start(const TriggerConfig& config, TriggerHandler handler) {
  if (state_ && state_->running) return true;
  if (state_) stop();
  auto s = std::make_shared<State>();
  s->rule = rule_;
  s->config = config;
  s->handler = std::move(handler);
  s->vars = rule_.variables;
  for (const auto& o : config.options) s->vars[o.first] = o.second;
  s->label = "trigger " + config.name + " (" + rule_.id + " " + rule_.trigger.transport + ")";
  const Transport transport = TransportOf(rule_);
  const std::string url = ListenUrl(rule_, config);
  if (transport == Transport::kHttp) {
    const uint64_t limit = rule_.trigger.max_http_body_bytes;
    if (limit < 1 || limit > kMaxHttpBodyLimit) {
      Log(spdlog::level::err, "RuleTrigger invalid max_http_body_bytes in rule={}, value={}", rule_.id, limit);
      return false;
    }
    uint64_t v = limit;
    auto opt = config.options.find("max_http_body_bytes");
    if (opt != config.options.end()) {
      std::string error;
      if (!http_limits::ParseBodyLimit(opt->second, v, error)) {
        Log(spdlog::level::err, "RuleTrigger invalid max_http_body_bytes, name={}, rule={}, value={}, error={}",
            config.name, rule_.id, opt->second, error);
        return false;
      }
    }
    s->max_http_body_bytes = static_cast<size_t>(v);
  }
  s->executor = std::make_unique<trigger_runtime::TriggerTaskExecutor>();
  s->running = true;
  Log(spdlog::level::info, "RuleTrigger starting, name={}, rule={}, transport={}, listen={}", config.name, rule_.id,
      rule_.trigger.transport, url);
  state_ = s;
  if (transport == Transport::kModbus) {
    // the loop thread runs the Modbus server instead of the event loop
    s->modbus_thread = std::thread([s] { RunModbusServer(s); });
    std::unique_lock<std::mutex> lock(s->startup_mutex);
    s->startup_cv.wait(lock, [&s] { return s->startup_done; });
    const bool served = s->startup_ok;
    lock.unlock();
    if (!served) stop();
    return served;
  }
  std::weak_ptr<State> weak = s;
  // A TCP connection is written to by the loop only in its own events.
  s->runner.SetDirectReplies(transport == Transport::kTcp);
  s->runner.SetMidRequest(net::PendingIn(&s->inbox));
  s->runner.SetAcceptLog(RuleLogger(), "RuleTrigger", "rule=" + rule_.id + ", url=" + url);
  const bool ok = s->runner.Start(
      [id = rule_.id, url, transport](mg_mgr* mgr, mg_event_handler_t fn, void* data) {
        mg_connection* l = transport == Transport::kHttp ? mg_http_listen(mgr, url.c_str(), fn, data)
                                                         : mg_listen(mgr, url.c_str(), fn, data);
        if (l == nullptr) {
          return net::ListenFailed([&](const std::string& why) {
            Log(spdlog::level::err, "RuleTrigger listen failed, rule={}, url={}, error={}", id, url, why);
          });
        }
        Log(spdlog::level::info, "RuleTrigger listening, rule={}, url={}", id, url);
        try {
          EnsureRuleResultCachePublisher();
        } catch (...) {
          Log(spdlog::level::err, "RuleTrigger cache publisher setup failed, rule={}", id);
          return false;
        }
        return true;
      },
      [weak](mg_connection* c, int ev, void* ev_data) {
        if (auto st = weak.lock()) OnEvent(st, c, ev, ev_data);
      },
      50);
  if (!ok) {
    stop();
    return false;
  }
  return true;
}

void RuleTrigger::stop() {
  std::shared_ptr<State> s = state_;
  if (!s) return;
  s->running = false;
  if (s->executor) s->executor->Stop(trigger_runtime::TriggerTaskExecutor::kDiscard);
  const bool wasRunning = s->runner.Running();
  s->runner.Stop();
  const bool onOwnThread =
      s->runner.OnLoopThread() || (s->modbus_thread.joinable() && s->modbus_thread.get_id() == std::this_thread::get_id());
  if (onOwnThread) {
    // A handler on the loop (UDP) or server thread stopped its own trigger:
    // that thread ends after the handler returns, and is joined, with the
    // state it still uses released, elsewhere.
    trigger_runtime::RunOnHelperThread([s] {
      s->runner.Stop();
      if (s->modbus_thread.joinable()) s->modbus_thread.join();
    });
  } else if (s->modbus_thread.joinable()) {
    s->modbus_thread.join();
  }
  // What the stop's closes dropped is told before the stop returns.
  if (!onOwnThread) s->held_back.Flush();
  if (wasRunning) {
    Log(spdlog::level::info, "RuleTrigger stopped, rule={}, url={}", s->rule.id, ListenUrl(s->rule, s->config));
  }
  state_.reset();
}

}  // namespace rule
}  // namespace result_dispatcher
