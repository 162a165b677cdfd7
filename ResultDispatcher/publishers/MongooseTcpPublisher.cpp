#include "publishers/MongooseTcpPublisher.h"

#include <chrono>
#include <string>

#include "mongoose.h"

namespace result_dispatcher {

namespace {

struct SendState {
    std::string payload;
    bool done = false;
};

void TcpClientHandler(struct mg_connection* c, int ev, void* ev_data) {
    (void)ev_data;
    SendState* st = static_cast<SendState*>(c->fn_data);
    if (!st) return;
    if (ev == MG_EV_CONNECT) {
        mg_send(c, st->payload.data(), st->payload.size());
        c->is_draining = 1;
    } else if (ev == MG_EV_ERROR || ev == MG_EV_CLOSE) {
        st->done = true;
    }
}

}  // namespace

MongooseTcpPublisher::MongooseTcpPublisher(PublisherConfig config) : config_(std::move(config)) {}

void MongooseTcpPublisher::publish(const std::string& algo, const std::string& result) {
    (void)algo;
    std::lock_guard<std::mutex> lock(mutex_);
    SendState st;
    st.payload = result + config_.line_delimiter;

    const std::string url = "tcp://" + config_.host + ":" + std::to_string(config_.port);
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    // freed on every way out: closes whatever is still open
    struct MgrGuard {
        mg_mgr* m;
        ~MgrGuard() { mg_mgr_free(m); }
    } guard{&mgr};
    struct mg_connection* c = mg_connect(&mgr, url.c_str(), TcpClientHandler, &st);
    if (c != nullptr) {
        const int timeoutMs = config_.timeout_ms > 0 ? config_.timeout_ms : 1000;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!st.done) {
            if (std::chrono::steady_clock::now() >= deadline) {
                // Give up: the payload is lost, the connection closes now.
                for (struct mg_connection* it = mgr.conns; it != nullptr; it = it->next) {
                    if (it == c) it->is_closing = 1;
                }
                mg_mgr_poll(&mgr, 0);
                break;
            }
            mg_mgr_poll(&mgr, 10);
        }
    }
}

ProtocolDescriptor MongooseTcpPublisher::descriptor() {
    ProtocolDescriptor d;
    d.type = "mongoose_tcp";
    d.aliases = {"tcp"};
    d.display_name = "短连接 TCP";
    d.description = "TCP 结果发布";
    d.category = "generic";
    return d;
}

}  // namespace result_dispatcher
