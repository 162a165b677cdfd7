/*
 * Formats stock reports for sending and reads a clock value from a reply. The two body builders
 * take the time as ready text, which TimeText can supply, and return compact JSON in which bytes
 * that are not UTF-8 are replaced. TimeRequestPath builds the query that asks for the time, and
 * ReadTimeReply splits the answer into seconds and microseconds. Nothing is shared between the
 * calls, so they may run in any order.
 */
#include "wire/QxReports.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "core/TextUtil.h"

namespace result_dispatcher {
namespace qx {

std::string TimeText(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long milli = static_cast<long>(ms % 1000);
  if (milli < 0) {  // before 1970: the second below, positive milliseconds
    // At -1 ms the division gives 0 s and -1 ms; this turns it into second -1 and 999 ms.
    milli += 1000;
    --secs;
  }
  std::tm tmv{};
  localtime_r(&secs, &tmv);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv);
  char frac[8];
  std::snprintf(frac, sizeof(frac), ".%03ld", milli);
  return std::string(buf, n) + frac;
}

std::string SlotStateBody(int64_t request_id, const std::string& sensor_id, const std::string& slot_name, bool stock,
                          const std::string& time, const SlotSizes* sizes) {
  // nlohmann::json sorts its keys, so sizes added later still land in ascending order.
  nlohmann::json body = {
      {"reqId", request_id}, {"sensorId", sensor_id}, {"slotName", slot_name}, {"stock", stock}, {"time", time}};
  if (sizes) {
    body["length"] = sizes->length;
    body["width"] = sizes->width;
    body["height"] = sizes->height;
  }
  // ids and names come from configuration and results: never fail on bytes
  // that are not UTF-8
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string AliveBody(const std::string& sensor_id, const std::vector<std::string>& slot_names,
                      const std::string& supplier_id, const std::string& time) {
  const nlohmann::json body = {
      {"sensorId", sensor_id}, {"slotNames", slot_names}, {"supplierId", supplier_id}, {"time", time}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string TimeRequestPath(const std::string& path, const std::string& sensor_id) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out = path + "?sensorId=";
  out.reserve(out.size() + sensor_id.size() * 3);
  // Unsigned, so bytes from 0x80 up index the hex table correctly: 0xE9 becomes "%E9".
  for (unsigned char c : sensor_id) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool ReadTimeReply(const std::string& body, ClockSetting* out) {
  int64_t ms = 0;
  if (!text::LeadingInt64(body, &ms) || ms <= 0) return false;
  out->seconds = ms / 1000;
  // For 1700000000123 this gives 1700000000 s and 123000 µs.
  out->microseconds = (ms % 1000) * 1000;
  return true;
}

}  // namespace qx
}  // namespace result_dispatcher
