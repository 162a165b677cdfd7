/*
 * Delivers algorithm results over HTTP, UDP or TCP, in a direction fixed at construction. In push
 * mode publish sends the result to the configured target at once; in serve mode it only stores it,
 * and clients fetch it through a listener. Server events go through onServeEvent to handleCommand,
 * with TCP input first cut into commands by serveTcpRead, which works in turns so that one busy
 * connection does not hold up the rest. mutex_ guards the stored results, shared by publishing
 * threads and the serve thread. Runtime options sit behind a shared pointer that is replaced
 * whole, so a handler works on one consistent set.
 */
#include "publishers/GenericForwardPublisher.h"

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/ResultDispatcher.h"
#include "net/HttpClient.h"
#include "net/HttpLimits.h"
#include "net/ListenError.h"
#include "net/OneShotClient.h"
#include "wire/ForwardProtocol.h"

namespace result_dispatcher {
namespace {

// A TCP client's incomplete command is kept up to this size; beyond it the
// buffer is answered as one command and the connection closes.
constexpr size_t kMaxTcpCommandBytes = 65535;

// One TCP connection's turn: at most this many commands, or the commands in
// this many bytes; then the other connections have theirs before its next.
constexpr size_t kTurnCommands = 64;
constexpr size_t kTurnBytes = 65536;

// Per TCP connection, in c->data: where its next command starts in c->recv,
// and whether its next turn is queued.
struct TurnState {
  // An offset rather than a pointer, because the receive buffer can move when it grows.
  size_t from = 0;
  bool queued = false;
};
static_assert(sizeof(TurnState) <= MG_DATA_SIZE, "turn state fits the connection's data");

// c->data is a plain byte array, so the state is copied in and out instead of cast. A change
// counts only after StoreTurn. Mongoose zeroes a new connection, which reads as offset 0 with no
// turn queued.
TurnState LoadTurn(const mg_connection* c) {
  TurnState t;
  std::memcpy(&t, c->data, sizeof(t));
  return t;
}

void StoreTurn(mg_connection* c, const TurnState& t) { std::memcpy(c->data, &t, sizeof(t)); }

std::vector<ProtocolConfigField> commonForwardFields() {
  return {
      {"mode", "工作模式", "string", "push", false,
       "push=主动推送到目标地址 / serve=作为服务器监听(地址/端口即监听),收 RESULT_UPDATE 回最新结果、LIST "
       "回相机/算法清单、TRIGGER 触发算法后回复"},
      {"command", "触发指令(command)", "string", "RESULT_UPDATE", false,
       "wrapped 模式下转发 JSON 的 command 字段值;serve 模式下也作为查询命令名"},
      {"wrap_mode", "包裹模式", "string", "wrapped", false, "wrapped=带 command 的 JSON 封装 / raw=直发原始算法结果"},
      {"default_target", "默认触发目标", "string", "virt_0", false,
       "serve 模式 TRIGGER 命令未带 target 时使用的虚拟相机名"},
  };
}

ProtocolDescriptor ForwardDescriptor(const char* type, const char* display, const char* description) {
  ProtocolDescriptor d;
  d.type = type;
  d.display_name = display;
  d.description = description;
  d.fields = commonForwardFields();
  d.category = "generic";
  return d;
}

}  // namespace

// Swaps the pointer atomically: a handler that already took a snapshot finishes with the old
// options, and the next snapshot sees the new ones. Validation happened in prepareUpdate, so
// nothing is parsed here.
void GenericForwardPublisher::OptionsUpdate::commit() { std::atomic_store(&target_->options_, options_); }

GenericForwardPublisher::GenericForwardPublisher(PublisherConfig config)
    : config_(std::move(config)),
      serve_label_("publisher " + config_.name + " (http serve)"),
      warner_(&DispatcherLogger) {
  // Any type other than "http" and "udp" is served as TCP, which covers "tcp_forward".
  transport_ = config_.type == "http" ? Transport::Http : config_.type == "udp" ? Transport::Udp : Transport::Tcp;
  auto m = config_.options.find("mode");
  mode_ = forward::NormalizeChoice(m == config_.options.end() ? std::string("push") : m->second);
  // Every value but "serve" means push, so an unknown mode opens no listener.
  if (mode_ != "serve") mode_ = "push";
  // Must come before runner_.Start: once the listener runs, onServeEvent takes snapshots of these
  // options.
  options_ = prepareRuntimeOptions(config_, transport_);
  if (mode_ != "serve") return;
  if (config_.port < 1) throw std::invalid_argument("GenericForwardPublisher serve port must be positive");
  const std::string address =
      (config_.host.empty() ? std::string("0.0.0.0") : config_.host) + ":" + std::to_string(config_.port);
  const Transport t = transport_;
  const std::string url =
      (t == Transport::Http ? "http://" : t == Transport::Udp ? "udp://" : "tcp://") + address;
  runner_.SetAcceptLog(DispatcherLogger(), "GenericForwardPublisher", "name=" + config_.name + ", url=" + url);
  // The opener captures copies of url and t and does not depend on the constructor's locals
  // staying alive.
  const bool ok = runner_.Start(
      [url, t](mg_mgr* mgr, mg_event_handler_t fn, void* fn_data) {
        if (t == Transport::Http) return mg_http_listen(mgr, url.c_str(), fn, fn_data) != nullptr;
        return mg_listen(mgr, url.c_str(), fn, fn_data) != nullptr;
      },
      [this](mg_connection* c, int ev, void* ev_data) { onServeEvent(c, ev, ev_data); }, 50);
  if (!ok) {
    const std::string why = net::TakeListenError();
    throw std::runtime_error("GenericForwardPublisher failed to bind " + address + (why.empty() ? "" : ", error=" + why));
  }
}

GenericForwardPublisher::~GenericForwardPublisher() {
  try {
    // The event callback captures this, so the runner is stopped before the members go. An
    // exception must not leave a destructor, hence the catch.
    runner_.Stop();
  } catch (...) {}
}

// Builds a complete new option set without touching the publisher. It throws std::invalid_argument
// on a bad body limit, which fails construction or, on an update, leaves the options in use as
// they are.
std::shared_ptr<const GenericForwardPublisher::RuntimeOptions> GenericForwardPublisher::prepareRuntimeOptions(
    const PublisherConfig& config, Transport transport) {
  auto o = std::make_shared<RuntimeOptions>();
  o->line_delimiter = config.line_delimiter;
  o->timeout_ms = config.timeout_ms;
  const OptionMap& opts = config.options;
  auto it = opts.find("command");
  if (it != opts.end()) o->command = it->second;
  it = opts.find("wrap_mode");
  o->wrap_mode = forward::NormalizeChoice(it == opts.end() ? std::string("wrapped") : it->second);
  if (o->wrap_mode != "raw") o->wrap_mode = "wrapped";
  it = opts.find("endpoint");
  if (it != opts.end()) o->endpoint = it->second;
  it = opts.find("max_http_body_bytes");
  // Parsed for HTTP only, so a bad value under another transport is ignored instead of rejected.
  if (transport == Transport::Http && it != opts.end()) {
    std::string error;
    if (!http_limits::ParseBodyLimit(it->second, o->max_http_body_bytes, error)) throw std::invalid_argument(error);
  }
  it = opts.find("line_delimiter");
  // The entry in options wins over the config's own line_delimiter field, copied above.
  if (it != opts.end()) o->line_delimiter = it->second;
  it = opts.find("default_target");
  if (it != opts.end()) o->default_target = it->second;
  return o;
}

std::string GenericForwardPublisher::buildPayload(const std::string& algo, const std::string& result,
                                                  const std::string& source, const RuntimeOptions& options) const {
  return forward::BuildPayload(algo, result, source, options.command, options.wrap_mode,
                               options.wrap_mode == "raw" ? std::string() : forward::NowString());
}

void GenericForwardPublisher::publish(const std::string& algo, const std::string& result) {
  publish(algo, result, std::string());
}

void GenericForwardPublisher::publish(const std::string& algo, const std::string& result, const std::string& source) {
  // In push mode the lock also covers the send, so concurrent publishes go out one after another
  // and each may wait for the one before it to time out.
  std::lock_guard<std::mutex> lock(mutex_);
  if (mode_ == "serve") {
    // Only the newest result per algorithm and source is kept. An empty source is a key like any
    // other.
    latest_results_[algo][source] = result;
    result_times_[algo][source] = forward::NowString();
    latest_source_[algo] = source;
    latest_algo_ = algo;
    return;
  }
  const std::shared_ptr<const RuntimeOptions> options = snapshot();
  const std::string payload = buildPayload(algo, result, source, *options);
  const std::string target = config_.host + ":" + std::to_string(config_.port);
  switch (transport_) {
    case Transport::Http: sendHttp(payload, *options); break;
    case Transport::Udp: sendConnected("udp://" + target, payload); break;
    // Only TCP needs the delimiter to mark the end of a message; a datagram and an HTTP body carry
    // their own length.
    case Transport::Tcp: sendConnected("tcp://" + target, payload + options->line_delimiter); break;
  }
}

void GenericForwardPublisher::sendConnected(const std::string& url, const std::string& payload) {
  // Without a usable target the result is dropped with no warning.
  if (config_.host.empty() || config_.port <= 0) return;
  net::OneShotRequest req;
  req.url = url;
  req.bytes = payload;
  req.timeout_ms = config_.timeout_ms > 0 ? config_.timeout_ms : 1000;
  req.poll_ms = 10;
  // Nothing is retried: a lost result stays lost, with a warning.
  const std::string why = net::FailureReason(req, net::RunOneShot(req));
  if (!why.empty()) WarnSendFailure(warner_, config_.name, config_.type, url, why);
}

void GenericForwardPublisher::sendHttp(const std::string& payload, const RuntimeOptions& options) {
  std::string why;
  HttpExchange("POST", config_.host, config_.port, options.endpoint, payload, nullptr, &why);
  if (!why.empty()) {
    WarnSendFailure(warner_, config_.name, config_.type,
                    "http://" + config_.host + ":" + std::to_string(config_.port) + options.endpoint, why);
  }
}

// Returns null when the change cannot be applied in place: the listener is bound to the old type,
// host and port, and push mode has no update path. Otherwise the returned object holds the
// finished options, and nothing changes until its commit.
std::unique_ptr<IReconfigurablePublisher::PreparedUpdate> GenericForwardPublisher::prepareUpdate(
    const PublisherConfig& config) {
  if (mode_ != "serve" || !config.enabled || config.type != config_.type || config.host != config_.host ||
      config.port != config_.port) {
    return nullptr;
  }
  auto m = config.options.find("mode");
  if (forward::NormalizeChoice(m == config.options.end() ? std::string("push") : m->second) != "serve") {
    return nullptr;
  }
  return std::make_unique<OptionsUpdate>(this, prepareRuntimeOptions(config, transport_));
}

// ---- serve mode ----

void GenericForwardPublisher::onServeEvent(mg_connection* c, int ev, void* ev_data) {
  const std::shared_ptr<const RuntimeOptions> options = snapshot();
  if (transport_ == Transport::Http) {
    if (ev != MG_EV_READ && ev != MG_EV_HTTP_MSG) return;
    if (!http_limits::GuardHttpEvent(c, ev, ev_data, static_cast<size_t>(options->max_http_body_bytes), &warner_,
                                     serve_label_)) {
      return;
    }
    // This cast fits MG_EV_HTTP_MSG only, so the guard above must let no MG_EV_READ through, whose
    // event data is a byte count.
    auto* hm = static_cast<mg_http_message*>(ev_data);
    std::string reply;
    try {
      reply = handleCommand(std::string(hm->body.buf ? hm->body.buf : "", hm->body.len), *options);
    } catch (const std::exception&) {
      reply = forward::InvalidRequestReply();
    }
    // Also used for the invalid-request reply, so a client must look in the body, not at the HTTP
    // status, to see that a command failed.
    mg_http_reply_n(c, 200, "Content-Type: application/json\r\n", reply.data(), reply.size());
    return;
  }
  // While is_full is set, mongoose does not read the socket and no MG_EV_READ will resume the
  // work, so write and poll events do it.
  if (transport_ == Transport::Tcp && (ev == MG_EV_WRITE || ev == MG_EV_POLL) && c->is_full && !c->is_draining) {
    // Commands held back for a peer that reads slowly: their turn comes
    // once it has taken some of its replies.
    if (c->send.len < net::kConnectionUnsentBytes) queueTurn(c);
    return;
  }
  if (ev != MG_EV_READ || c->recv.len == 0) return;
  if (transport_ == Transport::Udp) {
    // One datagram, one command, one reply to its sender.
    std::string command(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
    mg_iobuf_del(&c->recv, 0, c->recv.len);
    replyTo(c, command, *options);
    return;
  }
  if (c->is_listening || c->is_draining || c->is_closing) return;
  serveTcpRead(c, *options);
}

// Turns an exception into the invalid-request reply, so a bad command still gets one answer and
// nothing is thrown into the event loop.
void GenericForwardPublisher::replyTo(mg_connection* c, const std::string& command, const RuntimeOptions& options) {
  std::string reply;
  try {
    reply = handleCommand(command, options);
  } catch (const std::exception&) {
    reply = forward::InvalidRequestReply();
  }
  if (transport_ == Transport::Tcp) reply += options.line_delimiter;
  mg_send(c, reply.data(), reply.size());
}

// Puts one later turn for this connection on the runner. The queued flag keeps write and poll
// events from piling up several turns for the same connection.
void GenericForwardPublisher::queueTurn(mg_connection* c) {
  TurnState turn = LoadTurn(c);
  if (turn.queued) return;
  turn.queued = true;
  StoreTurn(c, turn);
  // Posted by id instead of pointer, because the connection may be gone when the turn comes; conn
  // is then null.
  const bool queued = runner_.Post(c->id, [this](mg_connection* conn) {
    if (conn == nullptr) return;
    TurnState t = LoadTurn(conn);
    t.queued = false;
    // Cleared before serving, so serveTcpRead can queue the following turn. Clearing it afterwards
    // would make that request a no-op.
    StoreTurn(conn, t);
    // A fresh snapshot, so updated options apply from the next turn on.
    if (!conn->is_draining && !conn->is_closing) serveTcpRead(conn, *snapshot());
  });
  // Takes the mark back, or no later event could queue a turn for this connection.
  if (!queued) {
    turn.queued = false;
    StoreTurn(c, turn);
  }
}

void GenericForwardPublisher::serveTcpRead(mg_connection* c, const RuntimeOptions& options) {
  // A peer that has not taken the replies sent before gets no more now: its
  // commands wait in the receive buffer, which is not read meanwhile, until
  // a write makes room. Nor is it read while commands of its own wait for
  // their turn.
  TurnState turn = LoadTurn(c);
  // A view into the receive buffer, so nothing may be removed from that buffer until the loop is
  // over. Replies go to the send buffer and leave it intact.
  const std::string_view buffered(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
  forward::ServeCommandCutter cut(buffered, turn.from, options.line_delimiter, options.command);
  size_t taken = 0;
  bool more = false;
  std::string command;
  while (cut.pos() < buffered.size()) {
    // Checked before each cut, so the last command of a turn may run past the byte limits. 200
    // short commands received together are answered in turns of 64, 64, 64 and 8, if the client
    // takes its replies.
    if (c->send.len >= net::kConnectionUnsentBytes || taken >= kTurnCommands ||
        cut.pos() - turn.from >= kTurnBytes) {
      more = true;
      break;
    }
    const forward::CutResult r = cut.Next(&command);
    // The rest is an incomplete command: more stays false and the connection goes on reading.
    if (r == forward::CutResult::kWait) break;
    if (r == forward::CutResult::kCommand) {
      replyTo(c, command, options);
      ++taken;
    }
  }
  turn.from = cut.pos();
  // What was cut leaves the buffer once it is half of it (or all that is
  // left is an incomplete command), so each byte moves a bounded number of
  // times.
  if (!more || 2 * turn.from >= c->recv.len) {
    mg_iobuf_del(&c->recv, 0, turn.from);
    turn.from = 0;
  }
  StoreTurn(c, turn);
  // Stops reading while commands wait, so a fast sender cannot grow the buffer further, and
  // resumes once they are all served.
  c->is_full = more ? 1 : 0;
  // With too many unsent replies no turn is queued here; the write or poll branch of onServeEvent
  // does it when there is room.
  if (more && c->send.len < net::kConnectionUnsentBytes) queueTurn(c);
  // recv.len now counts only the incomplete rest: 65535 bytes may still wait for their end, 65536
  // may not.
  if (!more && c->recv.len > kMaxTcpCommandBytes) {
    // Too much without a complete command: answered once, then closed.
    const std::string rest(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
    mg_iobuf_del(&c->recv, 0, c->recv.len);
    replyTo(c, rest, options);
    // Draining sends the reply before closing, and onServeEvent ignores further reads meanwhile.
    c->is_draining = 1;
  }
}

// Answers one command and returns the reply text without a delimiter. mutex_ is held only while
// the stored maps are read.
std::string GenericForwardPublisher::handleCommand(const std::string& text, const RuntimeOptions& options) {
  const forward::ServeCommand cmd = forward::ParseServeCommand(text);
  const nlohmann::json& req = cmd.request;
  const std::string& word = cmd.word;
  // The configured command is an alias for the query. Being tested first, it wins even when it is
  // set to LIST or TRIGGER.
  if (word == "RESULT_UPDATE" || (!options.command.empty() && word == options.command)) {
    std::string algo = forward::RequestString(req, "algo", std::string());
    std::string source = forward::RequestString(req, "source", std::string());
    std::string result;
    std::map<std::string, std::string> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (algo.empty()) algo = latest_algo_;
      auto a = latest_results_.find(algo);
      if (a != latest_results_.end()) {
        if (source == "*") {
          all = a->second;
        } else {
          // After results A from cam1 and then B from cam2 for one algorithm, a request without
          // source gets B, source cam1 gets A, and "*" gets both.
          std::string key = source;
          if (key.empty()) {
            auto ls = latest_source_.find(algo);
            if (ls != latest_source_.end()) key = ls->second;
          }
          auto r = a->second.find(key);
          if (r != a->second.end()) {
            result = r->second;
            // Names the source actually used, so a request without one learns where the result
            // came from. On a miss the requested name stays for the no-result reply.
            source = key;
          }
        }
      }
    }
    if (source == "*") {
      // An unknown algorithm ends here too, since all stays empty when the lookup fails.
      if (all.empty()) return forward::NoResultReply(algo, std::string());
      nlohmann::json sources = nlohmann::json::object();
      for (const auto& kv : all) sources[kv.first] = forward::JsonOrString(kv.second);
      nlohmann::json reply = {
          {"algo", algo}, {"command", word}, {"sources", std::move(sources)}, {"time", forward::NowString()}};
      return forward::Dump(reply);
    }
    // A stored empty string cannot be told from a missing result and is answered the same way.
    if (result.empty()) return forward::NoResultReply(algo, source);
    // Uses the same wrapping as a push, so raw mode applies here as well. The time is that of the
    // reply, not of the publish; LIST gives the latter.
    return buildPayload(algo, result, source, options);
  }
  if (word == "LIST") {
    nlohmann::json algos = nlohmann::json::object();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& a : latest_results_) {
        nlohmann::json entry = nlohmann::json::object();
        nlohmann::json sources = nlohmann::json::object();
        auto times = result_times_.find(a.first);
        for (const auto& s : a.second) {
          nlohmann::json info = nlohmann::json::object();
          if (times != result_times_.end()) {
            auto t = times->second.find(s.first);
            // The time saved by publish when this source last delivered, while the reply's outer
            // time is the moment of the query.
            if (t != times->second.end()) info["time"] = t->second;
          }
          sources[s.first] = std::move(info);
        }
        entry["sources"] = std::move(sources);
        auto ls = latest_source_.find(a.first);
        if (ls != latest_source_.end()) entry["latest_source"] = ls->second;
        algos[a.first] = std::move(entry);
      }
    }
    nlohmann::json reply = {{"algos", std::move(algos)}, {"command", "LIST"}, {"time", forward::NowString()}};
    return forward::Dump(reply);
  }
  if (word == "TRIGGER") {
    TriggerRequest request;
    request.target = forward::RequestString(req, "target", options.default_target);
    request.algorithm_type = forward::RequestInt(req, "algorithm_type", 0);
    request.work_id = forward::RequestInt(req, "work_id", -1);
    // The request's own timeout comes first, then the configured one if it is at least 1, then
    // 5000 ms.
    request.timeout_ms = forward::RequestInt(req, "timeout_ms", options.timeout_ms >= 1 ? options.timeout_ms : 5000);
    request.camera_soft_trigger = forward::RequestBool(req, "camera_soft_trigger", false);
    auto p = req.find("param");
    // A JSON string is passed on without its quotes, and any other value as its JSON text, so an
    // object arrives as a string the handler can parse.
    if (p != req.end()) request.param = p->is_string() ? p->get<std::string>() : forward::Dump(*p);
    // Runs the host's handler on the serve thread.
    const TriggerResponse response = ResultDispatcher::instance().handleTrigger(request);
    nlohmann::json reply = {
        {"code", response.code}, {"data", forward::JsonOrString(response.result)}, {"message", response.message}};
    return forward::Dump(reply);
  }
  return forward::UnknownCommandReply(word);
}

ProtocolDescriptor GenericForwardPublisher::descriptorTcp() {
  return ForwardDescriptor("tcp_forward", "TCP 转发",
                           "TCP 短连接转发算法结果（push=推送 / serve=TCP 服务器收命令应答）");
}

ProtocolDescriptor GenericForwardPublisher::descriptorUdp() {
  ProtocolDescriptor d =
      ForwardDescriptor("udp", "UDP 转发", "UDP 数据报转发算法结果（push=推送 / serve=UDP 服务器收命令应答）");
  d.listen_transport = "udp";
  return d;
}

ProtocolDescriptor GenericForwardPublisher::descriptorHttp() {
  ProtocolDescriptor d =
      ForwardDescriptor("http", "HTTP 转发", "HTTP 转发算法结果（push=POST 推送 / serve=HTTP 服务器收命令应答）");
  // Added to the common fields here because prepareRuntimeOptions' endpoint and body limit matter
  // to HTTP alone.
  d.fields.push_back(
      {"endpoint", "HTTP 路径", "string", "/result", false, "push 模式 POST 目标 URI(serve 模式任意路径均应答)"});
  d.fields.push_back({"max_http_body_bytes", "HTTP 请求体上限(字节)", "int", "65536", false,
                      "仅 serve 模式；范围 1..1048576，非法配置会拒绝启动；超限请求返回 HTTP 413"});
  return d;
}

}  // namespace result_dispatcher
