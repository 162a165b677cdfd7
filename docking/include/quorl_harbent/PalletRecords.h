// Value records exchanged by every part of the docking library: poses in
// camera coordinates (mm, degrees), result entries, ground estimation, and
// the result codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace algPlatform_QH {

// Holds the plain values that describe a pallet detection, from a single leg point up to a full
// result entry. An entry nests a pose, the pose nests its crossbeam measurement, and both entry
// and pose carry a code from this enum. They store it as int32_t, so a value outside the enum,
// such as the pose's initial -99, is representable. Zero is the sole success value, and the search
// at the end relies on that.
enum PalletErrorCode : int32_t {
  PALLET_OK = 0,
  PALLET_NO_DATA = -1,
  PALLET_FEW_LEGS = -2,
  PALLET_FEW_LEG_CANDIDATES = -3,
  PALLET_NO_GROUND = -4,
  PALLET_NO_BARS = -5,
  PALLET_NO_SEGMENT = -6,
  PALLET_LEG_WIDTH_MISMATCH = -7,
  PALLET_EXCESSIVE_INCLINE = -8,
  PALLET_FEW_LEGS_DOUBLE = -11,
  PALLET_NO_BARS_DOUBLE = -15,
  PALLET_TOO_CLOSE = -20,
  PALLET_TOO_FAR = -21,
  PALLET_OUTSIDE_LATERAL_RANGE = -22,
  ANGLE_EXCEEDED = -23,
  PALLET_DETECTION_INCOMPLETE = -100,
  PALLET_AI_PREPROCESSING_FAILED = -1000,
  PALLET_AI_INFERENCE_FAILED = -1001,
  PALLET_AI_NO_INSTANCE = -1002,
  PALLET_AI_MODEL_SCORE_TOO_LOW = -1101,
  PALLET_AI_MASK_INVALID = -1102,
  PALLET_AI_MASK_TOO_SMALL = -1103,
  PALLET_AI_MASK_XYZ_FUSION_FAILED = -1201,
  PALLET_AI_VALID_XYZ_TOO_FEW = -1202,
  PALLET_AI_DEPTH_COVERAGE_TOO_LOW = -1203,
  PALLET_AI_FILTERED_CLOUD_TOO_SMALL = -1204,
  PALLET_AI_WORK_AREA_COVERAGE_TOO_LOW = -1205,
  PALLET_AI_REFERENCE_OUT_OF_WORK_AREA = -1206,
  PALLET_AI_FRONT_PLANE_NOT_FOUND = -1301,
  PALLET_AI_FRONT_NORMAL_SUPPORT_TOO_LOW = -1302,
  PALLET_AI_PALLET_WIDTH_TOO_SMALL = -1303,
  PALLET_AI_PALLET_HEIGHT_TOO_SMALL = -1304,
  PALLET_AI_PALLET_WIDTH_TOO_LARGE = -1305,
  PALLET_AI_PALLET_HEIGHT_TOO_LARGE = -1306,
  PALLET_AI_MULTI_INSTANCE_CONFLICT = -1307,
  PALLET_AI_THREE_LEG_SLICES_TOO_FEW = -1401,
  PALLET_AI_LEG_SUPPORT_TOO_LOW = -1402,
  PALLET_AI_LEG_SPACING_ASYMMETRIC = -1403,
  PALLET_AI_REFINED_PLANE_NOT_FOUND = -1501,
  PALLET_AI_LEG_PLANE_RESIDUAL_TOO_LARGE = -1502,
  PALLET_AI_CROSSBEAM_CANDIDATES_TOO_FEW = -1601,
  PALLET_AI_CROSSBEAM_FIT_FAILED = -1602,
  PALLET_AI_CROSSBEAM_COVERAGE_TOO_LOW = -1603,
  PALLET_AI_GEOMETRY_INTERNAL_ERROR = -1699,
};

// The fixed name of a code: empty for 0, "PALLET_UNKNOWN_ERROR" outside the table.
std::string PalletErrorCodeName(int32_t code);

struct Point3f {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};

// The beam and its height have separate flags, so a reader must test height_valid on its own
// before using the height.
struct CrossbeamMeasurement {
  bool beam_valid = false;
  bool height_valid = false;
  std::string height_source = "unknown";
  std::string height_reference = "unknown";
  std::array<Point3f, 2> reference_points{};  // left, right
};

struct PalletPose {
  float x = 0.0f, y = 0.0f, z = 0.0f;  // mm
  float yaw = 0.0f;                    // degrees
  float pitch = 0.0f;
  // Starts at a value that is neither success nor an enum member, so a pose nobody filled in
  // cannot pass for a good one.
  int32_t code = -99;
  float roll = 0.0f;
  int32_t leg_count = 3;
  // There is room for four legs while leg_count starts at 3, so the array size must not be taken
  // as the number of legs.
  std::array<Point3f, 4> leg_centers{};
  std::array<float, 4> leg_widths{};
  int32_t cargo_points = 0;  // more than 99: loaded
  CrossbeamMeasurement crossbeam;
};

struct DetectionBox {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// Forklift pose: x, y, z (mm), yaw, pitch, roll (radians).
using ForkliftPose = std::array<float, 6>;

// Unlike the nested pose, whose code starts at -99, the entry's own code starts at 0. A default
// entry therefore counts as valid until a failure code is written to it.
struct PalletInstanceResult {
  size_t instance_id = 0;
  std::string pallet_type;
  int32_t class_index = 0;
  float model_score = 0.0f;
  int32_t code = 0;
  std::string pose_level;
  bool beam_valid = false;
  DetectionBox detection_box;
  float width_mm = 0.0f, height_mm = 0.0f;
  PalletPose pose;
  // Angles here are in radians, those in pose above are in degrees; convert when moving values
  // between them.
  ForkliftPose forklift_pose{};
  bool is_onload = false;
};

// The optionals keep "no height" apart from a real height of 0 mm, so test them before reading.
struct GroundEstimation {
  bool enabled = false;
  bool valid = false;
  std::optional<float> estimated_y_mm;
  std::optional<float> used_y_mm;
};

template <typename It>
It findFirstValidInstanceResult(It first, It last) {
  // Tests the entry's own code, not pose.code, and keeps the range's order: codes -1002, 0, 0
  // yield the second entry. An empty range or one without a 0 yields last, which the caller must
  // rule out before dereferencing.
  for (; first != last; ++first)
    if (first->code == 0) return first;
  return last;
}

}  // namespace algPlatform_QH
