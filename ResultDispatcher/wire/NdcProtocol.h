// The NDC vehicle-controller protocol as pure functions: the trigger's
// options and their checks, the vehicle-pose and path messages, the
// controller commands and replies, and the reading of a docking result.
// No state, no I/O, no logging.
#pragma once

#include <cstdint>
#include <string>

#include "core/ResultDispatcherTypes.h"

namespace result_dispatcher {
namespace ndc {

// x, y in metres, heading in radians.
struct Pose {
  double x = 0.0;
  double y = 0.0;
  double heading = 0.0;
};

struct Options {
  std::string host = "192.168.100.100";
  int32_t port = 502;
  int32_t control_mode = 0;  // 0 standard, 1 binary commands, 2 JSON commands
  int32_t speed = -300;      // mm/s
  double knot_distance = -0.22;
  double blind_distance = 1.0;
  int32_t request_timeout_ms = 60000;
  int32_t reconnect_ms = 1000;
  int32_t pallet_index = 0;
};

constexpr size_t kPoseMessageBytes = 36;
constexpr size_t kPathMessageBytes = 84;
constexpr size_t kBinaryCommandBytes = 8;

// Reply codes to a controller command.
constexpr int kReplyPathQueued = 0;
constexpr int kReplyNoPose = 1;
constexpr int kReplyBusyOrFailed = 2;

// Resets options to the defaults, then reads and checks them; false with the
// first rejection in error.
bool ParseOptions(const TriggerConfig& config, Options& options, std::string& error);
// Whether an NDC trigger with this configuration listens for controllers.
bool UsesControllerListener(const TriggerConfig& config);

// A 36-byte vehicle-pose message; pose untouched when false.
bool DecodeRequest(const std::string& frame, Pose& vehicle);
// The 84-byte path message; throws std::invalid_argument on a non-finite
// pose and std::out_of_range on a coordinate beyond 32-bit millimetres.
std::string EncodePath(const Pose& vehicle, const Pose& pallet, const Options& options);

// Whether one framed controller message is a camera-trigger command.
bool IsTriggerCommand(int32_t control_mode, const std::string& frame);
// The reply bytes for a command (empty in mode 0).
std::string ControllerReply(int32_t control_mode, int32_t code);

// The pallet pose of a docking result (forklift frame); false when unusable.
bool DecodePalletResult(const TriggerResponse& response, int32_t pallet_index, Pose& pallet);

}  // namespace ndc
}  // namespace result_dispatcher
