// The stock-state reports to a warehouse management system: slot-state and
// alive bodies (compact JSON, keys in ascending order), the time request's
// path and the reading of its reply. Pure functions, shared by the
// publisher, its tests, benchmark and fuzz target.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace result_dispatcher {
namespace qx {

struct SlotSizes {
  double length = 0;
  double width = 0;
  double height = 0;
};

// Local time "YYYY-MM-DD hh:mm:ss.mmm".
std::string TimeText(std::chrono::system_clock::time_point when);

// {"height","length","reqId","sensorId","slotName","stock","time","width"};
// the three sizes only when sizes is given.
std::string SlotStateBody(int64_t request_id, const std::string& sensor_id, const std::string& slot_name, bool stock,
                          const std::string& time, const SlotSizes* sizes);

// {"sensorId","slotNames","supplierId","time"}.
std::string AliveBody(const std::string& sensor_id, const std::vector<std::string>& slot_names,
                      const std::string& supplier_id, const std::string& time);

// path + "?sensorId=" + the id, percent-encoded outside the unreserved
// characters (A-Z a-z 0-9 - . _ ~), so a blank or "&" cannot break the
// request.
std::string TimeRequestPath(const std::string& path, const std::string& sensor_id);

struct ClockSetting {
  int64_t seconds = 0;
  int64_t microseconds = 0;
};

// A reply of N milliseconds since 1970 (a leading decimal integer, read as
// strtoll does): seconds N / 1000, microseconds (N mod 1000) * 1000. False
// when no number starts the text, it does not fit 64 bits, or N <= 0.
bool ReadTimeReply(const std::string& body, ClockSetting* out);

}  // namespace qx
}  // namespace result_dispatcher
