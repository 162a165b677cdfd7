// One synchronous HTTP/1.1 request (GET, or POST with a JSON body); returns
// the response body, or empty text on any failure.
#pragma once

#include <cstdint>
#include <string>

namespace result_dispatcher {

// The same, telling whether a response arrived (its body in *response).
bool HttpExchange(const std::string& method, const std::string& host, int32_t port, const std::string& path,
                  const std::string& body, std::string* response);
std::string HttpRequest(const std::string& method, const std::string& host, int32_t port, const std::string& path,
                        const std::string& body);

}  // namespace result_dispatcher
