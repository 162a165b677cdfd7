// Request policy of the short-connection trigger server.
#include "triggers/MongooseTriggerRequest.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/JsonLimits.h"
#include "core/TextUtil.h"

namespace result_dispatcher {
namespace mongoose_trigger {
namespace {

using nlohmann::json;

constexpr uint64_t kDefaultMaxRequestBytes = 65536;
constexpr uint64_t kMaxRequestBytesCap = 16777216;

std::string Trim(const std::string& s) { return text::TrimBlank(s); }

// Signed integers as they are, unsigned ones up to INT64_MAX; nothing else.
bool JsonInt64(const json& v, int64_t* out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    *out = v.get<int64_t>();
    return true;
  }
  return false;
}

bool BoundedText(const json& v, size_t max_len, bool allow_empty) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() > max_len || (!allow_empty && s.empty())) return false;
  for (unsigned char ch : s) {
    if (ch <= 0x1F || ch == 0x7F) return false;
  }
  return true;
}

bool BoundedKey(const std::string& s) {
  if (s.empty() || s.size() > 128) return false;
  for (unsigned char ch : s) {
    if (ch <= 0x1F || ch == 0x7F) return false;
  }
  return true;
}

// Boolean, the integers 0/1, or a recognised word.
bool SoftTriggerValue(const json& v, bool* out) {
  if (v.is_boolean()) {
    *out = v.get<bool>();
    return true;
  }
  int64_t i = 0;
  if (JsonInt64(v, &i)) {
    if (i == 0 || i == 1) {
      *out = i == 1;
      return true;
    }
    return false;
  }
  if (v.is_string()) {
    if (text::ReadYesNo(v.get<std::string>(), out)) return true;
  }
  return false;
}

std::string ValueText(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// True when strict JSON parsing of text fails at one of its bytes, not merely
// because the text stops early. No exception is thrown either way.
bool ParseFailsInside(std::string_view text) {
  struct Sax {
    size_t failed_at = 0;  // 1-based position of the failure, 0 when none
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(std::string&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
      failed_at = position;
      return false;
    }
  } sax;
  try {
    json::sax_parse(text.begin(), text.end(), &sax);
  } catch (...) {
    return true;
  }
  // A failure past the last byte means the input merely stopped early.
  return sax.failed_at != 0 && sax.failed_at <= text.size();
}

ParseResult Refuse(const std::string& error) {
  ParseResult r;
  r.ok = false;
  r.error = error;
  return r;
}

ParseResult ParseRequestImpl(const std::string& body, const TriggerConfig& config) {
  if (body.size() > MaxRequestBytes(config)) return Refuse("request too large");

  TriggerRequest req;
  req.target = config.default_target;
  req.timeout_ms = config.timeout_ms;
  req.options = config.options;

  auto alg = config.options.find("algorithm_type");
  if (alg != config.options.end()) {
    const char* text = alg->second.c_str();
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
      return Refuse("configured algorithm_type is invalid");
    }
    req.algorithm_type = static_cast<int32_t>(v);
  }

  const std::string text = Trim(body);
  // Only a body that starts as a document (after its lead of blanks and
  // byte order marks) can nest; other text, brackets and all, is a plain
  // parameter, kept as it came.
  const std::string json_text = text.substr(JsonLeadLength(text));
  const bool document = !json_text.empty() && (json_text[0] == '{' || json_text[0] == '[');
  if (document && !JsonTextDepthWithin(json_text)) return Refuse("json request nests too deeply");
  json doc = document ? json::parse(json_text, nullptr, false, false) : json(json::value_t::discarded);
  if (doc.is_discarded()) {
    if (document) return Refuse("invalid json request");
    req.param = text;
  } else if (!doc.is_object()) {
    req.param = text;
  } else {
    if (doc.contains("target")) {
      if (!BoundedText(doc["target"], 256, true)) {
        return Refuse("target and camera must be bounded strings");
      }
      req.target = doc["target"].get<std::string>();
    }
    if (doc.contains("camera")) {
      if (!BoundedText(doc["camera"], 256, true)) {
        return Refuse("target and camera must be bounded strings");
      }
      req.target = doc["camera"].get<std::string>();
    }
    if (doc.contains("algorithm_type")) {
      int64_t v = 0;
      if (!JsonInt64(doc["algorithm_type"], &v) || v < INT32_MIN || v > INT32_MAX) {
        return Refuse("algorithm_type must be a 32-bit integer");
      }
      req.algorithm_type = static_cast<int32_t>(v);
    }
    if (doc.contains("timeout_ms")) {
      int64_t v = 0;
      if (!JsonInt64(doc["timeout_ms"], &v) || v < 1 || v > 60000) {
        return Refuse("timeout_ms is outside the supported range");
      }
      req.timeout_ms = static_cast<int32_t>(v);
    }
    for (const char* key : {"camera_soft_trigger", "soft_trigger_camera"}) {
      if (doc.contains(key)) {
        bool b = false;
        if (!SoftTriggerValue(doc[key], &b)) return Refuse(std::string(key) + " must be a boolean");
        req.camera_soft_trigger = b;
      }
    }
    if (doc.contains("param_json")) {
      req.param = ValueText(doc["param_json"]);
    } else if (doc.contains("params")) {
      req.param = ValueText(doc["params"]);
    }
    if (doc.contains("options")) {
      const json& opts = doc["options"];
      if (!opts.is_object() || opts.size() > 128) {
        return Refuse("options must be an object with at most 128 fields");
      }
      for (auto it = opts.begin(); it != opts.end(); ++it) {
        if (!BoundedKey(it.key())) return Refuse("option key is invalid");
        req.options[it.key()] = ValueText(it.value());
      }
    }
  }
  ParseResult r;
  r.ok = true;
  r.request = std::move(req);
  return r;
}

}  // namespace

uint64_t MaxRequestBytes(const TriggerConfig& config) {
  auto it = config.options.find("max_request_bytes");
  if (it == config.options.end() || it->second.empty()) return kDefaultMaxRequestBytes;
  uint64_t v = 0;
  for (char ch : it->second) {
    if (ch < '0' || ch > '9') return kDefaultMaxRequestBytes;
    unsigned d = static_cast<unsigned>(ch - '0');
    if (v > (UINT64_MAX - d) / 10) return kDefaultMaxRequestBytes;
    v = v * 10 + d;
  }
  if (v == 0) return kDefaultMaxRequestBytes;
  return v > kMaxRequestBytesCap ? kMaxRequestBytesCap : v;
}

ParseResult ParseRequest(const std::string& body, const TriggerConfig& config) {
  try {
    return ParseRequestImpl(body, config);
  } catch (...) {
    try {
      return Refuse("invalid trigger request");
    } catch (...) {
      return ParseResult();
    }
  }
}

TriggerResponse InvokeHandler(const TriggerHandler& handler, const TriggerRequest& request) {
  TriggerResponse response;
  try {
    if (!handler) {
      response.code = -1;
      response.message = "trigger handler not configured";
      return response;
    }
    return handler(request);
  } catch (...) {
    TriggerResponse failed;
    failed.code = -500;
    try {
      failed.message = "trigger handler failed";
    } catch (...) {}
    return failed;
  }
}

bool JsonBrokenWithin(std::string_view received, uint64_t limit) {
  const std::string_view head = received.substr(0, limit < received.size() ? static_cast<size_t>(limit) : received.size());
  const size_t first = JsonLeadLength(head);
  if (first == head.size() || (head[first] != '{' && head[first] != '[')) return false;
  return ParseFailsInside(head.substr(first));
}

RequestScan::Whole RequestScan::Check(std::string_view received) {
  last_ = Judge(received);
  return last_;
}

RequestScan::Whole RequestScan::Judge(std::string_view received) {
  if (kind_ == Kind::kRaw) return Whole::kAfterPause;
  if (kind_ == Kind::kUnknown) {
    // The lead is whole marks and blanks, so it goes on where it stopped;
    // a mark still arriving is told by its next bytes.
    blanks_ += JsonLeadLength(received.substr(blanks_));
    if (MayBecomeUtf8Bom(received.substr(blanks_))) return Whole::kAfterPause;
    kind_ = received[blanks_] == '{' || received[blanks_] == '[' ? Kind::kJson : Kind::kRaw;
    if (kind_ == Kind::kRaw) return Whole::kAfterPause;
  }
  // Balanced (or broken) brackets: whole; the parser judges the rest.
  size_t end = 0;
  if (rule::ScanJsonDocument(received, blanks_, scan_, &end) != rule::JsonScan::kOpen) return Whole::kYes;
  // Still open: wait, unless the text already cannot become valid (checked
  // while it fits in one read, so a large request arriving in pieces is not
  // parsed again for every piece).
  const std::string_view text = received.substr(blanks_);
  if (text.size() > 1024) return Whole::kNo;
  return ParseFailsInside(text) ? Whole::kYes : Whole::kNo;
}

}  // namespace mongoose_trigger
}  // namespace result_dispatcher
