// What the persistent TCP trigger's fuzz targets share: a trigger started
// fresh per input whose codec answers with marks, and the framing reckoning
// they check their peers against.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ov_loopback.h"
#include "triggers/PersistentTcpTrigger.h"
#include "wire/TcpMessageCodec.h"

namespace fuzzrd {

// The messages the handler must get and the replies ('+' served, '!'
// refused), sorted, for the whole input.
struct Expected {
  std::vector<std::string> messages;
  std::string replies;
};

inline Expected Split(const std::string& input, const std::string& delim, size_t limit) {
  Expected e;
  size_t from = 0;
  for (size_t at; (at = input.find(delim, from)) != std::string::npos; from = at + delim.size()) {
    std::string m = input.substr(from, at - from);
    if (m.size() > limit) {
      e.replies += '!';
      continue;
    }
    if (!m.empty() && m.back() == '\r') m.pop_back();
    if (m.empty()) continue;
    e.messages.push_back(m);
    e.replies += '+';
  }
  // The last delimiter-size-less-one bytes of the rest may begin a delimiter.
  const size_t rest = input.size() - from;
  if (rest >= delim.size() && rest - (delim.size() - 1) > limit) e.replies += '!';
  std::sort(e.messages.begin(), e.messages.end());
  std::sort(e.replies.begin(), e.replies.end());
  return e;
}

// Registers a codec under name: each message's payload is its request's
// parameter; a served one is answered served(), a refused one refused.
// True, for the static that registers it once.
inline bool RegisterMarkCodec(const std::string& name, std::function<std::string()> served,
                              const std::string& refused) {
  using namespace result_dispatcher;
  TcpMessageCodec c;
  c.parse = [](const std::string& payload, const TriggerConfig&, uint64_t seq) {
    TcpTriggerRequest r;
    r.request_id = std::to_string(seq);
    r.param = payload;
    return r;
  };
  c.buildReply = [served](const TcpTriggerRequest&, const TriggerResponse&, const TriggerConfig&) { return served(); };
  c.buildErrorReply = [refused](const TcpTriggerRequest&, const std::string&, const TriggerConfig&) { return refused; };
  TcpMessageCodecRegistry::registerCodec(name, c);
  return true;
}

// A persistent TCP trigger on a port of 127.0.0.1 reserved for it, with the
// codec, delimiter and size limit (1 MiB: the default) given; its handler
// keeps every message it gets.
class CollectingTrigger {
 public:
  // false when it could not listen.
  bool Start(const std::string& codec, const std::string& delim, size_t limit) {
    result_dispatcher::TriggerConfig config;
    config.name = "fuzz";
    config.type = "persistent_tcp";
    config.listen_host = "127.0.0.1";
    config.listen_port = port_.port();
    config.options = {{"codec_type", codec}, {"request_delimiter", delim}};
    if (limit != 1048576) config.options["max_request_bytes"] = std::to_string(limit);
    return trigger_.start(config, [this](const result_dispatcher::TriggerRequest& r) {
      std::lock_guard<std::mutex> l(m_);
      got_.push_back(r.param);
      return result_dispatcher::TriggerResponse{};
    });
  }
  int port() const { return port_.port(); }
  void Stop() { trigger_.stop(); }
  // The messages the handler got, sorted (workers may finish in any order).
  std::vector<std::string> Messages() {
    std::lock_guard<std::mutex> l(m_);
    std::vector<std::string> sorted = got_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  const ovtest::PortReservation port_;
  std::mutex m_;
  std::vector<std::string> got_;
  result_dispatcher::PersistentTcpTrigger trigger_;  // stopped before the rest goes
};

}  // namespace fuzzrd
