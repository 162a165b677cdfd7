/*
 * Converts stock results in JSON between slot objects with status and quality and a single state
 * number per slot. LegacyResult walks the members of a result, takes the number from LegacyState,
 * and adds the largest valid box and the coverage as companion members named after the slot. Slot
 * goes the other way and builds an object from a state. The functions share no state, but the
 * pointers in a DetailsView refer into the result passed in, which must outlive the view and stay
 * unchanged.
 */
#include "rules/RuleEngine.h"

#include <cmath>
#include <limits>

namespace result_dispatcher {
namespace fernovask {

namespace {

// Judged by the stored JSON type: 1 is integral, 1.0 is not.
bool IsIntegral(const nlohmann::json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

bool EndsWith(const std::string& s, const char* suffix) {
  const std::string suf(suffix);
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

// Members that never hold a slot entry.
bool IsPassThroughName(const std::string& name) {
  return name.empty() || name == "ret_code" || name == "error_str" || EndsWith(name, "__occupancy") ||
         EndsWith(name, "__detailed_info") || EndsWith(name, "__detail__info");
}

bool HasIntegralStatus(const nlohmann::json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("status");
  return it != v.end() && IsIntegral(*it);
}

}  // namespace

int LegacyState(const nlohmann::json& entry) {
  if (entry.is_boolean()) return entry.get<bool>() ? 1 : 0;
  // Unsigned has to be tested first, because is_number_integer is also true for unsigned values.
  if (entry.is_number_unsigned()) return static_cast<int>(entry.get<uint64_t>());
  if (entry.is_number_integer()) return static_cast<int>(entry.get<int64_t>());
  if (entry.is_object()) {
    if (!HasIntegralStatus(entry)) return -2;
    const nlohmann::json& st = entry["status"];
    const int s = st.is_number_unsigned() ? static_cast<int>(st.get<uint64_t>()) : static_cast<int>(st.get<int64_t>());
    // Zero and negative statuses are the state themselves; quality is looked at only from status 1
    // upwards.
    if (s < 1) return s;
    auto q = entry.find("quality");
    if (q == entry.end() || !IsIntegral(*q)) return 1;
    const int64_t qv = q->is_number_unsigned() ? static_cast<int64_t>(q->get<uint64_t>()) : q->get<int64_t>();
    // Quality 2, 3 and 4 become states 3, 4 and 2, so status 1 with quality 4 gives 2. A missing,
    // non-integral or other quality gives plain state 1. Slot holds the reverse mapping, and the
    // two must change together.
    if (qv == 2) return 3;
    if (qv == 3) return 4;
    if (qv == 4) return 2;
    return 1;
  }
  return -2;
}

bool ValidBox(const nlohmann::json& box) {
  if (!box.is_array() || box.size() < 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    const nlohmann::json& e = box[i];
    if (!e.is_number()) return false;
    if (!std::isfinite(e.get<double>())) return false;
  }
  // Elements 3 to 5 are the extents that RepresentativeBox multiplies, so each must be above zero.
  // The first three only need to be finite, and elements after the sixth are ignored.
  return box[3].get<double>() > 0 && box[4].get<double>() > 0 && box[5].get<double>() > 0;
}

nlohmann::json Slot(int state, const nlohmann::json& coverage, int type) {
  nlohmann::json out = nlohmann::json::object();
  // State 0 means a count of zero; the other states do not tell how many there are, so the count
  // is null.
  out["count"] = state == 0 ? nlohmann::json(0) : nlohmann::json(nullptr);
  out["coverage_percent"] = coverage;
  out["detail__info"] = nlohmann::json::array();
  out["is_target"] = -1;
  // Chosen so that LegacyState gives the state back: state 2 becomes quality 4 with status 1,
  // which reads as 2 again. State 1 gets quality 0, which falls to the default there.
  out["quality"] = state == 3 ? 2 : state == 4 ? 3 : state == 2 ? 4 : 0;
  out["semantic"] = nlohmann::json::array();
  out["status"] = state < 0 ? state : (state != 0 ? 1 : 0);
  out["type"] = (type >= 0 && type <= 2) ? nlohmann::json(type) : nlohmann::json(nullptr);
  return out;
}

DetailsView FindDetails(const nlohmann::json& result, const std::string& slot) {
  DetailsView view;
  if (!result.is_object()) return view;
  auto it = result.find(slot);
  if (it == result.end()) return view;
  if (it->is_object()) {
    auto d = it->find("detail__info");
    // An array inside the slot object wins even when it is empty; the companion members are then
    // not consulted.
    if (d != it->end() && d->is_array()) {
      view.list = &*d;
      return view;
    }
  }
  for (const char* suffix : {"__detailed_info", "__detail__info"}) {
    auto m = result.find(slot + suffix);
    if (m != result.end() && m->is_array()) {
      view.single = &*m;
      return view;
    }
  }
  return view;
}

nlohmann::json Details(const nlohmann::json& result, const std::string& slot) {
  const DetailsView view = FindDetails(result, slot);
  if (view.list) return *view.list;
  // A companion member holds one box, so it is wrapped in a list of one and callers can treat both
  // sources alike.
  if (view.single) return nlohmann::json::array({*view.single});
  return nlohmann::json::array();
}

nlohmann::json RepresentativeBox(const nlohmann::json& details) {
  double best = -1.0;
  nlohmann::json bestBox;  // null
  if (!details.is_array() && !details.is_object()) return bestBox;
  for (const auto& e : details) {
    if (!ValidBox(e)) continue;
    const double vol = e[3].get<double>() * e[4].get<double>() * e[5].get<double>();
    // Starting from -1 lets the first valid box win, and the strict comparison keeps the earlier
    // of two equal volumes. Boxes of 400 x 300 x 200 and 500 x 300 x 100 give 24000000 and
    // 15000000, so the first is returned.
    if (vol > best) {
      best = vol;
      bestBox = e;
    }
  }
  return bestBox;
}

nlohmann::json LegacyResult(const nlohmann::json& result) {
  if (!result.is_object()) return result;
  nlohmann::json out = nlohmann::json::object();
  for (auto it = result.begin(); it != result.end(); ++it) {
    const std::string& name = it.key();
    const nlohmann::json& v = it.value();
    // Plain booleans and numbers are already in the legacy form and are copied as they are. Keys
    // come in sorted order, so a slot is handled before its companions, and a companion present in
    // the input replaces the one derived below.
    if (IsPassThroughName(name) || !HasIntegralStatus(v)) {
      out[name] = v;
      continue;
    }
    out[name] = LegacyState(v);
    nlohmann::json box = RepresentativeBox(Details(result, name));
    if (!box.is_null()) out[name + "__detailed_info"] = box;
    auto cov = v.find("coverage_percent");
    if (cov != v.end() && cov->is_number()) out[name + "__occupancy"] = *cov;
  }
  return out;
}

// Wider than the test in LegacyResult: a bare boolean or integer counts as a slot here too, so
// results in either form are recognised.
bool IsSlot(const std::string& name, const nlohmann::json& value) {
  if (IsPassThroughName(name)) return false;
  if (value.is_boolean() || IsIntegral(value)) return true;
  return HasIntegralStatus(value);
}

}  // namespace fernovask
}  // namespace result_dispatcher
