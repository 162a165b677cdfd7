/*
 * Translates between NDC messages, JSON camera results and poses, and checks the trigger options
 * behind them. A Pose holds metres and radians, while the binary messages hold little-endian
 * millimetres and hundredths of a degree, so the conversions sit at the decode and encode steps.
 * DecodeRequest yields the vehicle pose and DecodePalletResult the pallet pose relative to it;
 * EncodePath combines both into a path of nine points. The controller side is separate: its
 * control mode selects both the command format recognised and the reply format. The functions keep
 * no state between calls.
 */
#include "wire/NdcProtocol.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/JsonLimits.h"
#include "core/OptionRanges.h"

namespace result_dispatcher {
namespace ndc {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Does no bounds check: the caller must know that at + 1 lies inside b. The unsigned casts keep
// bytes above 0x7F from sign-extending over the rest.
uint16_t ReadU16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

int32_t ReadI32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // Starts at the highest byte, at + 3, so the bytes 04 03 02 01 become 0x01020304. The bits are
  // then copied to the signed type, which keeps negative coordinates intact.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  int32_t out;
  std::memcpy(&out, &v, sizeof(out));
  return out;
}

// Little-endian stores into a fixed message buffer.
void PutU16(char* at, uint16_t v) {
  at[0] = static_cast<char>(v & 0xFF);
  at[1] = static_cast<char>(v >> 8);
}

// Both branches store the same bytes; the plain copy is just valid where the host order already
// matches the message.
void PutI32(char* at, int32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(at, &v, sizeof(v));
#else
  uint32_t u;
  std::memcpy(&u, &v, sizeof(u));
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
#endif
}

// One numeric option: absent keeps the default; else the whole text must be
// a number within the option's range (whole for integer options).
bool ReadNumber(const TriggerConfig& config, const char* key, double& value, std::string& error) {
  const NumericOption* option = FindNumericOption("trigger ndc", key);
  return option != nullptr && CheckNumericOption(*option, config.options, "trigger " + config.name, error, &value);
}

bool ReadInt(const TriggerConfig& config, const char* key, int32_t& field, std::string& error) {
  // Starting from the current field value is what keeps the default when the option is absent. The
  // field changes only after the check has passed.
  double v = field;
  if (!ReadNumber(config, key, v, error)) return false;
  field = static_cast<int32_t>(v);
  return true;
}

// Heading in hundredths of a degree, 0..35999.
uint16_t HeadingField(double radians) {
  double degrees = radians * 180.0 / kPi;
  // fmod returns values already in (-360, 360) unchanged.
  if (degrees >= 360.0 || degrees <= -360.0) degrees = std::fmod(degrees, 360.0);
  // Brings negative angles into the positive turn: -90 degrees becomes 270 and is sent as 27000.
  if (degrees < 0) degrees += 360.0;
  const long long hundredths = std::llround(degrees * 100.0);
  // Rounding can reach a full turn, so the modulo is needed: 359.996 degrees rounds to 36000 and
  // must go out as 0.
  return static_cast<uint16_t>(hundredths % 36000);
}

// Truncated toward zero; the conversion itself truncates, so only the range
// (NaN included) needs a check.
inline int32_t Millimetres(double metres) {
  const double mm = metres * 1000.0;
  // The bounds lie one past the int32 limits because the cast drops the fraction: -2147483648.5
  // still fits. Written as a negated range, the test also catches NaN, which fails every
  // comparison.
  if (!(mm > -2147483649.0 && mm < 2147483648.0)) {
    throw std::out_of_range("NDC coordinate exceeds signed 32-bit millimetres");
  }
  return static_cast<int32_t>(mm);
}

// Accepts 0 and 0.0, but not false or "0", so a code of the wrong type counts as a failure.
bool NumberEquals0(const nlohmann::json& v) { return v.is_number() && v.get<double>() == 0.0; }

}  // namespace

bool ParseOptions(const TriggerConfig& config, Options& options, std::string& error) {
  error.clear();
  // Options starts from its defaults and is filled in step by step, so after a false return it may
  // be partly set and should not be used.
  options = Options();
  const OptionMap& o = config.options;
  auto host = o.find("ndc_host");
  if (host != o.end()) {
    options.host = host->second;
    // The colon in this set refuses "host:5000" as well as IPv6 literals; the port has its own
    // option.
    if (options.host.empty() || options.host.find_first_of(" /\\\t\r\n?#@:") != std::string::npos) {
      error = "ndc_host must be an IPv4 address or DNS hostname";
      return false;
    }
  }
  // The chain stops at the first failing option, so error describes that one alone.
  if (!ReadInt(config, "ndc_port", options.port, error) ||
      !ReadInt(config, "ndc_control", options.control_mode, error) ||
      !ReadInt(config, "ndc_speed", options.speed, error) ||
      !ReadNumber(config, "ndc_knot_dist", options.knot_distance, error) ||
      !ReadNumber(config, "ndc_blind_distance", options.blind_distance, error) ||
      !ReadInt(config, "ndc_request_timeout_ms", options.request_timeout_ms, error) ||
      !ReadInt(config, "reconnect_ms", options.reconnect_ms, error) ||
      !ReadInt(config, "pallet_index", options.pallet_index, error)) {
    return false;
  }
  // Only the docking algorithm (type 3) is served; the value is not kept.
  int32_t algorithm_type = 3;
  if (!ReadInt(config, "algorithm_type", algorithm_type, error)) return false;
  if (config.default_target.empty()) {
    error = "NDC requires a target camera";
    return false;
  }
  const std::string entry = "trigger " + config.name;
  if (config.timeout_ms < 1 || config.timeout_ms > 300000) {
    error = NumberRefusal(entry, "timeout_ms", std::to_string(config.timeout_ms), "out of range", "1..300000");
    return false;
  }
  // The listening port matters only when a control mode is on; with mode 0 any value passes.
  if (options.control_mode != 0 && (config.listen_port < 1 || config.listen_port > 65535)) {
    error = NumberRefusal(entry, "listen_port", std::to_string(config.listen_port), "out of range", "1..65535");
    return false;
  }
  return true;
}

bool UsesControllerListener(const TriggerConfig& config) {
  auto it = config.options.find("ndc_control");
  if (it == config.options.end()) return false;
  const char* begin = it->second.c_str();
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(begin, &end);
  // Unreadable values count as listening, so their port is still checked.
  if (end == begin || (errno == ERANGE && std::isinf(v))) return true;
  // Compared as a double, so "0" and "0.0" both mean no listener.
  return v != 0.0;
}

bool DecodeRequest(const std::string& frame, Pose& vehicle) {
  // The exact size check comes first because the reads below do no bounds checks of their own. The
  // vehicle is written only once the four header words match too.
  if (frame.size() != kPoseMessageBytes) return false;
  if (ReadU16(frame, 0) != 97 || ReadU16(frame, 2) != 36 || ReadU16(frame, 4) != 0 || ReadU16(frame, 6) != 1) {
    return false;
  }
  vehicle.x = ReadI32(frame, 12) / 1000.0;
  vehicle.y = ReadI32(frame, 16) / 1000.0;
  // Hundredths of a degree to radians: 9000 becomes pi / 2.
  vehicle.heading = ReadI32(frame, 20) * kPi / 18000.0;
  return true;
}

// The pallet pose is relative to the vehicle, so it is first rotated by the vehicle heading and
// shifted to its position. The path is three groups of three points, each spaced by the knot
// distance: around the vehicle along its heading, then around u and w along the pallet heading.
// Throws on a non-finite pose or a coordinate beyond int32 millimetres.
std::string EncodePath(const Pose& vehicle, const Pose& pallet, const Options& options) {
  if (!std::isfinite(vehicle.x) || !std::isfinite(vehicle.y) || !std::isfinite(vehicle.heading) ||
      !std::isfinite(pallet.x) || !std::isfinite(pallet.y) || !std::isfinite(pallet.heading)) {
    throw std::invalid_argument("invalid NDC pose");
  }
  const double t = vehicle.heading;
  const double ct = std::cos(t), st = std::sin(t);
  const double px = vehicle.x + (pallet.x * ct - pallet.y * st);
  const double py = vehicle.y + (pallet.x * st + pallet.y * ct);
  const double s = t + pallet.heading;
  const double cs = std::cos(s), ss = std::sin(s);
  const double k = options.knot_distance;
  const double b = options.blind_distance;
  const double ux = px + (b - k) * cs, uy = py + (b - k) * ss;
  // f is the pallet's offset along the vehicle heading; negative means behind, which also turns
  // the speed negative below.
  const double f = (px - vehicle.x) * ct + (py - vehicle.y) * st;
  // With the vehicle at the origin, heading 0, k = 0.5, b = 1 and an aligned pallet at x = 3, u is
  // 3.5, d is 1.5 and w is 5. With the pallet at x = -3, u is -2.5, d is -0.5 and w is -3, the
  // pallet point itself.
  const double d = (f < 0 ? -b : b) + k;
  const double wx = ux + d * cs, wy = uy + d * ss;
  const double pts[9][2] = {
      {vehicle.x - k * ct, vehicle.y - k * st},
      {vehicle.x, vehicle.y},
      {vehicle.x + k * ct, vehicle.y + k * st},
      {ux - k * cs, uy - k * ss},
      {ux, uy},
      {ux + k * cs, uy + k * ss},
      {wx - k * cs, wy - k * ss},
      {wx, wy},
      {wx + k * cs, wy + k * ss},
  };
  int32_t mm[18];
  for (int i = 0; i < 9; ++i) {
    mm[2 * i] = Millimetres(pts[i][0]);
    mm[2 * i + 1] = Millimetres(pts[i][1]);
  }
  const int32_t magnitude = options.speed < 0 ? -options.speed : options.speed;
  char out[kPathMessageBytes];
  PutU16(out + 0, 100);
  PutU16(out + 2, 84);
  PutU16(out + 4, 1);
  // The sign comes from the direction alone, whatever sign the option had. It travels as two's
  // complement: -300 is stored as 65236.
  PutU16(out + 6, static_cast<uint16_t>(static_cast<int16_t>(f < 0 ? -magnitude : magnitude)));
  PutU16(out + 8, HeadingField(t));
  PutU16(out + 10, HeadingField(s));
  for (int i = 0; i < 18; ++i) PutI32(out + 12 + 4 * i, mm[i]);
  return std::string(out, sizeof(out));
}

bool IsTriggerCommand(int32_t control_mode, const std::string& frame) {
  if (control_mode == 1) {
    // The explicit length 4 is needed because the literal holds NUL bytes; without it the string
    // would end after two bytes.
    return frame.size() == kBinaryCommandBytes && frame.compare(0, 4, std::string("\x60\x06\x00\x00", 4)) == 0;
  }
  if (control_mode == 2) {
    if (!JsonTextDepthWithin(frame)) return false;
    const nlohmann::json j = nlohmann::json::parse(frame, nullptr, false);
    if (!j.is_object()) return false;
    auto it = j.find("action");
    return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == "3D";
  }
  return false;
}

std::string ControllerReply(int32_t control_mode, int32_t code) {
  if (control_mode == 1) {
    // The binary reply tells only success from failure: the value of a nonzero code is lost here,
    // while the JSON reply carries it.
    std::string out(8, '\0');
    if (code == 0) {
      out[2] = out[3] = '\x01';
    } else {
      out[1] = '\x01';
    }
    return out;
  }
  if (control_mode == 2) return "{\"result\":" + std::to_string(code) + "}";
  return std::string();
}

// Each level must be present and of the right type, and both the whole result and the chosen entry
// need a ret_code of 0. The pallet is assigned last, so a false return leaves it unchanged.
bool DecodePalletResult(const TriggerResponse& response, int32_t pallet_index, Pose& pallet) {
  // A negative index must stop here, since the cast to size_t below would turn it into a huge one.
  if (response.code != 0 || pallet_index < 0) return false;
  try {
    if (!JsonTextDepthWithin(response.result)) return false;
    const nlohmann::json j = nlohmann::json::parse(response.result, nullptr, false);
    if (!j.is_object()) return false;
    auto valid = j.find("valid");
    if (valid == j.end() || !valid->is_boolean() || !valid->get<bool>()) return false;
    auto ret = j.find("ret_code");
    if (ret == j.end() || !NumberEquals0(*ret)) return false;
    auto pallets = j.find("pallets");
    if (pallets == j.end() || !pallets->is_array() || pallets->size() <= static_cast<size_t>(pallet_index)) {
      return false;
    }
    const nlohmann::json& entry = (*pallets)[static_cast<size_t>(pallet_index)];
    if (!entry.is_object()) return false;
    auto eret = entry.find("ret_code");
    if (eret == entry.end() || !NumberEquals0(*eret)) return false;
    auto fp = entry.find("forklift_pose");
    if (fp == entry.end() || !fp->is_object()) return false;
    auto x = fp->find("x"), y = fp->find("y"), yaw = fp->find("yaw");
    if (x == fp->end() || y == fp->end() || yaw == fp->end() || !x->is_number() || !y->is_number() ||
        !yaw->is_number()) {
      return false;
    }
    Pose p;
    // The result gives millimetres and degrees: x = 1500 becomes 1.5 and yaw = 90 becomes pi / 2.
    p.x = x->get<double>() / 1000.0;
    p.y = y->get<double>() / 1000.0;
    p.heading = yaw->get<double>() * kPi / 180.0;
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.heading)) return false;
    pallet = p;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace ndc
}  // namespace result_dispatcher
