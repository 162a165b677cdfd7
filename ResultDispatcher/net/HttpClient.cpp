/*
 * Sends one HTTP/1.1 request and blocks the caller until a reply, a failure or the timeout.
 * HttpRequest wraps HttpExchange, which checks host and port and turns exceptions into a failure
 * text; DoHttpRequest beneath it builds the raw head, runs it through net::RunOneShot and reads
 * the result. No state is kept between calls.
 */
#include "net/HttpClient.h"

#include <spdlog/spdlog.h>

#include "core/ResultDispatcher.h"
#include "net/HttpLimits.h"
#include "net/OneShotClient.h"

namespace result_dispatcher {

namespace {

bool DoHttpRequest(const std::string& method, const std::string& host, int32_t port, const std::string& path,
                   const std::string& body, std::string* response, std::string& failure) {
  // Host and path go into the request head as they are.
  if (!http_limits::RequestTargetSafe(host) || !http_limits::RequestTargetSafe(path)) {
    failure = "host or path holds blanks or control bytes";
    // An exception from the logger stops here; otherwise HttpExchange would catch it and report
    // its text in place of the refusal's reason.
    try {
      if (auto log = DispatcherLogger()) {
        log->error("HTTP request refused: host or path holds blanks or control bytes");
      }
    } catch (...) {}
    return false;
  }
  std::string head;
  // Only an exact "GET" goes out as GET, and its body is left out; any other method text is sent
  // as POST.
  if (method == "GET") {
    head = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n";
  } else {
    head = "POST " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  }
  net::OneShotRequest req;
  req.url = "http://" + host + ":" + std::to_string(port) + path;
  // the body goes as bytes, so a NUL inside it cannot cut it short
  req.bytes = method == "GET" ? head : head + body;
  req.timeout_ms = 5000;
  req.poll_ms = 100;
  req.wait_response = true;
  net::OneShotResult res = net::RunOneShot(req);
  failure = net::FailureReason(req, res);
  if (!res.done) return false;
  // An error status still counts as answered: a 404 sets "answered HTTP 404", hands its body over
  // and returns true.
  if (res.status >= 400) failure = "answered HTTP " + std::to_string(res.status);
  if (response) *response = std::move(res.body);
  return true;
}

}  // namespace

bool HttpExchange(const std::string& method, const std::string& host, int32_t port, const std::string& path,
                  const std::string& body, std::string* response, std::string* failure) {
  std::string why;
  bool answered = false;
  if (port <= 0 || host.empty()) {
    why = "no host or port";
  } else {
    try {
      answered = DoHttpRequest(method, host, port, path, body, response, why);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown exception";
    }
  }
  if (failure) *failure = std::move(why);
  return answered;
}

std::string HttpRequest(const std::string& method, const std::string& host, int32_t port, const std::string& path,
                        const std::string& body) {
  std::string response;
  // failures read as an empty body
  return HttpExchange(method, host, port, path, body, &response) ? response : std::string();
}

}  // namespace result_dispatcher
