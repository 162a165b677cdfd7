// Applying, reading and saving the docking configuration document.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "config/ModelRepository.h"
#include "pipeline/QuorlHarbent.h"

namespace algPlatform_QH {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const char* const kAlgorithm = "QuorlHarbent";

// Follows the wording of the JSON library's own type errors, so a log line looks the same
// whichever side found the mismatch. A string where a number is wanted ends in "type must be
// number, but is string".
std::string typeError(const json& v, const char* want) {
  return std::string("[json.exception.type_error.302] type must be ") + want + ", but is " + v.type_name();
}

// Accepts numbers of each JSON kind plus booleans, and saturates instead of wrapping: 2.9 gives 2,
// -2.9 gives -2, 3000000000 gives 2147483647 and true gives 1. Strings, null, arrays and objects
// throw, which readStaged turns into an invalid section.
int32_t readInt(const json& v) {
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The comparisons are negated so that NaN, which fails both, leaves here with the lowest
    // value. Casting NaN or an out-of-range double to int32_t would be undefined behaviour.
    if (!(d >= std::numeric_limits<int32_t>::lowest())) return std::numeric_limits<int32_t>::lowest();
    if (!(d <= std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(d);
  }
  // Unsigned has to be tested before integer: is_number_integer is true for unsigned values too,
  // and reading one above INT64_MAX as int64_t would make it negative before the clamp.
  if (v.is_number_unsigned())
    return static_cast<int32_t>(std::min<uint64_t>(v.get<uint64_t>(), std::numeric_limits<int32_t>::max()));
  if (v.is_number_integer())
    return static_cast<int32_t>(std::clamp<int64_t>(v.get<int64_t>(), std::numeric_limits<int32_t>::lowest(),
                                                    std::numeric_limits<int32_t>::max()));
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  throw std::invalid_argument(typeError(v, "number"));
}

// Booleans count as 1 and 0 here as in readInt, whereas readDouble refuses them, so true is
// accepted for min_accept_score but not for a pallet dimension.
float readFloat(const json& v) {
  if (v.is_number()) return static_cast<float>(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1.0f : 0.0f;
  throw std::invalid_argument(typeError(v, "number"));
}

double readDouble(const json& v) {
  if (v.is_number()) return v.get<double>();
  throw std::invalid_argument(typeError(v, "number"));
}

// Strict on purpose of the later stages: 0 and 1 are refused here, so leg switches given as
// integers must first pass through settleLegs, which rewrites them as booleans.
bool readBool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  throw std::invalid_argument(typeError(v, "boolean"));
}

// The length is left unchecked, since validateStaged enforces the three elements of R and t. One
// bad element throws away the whole array, because the caller assigns only after a complete
// return.
std::vector<float> readFloatArray(const json& v) {
  if (!v.is_array()) throw std::invalid_argument(typeError(v, "array"));
  std::vector<float> out;
  for (const json& e : v) out.push_back(readFloat(e));
  return out;
}

std::string readText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  throw std::invalid_argument(typeError(v, "string"));
}

// Leg switches: a boolean, or the integers 0 and 1.
bool legSwitch(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) {
    // An unsigned value is compared in its own type, so a huge number cannot wrap round to 0 or 1.
    // Negative numbers arrive as signed and fail the second test; 2 and 1.0 are refused as well.
    if (v.is_number_unsigned() ? v.get<uint64_t>() <= 1 : (v.get<int64_t>() == 0 || v.get<int64_t>() == 1))
      return v.get<int64_t>() == 1;
  }
  throw std::invalid_argument("leg switches must be boolean or integer 0/1");
}

// Values staged while a document is read; p3d keys start at their built-in defaults.
struct Staged {
  // The instance's settings stay untouched until applyStaged, so a rejected document leaves them
  // as they were. An initial value here survives only if the read of its key fails; a missing key
  // is filled from the default document instead.
  std::string modelPath = "models/IS26";
  float minAcceptScore = 0.1f;
  pallet_hybrid::PalletInstanceThresholds th;
  int32_t orientation = 0;
  // Starting with three zeros keeps a failed read from also triggering the length error in
  // validateStaged.
  std::vector<float> R{0, 0, 0}, t{0, 0, 0};
  int32_t forkInsert = 0;
  float forkAngle = 0.0f;
  int32_t minZ = 300, maxZ = 4000, minX = -980, maxX = 980;
  // Indexed by position in kP3dInts, so it must hold at least kP3dIntCount values, currently 25.
  int32_t p3dInts[26] = {};
  bool autoGround = false;
  float angleLimit = 6.5f;
  bool twoLeg = false, threeLeg = true, fourLeg = false;
};

// The integer keys of section p3d in table order (auto_ground and angle_limit apart).
struct P3dIntKey {
  const char* key;
  // The pointer to member lets one table drive reading, applying and reporting; a new integer key
  // needs a row here and an entry in the default document, and one in kFlatP3dKeys if flat
  // documents may carry it.
  int32_t QuorlHarbent::*member;
  int32_t stagingDefault;
};
// Row order matters: multi_level must stay at index 3, because readStaged and validateStaged
// address it by that number. Rows inserted before it would make the auto_ground rule test another
// parameter.
const P3dIntKey kP3dInts[] = {
    {"reflect_rectify", &QuorlHarbent::reflectRectifyOn, 0},
    {"show_projected", &QuorlHarbent::showProjected, 0},
    {"ground_y", &QuorlHarbent::groundY, -100},
    {"multi_level", &QuorlHarbent::multiLevel, 0},
    {"level_height", &QuorlHarbent::levelHeight, 150},
    {"level_dist", &QuorlHarbent::levelDist, 30},
    {"ground_extra_h0", &QuorlHarbent::groundExtraH0, 0},
    {"ground_extra_h1", &QuorlHarbent::groundExtraH1, 0},
    {"cutting_height", &QuorlHarbent::cuttingHeight, 55},
    {"height_method", &QuorlHarbent::heightMethod, 0},
    {"thickness", &QuorlHarbent::thickness, 15},
    {"bar_search_y", &QuorlHarbent::barSearchY, 16},
    {"max_filter_incline", &QuorlHarbent::maxFilterIncline, 3},
    {"space_dist", &QuorlHarbent::spaceDist, 25},
    {"min_leg", &QuorlHarbent::minLeg, 65},
    {"max_leg", &QuorlHarbent::maxLeg, 175},
    {"leg_dist_min", &QuorlHarbent::legDistMin, 700},
    {"leg_dist_max", &QuorlHarbent::legDistMax, 1600},
    {"min_hole", &QuorlHarbent::minHole, 335},
    {"max_hole", &QuorlHarbent::maxHole, 700},
    {"max_hole_diff", &QuorlHarbent::maxHoleDiff, 91},
    {"max_legwidth_diff", &QuorlHarbent::maxLegwidthDiff, 75},
    {"max_incline", &QuorlHarbent::maxIncline, 30},
    {"bar_check_dist", &QuorlHarbent::barCheckDist, 120},
    {"bar_percent", &QuorlHarbent::barPercent, 95},
};
constexpr size_t kP3dIntCount = sizeof(kP3dInts) / sizeof(kP3dInts[0]);

// Keys of the three sections in the order of the default document, for flat documents.
const char* const kCommonKeys[] = {"orientation", "R",     "t",     "fork_insert", "fork_angle",
                                   "min_z",       "max_z", "min_x", "max_x"};
// Together with the two neighbouring lists this decides what survives from a flat document; a root
// key found in none of them is dropped by mergeFlat.
const char* const kAiKeys[] = {
    "model_path",           "min_accept_score",     "min_pallet_width_mm",    "max_pallet_width_mm",
    "min_pallet_height_mm", "max_pallet_height_mm", "structure_voxel_size_mm"};
// two_leg is listed although it ends up in common: mergeFlat parks it in p3d, and settleLegs moves
// it on for the p3d pipeline and then erases it.
const char* const kFlatP3dKeys[] = {
    "reflect_rectify",   "show_projected",     "ground_y",        "auto_ground",    "multi_level",   "level_height",
    "level_dist",        "ground_extra_h0",    "ground_extra_h1", "cutting_height", "height_method", "thickness",
    "bar_search_y",      "max_filter_incline", "space_dist",      "min_leg",        "max_leg",       "two_leg",
    "leg_dist_min",      "leg_dist_max",       "min_hole",        "max_hole",       "max_hole_diff", "angle_limit",
    "max_legwidth_diff", "max_incline",        "bar_check_dist",  "bar_percent"};

// Changes only A to Z and ignores the locale, so "P3D" becomes "p3d" under any locale setting.
std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Entries that AddMetadata puts into the reported document. They describe the model rather than
// settings, so saveConfig strips them before writing.
const char* const kMetadataKeys[] = {"model", "model_classes", "model_version", "model_config_error",
                                     "model_config_path"};

}  // namespace

namespace {

using Logger = spdlog::logger;

// The document: the text given, else the configuration file, else (no file
// at all) the defaults with the p3d pipeline. False after logging why not.
bool loadDocument(const std::string& text, const std::string& path, const std::string& defaultParams, Logger& log,
                  json& supplied) {
  // Supplied text takes full precedence: when it fails to parse, the configuration file is not
  // tried as a substitute.
  if (!text.empty()) {
    try {
      supplied = json::parse(text);
    } catch (const std::exception& e) {
      log.error("config string parse error {}", e.what());
      return false;
    }
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (in.is_open()) {
    try {
      supplied = json::parse(in);
    } catch (const std::exception& e) {
      log.error("config file parse error {}", e.what());
      return false;
    }
    return true;
  }
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  // A file that is present but cannot be opened, or whose status cannot be determined, is an
  // error. Falling back to defaults here would let the later save replace a configuration that
  // still exists.
  if (exists || ec) {
    log.error("Cannot read QuorlHarbent config file: {}", path);
    return false;
  }
  supplied = json::parse(defaultParams);
  // Overrides whatever pipeline the defaults name. Having this key also makes mergeDocument treat
  // the document as sectioned rather than flat.
  supplied["pipeline"] = "p3d";
  log.warn("QuorlHarbent config file missing, initializing defaults: {}", path);
  return true;
}

// A flat document of older releases: its keys go to their sections; "AI":
// false selects p3d.
bool mergeFlat(const json& supplied, json& merged, Logger& log) {
  // Checked before anything is copied, so a wrong type rejects the document in either pipeline
  // instead of only marking the p3d section invalid.
  if (auto it = supplied.find("auto_ground"); it != supplied.end() && !it->is_boolean()) {
    log.error("p3d.auto_ground must be a boolean");
    return false;
  }
  // Without an "AI" key the document means the ai pipeline. For example {"AI": false, "ground_y":
  // -120} becomes pipeline p3d with p3d.ground_y at -120, and the remaining keys keep their
  // defaults.
  std::string pipe = "ai";
  if (auto it = supplied.find("AI"); it != supplied.end()) {
    if (!it->is_boolean()) {
      log.error("Invalid legacy AI selector: {}", typeError(*it, "boolean"));
      return false;
    }
    if (!it->get<bool>()) pipe = "p3d";
  }
  merged["pipeline"] = pipe;
  // A null is copied as it stands and later fails its read. This differs from a sectioned
  // document, where merge_patch deletes the key and the default is used.
  for (const char* k : kCommonKeys)
    if (supplied.contains(k)) merged["common"][k] = supplied[k];
  for (const char* k : kAiKeys)
    if (supplied.contains(k)) merged["ai"][k] = supplied[k];
  for (const char* k : kFlatP3dKeys)
    if (supplied.contains(k)) merged["p3d"][k] = supplied[k];
  log.info("Loaded legacy flat QuorlHarbent config; saving it with pipeline/common/ai/p3d sections");
  return true;
}

// A sectioned document patched over the defaults; an X/Z work area still in
// p3d moves to common.
bool mergeSectioned(const json& supplied, json& merged, Logger& log) {
  auto p3d = supplied.find("p3d");
  bool badAuto = false;
  if (p3d != supplied.end()) {
    if (p3d->is_object()) {
      auto a = p3d->find("auto_ground");
      // The supplied document is examined rather than the merged one, because merge_patch would
      // delete a null auto_ground and the default would then silently take its place.
      badAuto = a != p3d->end() && !a->is_boolean();
    }
  } else if (auto a = supplied.find("auto_ground"); a != supplied.end()) {
    badAuto = !a->is_boolean();
  }
  if (badAuto) {
    log.error("p3d.auto_ground must be a boolean");
    return false;
  }
  // Follows JSON merge patch rules: objects merge key by key, other values replace, and null
  // removes. A section given as null or as a plain value therefore stops being an object here,
  // which mergeDocument checks afterwards.
  merged.merge_patch(supplied);
  bool moved = false;
  auto sc = supplied.find("common");
  for (const char* k : {"min_z", "max_z", "min_x", "max_x"}) {
    // Looks at the supplied common section, since the merged one already contains the defaults and
    // would make each bound appear to be given.
    const bool commonHas = sc != supplied.end() && sc->is_object() && sc->contains(k);
    if (!commonHas && merged["common"].is_object() && p3d != supplied.end() && p3d->is_object() && p3d->contains(k)) {
      merged["common"][k] = (*p3d)[k];
      moved = true;
    }
    // Erased even when common already had the bound, so the work area has one source. With
    // p3d.min_z at 400 and no common.min_z, common.min_z becomes 400 and the p3d copy disappears.
    if (merged["p3d"].is_object()) merged["p3d"].erase(k);
  }
  if (moved) log.info("Migrated QuorlHarbent X/Z work area from p3d to common");
  return true;
}

// The pipeline selector, "ai" or "p3d" in any case; empty after logging.
std::string pipelineOf(const json& merged, Logger& log) {
  auto it = merged.find("pipeline");
  if (it == merged.end() || !it->is_string()) {
    log.error("Invalid QuorlHarbent pipeline selector: {}",
              it == merged.end() ? std::string("key 'pipeline' not found") : typeError(*it, "string"));
    return std::string();
  }
  // An empty result can signal failure because the check below lets just "ai" and "p3d" through.
  std::string pipeline = lowerAscii(it->get<std::string>());
  if (pipeline != "ai" && pipeline != "p3d") {
    log.error("QuorlHarbent pipeline must be 'ai' or 'p3d', got {}", pipeline);
    return std::string();
  }
  return pipeline;
}

// Leg switches given in common win; otherwise a p3d document takes two_leg
// from its p3d section and always searches three legs.
bool settleLegs(const json& supplied, json& merged, bool isP3d, Logger& log) {
  try {
    auto sc = supplied.find("common");
    // One leg key in common is enough to switch off the p3d rule. The switches not given then keep
    // the value in the merged document, so {"two_leg": 1} alone leaves three_leg at its default.
    const bool suppliedLegs = sc != supplied.end() && sc->is_object() &&
                              (sc->contains("two_leg") || sc->contains("three_leg") || sc->contains("four_leg"));
    if (suppliedLegs) {
      // Normalises 0 and 1 to booleans, which readBool requires later. The supplied value is read,
      // so a null is rejected here although merge_patch had removed it.
      for (const char* k : {"two_leg", "three_leg", "four_leg"})
        if (sc->contains(k)) merged["common"][k] = legSwitch((*sc)[k]);
    } else if (isP3d) {
      // Indexing is valid because mergeDocument has already made sure that p3d is an object.
      // four_leg is not touched on this path.
      const json& p = merged["p3d"];
      merged["common"]["two_leg"] = p.contains("two_leg") ? legSwitch(p["two_leg"]) : false;
      merged["common"]["three_leg"] = true;
    }
  } catch (const std::exception& e) {
    log.error("Invalid QuorlHarbent leg selection: {}", e.what());
    return false;
  }
  merged["p3d"].erase("two_leg");
  return true;
}

// Failures are kept per section because setParam rejects a document only for common and for the
// section of the selected pipeline; an error in the other one is logged and does not block.
struct SectionValidity {
  bool common = true, ai = true, p3d = true;
};

// Every value read into the staging set (a missing key from the defaults);
// a value of the wrong type marks its section invalid.
Staged readStaged(const json& merged, const json& defaults, SectionValidity& valid, Logger& log) {
  Staged s;
  for (size_t i = 0; i < kP3dIntCount; ++i) s.p3dInts[i] = kP3dInts[i].stagingDefault;
  // Catches the error per key, so one pass logs each bad value instead of stopping at the first.
  // merged must have all three sections as objects before this runs.
  auto read = [&](const char* section, const char* key, bool& ok, auto&& fn) {
    const json& sec = merged[section];
    // Each key read below must exist in the default document: operator[] on a const JSON object
    // has no defined result for an absent key.
    const json& v = sec.contains(key) ? sec[key] : defaults[section][key];
    try {
      fn(v);
    } catch (const std::exception& e) {
      log.error("Invalid QuorlHarbent parameter {}.{}: {}", section, key, e.what());
      ok = false;
    }
  };
  read("ai", "model_path", valid.ai, [&](const json& v) { s.modelPath = readText(v); });
  read("ai", "min_accept_score", valid.ai, [&](const json& v) { s.minAcceptScore = readFloat(v); });
  read("ai", "min_pallet_width_mm", valid.ai, [&](const json& v) { s.th.min_pallet_width_mm = readDouble(v); });
  read("ai", "max_pallet_width_mm", valid.ai, [&](const json& v) { s.th.max_pallet_width_mm = readDouble(v); });
  read("ai", "min_pallet_height_mm", valid.ai, [&](const json& v) { s.th.min_pallet_height_mm = readDouble(v); });
  read("ai", "max_pallet_height_mm", valid.ai, [&](const json& v) { s.th.max_pallet_height_mm = readDouble(v); });
  read("ai", "structure_voxel_size_mm", valid.ai,
       [&](const json& v) { s.th.structure_voxel_size_mm = readDouble(v); });
  read("common", "orientation", valid.common, [&](const json& v) { s.orientation = readInt(v); });
  read("common", "R", valid.common, [&](const json& v) { s.R = readFloatArray(v); });
  read("common", "t", valid.common, [&](const json& v) { s.t = readFloatArray(v); });
  read("common", "fork_insert", valid.common, [&](const json& v) { s.forkInsert = readInt(v); });
  read("common", "fork_angle", valid.common, [&](const json& v) { s.forkAngle = readFloat(v); });
  read("common", "min_z", valid.common, [&](const json& v) { s.minZ = readInt(v); });
  read("common", "max_z", valid.common, [&](const json& v) { s.maxZ = readInt(v); });
  read("common", "min_x", valid.common, [&](const json& v) { s.minX = readInt(v); });
  read("common", "max_x", valid.common, [&](const json& v) { s.maxX = readInt(v); });
  for (size_t i = 0; i < kP3dIntCount; ++i) {
    // Both special cases only slot the non-integer keys into the document's order, which shows in
    // the order of error messages; the reads do not depend on each other.
    if (i == 3) read("p3d", "auto_ground", valid.p3d, [&](const json& v) { s.autoGround = readBool(v); });
    if (std::strcmp(kP3dInts[i].key, "max_legwidth_diff") == 0)
      read("p3d", "angle_limit", valid.p3d, [&](const json& v) { s.angleLimit = readFloat(v); });
    read("p3d", kP3dInts[i].key, valid.p3d, [&](const json& v) { s.p3dInts[i] = readInt(v); });
  }
  read("common", "two_leg", valid.common, [&](const json& v) { s.twoLeg = readBool(v); });
  read("common", "three_leg", valid.common, [&](const json& v) { s.threeLeg = readBool(v); });
  read("common", "four_leg", valid.common, [&](const json& v) { s.fourLeg = readBool(v); });
  return s;
}

// The AI section's score and geometry limits, every check evaluated.
bool aiValuesValid(const Staged& s, Logger& log) {
  bool ok = true;
  // The finiteness test is needed because NaN would pass both range comparisons. The limits
  // themselves are accepted.
  if (!std::isfinite(s.minAcceptScore) || s.minAcceptScore < 0.0f || s.minAcceptScore > 1.0f) {
    log.error("QuorlHarbent ai.min_accept_score must be between 0 and 1");
    ok = false;
  }
  for (double d :
       {s.th.min_pallet_width_mm, s.th.max_pallet_width_mm, s.th.min_pallet_height_mm, s.th.max_pallet_height_mm}) {
    if (!std::isfinite(d) || !(d > 0.0)) {
      log.error("QuorlHarbent AI geometry thresholds must be finite and greater than zero");
      ok = false;
      // One message covers all four dimensions, so the first bad one ends the loop.
      break;
    }
  }
  if (s.th.min_pallet_width_mm > s.th.max_pallet_width_mm || s.th.min_pallet_height_mm > s.th.max_pallet_height_mm) {
    log.error(
        "QuorlHarbent AI pallet dimensions must satisfy min_pallet_width_mm <= max_pallet_width_mm and "
        "min_pallet_height_mm <= max_pallet_height_mm");
    ok = false;
  }
  const double voxel = s.th.structure_voxel_size_mm;
  // Zero is a permitted special value outside the range: 0, 1 and 10 pass, while 0.5 and 10.5 are
  // refused.
  if (!std::isfinite(voxel) || !(voxel == 0.0 || (voxel >= 1.0 && voxel <= 10.0))) {
    log.error("QuorlHarbent ai.structure_voxel_size_mm must be 0 or between 1 and 10 mm");
    ok = false;
  }
  return ok;
}

// The cross-value rules, every check evaluated.
void validateStaged(const Staged& s, SectionValidity& valid, Logger& log) {
  // Runs after all reads, even failed ones, so rules on values that could not be read are judged
  // on their initial staging values. Flags are only ever cleared here, so an earlier type error
  // stays recorded.
  if (!s.twoLeg && !s.threeLeg && !s.fourLeg) {
    log.error("At least one common leg detection mode must be enabled");
    valid.common = false;
  }
  // Index 3 is multi_level in kP3dInts.
  if (s.autoGround && s.p3dInts[3] != 0) {
    log.error("p3d.auto_ground requires p3d.multi_level=0");
    valid.p3d = false;
  }
  if (s.R.size() != 3) {
    log.error("参数common.R必须包含三个角度：[pitch, yaw, roll]");
    valid.common = false;
  }
  if (s.t.size() != 3) {
    log.error("参数common.t必须包含三个平移量：[x, y, z]");
    valid.common = false;
  }
  // The comparisons are strict, so an empty range such as min_x equal to max_x is refused. Only
  // the Z range must be positive; X may span zero, as -980 to 980 does.
  if (s.minZ <= 0 || s.minZ >= s.maxZ || s.minX >= s.maxX) {
    log.error("QuorlHarbent common work area must satisfy 0 < min_z < max_z and min_x < max_x");
    valid.common = false;
  }
  if (!aiValuesValid(s, log)) valid.ai = false;
}

// The merged document with every section an object and the model bound;
// 1 after logging why not.
int mergeDocument(QuorlHarbent& qh, const std::string& text, const json& supplied, const json& defaults,
                  json& merged) {
  Logger& log = *qh.logger;
  merged = defaults;
  // One of these four keys makes the document sectioned, and flat keys beside it at the root are
  // then not read. An empty object has none of them, so it goes through mergeFlat and yields the
  // defaults with the ai pipeline.
  const bool sectioned = supplied.contains("pipeline") || supplied.contains("common") || supplied.contains("ai") ||
                         supplied.contains("p3d");
  if (!(sectioned ? mergeSectioned(supplied, merged, log) : mergeFlat(supplied, merged, log))) return 1;
  // merge_patch may have removed a section altogether.
  auto sectionIsObject = [&](const char* s) { return merged.contains(s) && merged[s].is_object(); };
  if (!sectionIsObject("common") || !sectionIsObject("ai") || !sectionIsObject("p3d")) {
    log.error("QuorlHarbent common, ai and p3d nodes must be objects");
    return 1;
  }
  // Importing a model from outside the repository is allowed only when the document did not arrive
  // as text; a text document has to name a model the repository can already resolve.
  if (!algPlatform::models::BindParameters(merged, kAlgorithm, qh.configDir, text.empty())) {
    // The built-in default path must not block a document on an instance with no model imported:
    // it binds no model instead.
    const json& mp = merged["ai"].contains("model_path") ? merged["ai"]["model_path"] : defaults["ai"]["model_path"];
    // Only the unchanged default path is forgiven. Any other path that does not resolve, or a
    // value that is not a string, rejects the document.
    if (!(mp.is_string() && mp == defaults["ai"]["model_path"])) return 1;
    merged["ai"]["model_path"] = "";
  }
  return 0;
}

// The staged values become the instance's; the AI limits only when valid.
void applyStaged(QuorlHarbent& qh, const Staged& s, bool isP3d, bool aiValid) {
  qh.alg_type = isP3d ? 1 : 0;
  // Bound once more because readStaged may have left the initial path after a failed read; a path
  // that is already bound resolves to itself.
  qh.modelPath = algPlatform::models::Bind(kAlgorithm, qh.configDir, s.modelPath, true);
  // In the p3d pipeline the ai section may be invalid, and then the previous score and thresholds
  // stay in force.
  if (aiValid) {
    qh.minAcceptScore = s.minAcceptScore;
    qh.aiThresholds = s.th;
  }
  // Keeps the two lowest bits, so any integer lands in 0 to 3: 5 becomes 1 and -1 becomes 3.
  qh.orientation = s.orientation & 3;
  // The copy has no bound of its own and relies on validateStaged having required exactly three
  // elements in R and t.
  std::copy(s.R.begin(), s.R.end(), qh.installationR.begin());
  std::copy(s.t.begin(), s.t.end(), qh.installationT.begin());
  qh.forkInsert = s.forkInsert;
  qh.forkAngle = s.forkAngle;
  qh.minZ = s.minZ;
  qh.maxZ = s.maxZ;
  qh.minX = s.minX;
  qh.maxX = s.maxX;
  qh.twoLeg = s.twoLeg;
  qh.threeLeg = s.threeLeg;
  qh.fourLeg = s.fourLeg;
  for (size_t i = 0; i < kP3dIntCount; ++i) qh.*(kP3dInts[i].member) = s.p3dInts[i];
  qh.autoGround = s.autoGround;
  qh.angleLimit = s.angleLimit;
  // Must follow the table loop, which would otherwise overwrite the floor. A thickness of 5 is
  // accepted, becomes 10, and is reported and saved as 10.
  qh.thickness = std::max(qh.thickness, 10);
  qh.barSearchY = std::max(qh.barSearchY, 16);
  qh.clearAIFrameLists();
}

}  // namespace

// Runs load, merge, leg settlement, staging and validation before it changes a setting. A rejected
// document returns 1, a model failure returns the code of initModel, and a failed save returns 2;
// in the last two cases the new settings are already in the instance.
int QuorlHarbent::setParam(const std::string& text) {
  json supplied;
  if (!loadDocument(text, getConfigFilePath(), defaultParams, *logger, supplied)) return 1;
  if (!supplied.is_object()) {
    logger->error("QuorlHarbent config root must be an object");
    return 1;
  }
  const json defaults = json::parse(defaultParams);
  // Saving is the default. The flag is taken from the supplied document, and with false the
  // settings apply to this instance without reaching the file.
  bool save = true;
  if (auto it = supplied.find("save"); it != supplied.end()) {
    if (!it->is_boolean()) {
      logger->error("QuorlHarbent save must be a boolean");
      return 1;
    }
    save = it->get<bool>();
  }
  json merged;
  if (mergeDocument(*this, text, supplied, defaults, merged) != 0) return 1;
  const std::string pipeline = pipelineOf(merged, *logger);
  if (pipeline.empty()) return 1;
  const bool isP3d = pipeline == "p3d";
  if (!settleLegs(supplied, merged, isP3d, *logger)) return 1;

  SectionValidity valid;
  const Staged s = readStaged(merged, defaults, valid, *logger);
  validateStaged(s, valid, *logger);
  // The section of the pipeline that is not selected has no say here.
  if (!valid.common || (!isP3d && !valid.ai) || (isP3d && !valid.p3d)) return 1;
  applyStaged(*this, s, isP3d, valid.ai);
  // Comes before the save, so settings whose model fails to initialise are not written to disk.
  if (int rc = initModel(); rc != 0) return rc;
  return save ? saveConfig() : 0;
}

// Builds the document in the layout setParam accepts, so its output can be fed back. It contains
// no save key, which means that loading the saved file saves it again.
std::shared_ptr<std::string> QuorlHarbent::getParam() {
  json doc = json::object();
  doc["pipeline"] = alg_type == 1 ? "p3d" : "ai";
  json common = json::object();
  common["orientation"] = orientation;
  common["R"] = {static_cast<double>(installationR[0]), static_cast<double>(installationR[1]),
                 static_cast<double>(installationR[2])};
  common["t"] = {static_cast<double>(installationT[0]), static_cast<double>(installationT[1]),
                 static_cast<double>(installationT[2])};
  common["fork_insert"] = forkInsert;
  common["fork_angle"] = static_cast<double>(forkAngle);
  // Comparing with zero yields a JSON boolean, the only form readBool takes.
  common["two_leg"] = twoLeg != 0;
  common["three_leg"] = threeLeg != 0;
  common["four_leg"] = fourLeg != 0;
  common["min_z"] = minZ;
  common["max_z"] = maxZ;
  common["min_x"] = minX;
  common["max_x"] = maxX;
  doc["common"] = std::move(common);
  json ai = json::object();
  ai["model_path"] = modelPath;
  // Rounding to six decimals removes the noise of widening a float: 0.1f would otherwise appear as
  // 0.10000000149011612 instead of 0.1.
  ai["min_accept_score"] = std::round(static_cast<double>(minAcceptScore) * 1000000.0) / 1000000.0;
  ai["min_pallet_width_mm"] = aiThresholds.min_pallet_width_mm;
  ai["max_pallet_width_mm"] = aiThresholds.max_pallet_width_mm;
  ai["min_pallet_height_mm"] = aiThresholds.min_pallet_height_mm;
  ai["max_pallet_height_mm"] = aiThresholds.max_pallet_height_mm;
  ai["structure_voxel_size_mm"] = aiThresholds.structure_voxel_size_mm;
  doc["ai"] = std::move(ai);
  json p3d = json::object();
  for (const auto& k : kP3dInts) p3d[k.key] = this->*(k.member);
  p3d["auto_ground"] = autoGround;
  p3d["angle_limit"] = static_cast<double>(angleLimit);
  doc["p3d"] = std::move(p3d);
  algPlatform::models::AddMetadata(doc, kAlgorithm, static_cast<bool>(model), modelStatus);
  // The replace handler substitutes invalid UTF-8, for instance in a model path, where the default
  // handler would throw.
  return std::make_shared<std::string>(doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Writes what the instance now holds, not the text it was given, so clamped values and the bound
// model path end up in the file. Returns 0, or 2 on failure.
int QuorlHarbent::saveConfig() {
  json doc = json::parse(*getParam());
  for (const char* k : kMetadataKeys) doc.erase(k);
  const std::string text = doc.dump(4, ' ', false, json::error_handler_t::replace) + "\n";
  const std::string path = getConfigFilePath();

  // A temporary file beside the old one, renamed over it once it is on disk:
  // a failed save never leaves a truncated configuration behind.
  std::string tmp = path + ".XXXXXX";
  // mkstemp replaces the six X characters in place, so it needs a writable buffer, and it creates
  // the file readable by its owner only.
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    logger->error("Cannot save config file: {}", path);
    return 2;
  }
  // The process mask can only be read by setting it, hence the second call to restore it. With a
  // mask of 022 the file gets mode 0644, as an ordinarily created file would.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  logger->info("FV_PARAM_SAVED:{}", text);
  bool ok = true;
  // write may take only part of the data, so the offset advances by what was accepted. An
  // interrupted call is repeated, and a result of zero counts as failure so the loop cannot spin.
  for (size_t off = 0; ok && off < text.size();) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name
  // pointing at an incomplete file.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even after an earlier
  // failure.
  ok = (::close(fd) == 0) && ok;
  ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    logger->error("Cannot save config file: {}", path);
    return 2;
  }
  logger->info("Config saved to: {}", path);
  return 0;
}

}  // namespace algPlatform_QH
