// VREK-A seat requests and fixed-slot pose frames.
#include "wire/VrekACodec.h"

#include <climits>
#include <cmath>

#include "core/ModuleLog.h"
#include "wire/SoftpackJsonCommon.h"

namespace result_dispatcher {
namespace vreka {

namespace {

// Zero and negative counts mean the default of 5, and 7 or more becomes 6, the size of SlotTable.
// The values 1 to 6 pass unchanged.
int ClampSlots(int c) { return c <= 0 ? 5 : (c >= 7 ? 6 : c); }

std::string Dec(int32_t v) { return std::to_string(v); }

}  // namespace

int ConfigSlotCount(const TriggerConfig& config) {
  const int s = softpack::OptionInt(config.options, "slot_count", 5);
  // default_bag_num takes precedence over slot_count, which takes precedence over 5: slot_count 4
  // alone gives 4, and adding default_bag_num 9 gives 6 after clamping.
  return ClampSlots(softpack::OptionInt(config.options, "default_bag_num", s));
}

// ParseRequest stores the clamped count in the request's options and this reads it back. A
// rejected payload stores none, so its error frame normally has the configured size.
int ReplySlotCount(const TcpTriggerRequest& request, const TriggerConfig& config) {
  int c = ConfigSlotCount(config);
  if (TcpOptionBool(config.options, "respect_request_bag_num", true))
    c = softpack::OptionInt(request.options, "vrekA_bag_num", c);
  return ClampSlots(c);
}

// The frame has slot_count slots however few are filled, and the leading number tells how many are
// real. One pose (10, -20, 30, angle 45) in two slots gives "3DA1A10A-20A30A45A0A0A0A0AOK".
std::string BuildFixedFrame(const SlotTable& slots, int count, int slot_count) {
  if (slot_count < 0) slot_count = 0;
  // Bounds the loop below by the table, since callers may pass any count.
  if (slot_count > static_cast<int>(slots.size())) slot_count = static_cast<int>(slots.size());
  const int n = count < 0 ? 0 : (count < slot_count ? count : slot_count);
  std::string out = "3DA" + Dec(n);
  for (int i = 0; i < slot_count; ++i) {
    const Slot& s = slots[static_cast<size_t>(i)];
    out += "A" + Dec(s.x) + "A" + Dec(s.y) + "A" + Dec(s.z) + "A" + Dec(s.angle);
  }
  out += "AOK";
  return out;
}

int32_t SaturatingTrunc(double v) {
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so NaN becomes 0
  // and the limits are compared as doubles before the cast. -1.9 gives -1.
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  if (t <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  return static_cast<int32_t>(t);
}

// The defaults are filled in before the payload is checked, so a rejected request still carries
// the id, target and options that its error reply and log need. "3D42" asks for seat 4 with 2
// bags.
TcpTriggerRequest ParseRequest(const std::string& payload, const TriggerConfig& config, uint64_t fallback_id) {
  TcpTriggerRequest req;
  req.target = config.default_target;
  // The detour through unsigned keeps negative types working: "-1" is read as the largest unsigned
  // value, whose low 32 bits become -1 again.
  req.algorithm_type = static_cast<int32_t>(static_cast<uint32_t>(TcpOptionSize(config.options, "algorithm_type", 0)));
  req.work_id = -1;
  req.timeout_ms = config.timeout_ms;
  req.options = config.options;
  req.request_id = std::to_string(fallback_id);
  req.response_mode = "json";
  const auto log = VrekALogger();
  const std::string preview = softpack::PreviewPayload(payload, 160);
  LogLine(log, spdlog::level::info, "vrekA parse request, fallback_id={}, payload_len={}, payload={}", fallback_id,
          payload.size(), preview);

  const std::string t = softpack::TrimAscii(payload);
  // The length test guards the indexing. Seat 0 is refused, and whatever follows the fourth
  // character is ignored.
  const bool ok = t.size() >= 3 && t[0] == '3' && t[1] == 'D' && t[2] >= '1' && t[2] <= '9';
  if (!ok) {
    LogLine(log, spdlog::level::err, "vrekA parse failed, fallback_id={}, payload={}", fallback_id, preview);
    req.parse_ok = false;
    req.parse_error = "vrekA request must be 3D<seat>[bag_count]";
    return req;
  }
  const int seat = t[2] - '0';
  int count = t.size() >= 4 && t[3] >= '0' && t[3] <= '9' ? t[3] - '0' : 0;
  // A missing, non-digit or zero count all arrive here as 0 and take the configured count.
  if (count < 1) count = ConfigSlotCount(config);
  req.options["vrekA_camera_seat"] = Dec(seat);
  req.options["vrekA_bag_num"] = Dec(ClampSlots(count));

  const size_t width = TcpOptionSize(config.options, "template_width", 0);
  std::string tmpl = Dec(seat);
  // Pads with zeros on the left: width 3 and seat 4 give "004", while width 0 or 1 leaves "4".
  if (width != 0 && width > tmpl.size()) tmpl.insert(0, width - tmpl.size(), '0');
  // The ordered type keeps insertion order, giving {"active_template":"004","save":false}.
  nlohmann::ordered_json param = nlohmann::ordered_json::object();
  param["active_template"] = tmpl;
  param["save"] = false;
  req.param = param.dump();
  LogLine(log, spdlog::level::info,
          "vrekA request parsed, request_id={}, seat={}, bag_num={}, target={}, algorithm_type={}, timeout_ms={}, "
          "param={}",
          req.request_id, seat, req.options["vrekA_bag_num"], req.target, req.algorithm_type, req.timeout_ms,
          req.param);
  return req;
}

// Every outcome gives the same frame shape: a failed algorithm, an unreadable result or an empty
// list all send count 0 and zero slots. The reason appears only in the log.
std::string BuildReply(const TcpTriggerRequest& request, const TriggerResponse& response, const TriggerConfig& config) {
  const int k = ReplySlotCount(request, config);
  const bool left = softpack::LeftHandCoordinateEnabled(request.options, true);
  const auto log = VrekALogger();
  LogLine(log, spdlog::level::info,
          "vrekA build reply, request_id={}, response_code={}, message={}, result_len={}, slot_count={}, "
          "left_hand_coordinate={}",
          request.request_id, response.code, response.message, response.result.size(), k, left);
  SlotTable slots{};
  if (response.code != 0) {
    const std::string frame = BuildFixedFrame(slots, 0, k);
    LogLine(log, spdlog::level::warn, "vrekA algorithm failed, request_id={}, code={}, message={}, reply={}",
            request.request_id, response.code, response.message, frame);
    return frame;
  }
  int filled = 0;
  const softpack::Json doc = softpack::UnwrapResultJson(response.result);
  // Points into doc, which must therefore outlive the loop.
  const softpack::Json* results = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("results");
    if (it != doc.end() && it->is_array()) results = &*it;
  }
  if (results != nullptr) {
    for (const softpack::Json& e : *results) {
      if (filled >= k) break;
      const softpack::Json* m = nullptr;
      // An entry is either the matrix itself or an object holding it, where "rot_matrix" is
      // preferred to "matrix" if it is an array.
      if (e.is_array()) {
        m = &e;
      } else if (e.is_object()) {
        auto rm = e.find("rot_matrix");
        auto mm = e.find("matrix");
        if (rm != e.end() && rm->is_array()) {
          m = &*rm;
        } else if (mm != e.end() && mm->is_array()) {
          m = &*mm;
        }
      }
      double r00, r10, x, y, z;
      // The 16 numbers are read column by column: 0 and 1 start the first column, and 12 to 14 are
      // the translation. An unusable entry is skipped before a slot is taken, so the filled slots
      // have no gaps.
      if (m == nullptr || m->size() < 16 || !softpack::ReadNumber(*m, 0, r00) || !softpack::ReadNumber(*m, 1, r10) ||
          !softpack::ReadNumber(*m, 12, x) || !softpack::ReadNumber(*m, 13, y) || !softpack::ReadNumber(*m, 14, z))
        continue;
      Slot& s = slots[static_cast<size_t>(filled++)];
      // The sign of x is flipped for left-handed coordinates before truncation, so 12.7 becomes
      // -12.
      s.x = SaturatingTrunc(left ? -x : x);
      s.y = SaturatingTrunc(y);
      s.z = SaturatingTrunc(z);
      // Rotation about z in whole degrees, from -180 to 180: r00 = 0 and r10 = 1 give 90.
      s.angle = SaturatingTrunc(std::atan2(r10, r00) * 180.0 / 3.141592653589793);
    }
  }
  const std::string frame = BuildFixedFrame(slots, filled, k);
  LogLine(log, spdlog::level::info, "vrekA reply frame built, request_id={}, parsed_count={}, reply={}",
          request.request_id, filled, frame);
  return frame;
}

// The peer receives a frame with no poses; the error text goes to the log alone.
std::string BuildErrorReply(const TcpTriggerRequest& request, const std::string& error, const TriggerConfig& config) {
  const std::string frame = BuildFixedFrame(SlotTable{}, 0, ReplySlotCount(request, config));
  LogLine(VrekALogger(), spdlog::level::err, "vrekA build error reply, request_id={}, message={}, reply={}",
          request.request_id, error, frame);
  return frame;
}

}  // namespace vreka

// Built on the first call and shared afterwards; C++ makes the initialization of the static
// thread-safe.
std::shared_ptr<spdlog::logger> VrekALogger() {
  static const std::shared_ptr<spdlog::logger> logger = MakeModuleLogger("ResultDispatcherVrekA");
  return logger;
}

// The codec and its descriptor are registered under the same type string, so the two must be
// changed together.
void RegistervrekACodec() {
  TcpMessageCodec codec;
  codec.parse = vreka::ParseRequest;
  codec.buildReply = vreka::BuildReply;
  codec.buildErrorReply = vreka::BuildErrorReply;
  TcpMessageCodecRegistry::registerCodec("vrekA_codec", codec);
  ProtocolDescriptor d;
  d.type = "vrekA_codec";
  d.display_name = "VREK-A codec";
  d.description = "VREK-A TCP 请求/响应 codec";
  d.algorithms = {"Tarnquill"};
  d.category = "robot";
  TcpMessageCodecRegistry::registerDescriptor(d);
}

}  // namespace result_dispatcher
