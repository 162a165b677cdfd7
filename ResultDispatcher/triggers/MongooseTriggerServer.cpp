// Short-connection TCP trigger server on the event loop.
#include "triggers/MongooseTriggerServer.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "mongoose.h"
#include "triggers/MongooseTriggerRequest.h"
#include "wire/ByteFraming.h"

namespace result_dispatcher {
namespace {

void SendReply(mg_connection* c, const TriggerResponse& response) {
  try {
    std::string line = MongooseTriggerServer::BuildReplyLine(response);
    if (!mg_send(c, line.data(), line.size())) throw std::runtime_error("send failed");
  } catch (...) {
    mg_send(c, MongooseTriggerServer::kFallbackReply, sizeof(MongooseTriggerServer::kFallbackReply) - 1);
  }
}

// Per connection, in c->data: when its last bytes arrived.
uint64_t& LastReadMs(mg_connection* c) {
  static_assert(sizeof(uint64_t) <= MG_DATA_SIZE, "connection data too small");
  return *reinterpret_cast<uint64_t*>(c->data);
}

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

enum class Whole { kYes, kNo, kAfterPause };

// A JSON request (first non-blank byte '{' or '[') is whole once its
// brackets balance, or once what is there can no longer become valid JSON;
// any other request once its sender pauses.
Whole RequestWhole(const mg_iobuf& recv) {
  const char* p = reinterpret_cast<const char*>(recv.buf);
  size_t b = 0;
  while (b < recv.len && (p[b] == ' ' || p[b] == '\t' || p[b] == '\r' || p[b] == '\n')) ++b;
  if (b == recv.len || (p[b] != '{' && p[b] != '[')) return Whole::kAfterPause;
  static const rule::FrameIn kJsonFraming = [] {
    rule::FrameIn f;
    rule::SetFrameMode(f, "json");
    f.max_bytes = 0;
    return f;
  }();
  const std::string text(p + b, recv.len - b);
  size_t pos = 0;
  std::string frame;
  // Balanced (or broken) brackets: whole; the parser judges the rest.
  if (rule::CutFrame(text, pos, kJsonFraming, frame) || pos == text.size()) return Whole::kYes;
  // Still open: wait, unless the text already cannot become valid (checked
  // on small requests only, so a large one arriving in pieces is not parsed
  // once per piece).
  if (text.size() > 4096) return Whole::kNo;
  try {
    (void)nlohmann::json::parse(text);
    return Whole::kYes;
  } catch (const nlohmann::json::parse_error& e) {
    // An error past the last byte means the input merely stopped early.
    return e.byte > text.size() ? Whole::kNo : Whole::kYes;
  } catch (...) {
    return Whole::kYes;
  }
}

}  // namespace

void MongooseTriggerServer::Answer(mg_connection* c) {
  TriggerResponse response;
  try {
    const uint64_t limit = mongoose_trigger::MaxRequestBytes(config_);
    if (c->recv.len > limit) {
      response.code = -413;
      response.message = "trigger request too large";
    } else {
      std::string payload(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
      mongoose_trigger::ParseResult parsed = mongoose_trigger::ParseRequest(payload, config_);
      if (!parsed.ok) {
        response.code = -400;
        response.message = "invalid trigger request: " + parsed.error;
      } else {
        // A copy: the handler may restart this server, which replaces handler_.
        const TriggerHandler handler = handler_;
        response = mongoose_trigger::InvokeHandler(handler, parsed.request);
      }
    }
  } catch (...) {
    response = TriggerResponse();
    response.code = -500;
    response.message = "trigger request failed";
  }
  mg_iobuf_del(&c->recv, 0, c->recv.len);
  SendReply(c, response);
  c->is_draining = 1;
}

void MongooseTriggerServer::OnEvent(mg_connection* c, int ev, void* /*ev_data*/) {
  if (c->is_listening) return;
  // One request per connection: nothing more is taken once a reply is queued.
  if (c->is_draining || c->is_closing) return;
  if (ev == MG_EV_READ) {
    if (c->recv.len == 0) return;
    LastReadMs(c) = NowMs();
    // More than the limit is refused at once, never handed on cut short.
    if (c->recv.len > mongoose_trigger::MaxRequestBytes(config_)) {
      Answer(c);
      return;
    }
    Whole w = RequestWhole(c->recv);
    if (w == Whole::kYes || c->is_eof) {
      Answer(c);
    } else if (w == Whole::kAfterPause) {
      runner_.SetPollInterval(kRawPauseMs / 4);
    }
  } else if (ev == MG_EV_POLL && c->recv.len > 0) {
    if (RequestWhole(c->recv) != Whole::kAfterPause) return;
    if (NowMs() - LastReadMs(c) >= static_cast<uint64_t>(kRawPauseMs)) {
      Answer(c);
    } else {
      runner_.SetPollInterval(kRawPauseMs / 4);
    }
  }
}

std::string MongooseTriggerServer::BuildReplyLine(const TriggerResponse& response) {
  nlohmann::ordered_json obj;
  obj["code"] = response.code;
  obj["message"] = response.message;
  obj["result"] = response.result;
  return obj.dump() + "\n";
}

MongooseTriggerServer::~MongooseTriggerServer() {
  try {
    stop();
  } catch (...) {}
}

ProtocolDescriptor MongooseTriggerServer::descriptor() {
  ProtocolDescriptor d;
  d.type = "mongoose_tcp";
  d.display_name = "短连接 TCP";
  d.description = "短连接 TCP 触发";
  d.category = "generic";
  ProtocolConfigField f;
  f.name = "max_request_bytes";
  f.label = "单请求字节上限";
  f.type = "int";
  f.default_value = "65536";
  f.flag = false;
  f.description = "超出后返回协议错误并关闭连接，最大允许 16777216";
  d.fields.push_back(f);
  return d;
}

bool MongooseTriggerServer::start(const TriggerConfig& config, TriggerHandler handler) {
  try {
    if (runner_.Running()) return true;
    config_ = config;
    handler_ = std::move(handler);
    const std::string url = "tcp://" + config_.listen_host + ":" + std::to_string(config_.listen_port);
    return runner_.Start([url](mg_mgr* mgr, mg_event_handler_t fn,
                               void* fn_data) { return mg_listen(mgr, url.c_str(), fn, fn_data) != nullptr; },
                         [this](mg_connection* c, int ev, void* ev_data) { OnEvent(c, ev, ev_data); }, 50);
  } catch (...) {
    return false;
  }
}

void MongooseTriggerServer::stop() { runner_.Stop(); }

}  // namespace result_dispatcher
