// Persistent-connection TCP trigger on the event-loop runner.
#include "triggers/PersistentTcpTrigger.h"

#include <exception>

#include "core/ModuleLog.h"
#include "core/TextUtil.h"
#include "mongoose.h"
#include "net/ListenError.h"
#include "wire/TcpMessageCodec.h"

namespace result_dispatcher {

std::shared_ptr<spdlog::logger> DispatcherTcpLogger() {
  static const std::shared_ptr<spdlog::logger> logger = MakeModuleLogger("ResultDispatcherTcp");
  return logger;
}

namespace {

using State = PersistentTcpTrigger::State;
using spdlog::level::err;
using spdlog::level::info;

constexpr size_t kPreview = 160;

std::string PreviewPayload(const std::string& s) { return text::PreviewPayload(s, kPreview); }

std::string MakeListenUrl(const TriggerConfig& config) {
  return "tcp://" + config.listen_host + ":" + std::to_string(config.listen_port);
}

std::string NormalizeOption(const std::string& s) { return text::LowerAscii(text::TrimBlank(s)); }

std::string CodecTypeFromConfig(const TriggerConfig& config) {
  for (const char* key : {"codec_type", "message_codec", "request_codec", "codec"}) {
    auto it = config.options.find(key);
    if (it != config.options.end()) return NormalizeOption(it->second);
  }
  return std::string();
}

size_t ActiveClients(const State& st) { return st.runner.Connections().size(); }

// The reply to a message that cannot be served: the codec's reply for code
// and text, or its error reply when the message does not parse. Empty when
// the codec throws.
std::string BuildRejectedReply(const State& st, const std::string& message, uint64_t index, int code,
                               const std::string& text) {
  try {
    const TcpMessageCodec codec = TcpMessageCodecRegistry::resolveCodec(st.config);
    const TcpTriggerRequest req = codec.parse(message, st.config, index);
    if (!req.parse_ok) return codec.buildErrorReply(req, req.parse_error, st.config);
    TriggerResponse resp;
    resp.code = code;
    resp.message = text;
    resp.result = text;
    return codec.buildReply(req, resp, st.config);
  } catch (const std::exception& e) {
    LogLine(DispatcherTcpLogger(), err, "PersistentTcp rejected reply formatting failed, request_index={}, what={}",
            index, e.what());
  } catch (...) {
    LogLine(DispatcherTcpLogger(), err,
            "PersistentTcp rejected reply formatting failed, request_index={}: unknown exception", index);
  }
  return std::string();
}

// The reply for the requester, which goes out with the settlement of the
// reply it is owed; empty when the trigger stopped meanwhile.
std::string RequesterReply(const State& st, uint64_t conn_id, std::string reply) {
  if (reply.empty() || !st.running) return std::string();
  const auto log = DispatcherTcpLogger();
  if (log && log->should_log(info)) {
    LogLine(log, info, "PersistentTcp queue reply, conn_id={}, bytes={}, preview={}", conn_id, reply.size(),
            PreviewPayload(reply));
  }
  return reply;
}

// Every client gets the reply; a copy for another client is dropped when
// that peer has not taken what was sent to it before.
void Broadcast(State& st, uint64_t conn_id, const std::string& reply) {
  if (reply.empty() || !st.running) return;
  const std::vector<uint64_t> ids = st.runner.Connections();
  LogLine(DispatcherTcpLogger(), info, "PersistentTcp broadcast reply, clients={}, bytes={}, preview={}", ids.size(),
          reply.size(), PreviewPayload(reply));
  for (uint64_t id : ids) {
    if (id == conn_id)
      st.runner.Send(id, reply);
    else
      st.runner.SendCopy(id, reply);
  }
}

bool BroadcastScope(const TcpTriggerRequest& req, const TriggerConfig& config) {
  const std::string scope =
      NormalizeOption(TcpOption(req.options, "reply_scope", TcpOption(config.options, "reply_scope", "requester")));
  if (scope == "all" || scope == "all_clients" || scope == "all-clients" || scope == "broadcast") return true;
  if (scope == "requester" || scope == "request" || scope == "self" || scope == "source") return false;
  for (const char* key : {"broadcast_reply", "broadcast_result", "reply_all_clients"}) {
    if (TcpOptionBool(req.options, key, false)) return true;
  }
  return false;
}

// Runs one request; returns the requester's reply (empty when there is none
// or it went to every client).
std::string RunTask(State& st, uint64_t conn_id, const std::string& message, uint64_t index) {
  const auto log = DispatcherTcpLogger();
  // Previews are made only for lines that are written.
  const bool chatty = log && log->should_log(info);
  try {
    if (chatty)
      LogLine(log, info, "PersistentTcp request received, conn_id={}, request_index={}, bytes={}, codec={}, preview={}",
              conn_id, index, message.size(), st.codec_name, PreviewPayload(message));
    const TcpMessageCodec codec = TcpMessageCodecRegistry::resolveCodec(st.config);
    const TcpTriggerRequest req = codec.parse(message, st.config, index);
    if (!req.parse_ok) {
      const std::string reply = codec.buildErrorReply(req, req.parse_error, st.config);
      st.failed.Warn(fmt::format("PersistentTcp request parse failed, conn_id={}, request_index={}, error={}, reply={}",
                                 conn_id, index, req.parse_error, PreviewPayload(reply)));
      return RequesterReply(st, conn_id, reply);
    }
    if (chatty)
      LogLine(log, info,
              "PersistentTcp request parsed, conn_id={}, request_id={}, target={}, algorithm_type={}, work_id={}, "
              "timeout_ms={}, param={}, options={}",
              conn_id, req.request_id, req.target, req.algorithm_type, req.work_id, req.timeout_ms,
              PreviewPayload(req.param), req.options.size());
    TriggerResponse resp;
    if (st.handler) {
      resp = st.handler(static_cast<const TriggerRequest&>(req));
    } else {
      resp.code = -1;
      resp.message = "trigger handler not configured";
    }
    const std::string reply = codec.buildReply(req, resp, st.config);
    if (chatty)
      LogLine(log, info,
              "PersistentTcp response built, conn_id={}, request_id={}, code={}, message={}, result_len={}, "
              "reply_len={}, reply_preview={}",
              conn_id, req.request_id, resp.code, resp.message, resp.result.size(), reply.size(),
              PreviewPayload(reply));
    if (!BroadcastScope(req, st.config)) return RequesterReply(st, conn_id, reply);
    Broadcast(st, conn_id, reply);
    return std::string();
  } catch (const std::exception& e) {
    st.failed.Warn(fmt::format("PersistentTcp request failed, conn_id={}, request_index={}, what={}", conn_id, index,
                               e.what()));
  } catch (...) {
    st.failed.Warn(fmt::format("PersistentTcp request failed, conn_id={}, request_index={}: unknown exception",
                               conn_id, index));
  }
  return RequesterReply(st, conn_id, BuildRejectedReply(st, message, index, -500, "trigger request failed"));
}

// Loop thread: offers one message to the executor. A refusal (the queue
// full of other connections' requests) is answered busy after the replies
// to this connection's earlier requests, and the connection closes after it.
bool StartRequest(State& st, mg_connection* c, std::string message) {
  const uint64_t index = ++st.next_request_index;
  auto shared = std::make_shared<const std::string>(std::move(message));
  const uint64_t id = c->id;
  std::shared_ptr<State> self = st.shared_from_this();
  // A requester that half-closes still waits for this reply.
  trigger_runtime::TriggerTaskExecutor::Stats stats;
  if (st.executor->TrySubmit([self, id, shared, index] {
        self->runner.SettleReply(id, RunTask(*self, id, *shared, index));
      },
                             &stats)) {
    st.runner.OweReply(c);
    return true;
  }
  st.busy.Warn(fmt::format(
      "PersistentTcp request rejected: queue saturated, conn_id={}, request_index={}, active={}, queued={}, "
      "rejected={}",
      id, index, stats.running, stats.queued, stats.rejected));
  st.runner.CloseAfterOwed(c, BuildRejectedReply(st, *shared, index, -429, "trigger server busy"));
  return false;
}

// A connection with its share of the executor in use, or its unsent replies
// at their bound, takes no more requests now: the rest waits (in its reader,
// or unread in the socket, which slows the sender) until a reply of its own
// is settled or written.
bool HasRoom(const State& st, const mg_connection* c) { return st.runner.TakesMore(c); }

void Discard(mg_connection* c) { mg_iobuf_del(&c->recv, 0, c->recv.len); }

// The codec's error reply to a request over the size limit (size bytes so
// far, its first bytes excerpt), and a warning.
void RefuseOversize(State& st, mg_connection* c, size_t size, const std::string& excerpt) {
  WarnOverLimit(st.refusals, "trigger " + st.config.name + " (persistent_tcp)", net::PeerAddress(c), size,
                st.max_request_bytes, excerpt);
  TcpTriggerRequest none;
  none.request_id = "0";
  std::string reply;
  try {
    reply = TcpMessageCodecRegistry::buildErrorReply(none, "request buffer too large", st.config);
  } catch (const std::exception& e) {
    LogLine(DispatcherTcpLogger(), err, "PersistentTcp rejected reply formatting failed, request_index={}, what={}", 0,
            e.what());
  } catch (...) {
    LogLine(DispatcherTcpLogger(), err,
            "PersistentTcp rejected reply formatting failed, request_index={}: unknown exception", 0);
  }
  if (!reply.empty()) mg_send(c, reply.data(), reply.size());
}

// Cuts the requests of c: what just arrived, or (no bytes) what waited for
// room.
void OnRead(State& st, mg_connection* c) {
  // A connection answered busy takes nothing more.
  if (c->is_draining || c->is_closing) {
    Discard(c);
    return;
  }
  c->is_full = 0;
  if (!HasRoom(st, c)) {
    c->is_full = 1;  // read framing: the bytes wait in the receive buffer
    return;
  }
  auto held = st.inbox.find(c->id);
  if (c->recv.len == 0 && (held == st.inbox.end() || held->second.Pending() == 0)) return;
  const auto log = DispatcherTcpLogger();
  const char* buf = reinterpret_cast<const char*>(c->recv.buf);
  // Only the head of a large buffer is copied for its preview.
  if (log && log->should_log(info)) {
    LogLine(log, info, "PersistentTcp read event, conn_id={}, bytes={}, read_buffer_mode={}, buffer_preview={}", c->id,
            c->recv.len, st.read_buffer_framing,
            PreviewPayload(std::string(buf, c->recv.len > kPreview ? kPreview + 1 : c->recv.len)));
  }
  if (st.read_buffer_framing) {
    std::string message(buf, c->recv.len);
    Discard(c);
    if (!message.empty() && message.back() == '\r') message.pop_back();
    if (!message.empty()) StartRequest(st, c, std::move(message));
    return;
  }
  // The bytes are cut as a rule trigger cuts delimited frames: the limit
  // counts a request without its delimiter, and a refused request is
  // dropped up to its delimiter, however the bytes arrived.
  rule::FrameReader& in = st.inbox.try_emplace(c->id, st.framing).first->second;
  in.Append(buf, c->recv.len);
  Discard(c);
  std::string frame;
  for (;;) {
    if (in.Pending() > 0 && !HasRoom(st, c)) {
      c->is_full = 1;
      return;
    }
    const uint64_t refused = in.Refused();
    const bool got = in.Pop(frame);
    for (uint64_t n = refused; n < in.Refused(); ++n) RefuseOversize(st, c, in.RefusedSize(), in.RefusedExcerpt());
    if (!got) break;
    if (frame.empty()) continue;
    if (log && log->should_log(info)) {
      LogLine(log, info, "PersistentTcp delimiter frame popped, conn_id={}, delimiter={}, frame_preview={}", c->id,
              PreviewPayload(st.delimiter), PreviewPayload(frame));
    }
    if (!StartRequest(st, c, std::move(frame))) {
      in.Clear();
      return;
    }
  }
  if (in.Pending() > 0) {
    LogLine(log, spdlog::level::debug,
            "PersistentTcp waiting for delimiter, conn_id={}, buffered_bytes={}, delimiter={}", c->id, in.Pending(),
            PreviewPayload(st.delimiter));
  }
}

void HandleTcpEvent(State& st, mg_connection* c, int ev, void* ev_data) {
  if (c->is_listening) return;
  switch (ev) {
    case MG_EV_ACCEPT:
      if (st.running) {
        LogLine(DispatcherTcpLogger(), info, "PersistentTcp client connected, conn_id={}, active_clients={}", c->id,
                ActiveClients(st));
      }
      break;
    case MG_EV_READ: OnRead(st, c); break;
    case MG_EV_POLL: {
      // A large request's buffer goes back once its connection has gone quiet.
      const auto in = st.inbox.find(c->id);
      if (in != st.inbox.end() && ev_data != nullptr) {
        in->second.ReleaseWhenQuiet(*static_cast<const uint64_t*>(ev_data));
      }
      if (c->is_full) OnRead(st, c);  // requests held back for room
      break;
    }
    case MG_EV_WAKEUP:
    case MG_EV_WRITE:
      if (c->is_full) OnRead(st, c);  // requests held back for room
      break;
    case MG_EV_CLOSE: {
      const auto in = st.inbox.find(c->id);
      if (in != st.inbox.end()) {
        WarnHeldBack(st.held_back, "trigger " + st.config.name + " (persistent_tcp)", net::PeerAddress(c),
                     in->second.Held(), !st.running);
        st.inbox.erase(in);
      }
      // The runner forgets the connection (and its unsent replies) after this.
      const size_t active = ActiveClients(st);
      LogLine(DispatcherTcpLogger(), info, "PersistentTcp client disconnected, conn_id={}, active_clients={}", c->id,
              active > 0 ? active - 1 : 0);
      break;
    }
    default: break;
  }
}

}  // namespace

bool PersistentTcpTrigger::UseReadBufferFraming(const TriggerConfig& config) {
  const std::string framing = NormalizeOption(TcpOption(config.options, "request_framing", "delimiter"));
  if (framing == "read" || framing == "read_buffer" || framing == "raw" || framing == "packet") return true;
  const std::string codec = CodecTypeFromConfig(config);
  if (codec == "vreka" || codec == "vreka_codec") return true;
  const std::string delim = NormalizeOption(TcpOption(config.options, "request_delimiter", "\n"));
  return delim == "__read_buffer__" || delim == "__raw__";
}

PersistentTcpTrigger::~PersistentTcpTrigger() {
  try {
    stop();
  } catch (...) {}
}

ProtocolDescriptor PersistentTcpTrigger::descriptor() {
  ProtocolDescriptor d;
  d.type = "persistent_tcp";
  d.display_name = "长连接 TCP";
  d.description = "长连接 TCP 触发";
  d.category = "generic";
  return d;
}

bool PersistentTcpTrigger::start(const TriggerConfig& config, TriggerHandler handler) {
  if (state_ && state_->running) return true;
  if (state_) stop();
  auto st = std::make_shared<State>();
  try {
    st->config = config;
    st->handler = std::move(handler);
    st->read_buffer_framing = UseReadBufferFraming(config);
    st->delimiter = TcpOption(config.options, "request_delimiter", "\n");
    if (st->delimiter.empty()) st->delimiter = "\n";
    st->max_request_bytes = TcpOptionSize(config.options, "max_request_bytes", 1048576);
    rule::SetFrameMode(st->framing, "delimiter");
    // The delimiter is taken as it is written, never as a "hex:" literal.
    st->framing.delimiter = "hex:" + rule::BytesToHex(st->delimiter);
    st->framing.strip_cr = true;
    // A reader's 0 means its default; the configuration allows 1 and more.
    st->framing.max_bytes = st->max_request_bytes > 0 ? st->max_request_bytes : 1;
    st->codec_name = CodecTypeFromConfig(config);
    st->executor = std::make_unique<trigger_runtime::TriggerTaskExecutor>();
  } catch (...) {
    return false;
  }
  st->running = true;
  const std::string url = MakeListenUrl(config);
  LogLine(DispatcherTcpLogger(), info,
          "PersistentTcp starting, name={}, type={}, listen={}, codec={}, read_buffer_mode={}, options={}", config.name,
          config.type, url, st->codec_name, st->read_buffer_framing, config.options.size());
  State* raw = st.get();
  // The loop writes to a connection only in its own events.
  st->runner.SetDirectReplies(true);
  st->runner.SetMidRequest(net::PendingIn(&raw->inbox));
  st->runner.SetAcceptLog(DispatcherTcpLogger(), "PersistentTcp", "name=" + config.name + ", url=" + url);
  bool ok = false;
  try {
    ok = st->runner.Start(
        [url](mg_mgr* mgr, mg_event_handler_t fn, void* fn_data) {
          if (mg_listen(mgr, url.c_str(), fn, fn_data) == nullptr) {
            return net::ListenFailed([&url](const std::string& why) {
              LogLine(DispatcherTcpLogger(), err, "PersistentTcp listen failed, url={}, error={}", url, why);
            });
          }
          LogLine(DispatcherTcpLogger(), info, "PersistentTcp listening, url={}", url);
          return true;
        },
        [raw](mg_connection* c, int ev, void* ev_data) { HandleTcpEvent(*raw, c, ev, ev_data); }, 50);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    st->running = false;
    st->executor->Stop(trigger_runtime::TriggerTaskExecutor::kDiscard);
    return false;
  }
  state_ = std::move(st);
  return true;
}

void PersistentTcpTrigger::stop() {
  if (!state_) return;
  std::shared_ptr<State> st = std::move(state_);
  st->running = false;
  // Waiting tasks are dropped; replies of running ones find the trigger
  // stopped and are dropped too.
  st->executor->Stop(trigger_runtime::TriggerTaskExecutor::kDiscard);
  st->runner.Stop();
  st->held_back.Flush();  // what the stop's closes dropped
  LogLine(DispatcherTcpLogger(), info, "PersistentTcp stopped, listen={}", MakeListenUrl(st->config));
}

}  // namespace result_dispatcher
