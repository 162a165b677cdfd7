// One synchronous HTTP/1.1 request (GET, or POST with a JSON body); returns
// the response body, or empty text on any failure.
#pragma once

#include <cstdint>
#include <string>

namespace result_dispatcher {

// The same, telling whether a response arrived (its body in *response).
// *failure: why none arrived ("refused", "no reply within 5000 ms", ...), or
// "answered HTTP <status>" for a status of 400 and up; empty otherwise.
// Every request is bounded by 5 s, connection and reply together.
bool HttpExchange(const std::string& method, const std::string& host, int32_t port, const std::string& path,
                  const std::string& body, std::string* response, std::string* failure = nullptr);
std::string HttpRequest(const std::string& method, const std::string& host, int32_t port, const std::string& path,
                        const std::string& body);

}  // namespace result_dispatcher
