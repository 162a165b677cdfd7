// Soft-pack request reading and pose replies shared by the three dialects.
#include "wire/SoftpackJsonCommon.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/JsonLimits.h"
#include "core/ModuleLog.h"
#include "core/TextUtil.h"

namespace result_dispatcher {
namespace softpack {

namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr double kRadToDeg = 180.0 / 3.141592653589793;

// Parsed without exceptions; text nested deeper than the dispatcher's limit
// counts as not JSON.
Json ParseQuiet(const std::string& text) {
  if (!JsonTextDepthWithin(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

// Single-line text for plain and ordered JSON alike; invalid UTF-8 is replaced, where the default
// handler would throw.
template <typename J>
std::string Compact(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// The order is the priority: FirstPositiveOptionInt stops at the first key with a positive value.
const std::vector<std::string> kDefaultTypeKeys = {"default_softpack_type", "default_template_type", "softpack_type",
                                                   "default_type"};
const std::vector<std::string> kLimitKeys = {"send_count",     "send_package_count", "package_count",
                                             "max_send_count", "max_package_count",  "max_result_count",
                                             "result_count"};
// Top-level request fields that ParseSoftpack3DRequest copies into the options. All of kLimitKeys
// are among them, which is how a request can set the pose limit in the dialects that allow it.
const char* const kCopiedKeys[] = {"send_count",
                                   "send_package_count",
                                   "package_count",
                                   "max_send_count",
                                   "max_package_count",
                                   "max_result_count",
                                   "result_count",
                                   "pose_decimals",
                                   "size_decimals",
                                   "include_length_width",
                                   "include_size",
                                   "include_dimensions",
                                   "output_length_width",
                                   "output_size",
                                   "append_length_width",
                                   "append_size",
                                   "include_roll_pitch_yaw",
                                   "include_rpy",
                                   "output_roll_pitch_yaw",
                                   "output_rpy",
                                   "append_roll_pitch_yaw",
                                   "append_rpy",
                                   "pos_output_order",
                                   "pose_output_order",
                                   "output_order",
                                   "output_fields",
                                   "pos_fields",
                                   "pose_fields"};

// Each key is read with the result so far as its fallback, so the last key that yields a value of
// its own decides.
bool BoolChain(const OptionMap& options, std::initializer_list<const char*> keys, bool value) {
  for (const char* k : keys) value = TcpOptionBool(options, k, value);
  return value;
}

// The type is kept twice: as a number for choosing the template, and as JSON text so that a typed
// reply can echo it in the form it was sent.
void SetSoftpackType(TcpTriggerRequest& req, int type, const std::string& type_json) {
  req.options["softpack_type"] = std::to_string(type);
  req.options["softpack_type_json"] = type_json;
}

// Returns the request as far as it was filled in, so an error reply can still echo a type that was
// read before the refusal.
TcpTriggerRequest Refuse(TcpTriggerRequest req, const std::string& prefix, const char* why) {
  req.parse_ok = false;
  req.parse_error = prefix + why;
  return req;
}

}  // namespace

// ---- text and options ----

std::string TrimAscii(std::string s) { return text::TrimSpace(s); }

std::string LowerAscii(std::string s) { return text::LowerAscii(std::move(s)); }

std::string PreviewPayload(const std::string& s, size_t max) { return text::PreviewPayload(s, max); }

// Finds the first '{' and returns the text up to its matching '}'. Braces inside strings do not
// count: from ab{"a":"}"}cd it returns {"a":"}"}. What stands before or after the object is
// dropped.
std::string ExtractFirstJsonObject(const char* data, size_t size) {
  size_t start = 0;
  while (start < size && data[start] != '{') ++start;
  if (start == size) return std::string();
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = start; i < size; ++i) {
    const char c = data[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // The opening brace raised the depth to 1, so a closing brace at depth 1 ends the object.
      if (depth == 1) return std::string(data + start, i - start + 1);
      --depth;
    }
  }
  // The object was never closed; the empty result makes ParseSoftpack3DRequest try the whole
  // payload instead.
  return std::string();
}

std::string OptionString(const OptionMap& options, const std::string& key, const std::string& fallback) {
  auto it = options.find(key);
  return it == options.end() ? fallback : it->second;
}

// The fallback serves both a missing key and text that LeadingInt32 rejects.
int OptionInt(const OptionMap& options, const std::string& key, int fallback) {
  auto it = options.find(key);
  if (it == options.end()) return fallback;
  int32_t v = 0;
  return text::LeadingInt32(it->second, &v) ? v : fallback;
}

// Zero, negative and unreadable values count as not set, and the search goes on: with send_count
// "0" and package_count "5" the result is 5.
int FirstPositiveOptionInt(const OptionMap& options, const std::vector<std::string>& keys, int fallback) {
  for (const auto& k : keys) {
    const int v = OptionInt(options, k, 0);
    if (v > 0) return v;
  }
  return fallback;
}

// Two stages: the first recognised word among the three naming options sets the value, then the
// boolean options may override it. An unknown word is passed over and the next key is tried.
bool LeftHandCoordinateEnabled(const OptionMap& options, bool fallback) {
  bool value = fallback;
  for (const char* key : {"coordinate_system", "coord_system", "output_coordinate_system"}) {
    const std::string w = LowerAscii(TrimAscii(OptionString(options, key, "")));
    if (w == "left_hand_custom" || w == "custom_left_hand" || w == "left_hand" || w == "left_handed" || w == "left" ||
        w == "custom") {
      value = true;
      break;
    }
    if (w == "right_hand" || w == "right_handed" || w == "right") {
      value = false;
      break;
    }
  }
  // Runs last on purpose of precedence: a boolean option that reads as false turns off what a word
  // such as "left" turned on.
  return BoolChain(options, {"left_hand_coordinate", "left_handed", "left_hand_custom", "negate_x"}, value);
}

bool SizeOutputEnabled(const OptionMap& options, bool fallback) {
  return BoolChain(options,
                   {"include_length_width", "include_size", "include_dimensions", "output_length_width", "output_size",
                    "append_length_width", "append_size"},
                   fallback);
}

// For type 3 the keys are softpack_type_3_template, type_3_template and template_3, and the first
// non-empty value wins. Otherwise the name is prefix + "3" + suffix, which is just "3" when
// neither is configured. Only the trigger's own options are consulted, so a request cannot
// redirect the template.
std::string TemplateForSoftpackType(int type, const TriggerConfig& config) {
  const std::string n = std::to_string(type);
  for (const std::string& key : {"softpack_type_" + n + "_template", "type_" + n + "_template", "template_" + n}) {
    const std::string v = OptionString(config.options, key, "");
    if (!v.empty()) return v;
  }
  return OptionString(config.options, "template_prefix", "") + n + OptionString(config.options, "template_suffix", "");
}

int RequestSoftpackType(const TcpTriggerRequest& request) { return OptionInt(request.options, "softpack_type", 0); }

// Falls back to the numeric type, and to "0" when there is none, so a reply to a request refused
// before its type was read still has a valid type field.
std::string RequestSoftpackTypeJson(const TcpTriggerRequest& request) {
  const std::string v = OptionString(request.options, "softpack_type_json", "");
  if (!v.empty()) return v;
  const int t = RequestSoftpackType(request);
  return t < 1 ? "0" : std::to_string(t);
}

// Accepts integers and numeric strings within the range of int; a float is refused even when
// whole, such as 3.0. When false is returned, out keeps its value.
bool JsonInt(const Json& object, const char* name, int& out) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  if (it == object.end()) return false;
  const Json& v = *it;
  // Must come before the signed test: the library also reports unsigned values as integers, and
  // one above INT64_MAX would wrap when read as int64_t.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT_MAX)) return false;
    out = static_cast<int>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < INT_MIN || i > INT_MAX) return false;
    out = static_cast<int>(i);
    return true;
  }
  if (v.is_string()) {
    int32_t i = 0;
    if (!text::LeadingInt32(v.get_ref<const std::string&>(), &i)) return false;
    out = i;
    return true;
  }
  return false;
}

// Text comes back without quotes. Null, arrays and objects give the fallback, for which callers
// pass either an earlier value or the compact JSON.
std::string JsonToString(const Json& value, const std::string& fallback) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The first call only measures, since %f can need more than 300 characters for large values.
    // Six decimals are written: 2.5 becomes "2.500000".
    const int n = std::snprintf(nullptr, 0, "%f", d);
    if (n < 0) return fallback;
    // One extra byte for the terminator snprintf writes; the last resize removes it.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(&out[0], out.size(), "%f", d);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return fallback;
}

// Fills a request in layers, each overriding the one before: the trigger's configuration, the
// nested "options" object, then the known top-level fields. A refusal returns at once with
// parse_ok false and the prefixed reason.
TcpTriggerRequest ParseSoftpack3DRequest(const std::string& payload, const TriggerConfig& config, uint64_t sequence,
                                         const std::string& prefix) {
  TcpTriggerRequest req;
  req.request_id = std::to_string(sequence);
  req.response_mode = "json";
  req.work_id = -1;
  req.target = config.default_target;
  req.timeout_ms = config.timeout_ms;
  req.algorithm_type = static_cast<int32_t>(static_cast<uint32_t>(TcpOptionSize(config.options, "algorithm_type", 1)));
  req.options = config.options;

  std::string text = ExtractFirstJsonObject(payload);
  // Without a complete object the payload itself is parsed, so an array or a bare number meets the
  // same refusal as text that is not JSON.
  const Json doc = ParseQuiet(text.empty() ? payload : text);
  if (!doc.is_object()) return Refuse(std::move(req), prefix, " request must be a JSON object");

  // The configured default applies only when the request has no "type"; a type that is present but
  // unusable is refused below.
  int type = FirstPositiveOptionInt(config.options, kDefaultTypeKeys, 1);
  std::string type_json = std::to_string(type);
  auto t = doc.find("type");
  if (t != doc.end()) {
    int v = 0;
    if (!JsonInt(doc, "type", v) || v <= 0) return Refuse(std::move(req), prefix, " type must be a positive integer");
    type = v;
    // Keeps the request's own form: for "type":"3" the number is 3, while the echoed text keeps
    // its quotes.
    type_json = Compact(*t);
  }
  // Stored before the action is checked, so a refusal over the action can still echo the type.
  SetSoftpackType(req, type, type_json);

  auto a = doc.find("action");
  // Case does not matter, so "3D" and "3d" both pass; a missing action becomes empty text and is
  // refused.
  const std::string action = a == doc.end() ? std::string() : LowerAscii(JsonToString(*a, ""));
  if (action != "3d") return Refuse(std::move(req), prefix, " action must be 3D");

  auto id = doc.find("request_id");
  if (id != doc.end()) req.request_id = JsonToString(*id, req.request_id);
  // Later keys win: camera_id over camera over target. A null or nested value leaves the target
  // found so far.
  for (const char* key : {"target", "camera", "camera_id"}) {
    auto it = doc.find(key);
    if (it != doc.end()) req.target = JsonToString(*it, req.target);
  }
  int alg = 0;
  if (JsonInt(doc, "algorithm_type", alg)) req.algorithm_type = alg;
  req.options["softpack_action"] = "3D";

  auto opts = doc.find("options");
  if (opts != doc.end() && opts->is_object()) {
    // Nested values are stored as compact JSON text. An output_fields array of "x" and "y" thus
    // becomes the text ["x","y"], which ResolvePoseOutputFields parses again.
    for (auto it = opts->begin(); it != opts->end(); ++it) req.options[it.key()] = JsonToString(*it, Compact(*it));
  }
  for (const char* key : kCopiedKeys) {
    auto it = doc.find(key);
    if (it != doc.end()) req.options[key] = JsonToString(*it, Compact(*it));
  }
  // Set again because the nested options may hold softpack_type or softpack_type_json, which would
  // otherwise replace the checked type.
  SetSoftpackType(req, type, type_json);

  // Ordered JSON keeps active_template ahead of save.
  OrderedJson param = OrderedJson::object();
  param["active_template"] = TemplateForSoftpackType(type, config);
  param["save"] = false;
  req.param = Compact(param);
  return req;
}

// ---- poses ----

Json UnwrapResultJson(const std::string& result) {
  Json j = ParseQuiet(result);
  // Removes at most four wrapping layers. For a "result" string that holds an object with a
  // "results" array, the first pass swaps in the inner object and the second stops at the array.
  for (int pass = 0; pass < 4; ++pass) {
    if (!j.is_object()) break;
    auto rs = j.find("results");
    if (rs != j.end()) {
      if (rs->is_string()) {
        // A string in "results" is parsed in place. An array goes back under the same key, so size
        // arrays beside it stay reachable; an object replaces the whole document and is examined
        // in the next pass.
        Json parsed = ParseQuiet(rs->get_ref<const std::string&>());
        if (parsed.is_array()) {
          *rs = std::move(parsed);
          break;
        }
        if (parsed.is_object()) {
          j = std::move(parsed);
          continue;
        }
      }
      if (rs->is_array()) break;
    }
    // Tested before "result", because a document that already holds a pose must not be traded for
    // what its "result" field contains.
    if (j.contains("matrix") || j.contains("rot_matrix") || j.contains("transform_matrix") || j.contains("pos") ||
        j.contains("pose"))
      break;
    auto r = j.find("result");
    if (r == j.end()) break;
    if (r->is_string()) {
      Json parsed = ParseQuiet(r->get_ref<const std::string&>());
      // Text that is not JSON leaves the current layer as the answer.
      if (parsed.is_discarded()) break;
      j = std::move(parsed);
    } else if (r->is_object() || r->is_array()) {
      // Moved out first, because r lives inside j and assigning to j destroys its old contents.
      Json inner = std::move(*r);
      j = std::move(inner);
    } else {
      break;
    }
  }
  return j;
}

// Strictly numbers: numeric strings are refused here, while ReadObjectNumber accepts them.
bool ReadNumber(const Json& array, size_t index, double& out) {
  if (!array.is_array() || index >= array.size()) return false;
  const Json& v = array[index];
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

// The names are tried in order, and one with an unusable value does not end the search. Numbers
// and strings that start with a number are both accepted.
bool ReadObjectNumber(const Json& object, const std::vector<const char*>& names, double& out) {
  if (!object.is_object()) return false;
  for (const char* name : names) {
    auto it = object.find(name);
    if (it == object.end()) continue;
    if (it->is_number()) {
      out = it->get<double>();
      return true;
    }
    if (it->is_string() && text::LeadingDouble(it->get_ref<const std::string&>(), &out)) return true;
  }
  return false;
}

// Reads a 4x4 matrix stored column by column: elements 0 to 2 are the first column and 12 to 14
// the translation. All values are read before the first write, so a failure leaves the pose
// untouched.
bool ExtractMatrixPose(const Json& value, Pose& pose) {
  if (!value.is_array() || value.size() < 16) return false;
  double r00, r10, r20, r21, r22, x, y, z;
  if (!ReadNumber(value, 0, r00) || !ReadNumber(value, 1, r10) || !ReadNumber(value, 2, r20) ||
      !ReadNumber(value, 6, r21) || !ReadNumber(value, 10, r22) || !ReadNumber(value, 12, x) ||
      !ReadNumber(value, 13, y) || !ReadNumber(value, 14, z))
    return false;
  pose.x = x;
  pose.y = y;
  pose.z = z;
  // Rounding can push the element slightly past 1, for which asin would return NaN.
  const double s = r20 < -1.0 ? -1.0 : (r20 > 1.0 ? 1.0 : r20);
  // Angles for a rotation composed as yaw, then pitch, then roll about z, y and x, in degrees. A
  // quarter turn about z has r00 = 0 and r10 = 1, which gives yaw 90 with roll and pitch 0.
  pose.roll = std::atan2(r21, r22) * kRadToDeg;
  pose.pitch = -std::asin(s) * kRadToDeg;
  pose.yaw = std::atan2(r10, r00) * kRadToDeg;
  pose.rz = pose.yaw;
  return true;
}

// The length decides the layout. Four values are x, y, z and the angle; from six on, elements 4
// and 5 are length and width; from eight on, elements 3 to 7 are roll, pitch, yaw, length and
// width.
bool ExtractPosArray(const Json& value, Pose& pose) {
  double v[4];
  if (!value.is_array() || value.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (!ReadNumber(value, i, v[i])) return false;
  }
  pose.x = v[0];
  pose.y = v[1];
  pose.z = v[2];
  pose.rz = pose.yaw = v[3];
  const size_t n = value.size();
  if (n >= 8) {
    pose.roll = v[3];
    double pitch = 0, yaw = 0;
    if (ReadNumber(value, 4, pitch)) {
      pose.pitch = pitch;
      if (ReadNumber(value, 5, yaw)) {
        pose.yaw = pose.rz = yaw;
        // Two bare numbers hold no points, so ExtractSizeArray takes them as length and width. Its
        // result is ignored: a pose without a readable size is still a pose.
        ExtractSizeArray(Json::array({value[6], value[7]}), pose);
        return true;
      }
    }
  }
  if (n >= 6) ExtractSizeArray(Json::array({value[4], value[5]}), pose);
  return true;
}

// Position sources by priority: a matrix, a position array, then separate x, y and z fields. An
// unreadable source passes on to the next. Named angles and sizes are applied afterwards and
// override what the matrix or array gave.
bool ExtractObjectPose(const Json& value, Pose& pose) {
  if (!value.is_object()) return false;
  bool found = false;
  for (const char* key : {"rot_matrix", "matrix", "transform_matrix"}) {
    auto it = value.find(key);
    if (it != value.end() && ExtractMatrixPose(*it, pose)) {
      found = true;
      break;
    }
  }
  if (!found) {
    for (const char* key : {"pos", "pose"}) {
      auto it = value.find(key);
      if (it != value.end() && ExtractPosArray(*it, pose)) {
        found = true;
        break;
      }
    }
  }
  const bool from_xyz = !found;
  if (from_xyz) {
    double x, y, z;
    if (!ReadObjectNumber(value, {"x", "X"}, x) || !ReadObjectNumber(value, {"y", "Y"}, y) ||
        !ReadObjectNumber(value, {"z", "Z"}, z))
      return false;
    pose.x = x;
    pose.y = y;
    pose.z = z;
  }
  double a;
  if (ReadObjectNumber(value, {"roll", "Roll", "ROLL", "rx", "RX", "r_x"}, a)) pose.roll = a;
  if (ReadObjectNumber(value, {"pitch", "Pitch", "PITCH", "ry", "RY", "r_y"}, a)) pose.pitch = a;
  // "yaw" has priority over "rz", and both members receive the same value, so either output field
  // shows the same angle.
  if (ReadObjectNumber(value, {"yaw", "Yaw", "YAW"}, a)) {
    pose.yaw = pose.rz = a;
  } else if (ReadObjectNumber(value, {"rz", "RZ", "r_z"}, a)) {
    pose.rz = pose.yaw = a;
  } else if (from_xyz) {
    // Only for separate coordinates; a matrix or array has already supplied an angle that must
    // survive.
    pose.yaw = pose.rz = 0;
  }
  ExtractSizeObject(value, pose);
  return true;
}

// Measures a rectangle from its corner points, given directly as an array or under one of the
// known keys. Elements that are not readable points are skipped, and the pose is written only on
// success.
bool ExtractRectPointSize(const Json& value, Pose& pose) {
  const Json* arr = &value;
  if (value.is_object()) {
    arr = nullptr;
    for (const char* key : {"result_rectpoints", "rectpoints", "points", "corners", "contour"}) {
      auto it = value.find(key);
      if (it != value.end() && it->is_array()) {
        arr = &*it;
        break;
      }
    }
    if (arr == nullptr) return false;
  }
  if (!arr->is_array()) return false;
  struct Pt {
    double x, y;
  };
  std::vector<Pt> pts;
  for (const Json& e : *arr) {
    double x, y;
    if (e.is_array()) {
      if (e.size() >= 2 && ReadNumber(e, 0, x) && ReadNumber(e, 1, y)) pts.push_back({x, y});
    } else if (e.is_object()) {
      if (ReadObjectNumber(e, {"x", "X"}, x) && ReadObjectNumber(e, {"y", "Y"}, y)) pts.push_back({x, y});
    }
    if (pts.size() == 4) break;  // only the first four count
  }
  // hypot: corners far out must not overflow into an infinite size.
  auto dist = [](const Pt& p, const Pt& q) { return std::hypot(q.x - p.x, q.y - p.y); };

  double a, b;
  if (pts.size() >= 4) {
    // Opposite edges are averaged, which evens out a slightly skewed outline. The corners (0,0),
    // (4,0), (4,2), (0,2) give 4 and 2. The points must follow the outline in order, or diagonals
    // would be measured.
    a = (dist(pts[0], pts[1]) + dist(pts[2], pts[3])) / 2;
    b = (dist(pts[1], pts[2]) + dist(pts[3], pts[0])) / 2;
  } else if (pts.size() >= 2) {
    // With two or three points the first two are taken as opposite corners of an upright
    // rectangle: (1,1) and (4,3) give 3 and 2.
    a = std::fabs(pts[1].x - pts[0].x);
    b = std::fabs(pts[1].y - pts[0].y);
  } else {
    return false;
  }
  // Coinciding points are no size, but a single zero side is accepted.
  if (a <= 0 && b <= 0) return false;
  // The longer side becomes the length whatever the order of the corners, whereas PairSize keeps
  // the order it is given.
  pose.length = a > b ? a : b;
  pose.width = a > b ? b : a;
  pose.has_size = true;
  return true;
}

namespace {

// Elements 0 and 1 as length and width.
bool PairSize(const Json& arr, Pose& pose) {
  double l, w;
  if (!ReadNumber(arr, 0, l) || !ReadNumber(arr, 1, w)) return false;
  pose.length = l;
  pose.width = w;
  pose.has_size = true;
  return true;
}

}  // namespace

// Points are tried first: [[0,0],[4,2]] is measured as two corners, while [4,2] has no points and
// is read as length 4 and width 2.
bool ExtractSizeArray(const Json& value, Pose& pose) {
  if (!value.is_array() || value.size() < 2) return false;
  return ExtractRectPointSize(value, pose) || PairSize(value, pose);
}

// A named length needs a named width beside it to count; otherwise the array keys are searched.
// has_size is set only when both values are known.
bool ExtractSizeObject(const Json& value, Pose& pose) {
  if (!value.is_object()) return false;
  double l, w;
  if (ReadObjectNumber(value,
                       {"length", "Length", "LENGTH", "len", "Len", "l", "L", "box_length", "bag_length", "length_3d",
                        "Length_3d", "length3d", "Length3d"},
                       l)) {
    pose.length = l;
    if (ReadObjectNumber(value,
                         {"width", "Width", "WIDTH", "wid", "Wid", "w", "W", "box_width", "bag_width", "width_3d",
                          "Width_3d", "width3d", "Width3d"},
                         w)) {
      pose.width = w;
      pose.has_size = true;
      return true;
    }
  }
  for (const char* key : {"size", "Size", "dimensions", "Dimensions", "dimension", "box_size", "bag_size",
                          "length_width", "result_size", "result_rectpoints", "rectpoints", "points", "corners"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_array() || it->size() < 2) continue;
    // An array that yields neither points nor a pair does not end the search; the next key is
    // tried.
    if (ExtractRectPointSize(*it, pose) || PairSize(*it, pose)) return true;
  }
  return false;
}

namespace {

// Finds an array that runs parallel to "results", one size entry per result; the first key holding
// an array wins.
const Json* IndexedSizeArray(const Json& j) {
  for (const char* key :
       {"result_rectpoints", "rectpoints", "sizes", "length_widths", "result_dimensions", "dimensions"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

bool ReadPoseItem(const Json& item, Pose& pose) {
  if (item.is_array()) {
    // The matrix comes first because sixteen numbers would also pass as a position array. If it
    // cannot be read as a matrix, the position layout is still tried.
    if (item.size() >= 16 && ExtractMatrixPose(item, pose)) return true;
    return ExtractPosArray(item, pose);
  }
  return ExtractObjectPose(item, pose);
}

void ApplySizeItem(const Json& item, Pose& pose) {
  // Read into a separate pose, so an unusable entry leaves the size the result itself carried; a
  // usable one replaces it.
  Pose sized;
  if (item.is_array()) {
    if (item.size() < 2) return;
    if (!ExtractRectPointSize(item, sized)) PairSize(item, sized);
  } else {
    ExtractSizeObject(item, sized);
  }
  if (!sized.has_size) return;
  pose.length = sized.length;
  pose.width = sized.width;
  pose.has_size = true;
}

}  // namespace

// Accepts three shapes: an object with a "results" array, a bare array, or a single pose object.
// Unreadable entries are skipped without an error, so an empty return means that no pose was
// found.
std::vector<Pose> ExtractPoses(const std::string& result, const TriggerConfig& config) {
  std::vector<Pose> poses;
  const Json j = UnwrapResultJson(result);
  // Zero stands for no limit.
  const int limit = FirstPositiveOptionInt(config.options, kLimitKeys, 0);
  // Counts accepted poses, not inspected entries, so an unreadable entry does not use up the
  // limit.
  auto full = [&] { return limit > 0 && poses.size() >= static_cast<size_t>(limit); };
  auto take = [&](const Json& item, const Json* size_item) {
    Pose p;
    if (!ReadPoseItem(item, p)) return;
    if (size_item != nullptr) ApplySizeItem(*size_item, p);
    poses.push_back(p);
  };
  if (j.is_discarded()) return poses;
  if (j.is_object()) {
    auto rs = j.find("results");
    if (rs != j.end() && rs->is_array()) {
      const Json* sizes = IndexedSizeArray(j);
      for (size_t i = 0; i < rs->size() && !full(); ++i) {
        // Sizes are matched by the entry's index, not by the number of poses taken: if entry 0 is
        // unreadable, entry 1 still gets size 1. A shorter size array leaves the remaining poses
        // with their own sizes.
        take((*rs)[i], sizes != nullptr && i < sizes->size() ? &(*sizes)[i] : nullptr);
      }
      return poses;
    }
  }
  if (j.is_array()) {
    // Four leading numbers mark the array itself as one pose: [1,2,3,90] is a pose, [[1,2,3,90]] a
    // list with one.
    bool single = j.size() >= 4;
    for (size_t i = 0; single && i < 4; ++i) single = j[i].is_number();
    if (single) {
      if (!full()) take(j, nullptr);
      return poses;
    }
    for (const Json& e : j) {
      if (full()) break;
      take(e, nullptr);
    }
    return poses;
  }
  if (!full()) {
    Pose p;
    if (ExtractObjectPose(j, p)) poses.push_back(p);
  }
  return poses;
}

// Case, underscores and hyphens are ignored, so "Center_X" becomes "centerx" and then "x". Unknown
// names give an empty string, which the caller drops.
std::string NormalizePoseOutputField(const std::string& name) {
  std::string n;
  for (char c : LowerAscii(TrimAscii(name))) {
    if (c != '_' && c != '-') n += c;
  }
  static const struct {
    const char* canonical;
    std::vector<const char*> names;
  } table[] = {
      {"x", {"x", "centerx", "tx"}},
      {"y", {"y", "centery", "ty"}},
      {"z", {"z", "centerz", "tz"}},
      {"rz", {"rz", "angle", "theta"}},
      {"roll", {"roll", "rx"}},
      {"pitch", {"pitch", "ry"}},
      {"yaw", {"yaw"}},
      {"length", {"length", "len", "l", "long", "baglength", "boxlength"}},
      {"width", {"width", "wid", "w", "bagwidth", "boxwidth"}},
  };
  for (const auto& row : table) {
    for (const char* candidate : row.names) {
      if (n == candidate) return row.canonical;
    }
  }
  return std::string();
}

// Decides which values each pose contributes and in which order. A field list with at least one
// known name is used as it stands, repeats included, and the switches for angles and size are then
// not consulted.
std::vector<std::string> ResolvePoseOutputFields(const OptionMap& options, bool size_default) {
  std::vector<std::string> fields;
  std::string spec;
  for (const char* key :
       {"pos_output_order", "pose_output_order", "output_order", "output_fields", "pos_fields", "pose_fields"}) {
    // The first option that is not blank is the list, even if a later one has better names.
    spec = TrimAscii(OptionString(options, key, ""));
    if (!spec.empty()) break;
  }
  if (!spec.empty()) {
    // Both forms are accepted: a JSON array, or words separated by commas, semicolons, bars or
    // blanks, such as "x,y;rz".
    const Json parsed = ParseQuiet(spec);
    if (parsed.is_array()) {
      for (const Json& e : parsed) {
        const std::string f = NormalizePoseOutputField(JsonToString(e, Compact(e)));
        if (!f.empty()) fields.push_back(f);
      }
    } else {
      for (char& c : spec) {
        if (c == ',' || c == ';' || c == '|') c = ' ';
      }
      size_t i = 0;
      while (i < spec.size()) {
        while (i < spec.size() && std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
        size_t e = i;
        while (e < spec.size() && !std::isspace(static_cast<unsigned char>(spec[e]))) ++e;
        if (e > i) {
          const std::string f = NormalizePoseOutputField(spec.substr(i, e - i));
          if (!f.empty()) fields.push_back(f);
        }
        i = e;
      }
    }
  }
  // A list without a known name falls through to the default fields.
  if (!fields.empty()) return fields;
  fields = {"x", "y", "z"};
  // The three angles take the place of the single rz, so the default has either six or four values
  // before any size.
  if (BoolChain(options,
                {"include_roll_pitch_yaw", "include_rpy", "output_roll_pitch_yaw", "output_rpy",
                 "append_roll_pitch_yaw", "append_rpy"},
                false)) {
    fields.insert(fields.end(), {"roll", "pitch", "yaw"});
  } else {
    fields.push_back("rz");
  }
  if (SizeOutputEnabled(options, size_default)) fields.insert(fields.end(), {"length", "width"});
  return fields;
}

namespace {

// Rounded to d decimals, halves away from zero; a negative d, or a scale the
// value cannot take without overflowing, leaves the value as it is.
double RoundTo(double value, int d) {
  if (d < 0) return value;
  double s = 1.0;
  // Stops once the scale is infinite, so a huge number of decimals does not keep the loop running.
  // With d = 2, 2.125 is scaled to 212.5, rounded to 213 and returned as 2.13.
  for (int i = 0; i < d && std::isfinite(s); ++i) s *= 10.0;
  const double scaled = value * s;
  if (!std::isfinite(scaled)) return value;
  return std::round(scaled) / s;
}

double FieldValue(const Pose& p, const std::string& f, bool left) {
  // Left-handed output changes the sign of x and of no other field.
  if (f == "x") return left ? -p.x : p.x;
  if (f == "y") return p.y;
  if (f == "z") return p.z;
  if (f == "rz") return p.rz;
  if (f == "roll") return p.roll;
  if (f == "pitch") return p.pitch;
  if (f == "yaw") return p.yaw;
  // A missing size is written as 0, so every pose fills the same number of places.
  if (f == "length") return p.has_size ? p.length : 0.0;
  if (f == "width") return p.has_size ? p.width : 0.0;
  return 0.0;
}

}  // namespace

// Writes all poses into one flat array with no separators; a receiver splits it by the number of
// fields. Two poses with x, y, z and rz give eight numbers.
Json BuildPoseArray(const std::vector<Pose>& poses, const OptionMap& options, bool left_handed_default,
                    bool size_default) {
  const bool left = LeftHandCoordinateEnabled(options, left_handed_default);
  const std::vector<std::string> fields = ResolvePoseOutputFields(options, size_default);
  const int pose_decimals = OptionInt(options, "pose_decimals", 3);
  // Sizes follow the pose setting unless they have their own.
  const int size_decimals = OptionInt(options, "size_decimals", pose_decimals);
  Json arr = Json::array();
  arr.get_ref<Json::array_t&>().reserve(poses.size() * fields.size());
  for (const Pose& p : poses) {
    for (const std::string& f : fields) {
      const bool size = f == "length" || f == "width";
      arr.push_back(RoundTo(FieldValue(p, f, left), size ? size_decimals : pose_decimals));
    }
  }
  return arr;
}

std::string BuildPosResultJson(int result, const Json& array) {
  // Ordered, so "result" comes before "pos"; the sorted type would swap them.
  OrderedJson o = OrderedJson::object();
  o["result"] = result;
  o["pos"] = array;
  return Compact(o);
}

// A zero count with four zeros, so "pos" keeps the shape of one default pose.
std::string BuildPosResultFailureJson() { return BuildPosResultJson(0, Json::array({0, 0, 0, 0})); }

std::string BuildProtocolJson(int result, const std::string& type_json, const Json& array) {
  const std::string t = type_json.empty() ? std::string("0") : type_json;
  // Parsed back so that the type is echoed as sent: 3 stays a number and a quoted "3" stays a
  // string. Text that is not JSON is sent as a string.
  Json type = ParseQuiet(t);
  if (type.is_discarded()) type = t;
  OrderedJson o = OrderedJson::object();
  o["result"] = result;
  o["type"] = type;
  o["pos"] = array;
  return Compact(o);
}

std::string BuildFailureJson(const std::string& type_json) {
  return BuildProtocolJson(0, type_json, Json::array({0, 0, 0, 0}));
}

// ---- the three dialects ----

TcpTriggerRequest ParseDialectRequest(const Dialect& d, const std::string& payload, const TriggerConfig& config,
                                      uint64_t sequence) {
  const auto log = d.logger();
  // The log holds a shortened payload, with the full length beside it.
  LogLine(log, spdlog::level::info, "{} parse request, fallback_id={}, payload_len={}, payload={}", d.log_name,
          sequence, payload.size(), PreviewPayload(payload, 160));
  // A refusal is reported through parse_ok and parse_error of the returned request, so callers
  // must check them before starting a run.
  TcpTriggerRequest req = ParseSoftpack3DRequest(payload, config, sequence, d.refusal_prefix);
  LogLine(log, spdlog::level::info,
          "{} request parsed, request_id={}, type={}, target={}, algorithm_type={}, timeout_ms={}, param={}",
          d.log_name, req.request_id, RequestSoftpackType(req), req.target, req.algorithm_type, req.timeout_ms,
          req.param);
  return req;
}

namespace {

// Uses the dialect's header and reply shape, so a client reads success and failure the same way.
std::string FailureReply(const Dialect& d, const TcpTriggerRequest& request) {
  if (d.typed_reply) return std::string(d.header) + BuildFailureJson(RequestSoftpackTypeJson(request));
  return std::string(d.header) + BuildPosResultFailureJson();
}

}  // namespace

std::string BuildDialectReply(const Dialect& d, const TcpTriggerRequest& request, const TriggerResponse& response,
                              const TriggerConfig& config) {
  const auto log = d.logger();
  LogLine(log, spdlog::level::info, "{} build reply, request_id={}, response_code={}, message={}, result_len={}",
          d.log_name, request.request_id, response.code, response.message, response.result.size());
  if (response.code != 0) {
    if (d.warn_on_failed_run) {
      LogLine(log, spdlog::level::warn, "{} algorithm failed, request_id={}, code={}, message={}", d.log_name,
              request.request_id, response.code, response.message);
    }
    return FailureReply(d, request);
  }
  std::vector<Pose> poses;
  // ExtractPoses takes its limit from the configuration, so a copy is given the request's options.
  // They began as the trigger's options, so a configured limit stays in force when the request
  // sends none.
  if (d.limit_from_request) {
    TriggerConfig limited = config;
    limited.options = request.options;
    poses = ExtractPoses(response.result, limited);
  } else {
    poses = ExtractPoses(response.result, config);
  }
  // A run that succeeded but gave no readable pose is answered like a failed one, since "result" 0
  // means failure.
  if (poses.empty()) return FailureReply(d, request);
  // By default x keeps its sign and no size is sent; the request's options can change both.
  const Json array = BuildPoseArray(poses, request.options, false, false);
  const int n = static_cast<int>(poses.size());
  std::string reply = d.header;
  reply += d.typed_reply ? BuildProtocolJson(n, RequestSoftpackTypeJson(request), array) : BuildPosResultJson(n, array);
  LogLine(log, spdlog::level::info, "{} reply built, request_id={}, parsed_count={}, reply={}", d.log_name,
          request.request_id, n, reply);
  return reply;
}

// Answers with the same bytes as a failed run; the error text goes to the log and not to the
// client.
std::string BuildDialectErrorReply(const Dialect& d, const TcpTriggerRequest& request, const std::string& error) {
  const std::string reply = FailureReply(d, request);
  LogLine(d.logger(), spdlog::level::err, "{} build error reply, request_id={}, message={}, reply={}", d.log_name,
          request.request_id, error, reply);
  return reply;
}

TcpMessageCodec DialectCodec(const Dialect& d) {
  // The callbacks hold a pointer and not a copy, so the dialect must outlive the codec and each
  // copy of it. Passing a temporary would leave them dangling.
  const Dialect* p = &d;
  TcpMessageCodec codec;
  codec.parse = [p](const std::string& payload, const TriggerConfig& config, uint64_t sequence) {
    return ParseDialectRequest(*p, payload, config, sequence);
  };
  codec.buildReply = [p](const TcpTriggerRequest& request, const TriggerResponse& response,
                         const TriggerConfig& config) { return BuildDialectReply(*p, request, response, config); };
  codec.buildErrorReply = [p](const TcpTriggerRequest& request, const std::string& error, const TriggerConfig&) {
    return BuildDialectErrorReply(*p, request, error);
  };
  return codec;
}

ProtocolDescriptor DialectDescriptor(const std::string& type, const std::string& display_name) {
  ProtocolDescriptor desc;
  desc.type = type;
  desc.display_name = display_name;
  desc.description = display_name + " codec";
  desc.algorithms = {"Tarnquill"};
  desc.category = "softpack";
  return desc;
}

}  // namespace softpack
}  // namespace result_dispatcher
