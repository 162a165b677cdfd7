/*
 * Delivers algorithm results the way a rule's forward section describes, either pushing each one
 * to a peer or keeping the latest for clients to fetch. publish applies the filters and the send
 * mode, renders and frames the payload, then branches: client transports send at once through
 * sendBytes, and server transports only replace stored data. The constructor merges the options
 * and starts a server when the transport needs one, and the destructor stops it. Publishing
 * threads and the servers meet only in the two state structs, each with its own mutex; the memory
 * behind on_change and interval has a separate one.
 */
#include "rules/RulePublisher.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "core/ProtocolFactory.h"
#include "net/EventLoopRunner.h"
#include "net/HttpClient.h"
#include "net/ListenError.h"
#include "net/ModbusServerLoop.h"
#include "net/ModbusWriter.h"
#include "net/OneShotClient.h"
#include "rules/RuleEval.h"
#include "rules/RuleResult.h"
#include "rules/RuleTemplate.h"
#include "rules/RuleText.h"
#include "wire/ByteFraming.h"
#include "wire/ModbusRegisters.h"

namespace result_dispatcher {
namespace rule {

namespace {

template <typename... Args>
void Log(spdlog::level::level_enum level, const char* fmt, const Args&... args) {
  try {
    if (auto log = RuleLogger()) log->log(level, fmt::runtime(fmt), args...);
  } catch (...) {}
}

// The starting value of clock_, through which interval mode reads its time.
int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsServerTransport(const std::string& t) {
  return t == "modbus_server" || t == "tcp_server" || t == "udp_server" || t == "http_server";
}

// What a filter condition and a payload template see of one result.
EvalContext ResultContext(const ProtocolRule& rule, const PublisherConfig& config,
                          const std::map<std::string, std::string>& vars, const std::string& algo,
                          const std::string& result, const std::string& source) {
  // host, port and seq are left at their defaults here; buildFrame fills them in afterwards. A
  // "when" condition is evaluated on this context alone, so it does not see the real values of
  // those three.
  EvalContext ctx;
  ctx.result_raw = result;
  // Conditions and templates see the unwrapped and adapted JSON, while result_raw keeps the text
  // exactly as publish received it.
  ctx.result_json = AdaptFernoVaskResult(rule, algo, UnwrapResult(result));
  ctx.result_code = 0;
  ctx.result_message = "ok";
  ctx.variables = vars;
  ctx.algo = algo;
  ctx.source = source;
  ctx.protocol = rule.id;
  ctx.name = config.name;
  return ctx;
}

}  // namespace

int32_t RulePublisher::OptionMapInt(const std::map<std::string, std::string>& map, const std::string& key,
                                    int32_t fallback) {
  return FactoryOptionInt(map, key, fallback);
}

// The order matters: the variables must be merged and send_mode settled before a server starts,
// because the start functions read vars_. An exception from them leaves the constructor, so no
// half-working publisher exists.
RulePublisher::RulePublisher(PublisherConfig config, ProtocolRule rule)
    : config_(std::move(config)), rule_(std::move(rule)), clock_(&SystemNowMs), failures_(&RuleLogger) {
  vars_ = rule_.variables;
  // Options of the configuration replace rule variables of the same name: a rule with
  // start_address 0 and an option start_address 100 serves from 100.
  for (const auto& kv : config_.options) vars_[kv.first] = kv.second;
  // Looked up in the merged map, so the mode may come from the rule's own variables as well as
  // from the configuration. "change" and "continuous" are mapped to the rule's names; other text
  // changes nothing but logs a warning.
  auto mode = vars_.find("alg_result_send_mode");
  if (mode != vars_.end()) {
    if (mode->second == "change") {
      rule_.forward.send_mode = "on_change";
    } else if (mode->second == "continuous") {
      rule_.forward.send_mode = "always";
    } else {
      Log(spdlog::level::warn, "RulePublisher invalid alg_result_send_mode={}, keeping rule send_mode={}, name={}",
          mode->second, rule_.forward.send_mode, config_.name);
    }
  }
  const std::string& t = rule_.forward.transport;
  Log(spdlog::level::info, "RulePublisher created, name={}, rule={}, transport={}, send_mode={}, target={}:{}",
      config_.name, rule_.id, t, rule_.forward.send_mode, config_.host, config_.port);
  // Client transports start nothing here; their network work happens in sendBytes.
  if (t == "modbus_server") {
    startModbusServer();
  } else if (t == "tcp_server" || t == "udp_server" || t == "http_server") {
    startGenericServer();
  }
}

// Both stops return at once when their state was never created, so the transport needs no check.
RulePublisher::~RulePublisher() {
  stopModbusServer();
  stopGenericServer();
}

void RulePublisher::publish(const std::string& algo, const std::string& result) {
  publish(algo, result, std::string());
}

// Memory is kept per algorithm and source. The control character between them keeps pairs apart
// that would otherwise join to the same text, such as "ab" with "c" and "a" with "bc".
std::string RulePublisher::sendKey(const std::string& algo, const std::string& source) const {
  std::string key = algo;
  key.push_back('\x1F');
  key += source;
  return key;
}

// Undoes what shouldSend stored. Without an earlier frame the entry is erased, so the next result
// counts as the first for its key; putting back an empty string instead would make an empty frame
// look unchanged.
void RulePublisher::restoreOnChange(const std::string& key, bool had, const std::string& previous) {
  if (rule_.forward.send_mode != "on_change") return;
  std::lock_guard<std::mutex> lock(send_state_mutex_);
  if (had) {
    last_frames_[key] = previous;
  } else {
    last_frames_.erase(key);
  }
}

void RulePublisher::publish(const std::string& algo, const std::string& result, const std::string& source) {
  if (!rule_.has_forward || !rule_.enabled) return;
  const std::string key = sendKey(algo, source);
  // the frame on_change compared against, put back when delivery fails so
  // the result goes out again next time
  bool had = false;
  std::string previous;
  {
    // Must come before shouldSend, which overwrites this entry as soon as it accepts a result.
    std::lock_guard<std::mutex> lock(send_state_mutex_);
    auto it = last_frames_.find(key);
    if (it != last_frames_.end()) {
      had = true;
      previous = it->second;
    }
  }
  if (!shouldSend(algo, result, source)) return;
  // fetch_add returns the old value, so the first accepted result gets 1. Results that shouldSend
  // turns down use up no number.
  const uint64_t seq = sequence_.fetch_add(1) + 1;
  bool truncated = false;
  // Rendered again after shouldSend, because the sequence number of this result is only known now.
  const std::string frame = buildFrame(algo, result, source, seq, &truncated);
  if (truncated) {
    Log(spdlog::level::err, "RulePublisher 载荷过长，长度字段({} 字节)装不下，未发送, name={}, rule={}",
        rule_.forward.frame.length_bytes, config_.name, rule_.id);
    // Nothing went out, so the on_change memory goes back to its earlier state, as after a failed
    // send.
    restoreOnChange(key, had, previous);
    return;
  }
  if (frame.empty()) return;
  const std::string& t = rule_.forward.transport;
  // Server transports only store the frame for later reads, so there is no delivery that could
  // fail and nothing to put back.
  if (t == "modbus_server") {
    updateModbusRegisters(frame);
    return;
  }
  if (IsServerTransport(t)) {
    updateGenericServerPayload(frame);
    return;
  }
  Log(spdlog::level::info, "RulePublisher send, name={}, rule={}, algo={}, source={}, bytes={}, preview={}",
      config_.name, rule_.id, algo, source, frame.size(), Preview(frame));
  if (!sendBytes(frame)) restoreOnChange(key, had, previous);
}

// Decides and also records. The lists and the condition come first, because the send mode below
// stores a time or a frame that a filtered result must not touch. An empty list accepts
// everything.
bool RulePublisher::shouldSend(const std::string& algo, const std::string& result, const std::string& source) {
  const ForwardSection& f = rule_.forward;
  if (!f.algorithms.empty()) {
    bool found = false;
    for (const auto& a : f.algorithms) found = found || a == algo;
    if (!found) return false;
  }
  if (!f.sources.empty()) {
    bool found = false;
    for (const auto& s : f.sources) found = found || s == source;
    if (!found) return false;
  }
  if (!f.when.conditions.empty()) {
    const EvalContext ctx = ResultContext(rule_, config_, vars_, algo, result, source);
    if (!EvalConditionGroup(f.when, ctx)) return false;
  }
  const std::string key = sendKey(algo, source);
  if (f.send_mode == "interval") {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> lock(send_state_mutex_);
    auto it = last_send_ms_.find(key);
    // The first result of a key passes. After that, with interval_ms 1000 and a send at 5000, a
    // result at 5999 is dropped and one at 6000 goes out. The time is noted before delivery and is
    // not put back if delivery fails.
    if (it != last_send_ms_.end() && now - it->second < f.interval_ms) return false;
    last_send_ms_[key] = now;
    return true;
  }
  if (f.send_mode == "on_change") {
    // The frame is built before the lock is taken, so rendering does not block other publishers.
    // Comparing and storing then happen under one lock, so two threads with the same frame cannot
    // both get through.
    std::string frame = buildFrame(algo, result, source);
    std::lock_guard<std::mutex> lock(send_state_mutex_);
    auto it = last_frames_.find(key);
    if (it != last_frames_.end() && it->second == frame) return false;
    last_frames_[key] = std::move(frame);
    return true;
  }
  return true;
}

std::string RulePublisher::buildFrame(const std::string& algo, const std::string& result, const std::string& source,
                                      uint64_t seq, bool* truncated) const {
  EvalContext ctx = ResultContext(rule_, config_, vars_, algo, result, source);
  ctx.host = config_.host;
  ctx.port = config_.port;
  ctx.seq = seq;
  const std::string text = RenderPayload(rule_.forward.payload, ctx);
  return EncodeFrame(text, rule_.forward.frame, truncated);
}

// Used for the on_change comparison: it reads the current sequence number without advancing it and
// does not ask about truncation.
std::string RulePublisher::buildFrame(const std::string& algo, const std::string& result,
                                      const std::string& source) const {
  return buildFrame(algo, result, source, sequence_.load(), nullptr);
}

// False makes publish restore the on_change memory, so the same result is tried again. Cases with
// nothing to deliver therefore return true: no host, no port, or a payload that yields no
// registers.
bool RulePublisher::sendBytes(const std::string& bytes) {
  if (config_.port <= 0 || config_.host.empty()) return true;
  const std::string& t = rule_.forward.transport;
  const std::string hostPort = config_.host + ":" + std::to_string(config_.port);
  // Shared with the warn lambda by reference, so it has to be filled before warn is called.
  std::string why;
  // The peer's text is made only for a warning.
  const auto warn = [&](const std::string& peer) {
    WarnSendFailure(failures_, config_.name, rule_.id + " " + t, peer, why);
  };
  if (t == "http_client") {
    const std::string method = rule_.forward.method.empty() ? "POST" : rule_.forward.method;
    const std::string path = rule_.forward.endpoint.empty() ? "/" : rule_.forward.endpoint;
    const bool answered = HttpExchange(method, config_.host, config_.port, path, bytes, nullptr, &why);
    if (!why.empty()) warn("http://" + hostPort + path);
    // The result follows the exchange itself, not why, so a warning may be logged for a request
    // that was still answered.
    return answered;
  }
  if (t == "modbus_client") {
    auto m = vars_.find("modbus_mode");
    const std::vector<uint16_t> regs =
        ModbusPayloadToRegisters(bytes, m == vars_.end() ? std::string("registers") : m->second);
    if (regs.empty()) return true;
    // slave_id is preferred, unit_id is the second name, and unit 1 is used without either. The
    // start address and the count follow the same pattern.
    const int32_t unit = OptionMapInt(vars_, "slave_id", OptionMapInt(vars_, "unit_id", 1));
    const int32_t start = OptionMapInt(vars_, "start_address", OptionMapInt(vars_, "start_register", 0));
    int32_t limit = OptionMapInt(vars_, "register_count", OptionMapInt(vars_, "max_registers", 64));
    if (limit < 1) limit = 1;
    // Values beyond the limit are left out: 100 registers with the default limit of 64 write only
    // the first 64, and 10 registers write 10.
    const size_t count = std::min(static_cast<size_t>(limit), regs.size());
    const std::vector<uint16_t> out(regs.begin(), regs.begin() + static_cast<std::ptrdiff_t>(count));
    const net::ModbusWriteResult r = net::WriteHoldingRegisters(config_.host, config_.port, unit, start, out);
    if (!r.ok) {
      why = net::FailureReason(r);
      warn(hostPort + " unit " + std::to_string(unit));
      return false;
    }
    Log(spdlog::level::info, "RulePublisher modbus write ok, host={}, port={}, start={}, count={}", config_.host,
        config_.port, start, count);
    return true;
  }
  net::OneShotRequest req;
  // Any transport other than udp_client that gets this far is sent over TCP.
  req.url = std::string(t == "udp_client" ? "udp://" : "tcp://") + hostPort;
  req.bytes = bytes;
  // A timeout of zero or less would be no usable wait, so it is replaced by one second.
  req.timeout_ms = config_.timeout_ms < 1 ? 1000 : config_.timeout_ms;
  req.poll_ms = 10;
  why = net::FailureReason(req, net::RunOneShot(req));
  if (!why.empty()) warn(req.url);
  // An empty reason is the sign of success, so the text both feeds the warning and decides the
  // result.
  return why.empty();
}

// Shared by the publisher and its server thread. The mutex guards registers, which change while
// the server runs; the addresses, limits and port are set before the thread starts and then only
// read.
struct RulePublisher::ModbusServerState {
  std::atomic<bool> running{true};
  std::mutex mutex;
  std::vector<uint16_t> registers;
  int32_t start_address = 0;
  int32_t register_count = 16;
  int32_t max_connections = 1;
  int32_t port = 502;
  net::ModbusServerLoop loop;
};

namespace {

// Body of the server thread. It takes the shared pointer by value, so the state lives at least as
// long as the thread, and the hooks can refer to st because they are used inside this call.
void ModbusPublisherServerWorker(std::shared_ptr<RulePublisher::ModbusServerState> st) {
  net::ModbusServerLoop::Hooks hooks;
  hooks.before_read = [&st](uint16_t* regs, int count) {
    std::lock_guard<std::mutex> lock(st->mutex);
    // registers may have grown beyond the served block, so the copy stops at the smaller size: 20
    // stored values and a block of 16 copy 16.
    const size_t n = std::min(st->registers.size(), static_cast<size_t>(count));
    std::copy(st->registers.begin(), st->registers.begin() + static_cast<std::ptrdiff_t>(n), regs);
  };
  // no on_write: clients only read, writes get exception 1
  hooks.on_turn_away = [&st](const std::string& why) {
    Log(spdlog::level::warn, "RulePublisher modbus client turned away, port={}, reason={}", st->port, why);
  };
  // a listener that cannot go on is opened again a second later
  st->loop.ServeReopening(st->running, hooks, [&st](const std::string& error) {
    Log(spdlog::level::err, "RulePublisher modbus server failed, reopening in 1 s, port={}, error={}", st->port, error);
  });
  Log(spdlog::level::info, "RulePublisher modbus server stopped, port={}", st->port);
}

}  // namespace

void RulePublisher::startModbusServer() {
  auto st = std::make_shared<ModbusServerState>();
  st->start_address = OptionMapInt(vars_, "start_address", OptionMapInt(vars_, "start_register", 0));
  st->register_count = OptionMapInt(vars_, "register_count", OptionMapInt(vars_, "max_registers", 16));
  if (st->register_count < 1) st->register_count = 1;
  st->max_connections = OptionMapInt(vars_, "max_connections", 1);
  if (st->max_connections < 1) st->max_connections = 1;
  st->port = ServerListenPort(rule_.forward.transport, config_.port);
  // Clients that read before the first result get zeros.
  st->registers.assign(static_cast<size_t>(st->register_count), 0);
  // the socket opens here so a port that cannot be served fails the
  // construction (the configuration then rolls back)
  std::string error;
  if (!st->loop.Open(std::string(), st->port, st->max_connections, st->start_address, st->register_count, &error)) {
    Log(spdlog::level::err, "RulePublisher modbus server listen failed, port={}, error={}", st->port, error);
    throw std::runtime_error("RulePublisher modbus_server cannot listen on 0.0.0.0:" + std::to_string(st->port) + ": " +
                             error);
  }
  Log(spdlog::level::info, "RulePublisher modbus server starting, name={}, rule={}, port={}, start={}, count={}",
      config_.name, rule_.id, st->port, st->start_address, st->register_count);
  Log(spdlog::level::info, "RulePublisher modbus server listening, port={}, start_address={}, register_count={}",
      st->port, st->start_address, st->register_count);
  // Set only once the socket is open. When Open fails and the function throws, no thread has been
  // started that would need a join.
  modbus_state_ = st;
  modbus_thread_ = std::thread(ModbusPublisherServerWorker, st);
}

void RulePublisher::updateModbusRegisters(const std::string& frame) {
  // Without a running server the frame is dropped.
  if (!modbus_state_) return;
  auto m = vars_.find("modbus_mode");
  const std::vector<uint16_t> regs =
      ModbusPayloadToRegisters(frame, m == vars_.end() ? std::string("registers") : m->second);
  // A frame that converts to no registers leaves the last good values in place for readers.
  if (regs.empty()) return;
  {
    std::lock_guard<std::mutex> lock(modbus_state_->mutex);
    std::vector<uint16_t>& r = modbus_state_->registers;
    // Grows for a longer frame and never shrinks; after a shorter one, registers past its end keep
    // their earlier values.
    if (r.size() < regs.size()) r.resize(regs.size(), 0);
    std::copy(regs.begin(), regs.end(), r.begin());
  }
  Log(spdlog::level::info, "RulePublisher modbus registers updated, name={}, rule={}, count={}", config_.name, rule_.id,
      regs.size());
}

void RulePublisher::stopModbusServer() {
  if (!modbus_state_) return;
  // The flag has to fall before the join, because the worker serves for as long as running is true
  // and the join would otherwise not return. The state is released last.
  modbus_state_->running.store(false);
  if (modbus_thread_.joinable()) modbus_thread_.join();
  modbus_state_.reset();
}

// The handlers on the runner's side and publish share payload under the mutex. transport and url
// are written before the runner starts and only read afterwards.
struct RulePublisher::GenericServerState {
  std::atomic<bool> running{true};
  std::mutex mutex;
  std::string payload;  // the latest frame; empty until the first result
  std::string transport;
  std::string url;
  net::EventLoopRunner runner;
};

namespace {

// Every peer gets the latest frame: HTTP requests as the body of a 200, TCP
// and UDP reads (whatever they carried) as one send.
void GenericServerEventHandler(RulePublisher::GenericServerState& st, bool http, mg_connection* c, int ev,
                               void* ev_data) {
  (void)ev_data;
  if (http) {
    if (ev != MG_EV_HTTP_MSG) return;
    // The frame is copied under the lock and sent after its release, so publish does not wait for
    // the reply to be queued. Before the first result the body is empty, still with status 200.
    std::string body;
    {
      std::lock_guard<std::mutex> lock(st.mutex);
      body = st.payload;
    }
    mg_http_reply_n(c, 200, "Content-Type: text/plain; charset=utf-8\r\n", body.data(), body.size());
    return;
  }
  if (ev != MG_EV_READ || c->recv.len == 0) return;
  std::string frame;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    frame = st.payload;
  }
  // Before the first result a TCP or UDP peer gets no answer. The size is passed along, so frames
  // with zero bytes go out whole.
  if (!frame.empty()) mg_send(c, frame.data(), frame.size());
  // The request content is not used, but it must be removed, or the receive buffer would keep
  // growing with each read.
  mg_iobuf_del(&c->recv, 0, c->recv.len);
}

}  // namespace

void RulePublisher::startGenericServer() {
  auto st = std::make_shared<GenericServerState>();
  st->transport = rule_.forward.transport;
  const bool http = st->transport == "http_server";
  const std::string host = config_.host.empty() ? std::string("0.0.0.0") : config_.host;
  const int32_t port = ServerListenPort(st->transport, config_.port);
  const char* scheme = st->transport == "udp_server" ? "udp://" : (http ? "http://" : "tcp://");
  st->url = scheme + host + ":" + std::to_string(port);
  Log(spdlog::level::info, "RulePublisher generic server starting, name={}, rule={}, transport={}, host={}, port={}",
      config_.name, rule_.id, st->transport, host, port);
  // The callbacks take a plain pointer because the runner that holds them is a member of this same
  // state; a shared pointer in them would keep the state alive through itself. This needs the
  // runner to stop before the state goes away.
  GenericServerState* raw = st.get();
  st->runner.SetAcceptLog(RuleLogger(), "RulePublisher generic server",
                          "transport=" + st->transport + ", url=" + st->url);
  const bool ok = st->runner.Start(
      [raw, http](mg_mgr* mgr, mg_event_handler_t fn, void* data) {
        mg_connection* l =
            http ? mg_http_listen(mgr, raw->url.c_str(), fn, data) : mg_listen(mgr, raw->url.c_str(), fn, data);
        if (l == nullptr) {
          return net::ListenFailed([raw](const std::string& why) {
            Log(spdlog::level::err, "RulePublisher generic server listen failed, transport={}, url={}, error={}",
                raw->transport, raw->url, why);
          });
        }
        Log(spdlog::level::info, "RulePublisher generic server listening, transport={}, url={}", raw->transport,
            raw->url);
        return true;
      },
      [raw, http](mg_connection* c, int ev, void* ev_data) { GenericServerEventHandler(*raw, http, c, ev, ev_data); },
      50);
  if (!ok) {
    st->running.store(false);
    // the configuration rolls back instead of keeping a server nobody reaches
    throw std::runtime_error("RulePublisher " + st->transport + " cannot listen on " + host + ":" +
                             std::to_string(port));
  }
  // Stored only after a successful start, so generic_state_ being set means there is a server to
  // stop.
  generic_state_ = st;
}

void RulePublisher::updateGenericServerPayload(const std::string& frame) {
  if (!generic_state_) return;
  std::lock_guard<std::mutex> lock(generic_state_->mutex);
  // Replaces the frame before it; a peer that did not ask in between misses the older one.
  generic_state_->payload = frame;
  Log(spdlog::level::info, "RulePublisher generic server payload updated, name={}, rule={}, bytes={}", config_.name,
      rule_.id, frame.size());
}

void RulePublisher::stopGenericServer() {
  if (!generic_state_) return;
  generic_state_->running.store(false);
  // The runner must stop before the reset below, since its callbacks use the raw pointer to this
  // state. The log line also reads transport and url, so it has to come before the reset.
  generic_state_->runner.Stop();
  Log(spdlog::level::info, "RulePublisher generic server stopped, transport={}, url={}", generic_state_->transport,
      generic_state_->url);
  generic_state_.reset();
}

}  // namespace rule
}  // namespace result_dispatcher
