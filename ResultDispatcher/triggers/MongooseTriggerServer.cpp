// Short-connection TCP trigger server on the event loop.
#include "triggers/MongooseTriggerServer.h"

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ResultDispatcher.h"
#include "mongoose.h"
#include "triggers/MongooseTriggerRequest.h"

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

}  // namespace

void MongooseTriggerServer::Answer(mg_connection* c, bool over_limit) {
  scans_.erase(c->id);
  TriggerResponse response;
  try {
    const std::string_view received(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
    // Too large, unless bytes within the limit already make it invalid JSON:
    // the same answer however the request was split.
    if (over_limit && !mongoose_trigger::JsonBrokenWithin(received, limit_)) {
      response.code = -413;
      response.message = "trigger request too large";
      WarnOverLimit(refusals_, "trigger " + config_.name + " (mongoose_tcp)", net::PeerAddress(c), received.size(),
                    limit_);
    } else {
      std::string payload(received.substr(0, over_limit ? static_cast<size_t>(limit_) : received.size()));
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
  using Whole = mongoose_trigger::RequestScan::Whole;
  if (ev == MG_EV_CLOSE) {
    scans_.erase(c->id);
    // A request answered has left the buffer; what is left was cut short.
    if (!c->is_listening && !c->is_draining) {
      WarnHeldBack(held_back_, "trigger " + config_.name + " (mongoose_tcp)", net::PeerAddress(c),
                   std::string_view(reinterpret_cast<const char*>(c->recv.buf), c->recv.len), stopping_);
    }
    return;
  }
  if (c->is_listening) return;
  // One request per connection: nothing more is taken once a reply is queued.
  if (c->is_draining || c->is_closing) return;
  if (ev == MG_EV_READ) {
    if (c->recv.len == 0) return;
    LastReadMs(c) = NowMs();
    // More than the limit is refused at once, never handed on cut short.
    if (c->recv.len > limit_) {
      Answer(c, true);
      return;
    }
    auto scan = scans_.try_emplace(c->id).first;
    const Whole w = scan->second.Check(std::string_view(reinterpret_cast<const char*>(c->recv.buf), c->recv.len));
    // A JSON request still open at the limit cannot end within it.
    if (w == Whole::kNo && c->recv.len == limit_) {
      Answer(c, true);
    } else if (w == Whole::kYes || c->is_eof) {
      Answer(c, false);
    } else if (w == Whole::kAfterPause) {
      runner_.SetPollInterval(kRawPauseMs / 4);
    }
  } else if (ev == MG_EV_POLL && c->recv.len > 0) {
    auto scan = scans_.find(c->id);
    if (scan == scans_.end() || scan->second.Last() != Whole::kAfterPause) return;
    if (NowMs() - LastReadMs(c) >= static_cast<uint64_t>(kRawPauseMs)) {
      Answer(c, false);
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
    limit_ = mongoose_trigger::MaxRequestBytes(config_);
    scans_.clear();
    handler_ = std::move(handler);
    const std::string url = "tcp://" + config_.listen_host + ":" + std::to_string(config_.listen_port);
    runner_.SetAcceptLog(DispatcherLogger(), "MongooseTriggerServer", "name=" + config_.name + ", url=" + url);
    return runner_.Start([url](mg_mgr* mgr, mg_event_handler_t fn,
                               void* fn_data) { return mg_listen(mgr, url.c_str(), fn, fn_data) != nullptr; },
                         [this](mg_connection* c, int ev, void* ev_data) { OnEvent(c, ev, ev_data); }, 50);
  } catch (...) {
    return false;
  }
}

void MongooseTriggerServer::stop() {
  stopping_ = true;
  runner_.Stop();
  held_back_.Flush();  // what the stop's closes dropped
  stopping_ = false;
}

}  // namespace result_dispatcher
