// The result document "quorl-harbent-result-v3": writing and reading back.
#include "quorl_harbent/QuorlHarbentResult.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ResultJson.h"

namespace algPlatform_QH {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// Converts a docking result to its JSON document and rebuilds a result from such text. Writing
// goes from resultJsonText through entryJson for the pallets; the top-level pose is not written,
// because fromJson derives it again from the first valid entry. Forklift angles are radians in
// memory and degrees in the document, so both directions convert them, while camera angles pass
// through unchanged. The reading helpers report bad input by throwing, and fromJson turns that
// into a return of 1.
constexpr float kRadToDeg = 57.29578f;
constexpr float kDegToRad = 0.017453292f;

// Absent and non-finite heights both become null, which readGroundHeight reads back as no height.
ojson heightJson(const std::optional<float>& h) {
  if (!h || !std::isfinite(*h)) return nullptr;
  return static_cast<double>(*h);
}

ojson pointJson(const Point3f& p) {
  ojson o = ojson::object();
  o["x"] = static_cast<double>(p.x);
  o["y"] = static_cast<double>(p.y);
  o["z"] = static_cast<double>(p.z);
  return o;
}

// A failed entry keeps its keys but has null poses, so the layout stays the same for a consumer.
// The pallet section is written from e.pose in both cases; on reading, fromJson ignores it for a
// failed entry.
ojson entryJson(const PalletInstanceResult& e) {
  ojson o = ojson::object();
  o["instance_id"] = static_cast<uint64_t>(e.instance_id);
  o["pallet_type"] = e.pallet_type;
  o["class_index"] = e.class_index;
  o["model_score"] = static_cast<double>(e.model_score);
  o["ret_code"] = e.code;
  o["error_str"] = PalletErrorCodeName(e.code);
  o["pose_level"] = e.pose_level;
  o["beam_valid"] = e.beam_valid;
  ojson box = ojson::object();
  box["x"] = e.detection_box.x;
  box["y"] = e.detection_box.y;
  box["width"] = e.detection_box.width;
  box["height"] = e.detection_box.height;
  o["detection_box"] = std::move(box);
  ojson val = ojson::object();
  val["width_mm"] = static_cast<double>(e.width_mm);
  val["height_mm"] = static_cast<double>(e.height_mm);
  o["validation"] = std::move(val);
  if (e.code == 0) {
    ojson cam = ojson::object();
    cam["x"] = static_cast<double>(e.pose.x);
    cam["y"] = static_cast<double>(e.pose.y);
    cam["z"] = static_cast<double>(e.pose.z);
    cam["yaw"] = static_cast<double>(e.pose.yaw);
    cam["pitch"] = static_cast<double>(e.pose.pitch);
    cam["roll"] = static_cast<double>(e.pose.roll);
    o["camera_pose"] = std::move(cam);
    ojson fk = ojson::object();
    fk["x"] = static_cast<double>(e.forklift_pose[0]);
    fk["y"] = static_cast<double>(e.forklift_pose[1]);
    fk["z"] = static_cast<double>(e.forklift_pose[2]);
    // The yaw limit of 0.2617994 rad, for example, is written as about 15.
    fk["yaw"] = static_cast<double>(e.forklift_pose[3] * kRadToDeg);
    fk["pitch"] = static_cast<double>(e.forklift_pose[4] * kRadToDeg);
    fk["roll"] = static_cast<double>(e.forklift_pose[5] * kRadToDeg);
    o["forklift_pose"] = std::move(fk);
  } else {
    o["camera_pose"] = nullptr;
    o["forklift_pose"] = nullptr;
  }
  // Bounds the indexes used on the leg arrays below: a count of 5 writes four legs, a count of -1
  // writes none and leaves both lists empty.
  const int legs = std::clamp(e.pose.leg_count, 0, 4);
  ojson pallet = ojson::object();
  pallet["leg_count"] = legs;
  ojson centers = ojson::array(), widths = ojson::array();
  for (int i = 0; i < legs; ++i) {
    centers.push_back(pointJson(e.pose.leg_centers[i]));
    widths.push_back(static_cast<double>(e.pose.leg_widths[i]));
  }
  pallet["leg_centers"] = std::move(centers);
  pallet["leg_widths"] = std::move(widths);
  pallet["cargo_points"] = e.pose.cargo_points;
  pallet["is_onload"] = e.is_onload;
  o["pallet"] = std::move(pallet);
  // The other pose levels get no crossbeam key at all, which fromJson accepts; a crossbeam key
  // holding null would be rejected there.
  if (e.pose_level == "legacy_p3d") {
    const CrossbeamMeasurement& cb = e.pose.crossbeam;
    ojson c = ojson::object();
    c["height_valid"] = cb.height_valid;
    c["height_source"] = cb.height_source;
    c["height_reference"] = cb.height_reference;
    // Null points go with height_valid false, and readCrossbeam returns before it looks at them in
    // that case.
    if (cb.height_valid)
      c["reference_points"] = ojson::array({pointJson(cb.reference_points[0]), pointJson(cb.reference_points[1])});
    else
      c["reference_points"] = nullptr;
    o["crossbeam"] = std::move(c);
  }
  return o;
}

// Readers: absent keys give the default; a wrong type throws (the document is rejected).
const json& emptyObject() {
  // Static, because callers keep the returned reference after this function ends.
  static const json e = json::object();
  return e;
}

// Returns a reference into o, so the parsed document must outlive it. A key that is present but
// null is not treated as absent: it throws like any other wrong type.
const json& objectOr(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return emptyObject();
  if (!it->is_object()) throw std::invalid_argument(std::string(key) + " must be an object");
  return *it;
}

// A number (or a boolean as 0/1) as double.
double numberOf(const json& v, const char* key, bool allowBool = true) {
  if (v.is_number()) return v.get<double>();
  if (allowBool && v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  throw std::invalid_argument(std::string(key) + " must be a number");
}

template <typename T>
T toInteger(const json& v, const char* key, bool allowBool = true) {
  // is_number_integer() is also true for unsigned values, so the signedness is tested inside.
  // Integers skip the detour through double, which cannot hold all 64-bit values exactly.
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) return static_cast<T>(v.get<uint64_t>());
    return static_cast<T>(v.get<int64_t>());
  }
  // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2. For int32_t, 3e9 is parsed as a
  // floating value and ends as 2147483647. The negated comparisons below send NaN to the lowest
  // value instead of letting it reach the cast.
  double d = std::trunc(numberOf(v, key, allowBool));
  // Saturate instead of an undefined conversion of an out-of-range value.
  if (!(d >= static_cast<double>(std::numeric_limits<T>::lowest()))) return std::numeric_limits<T>::lowest();
  if (!(d <= static_cast<double>(std::numeric_limits<T>::max()))) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

// allowBool is switched off for result codes, so a ret_code of true is rejected rather than read
// as 1.
int32_t intOr(const json& o, const char* key, int32_t def, bool allowBool = true) {
  auto it = o.find(key);
  return it == o.end() ? def : toInteger<int32_t>(*it, key, allowBool);
}

float floatOr(const json& o, const char* key, float def) {
  auto it = o.find(key);
  return it == o.end() ? def : static_cast<float>(numberOf(*it, key));
}

// Stricter than the number readers: 0 and 1 are not taken as booleans and throw.
bool boolOr(const json& o, const char* key, bool def) {
  auto it = o.find(key);
  if (it == o.end()) return def;
  if (!it->is_boolean()) throw std::invalid_argument(std::string(key) + " must be a boolean");
  return it->get<bool>();
}

std::string stringOr(const json& o, const char* key, const std::string& def) {
  auto it = o.find(key);
  // get() throws the JSON library's own type error for a non-string; it derives from
  // std::exception, so the handler in fromJson catches it too.
  return it == o.end() ? def : it->get<std::string>();
}

std::optional<float> readGroundHeight(const json& o, const char* key) {
  // at() throws when the key is missing, so a height has to be present, with null standing for no
  // height.
  const json& v = o.at(key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) throw std::invalid_argument("invalid ground height");
  const float f = static_cast<float>(v.get<double>());
  // Checked after narrowing, because a number such as 1e39 is finite as a double but beyond the
  // range of float.
  if (!std::isfinite(f)) throw std::invalid_argument("nonfinite ground height");
  return f;
}

// Serves both a pallet entry and a document whose single pose sits at the top level. The pose is
// reset first, so keys that are absent leave no values from an earlier read.
void readLegacyPose(const json& cam, const json& pallet, int32_t code, PalletPose& pose, bool& loaded) {
  pose = PalletPose();
  pose.x = floatOr(cam, "x", 0.0f);
  pose.y = floatOr(cam, "y", 0.0f);
  pose.z = floatOr(cam, "z", 0.0f);
  pose.yaw = floatOr(cam, "yaw", 0.0f);
  pose.pitch = floatOr(cam, "pitch", 0.0f);
  pose.roll = floatOr(cam, "roll", 0.0f);
  // Clamped before the loop below uses it as an index limit.
  pose.leg_count = std::clamp(intOr(pallet, "leg_count", 0), 0, 4);
  pose.cargo_points = intOr(pallet, "cargo_points", 0);
  pose.code = code;
  loaded = boolOr(pallet, "is_onload", false);
  // Static so that the references bound to it below need no copy and stay valid.
  static const json kEmptyArray = json::array();
  auto centersIt = pallet.find("leg_centers");
  auto widthsIt = pallet.find("leg_widths");
  const json& centers = centersIt == pallet.end() ? kEmptyArray : *centersIt;
  const json& widths = widthsIt == pallet.end() ? kEmptyArray : *widthsIt;
  if (!centers.is_array() || !widths.is_array()) throw std::invalid_argument("legs must be arrays");
  // leg_count decides how many legs are read, not the array lengths. With a count of 3 and two
  // centres, the third centre keeps its default; elements beyond the count are ignored.
  for (int i = 0; i < pose.leg_count; ++i) {
    if (static_cast<size_t>(i) < centers.size()) {
      const json& c = centers[i];
      if (!c.is_object()) throw std::invalid_argument("leg centre must be an object");
      pose.leg_centers[i] = {floatOr(c, "x", 0.0f), floatOr(c, "y", 0.0f), floatOr(c, "z", 0.0f)};
    }
    if (static_cast<size_t>(i) < widths.size())
      pose.leg_widths[i] = static_cast<float>(numberOf(widths[i], "leg width"));
  }
}

// Inverse of the conversion in entryJson, so a written and reread angle matches up to float
// rounding.
ForkliftPose readForkliftPose(const json& o) {
  return {floatOr(o, "x", 0.0f),
          floatOr(o, "y", 0.0f),
          floatOr(o, "z", 0.0f),
          floatOr(o, "yaw", 0.0f) * kDegToRad,
          floatOr(o, "pitch", 0.0f) * kDegToRad,
          floatOr(o, "roll", 0.0f) * kDegToRad};
}

PalletPose invalidPose(int32_t code) {
  PalletPose p;
  p.code = code;
  p.leg_count = 0;
  return p;
}

// The first three keys are mandatory, since at() throws on a missing one. beam_valid is not set
// here; the caller assigns it to the pose itself.
void readCrossbeam(const json& c, bool beamValid, CrossbeamMeasurement& cb) {
  const json& hv = c.at("height_valid");
  if (!hv.is_boolean()) throw std::invalid_argument("height_valid must be a boolean");
  cb.height_valid = hv.get<bool>();
  cb.height_source = c.at("height_source").get<std::string>();
  cb.height_reference = c.at("height_reference").get<std::string>();
  if (!cb.height_valid) return;
  auto it = c.find("reference_points");
  // The end test must come first, as the later terms dereference the iterator.
  const bool shapeOk =
      it != c.end() && it->is_array() && it->size() == 2 && (*it)[0].is_object() && (*it)[1].is_object();
  // Measured points are accepted only together with a valid beam, the source "measured_edges" and
  // one of the two edge names; any other combination rejects the whole document.
  if (!shapeOk || !beamValid || cb.height_source != "measured_edges" ||
      (cb.height_reference != "lower_edge" && cb.height_reference != "upper_edge"))
    throw std::invalid_argument("invalid measured crossbeam");
  for (int i = 0; i < 2; ++i) {
    float xyz[3];
    const char* keys[3] = {"x", "y", "z"};
    for (int k = 0; k < 3; ++k) {
      // Looked up directly instead of through floatOr, so a missing coordinate is an error and not
      // a silent 0.
      auto v = (*it)[i].find(keys[k]);
      if (v == (*it)[i].end()) throw std::invalid_argument("nonfinite crossbeam point");
      xyz[k] = static_cast<float>(numberOf(*v, keys[k]));
      if (!std::isfinite(xyz[k])) throw std::invalid_argument("nonfinite crossbeam point");
    }
    cb.reference_points[i] = {xyz[0], xyz[1], xyz[2]};
  }
}

}  // namespace

std::string resultJsonText(const QuorlHarbentResult& r) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order in the
  // text.
  ojson doc = ojson::object();
  doc["schema"] = "quorl-harbent-result-v3";
  doc["valid"] = r.valid;
  doc["ret_code"] = r.ret_code;
  doc["error_str"] = r.error_str;
  ojson units = ojson::object();
  units["distance"] = "mm";
  units["angle"] = "degree";
  doc["units"] = std::move(units);
  ojson ground = ojson::object();
  ground["enabled"] = r.ground_estimation.enabled;
  ground["valid"] = r.ground_estimation.valid;
  ground["estimated_y_mm"] = heightJson(r.ground_estimation.estimated_y_mm);
  ground["used_y_mm"] = heightJson(r.ground_estimation.used_y_mm);
  doc["ground_estimation"] = std::move(ground);
  // For consumers of the text; fromJson goes by the length of the pallets array.
  doc["count"] = static_cast<uint64_t>(r.pallets.size());
  ojson pallets = ojson::array();
  for (const auto& e : r.pallets) pallets.push_back(entryJson(e));
  doc["pallets"] = std::move(pallets);
  // Class labels come from model files: never let a bad byte make the result unprintable.
  return doc.dump(4, ' ', false, ojson::error_handler_t::replace);
}

std::shared_ptr<std::string> QuorlHarbentResult::toJson() {
  return std::make_shared<std::string>(resultJsonText(*this));
}

// Returns 0 on success and 1 for a rejected document. After a 1, fields read before the problem
// keep their new values, so the object is not a usable result. frame_value and time are not part
// of the document and stay untouched.
int QuorlHarbentResult::fromJson(const std::string& text) {
  ground_estimation = GroundEstimation();
  try {
    const json doc = json::parse(text);
    if (!doc.is_object()) throw std::invalid_argument("result must be an object");
    // valid and ret_code are read before the ground section because its consistency test depends
    // on them.
    valid = boolOr(doc, "valid", false);
    ret_code = intOr(doc, "ret_code", -100, false);
    // operator[] on a const document requires the key to exist, hence the contains() test.
    error_str = doc.contains("error_str") ? doc["error_str"].get<std::string>() : PalletErrorCodeName(ret_code);

    if (auto g = doc.find("ground_estimation"); g != doc.end()) {
      if (!g->is_object()) throw std::invalid_argument("ground_estimation must be an object");
      // Filled locally and copied to the member only after the consistency test passes.
      GroundEstimation ge;
      const json& en = g->at("enabled");
      const json& va = g->at("valid");
      if (!en.is_boolean() || !va.is_boolean()) throw std::invalid_argument("ground flags must be booleans");
      ge.enabled = en.get<bool>();
      ge.valid = va.get<bool>();
      ge.estimated_y_mm = readGroundHeight(*g, "estimated_y_mm");
      ge.used_y_mm = readGroundHeight(*g, "used_y_mm");
      // Either everything is off, or estimation is enabled, an estimate exists exactly when valid
      // is set, and a used height appears only in a successful result. Enabled with valid false
      // and two nulls passes; a used height next to a nonzero ret_code fails.
      const bool off = !ge.enabled && !ge.valid && !ge.estimated_y_mm && !ge.used_y_mm;
      const bool on = ge.enabled && ge.estimated_y_mm.has_value() == ge.valid &&
                      (!ge.used_y_mm || (ge.valid && valid && ret_code == 0));
      if (!off && !on) throw std::invalid_argument("inconsistent ground estimation");
      ground_estimation = ge;
    }

    pallets.clear();
    static const json kEmptyArray = json::array();
    auto pit = doc.find("pallets");
    const json& list = pit == doc.end() ? kEmptyArray : *pit;
    if (!list.is_array()) {
      ground_estimation = GroundEstimation();
      return 1;
    }
    for (const json& el : list) {
      if (!el.is_object()) throw std::invalid_argument("pallet entry must be an object");
      PalletInstanceResult e;
      if (auto id = el.find("instance_id"); id != el.end()) e.instance_id = toInteger<uint32_t>(*id, "instance_id");
      // pallet_type wins over class_name when both are present; with neither, the type is empty.
      e.pallet_type =
          el.contains("pallet_type") ? el["pallet_type"].get<std::string>() : stringOr(el, "class_name", std::string());
      e.class_index = intOr(el, "class_index", 0);
      e.model_score = floatOr(el, "model_score", 0.0f);
      e.code = intOr(el, "ret_code", 0, false);
      e.pose_level = stringOr(el, "pose_level", std::string());
      e.beam_valid = boolOr(el, "beam_valid", false);
      const json& box = objectOr(el, "detection_box");
      e.detection_box = {intOr(box, "x", 0), intOr(box, "y", 0), intOr(box, "width", 0), intOr(box, "height", 0)};
      const json& val = objectOr(el, "validation");
      e.width_mm = floatOr(val, "width_mm", 0.0f);
      e.height_mm = floatOr(val, "height_mm", 0.0f);
      auto cam = el.find("camera_pose");
      // A failed entry loses whatever pose data the text holds and keeps just its code, size and
      // detection fields.
      if (e.code != 0 || cam == el.end() || !cam->is_object()) {
        e.pose = invalidPose(e.code);
        e.forklift_pose = {};
        e.is_onload = false;
      } else {
        readLegacyPose(*cam, objectOr(el, "pallet"), 0, e.pose, e.is_onload);
        if (auto fk = el.find("forklift_pose"); fk != el.end() && fk->is_object())
          e.forklift_pose = readForkliftPose(*fk);
        // Has to follow readLegacyPose, which resets the whole pose including its crossbeam.
        e.pose.crossbeam.beam_valid = e.beam_valid;
        if (auto cb = el.find("crossbeam"); cb != el.end()) {
          if (!cb->is_object()) throw std::invalid_argument("crossbeam must be an object");
          readCrossbeam(*cb, e.beam_valid, e.pose.crossbeam);
        }
      }
      pallets.push_back(std::move(e));
    }

    // With no entries, the pose is taken from the top level of the document. If the result is
    // valid, it is also added as one entry, so pallets and the top-level pose agree; otherwise the
    // list stays empty and the pose carries ret_code.
    if (pallets.empty()) {
      readLegacyPose(objectOr(doc, "camera_pose"), objectOr(doc, "pallet"), ret_code, pose, is_onload);
      forklift_pose = readForkliftPose(objectOr(doc, "forklift_pose"));
      if (valid) {
        PalletInstanceResult e;
        e.pose_level = "legacy_single";
        e.pose = pose;
        e.forklift_pose = forklift_pose;
        e.is_onload = is_onload;
        pallets.push_back(std::move(e));
      }
      return 0;
    }
    auto first = findFirstValidInstanceResult(pallets.begin(), pallets.end());
    if (first != pallets.end()) {
      pose = first->pose;
      forklift_pose = first->forklift_pose;
      is_onload = first->is_onload;
    } else {
      // No entry qualifies, so the pose carries the document's code rather than that of an entry.
      pose = invalidPose(ret_code);
      forklift_pose = {};
      is_onload = false;
    }
    return 0;
  } catch (const std::exception&) {
    // The ground section may already have been stored when a later pallet entry threw, so it is
    // cleared again.
    ground_estimation = GroundEstimation();
    return 1;
  }
}

}  // namespace algPlatform_QH
