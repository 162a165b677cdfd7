#include "net/HttpClient.h"

#include <spdlog/spdlog.h>

#include "core/ResultDispatcher.h"
#include "mongoose.h"

namespace result_dispatcher {

namespace {

struct HttpContext {
    std::string method, path, host, body;
    int32_t port = 0;
    std::string response;
    bool done = false;
};

void HttpConnectFn(struct mg_connection* c, int ev, void* ev_data) {
    HttpContext* ctx = static_cast<HttpContext*>(c->fn_data);
    if (!ctx) return;
    if (ev == MG_EV_CONNECT) {
        if (ctx->method == "GET") {
            mg_printf(c, "GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n", ctx->path.c_str(), ctx->host.c_str(),
                      static_cast<int>(ctx->port));
        } else {
            mg_printf(c,
                      "POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
                      "Content-Length: %d\r\n\r\n",
                      ctx->path.c_str(), ctx->host.c_str(), static_cast<int>(ctx->port),
                      static_cast<int>(ctx->body.size()));
            // the body goes as bytes, so a NUL inside it cannot cut it short
            mg_send(c, ctx->body.data(), ctx->body.size());
        }
    } else if (ev == MG_EV_HTTP_MSG) {
        const struct mg_http_message* hm = static_cast<const struct mg_http_message*>(ev_data);
        ctx->response.assign(hm->body.buf ? hm->body.buf : "", hm->body.len);
        ctx->done = true;
        c->is_closing = 1;
    } else if (ev == MG_EV_ERROR || ev == MG_EV_CLOSE) {
        ctx->done = true;
    }
}

// Host and path go into the request head as they are: refuse anything that
// could end a header line or split the request line.
bool SafeHeadText(const std::string& s) {
    for (unsigned char c : s) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::string DoHttpRequest(const std::string& method, const std::string& host, int32_t port,
                          const std::string& path, const std::string& body) {
    if (!SafeHeadText(host) || !SafeHeadText(path)) {
        try {
            if (auto log = DispatcherLogger()) {
                log->error("HTTP request refused: host or path holds blanks or control bytes");
            }
        } catch (...) {
        }
        return std::string();
    }
    HttpContext ctx;
    ctx.method = method;
    ctx.path = path;
    ctx.host = host;
    ctx.port = port;
    ctx.body = body;

    const std::string url = "http://" + host + ":" + std::to_string(port) + path;
    struct mg_mgr mgr;
    mg_mgr_init(&mgr);
    // freed on every way out, so no connection outlives the context it points to
    struct MgrGuard {
        mg_mgr* m;
        ~MgrGuard() { mg_mgr_free(m); }
    } guard{&mgr};
    struct mg_connection* c = mg_http_connect(&mgr, url.c_str(), HttpConnectFn, &ctx);
    if (c == nullptr) return std::string();
    for (int i = 0; i < 50 && !ctx.done; ++i) mg_mgr_poll(&mgr, 100);
    return ctx.done ? ctx.response : std::string();
}

}  // namespace

std::string HttpRequest(const std::string& method, const std::string& host, int32_t port,
                        const std::string& path, const std::string& body) {
    if (port <= 0 || host.empty()) return std::string();
    try {
        return DoHttpRequest(method, host, port, path, body);
    } catch (...) {
        return std::string();  // failures read as an empty body
    }
}

}  // namespace result_dispatcher
