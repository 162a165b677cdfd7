// Short-connection TCP trigger server on the event loop.
#include "triggers/MongooseTriggerServer.h"

#include <nlohmann/json.hpp>

#include "triggers/MongooseTriggerRequest.h"
#include "mongoose.h"

namespace result_dispatcher {
namespace {

// Lives on the event thread's stack for the whole loop; the listener's user
// data, inherited by every accepted connection.
struct HandlerContext {
  const TriggerConfig* config = nullptr;
  const TriggerHandler* handler = nullptr;
};

void SendReply(mg_connection* c, const TriggerResponse& response) {
  try {
    std::string line = MongooseTriggerServer::BuildReplyLine(response);
    if (!mg_send(c, line.data(), line.size())) throw std::runtime_error("send failed");
  } catch (...) {
    mg_send(c, MongooseTriggerServer::kFallbackReply,
            sizeof(MongooseTriggerServer::kFallbackReply) - 1);
  }
}

void ServerHandler(mg_connection* c, int ev, void* /*ev_data*/) {
  if (ev != MG_EV_READ) return;
  auto* ctx = static_cast<HandlerContext*>(c->fn_data);
  if (ctx == nullptr || ctx->config == nullptr || ctx->handler == nullptr) return;
  // One request per connection: nothing more is taken once a reply is queued.
  if (c->is_draining || c->is_closing) return;
  TriggerResponse response;
  try {
    const uint64_t limit = mongoose_trigger::MaxRequestBytes(*ctx->config);
    if (c->recv.len > limit) {
      response.code = -413;
      response.message = "trigger request too large";
    } else {
      std::string payload(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
      mongoose_trigger::ParseResult parsed = mongoose_trigger::ParseRequest(payload, *ctx->config);
      if (!parsed.ok) {
        response.code = -400;
        response.message = "invalid trigger request: " + parsed.error;
      } else {
        response = mongoose_trigger::InvokeHandler(*ctx->handler, parsed.request);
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

}  // namespace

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
  } catch (...) {
  }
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
    if (running_) return true;
    if (thread_.joinable()) thread_.join();
    config_ = config;
    handler_ = std::move(handler);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ = false;
      listen_ok_ = false;
    }
    running_ = true;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (...) {
      running_ = false;
      return false;
    }
    bool ok;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return ready_; });
      ok = listen_ok_;
    }
    if (ok) return true;
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return false;
  } catch (...) {
    running_ = false;
    return false;
  }
}

void MongooseTriggerServer::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void MongooseTriggerServer::run() {
  mg_mgr mgr;
  mg_mgr_init(&mgr);
  HandlerContext ctx{&config_, &handler_};
  mg_connection* listener = nullptr;
  try {
    std::string url = "tcp://" + config_.listen_host + ":" + std::to_string(config_.listen_port);
    listener = mg_listen(&mgr, url.c_str(), ServerHandler, &ctx);
  } catch (...) {
    listener = nullptr;
  }
  if (listener != nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ = true;
      listen_ok_ = true;
    }
    cv_.notify_all();
    while (running_) {
      try {
        mg_mgr_poll(&mgr, 50);
      } catch (...) {
        running_ = false;
      }
    }
  } else {
    running_ = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ = true;
      listen_ok_ = false;
    }
    cv_.notify_all();
  }
  mg_mgr_free(&mgr);
}

}  // namespace result_dispatcher
