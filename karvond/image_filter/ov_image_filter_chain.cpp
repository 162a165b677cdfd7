// The JSON filter chain and the filter presets.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "ov_image_filter_priv.h"

using qv::filt::Empty;

namespace {

// Locks the handle only for the first checks; -3 / -4 / 0.
int CheckHandle(const char* what, void* handle, float* ratio) {
  if (handle == nullptr) {
    qv::LogLine(2, "ov_image_filter.cpp", __LINE__, what, "input PARAMS_HANDLE is NULL! ", "handle");
    return -3;
  }
  qv::ALGO_PARAMS* p = static_cast<qv::ALGO_PARAMS*>(handle);
  std::lock_guard<std::recursive_mutex> lk(p->mutex);
  // The ratio is a copy taken under the lock, which ends when this function returns. Filters that
  // go through RunOnHandle lock the handle again for themselves.
  if (ratio) *ratio = p->depth_ratio;
  if (Empty(p->cur_depth)) {
    qv::LogLine(2, "ov_image_filter.cpp", __LINE__, what, "image empty");
    return -4;
  }
  return 0;
}

// Float truncated toward zero, kept inside int.
int ToInt(float v) {
  // NaN and values beyond int are dealt with first, because casting them to int is undefined in
  // C++. 2147483520 is the largest float below 2^31, so it already gives the int maximum; 3.9
  // gives 3 and -3.9 gives -3.
  if (std::isnan(v)) return 0;
  if (v >= 2147483520.0f) return std::numeric_limits<int>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// A parameter: a number, or a JSON boolean as 0 / 1; anything else throws.
float Param(const nlohmann::json& params, const char* key) {
  const nlohmann::json& v = params.at(key);
  // nlohmann does not count a boolean as a number, so without this line true would fail the check
  // below. A missing key throws from at() before that.
  if (v.is_boolean()) return v.get<bool>() ? 1.0f : 0.0f;
  if (!v.is_number()) throw std::runtime_error(std::string("parameter ") + key + " is not a number");
  return v.get<float>();
}

}  // namespace

// One strength value switches on more stages as it grows, in a fixed order, each working on the
// depth the one before left in the handle. At 0.75 the median, bilateral, fly-pixel and flood-fill
// stages run, but not the Kalman stage. At 0.00001 or below, and for NaN, no stage runs and the
// result is 0.
extern "C" OV_EXPORT int ApplyFilterSimple(void* handle, float level) {
  const double L = level;
  int ret = 0;
  if (L >= 0.3)
    ret = ApplyMedianFilter2(handle, 2);
  else if (L > 0.00001)
    ret = ApplyMedianFilter2(handle, 1);
  if (ret != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  if (L >= 0.6) {
    // The sigma rises in a straight line, from 10 at level 0.6 through 50 at 0.8 to 90 at 1.0.
    const float sigma = 200.0f * level - 110.0f;
    ApplyBilateralFilter2(handle, sigma, sigma);
  }
  if (L >= 0.1) {
    const int r = level >= 0.5f ? 2 : 1;
    // Both limits shrink as the level grows: level 0.5 gives k1 0.04 and k0 20, level 1.0 gives
    // 0.03 and 10.
    const float k1 = static_cast<float>(0.05 - 0.02 * L);
    const float k0 = 30.0f - 20.0f * level;
    if ((ret = ApplyRmflypixelFilter2(handle, r, k1, k0)) != 0) {
      FLOG_E("ERROR:", ret);
      return ret;
    }
  }
  if (L >= 0.7 && (ret = ApplyFloodfilledFilter2(handle, 20, 0.02f, 10.0f)) != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  // The difference runs from 0.005 at level 0.8 to 0.025 at 1.0, the same ends as time levels 1
  // and 3 in ApplyFilterModule.
  if (L >= 0.8 && (ret = ApplyKalmanFilter2(handle, static_cast<float>(0.1 * L - 0.075))) != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  return 0;
}

// Three separate levels choose the stages, run in the order smoothing, noise, time. Levels above 3
// act as 3. The first stage that is checked and fails ends the call with its code, and the changes
// of earlier stages stay in the handle.
extern "C" OV_EXPORT int ApplyFilterModule(void* handle, int smooth_level, int noise_level, int time_level) {
  float ratio = 1.0f;
  int ret = CheckHandle(__FUNCTION__, handle, &ratio);
  if (ret != 0) return ret;
  auto fail = [&](int r) {
    FLOG_E("ERROR:", r);
    return r;
  };
  if (smooth_level >= 3) {
    if ((ret = ApplyMedianFilter2(handle, 2)) != 0) return fail(ret);
    ApplyBilateralFilter2(handle, 80, 80);
  } else if (smooth_level == 2) {
    if ((ret = ApplyMedianFilter2(handle, 2)) != 0) return fail(ret);
  } else if (smooth_level == 1 || noise_level != 0) {
    // A non-zero noise level brings in the light median even when smoothing is off, so the
    // fly-pixel stage works on smoothed depth.
    if ((ret = ApplyMedianFilter2(handle, 1)) != 0) return fail(ret);
  }
  if (noise_level >= 3) {
    // Only the constant part of the limit follows the handle's depth ratio: with a ratio of 2 it
    // becomes 20, while 0.03 is passed as it is.
    if ((ret = ApplyRmflypixelFilter2(handle, 2, 0.03f, 10 * ratio)) != 0) return fail(ret);
    if ((ret = ApplyFloodfilledFilter2(handle, 20, 0.02f, 10 * ratio)) != 0) return fail(ret);
  } else if (noise_level == 2) {
    if ((ret = ApplyRmflypixelFilter2(handle, 2, 0.04f, 20 * ratio)) != 0) return fail(ret);
  } else if (noise_level == 1) {
    if ((ret = ApplyRmflypixelFilter2(handle, 1, 0.05f, 30 * ratio)) != 0) return fail(ret);
  }
  float rest = 0.0f;
  if (time_level >= 3)
    rest = 0.025f;
  else if (time_level == 2)
    rest = 0.01f;
  else if (time_level == 1)
    rest = 0.005f;
  if (rest > 0.0f && (ret = ApplyKalmanFilter2(handle, rest)) != 0) return fail(ret);
  return 0;
}

// This preset has hole filling in place of the time stage, and its noise limits are fixed numbers,
// so it asks CheckHandle for no ratio. A noise level of 2 or more also selects the stronger
// median, even with smoothing at 0.
extern "C" OV_EXPORT int ApplyFilterModule2(void* handle, int smooth_level, int noise_level, int fill_level) {
  FLOG_T("");
  int ret = CheckHandle(__FUNCTION__, handle, nullptr);
  if (ret != 0) return ret;
  auto fail = [&](int r) {
    FLOG_E("ERROR:", r);
    return r;
  };
  if (smooth_level >= 2 || noise_level >= 2) {
    if ((ret = ApplyMedianFilter2(handle, 2)) != 0) return fail(ret);
  } else if (smooth_level == 1 || noise_level == 1) {
    if ((ret = ApplyMedianFilter2(handle, 1)) != 0) return fail(ret);
  }
  if (fill_level >= 1) {
    // ApplyFillFilter2 refuses an r outside 1 to 3 with -4, so a fill level of 5 is passed as 3.
    if ((ret = ApplyFillFilter2(handle, fill_level >= 3 ? 3 : fill_level)) != 0) return fail(ret);
  }
  if (noise_level >= 3) {
    if ((ret = ApplyRmflypixelFilter2(handle, 2, 0.01f, 5)) != 0) return fail(ret);
    if ((ret = ApplyFloodfilledFilter2(handle, 20, 0.01f, 10)) != 0) return fail(ret);
  } else if (noise_level == 2) {
    if ((ret = ApplyRmflypixelFilter2(handle, 2, 0.02f, 10)) != 0) return fail(ret);
  } else if (noise_level == 1) {
    if ((ret = ApplyRmflypixelFilter2(handle, 1, 0.03f, 15)) != 0) return fail(ret);
  }
  return 0;
}

// Broken text, an unusable filter_mode or a missing but required list gives -4, and a filter's own
// error code is passed on. An exception while settings are read or filters run is logged and gives
// 0, so 0 does not prove that every requested filter ran.
extern "C" OV_EXPORT int ApplyFilter(void* handle, const char* json_text, bool) {
  float ratio = 1.0f;
  int ret = CheckHandle(__FUNCTION__, handle, &ratio);
  if (ret != 0) return ret;
  nlohmann::json root;
  try {
    if (json_text == nullptr) throw std::invalid_argument("null text");
    root = nlohmann::json::parse(json_text);
  } catch (...) {
    FLOG_E("parse filter json failed");
    return -4;
  }
  bool check_list = true;
  if (root.is_object() && root.contains("filter_mode")) {
    int mode = 0;
    try {
      const nlohmann::json& m = root.at("filter_mode");
      if (!m.is_number() && !m.is_boolean()) throw std::invalid_argument("filter_mode");
      // A fractional mode is cut toward zero, so 1.9 selects mode 1, and true counts as 1 as well.
      mode = m.is_number_float() ? ToInt(m.get<float>()) : m.get<int>();
    } catch (...) {
      FLOG_E("parse filter json failed");
      return -4;
    }
    if (mode == 1) {
      try {
        const float level = Param(root.at("filter_simple"), "filter_level");
        ret = ApplyFilterSimple(handle, level);
      } catch (...) {
        FLOG_E("ApplyFilterSimple failed");
        return 0;
      }
      if (ret != 0) FLOG_E("ERROR:", ret);
      return ret;
    }
    if (mode == 2) {
      try {
        const nlohmann::json& m = root.at("filter_module");
        const int s = ToInt(Param(m, "smooth_level")), n = ToInt(Param(m, "noise_level")),
                  t = ToInt(Param(m, "time_level"));
        ret = ApplyFilterModule(handle, s, n, t);
      } catch (...) {
        FLOG_E("ApplyFilterModule failed");
        return 0;
      }
      if (ret != 0) FLOG_E("ERROR:", ret);
      return ret;
    }
    // Mode 3, like a text without filter_mode, requires filter_func. Other values, such as 0, run
    // the list if there is one and otherwise return 0.
    check_list = mode == 3;
  }
  if (check_list && !(root.is_object() && root.contains("filter_func"))) {
    FLOG_E("json string not contain filter_func ", json_text);
    return -4;
  }
  if (!root.is_object() || !root.contains("filter_func") || root.at("filter_func").is_null()) return 0;
  try {
    // Entries run in list order, each on the depth left by the one before, so moving an entry
    // changes the result and a repeated entry runs again.
    for (const nlohmann::json& entry : root.at("filter_func")) {
      const nlohmann::json& en = entry.at("is_enable");
      if (!en.is_boolean()) throw std::invalid_argument("is_enable is not true or false");
      // A disabled entry is skipped before its name and parameters are read, so those may be
      // missing or wrong.
      if (!en.get<bool>()) continue;
      const std::string name = entry.at("func_name").get<std::string>();
      // A name that matches no branch leaves r at 0, so the entry is passed over without an error.
      int r = 0;
      if (name == "median") {
        const nlohmann::json& p = entry.at("func_param");
        r = ApplyMedianFilter2(handle, ToInt(Param(p, "r")));
      } else if (name == "floodfill" || name == "floodfill_new") {
        const nlohmann::json& p = entry.at("func_param");
        // As in ApplyFilterModule, only the constant term is multiplied by the ratio, so the text
        // gives distance_b, and k0 below, for a ratio of 1.
        r = ApplyFloodfilledFilter2(handle, ToInt(Param(p, "threshold")), Param(p, "distance_k"),
                                    Param(p, "distance_b") * ratio);
      } else if (name == "rmFlyPix") {
        const nlohmann::json& p = entry.at("func_param");
        r = ApplyRmflypixelFilter2(handle, ToInt(Param(p, "r")), Param(p, "k1"), Param(p, "k0") * ratio);
      } else if (name == "L1Smooth") {
        r = ApplySmoothFilter2(handle);
      } else if (name == "bilateral") {
        const nlohmann::json& p = entry.at("func_param");
        ApplyBilateralFilter2(handle, Param(p, "sigma_a"), Param(p, "sigma_d"));
      } else if (name == "kalman") {
        const nlohmann::json& p = entry.at("func_param");
        r = ApplyKalmanFilter2(handle, Param(p, "rest_diff"));
      } else if (name == "fillhole") {
        const nlohmann::json& p = entry.at("func_param");
        // Here r is not limited to 3: a 4 makes ApplyFillFilter2 return -4, which ends the list.
        r = ApplyFillFilter2(handle, ToInt(Param(p, "r")));
      }
      if (r != 0) {
        FLOG_E("ERROR:", r);
        return r;
      }
    }
  } catch (const std::exception& e) {
    // Filters that ran before the bad entry have already changed the handle's depth, and the
    // entries after it are not run.
    FLOG_E("custom filter failed, check filter.json ! exception:", e.what());
    return 0;
  } catch (...) {
    FLOG_E("custom filter failed, check filter.json ! exception:");
    return 0;
  }
  return 0;
}
