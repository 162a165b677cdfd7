// The VREK-A dialect: "3D" + seat digit (+ optional bag-count digit) in, one
// fixed-slot text frame "3DA<n>" + K x "A<x>A<y>A<z>A<angle>" + "AOK" out.
// Pure functions apart from logging.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "wire/TcpMessageCodec.h"

namespace spdlog {
class logger;
}

namespace result_dispatcher {
namespace vreka {

struct Slot {
  int32_t x = 0, y = 0, z = 0, angle = 0;
};
using SlotTable = std::array<Slot, 6>;

// The slot count of the configuration ("slot_count", "default_bag_num"), 1 to 6.
int ConfigSlotCount(const TriggerConfig& config);
// The slot count of one reply: the request's bag count unless the trigger
// says "respect_request_bag_num" false.
int ReplySlotCount(const TcpTriggerRequest& request, const TriggerConfig& config);
std::string BuildFixedFrame(const SlotTable& slots, int count, int slot_count);
// Truncated toward zero, saturated at the 32-bit limits.
int32_t SaturatingTrunc(double v);

TcpTriggerRequest ParseRequest(const std::string& payload, const TriggerConfig& config, uint64_t fallback_id);
std::string BuildReply(const TcpTriggerRequest& request, const TriggerResponse& response, const TriggerConfig& config);
std::string BuildErrorReply(const TcpTriggerRequest& request, const std::string& error, const TriggerConfig& config);

}  // namespace vreka

std::shared_ptr<spdlog::logger> VrekALogger();
void RegistervrekACodec();

}  // namespace result_dispatcher
