/*
 * Reports the occupancy of storage slots to an HTTP server, and from two background threads sends
 * a periodic alive report and asks for the time. publish() reads the slot states and box sizes out
 * of a result, applies the minimum sizes and posts one request per slot, in change mode only for
 * states that differ from the last delivered one. Slot names come from a file if one is
 * configured, otherwise from the results, and the alive report lists the same names. mutex_ guards
 * names, links and remembered states, while stop_mutex_ serves only the pauses of the threads.
 * Settings are filled in before the threads start and are read without a lock afterwards.
 */
#include "publishers/QxFernoVaskPublisher.h"

#include <sys/time.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/JsonLimits.h"
#include "core/ModuleLog.h"
#include "core/TextUtil.h"
#include "net/HttpClient.h"
#include "rules/RuleEngine.h"
#include "wire/QxReports.h"

namespace result_dispatcher {

using nlohmann::json;

namespace {

const ModuleLogger QxLogger("ResultDispatcherQX");

// The fallback stands in only for an absent key; a key with an empty value yields the empty
// string.
std::string Option(const OptionMap& options, const char* key, const std::string& fallback) {
  const auto it = options.find(key);
  return it == options.end() ? fallback : it->second;
}

// True for "1", "true", "yes", "on" in any case; absent or anything else false.
bool OptionBool(const OptionMap& options, const char* key, bool fallback) {
  const auto it = options.find(key);
  if (it == options.end()) return fallback;
  const std::string v = text::LowerAscii(it->second);
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Unreadable text gives the fallback, and values below 1 become 1. A pause of 0 seconds would let
// the loops send requests without a break.
int32_t OptionInterval(const OptionMap& options, const char* key, int32_t fallback) {
  int32_t v = fallback;
  const auto it = options.find(key);
  if (it != options.end() && !text::LeadingInt32(it->second, &v)) v = fallback;
  return v < 1 ? 1 : v;
}

// Absent or unreadable values give 0, which switches off the limit or hysteresis that the option
// sets.
double OptionDouble(const OptionMap& options, const char* key) {
  double v = 0;
  const auto it = options.find(key);
  if (it == options.end() || !text::LeadingDouble(it->second, &v)) return 0;
  return v;
}

bool HttpDefault(const std::string& method, const std::string& host, int32_t port, const std::string& path,
                 const std::string& body, std::string* response) {
  return HttpExchange(method, host, port, path, body, response);
}

// Takes the time since the Unix epoch in two parts: 1.5 seconds is 1 and 500000.
void SetSystemClock(int64_t seconds, int64_t microseconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>(microseconds);
  (void)settimeofday(&tv, nullptr);  // its failure (no privilege) is not ours to report
}

// Element i of a valid box as a double.
double BoxValue(const json& box, size_t i) { return box[i].get<double>(); }

}  // namespace

QxFernoVaskPublisher::QxFernoVaskPublisher(PublisherConfig config) : QxFernoVaskPublisher(std::move(config), Hooks{}) {}

QxFernoVaskPublisher::QxFernoVaskPublisher(PublisherConfig config, Hooks hooks)
    : config_(std::move(config)), hooks_(std::move(hooks)) {
  // Hooks left empty get the real HTTP call, system clock and clock setter, so a caller can
  // replace just the ones it needs.
  if (!hooks_.http) hooks_.http = HttpDefault;
  if (!hooks_.set_clock) hooks_.set_clock = SetSystemClock;
  if (!hooks_.now) hooks_.now = [] { return std::chrono::system_clock::now(); };
  const OptionMap& o = config_.options;
  s_.host = Option(o, "target_ip", config_.host);
  // Port 9001 is a placeholder that hands over to target_port. The port stays text here and is
  // checked by port() when it is needed.
  s_.port_text = config_.port == 9001 ? Option(o, "target_port", "8080") : std::to_string(config_.port);
  s_.slot_state_path = Option(o, "interface_name", Option(o, "slot_state_interface", "/qx/sensor/slotState"));
  s_.alive_path = Option(o, "alive_interface", "/qx/sensor/aliveReport");
  s_.time_path = Option(o, "time_interface", "/qx/sensor/timeReq");
  s_.sensor_id = Option(o, "sensor_id", "");
  s_.supplier_id = Option(o, "supplier_id", "");
  s_.slot_file = Option(o, "ferno_vask_path", "");
  s_.target_algo = Option(o, "target_algo", "FernoVask");
  s_.send_mode = Option(o, "alg_result_send_mode", "change");
  if (s_.send_mode != "change" && s_.send_mode != "continuous") s_.send_mode = "change";
  s_.alive_interval_s = OptionInterval(o, "uptime_interval", 60);
  s_.time_sync_interval_s = OptionInterval(o, "time_sync_interval", 300);
  s_.set_system_clock = OptionBool(o, "time_sync_set_system", false);
  // the newer key wins when both are given
  s_.report_dimensions = OptionBool(o, "report_dimensions", OptionBool(o, "report_height", false));
  s_.high_hysteresis = OptionDouble(o, "high_hysteresis");
  s_.min_length = OptionDouble(o, "min_length");
  s_.min_width = OptionDouble(o, "min_width");
  s_.min_height = OptionDouble(o, "min_height");
  // Runs before the threads exist: it may throw, and the first alive report already needs the
  // names.
  loadFernoVask();
  QxLogger(spdlog::level::info, "QxFernoVaskPublisher start target={}:{} algo={} mode={} slots={} sensor_id={}",
           s_.host, s_.port_text, s_.target_algo, s_.send_mode, slotNames().size(), s_.sensor_id);
  alive_thread_ = std::thread([this] { aliveLoop(); });
  // If the second thread cannot start, the destructor will not run for this half-built object. The
  // first thread must therefore be stopped and joined here, because destroying a joinable
  // std::thread ends the process.
  try {
    time_thread_ = std::thread([this] { timeSyncLoop(); });
  } catch (...) {
    stop_ = true;
    stop_cv_.notify_all();
    alive_thread_.join();
    throw;
  }
}

QxFernoVaskPublisher::~QxFernoVaskPublisher() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stop_ = true;
  }
  // Both loops wait on this one condition variable, so both must be woken. A request already under
  // way is finished before its join returns.
  stop_cv_.notify_all();
  if (alive_thread_.joinable()) alive_thread_.join();
  if (time_thread_.joinable()) time_thread_.join();
}

ProtocolDescriptor QxFernoVaskPublisher::descriptor() {
  ProtocolDescriptor d;
  d.type = "qx_fernovask";
  d.aliases = {"qx"};
  d.display_name = "QX 库位转发 (HTTP)";
  d.description = "QX 库位转发 (HTTP)";
  d.algorithms = {"FernoVask"};
  d.category = "wms";
  // The defaults listed here are text for display and repeat those the constructor applies, so a
  // change to one needs the same change in the other.
  d.fields = {
      {"interface_name", "库位状态上报接口", "string", "/qx/sensor/slotState", false, "别名 slot_state_interface"},
      {"alive_interface", "心跳接口", "string", "/qx/sensor/aliveReport", false, ""},
      {"time_interface", "对时接口(GET)", "string", "/qx/sensor/timeReq", false, ""},
      {"sensor_id", "传感器/相机标识", "string", "", false, "空=不上报心跳/对时"},
      {"supplier_id", "供应商标识", "string", "", false, "心跳上报需要"},
      {"target_algo", "监听的算法名", "string", "FernoVask", false, ""},
      {"alg_result_send_mode", "发送模式", "string", "change", false, "change=变化才发 / continuous=持续发"},
      {"uptime_interval", "心跳间隔(秒)", "int", "60", false, ""},
      {"time_sync_interval", "对时间隔(秒)", "int", "300", false, ""},
      {"time_sync_set_system", "写回系统时间", "bool", "false", false, "需管理员"},
      {"high_hysteresis", "高库位高度回差(mm)", "double", "0", false, ""},
      {"report_dimensions", "直接上报长宽高", "bool", "false", false,
       "true=每次库位状态都带 length/width/height(算法明细 index 3/4/5)，兼容旧键 report_height"},
      {"min_length", "最小长度过滤(mm)", "double", "0", false, "检出长度小于该值→该库位直接按未占用上报；0=不过滤"},
      {"min_width", "最小宽度过滤(mm)", "double", "0", false, "检出宽度小于该值→该库位直接按未占用上报；0=不过滤"},
      {"min_height", "最小高度过滤(mm)", "double", "0", false, "检出高度小于该值→该库位直接按未占用上报；0=不过滤"},
      {"ferno_vask_path", "ferno_vask.json 路径", "string", "", false, "可选，仅高库位高度上报时需要"},
  };
  return d;
}

std::vector<QxFernoVaskPublisher::StockLink> QxFernoVaskPublisher::stockLinks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return links_;
}

// Locks mutex_ and returns a copy. It must not be called with mutex_ held, as the mutex is not
// recursive.
std::vector<std::string> QxFernoVaskPublisher::slotNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slot_names_;
}

// An unreadable file or one without a storage_targets object only logs a warning and leaves the
// names empty. Text that nests too deep or is not valid JSON throws, and the publisher is not
// created.
void QxFernoVaskPublisher::loadFernoVask() {
  if (s_.slot_file.empty()) return;  // slot names come from the results
  std::ifstream in(s_.slot_file, std::ios::binary);
  if (!in) {
    QxLogger(spdlog::level::warn, "QxFernoVaskPublisher cannot open ferno_vask {}", s_.slot_file);
    return;
  }
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!JsonTextDepthWithin(content)) throw std::runtime_error("ferno_vask file nests too deep: " + s_.slot_file);
  const json root = json::parse(content);  // invalid JSON fails the construction
  const auto targets = root.is_object() ? root.find("storage_targets") : root.end();
  if (!root.is_object() || targets == root.end() || !targets->is_object()) {
    QxLogger(spdlog::level::warn, "QxFernoVaskPublisher storage_targets missing in {}", s_.slot_file);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  links_.clear();
  slot_names_.clear();
  for (auto it = targets->begin(); it != targets->end(); ++it) {
    const std::string& key = it.key();
    if (key.empty()) continue;
    StockLink link;
    // A key is a slot name, optionally followed by two underscores and a height in mm: "A01__1500"
    // gives slot A01 with height 1500, "A01" a slot without one. If no number follows the
    // underscores, the slot is kept without a height.
    const size_t sep = key.find("__");
    if (sep == std::string::npos) {
      link.slot_name = key;
    } else {
      link.slot_name = key.substr(0, sep);
      double h = 0;
      link.has_height = text::LeadingDouble(key.substr(sep + 2), &h);
      link.height_mm = link.has_height ? h : 0;
    }
    // A key such as "__1500" has no name before the separator and is skipped.
    if (link.slot_name.empty()) continue;
    if (link.has_height && s_.high_hysteresis > 0) link.hysteresis_mm = s_.high_hysteresis;
    links_.push_back(link);
    slot_names_.push_back(link.slot_name);
  }
}

// Judges by the sizes remembered from an earlier result, for results that bring no boxes. A slot
// with no remembered size is not below the minimum, and a size equal to the minimum passes.
bool QxFernoVaskPublisher::belowMinSize(const std::string& slot) const {
  if (!(s_.min_length > 0 || s_.min_width > 0 || s_.min_height > 0)) return false;
  const auto it = sizes_.find(slot);
  if (it == sizes_.end()) return false;
  const qx::SlotSizes& z = it->second;
  return (s_.min_length > 0 && s_.min_length > z.length) || (s_.min_width > 0 && s_.min_width > z.width) ||
         (s_.min_height > 0 && s_.min_height > z.height);
}

int32_t QxFernoVaskPublisher::port() const {
  int32_t p = 0;
  // an unreadable or impossible port fails every request at once
  if (!text::LeadingInt32(s_.port_text, &p) || p < 0 || p > 65535) return 0;
  return p;
}

void QxFernoVaskPublisher::publish(const std::string& algo, const std::string& result) {
  if (algo != s_.target_algo) return;
  if (!JsonTextDepthWithin(result)) return;
  // Parses without exceptions; invalid text comes back as a discarded value and the result is
  // ignored.
  const json root = json::parse(result, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return;
  const auto fv = root.find("FV");
  // The slots may sit inside an "FV" object or directly at the top level; both forms are read
  // alike from here on.
  const json& res = fv != root.end() && fv->is_object() ? *fv : root;

  // Fetched before mutex_ is taken below, since slotNames() locks it itself.
  std::vector<std::string> names = slotNames();
  const bool fromResults = s_.slot_file.empty();
  if (fromResults) {
    std::vector<std::string> found;
    for (auto it = res.begin(); it != res.end(); ++it) {
      if (fernovask::IsSlot(it.key(), it.value())) found.push_back(it.key());
    }
    // A result without any slot keeps the names learned earlier, so the alive report does not lose
    // them.
    if (!found.empty()) names.swap(found);
  }

  // Held to the end, through the requests too, so results are compared and sent one after another.
  // Alive reports wait here for their slot names.
  std::lock_guard<std::mutex> lock(mutex_);
  if (fromResults && !names.empty()) slot_names_ = names;

  // one state per slot of this result; negative states are neither reported
  // nor kept
  std::map<std::string, int> states;
  const bool minimums = s_.min_length > 0 || s_.min_width > 0 || s_.min_height > 0;
  for (const std::string& name : names) {
    // A name from the file that this result does not mention is passed over, not reported as free.
    const auto entry = res.find(name);
    if (entry == res.end() || !fernovask::IsSlot(name, *entry)) continue;
    int state = fernovask::LegacyState(*entry);
    if (state < 0) continue;
    // the slot's boxes (Details, read in place); those that pass, and those
    // that also meet every minimum
    const fernovask::DetailsView details = fernovask::FindDetails(res, name);
    std::vector<const json*> boxes, valid, kept;
    if (details.list) {
      for (const json& box : *details.list) boxes.push_back(&box);
    } else if (details.single) {
      boxes.push_back(details.single);
    }
    for (const json* b : boxes) {
      const json& box = *b;
      if (!fernovask::ValidBox(box)) continue;
      valid.push_back(b);
      // Elements 3, 4 and 5 of a box are length, width and height. A minimum of 0 is not checked.
      if (minimums && ((s_.min_length > 0 && BoxValue(box, 3) < s_.min_length) ||
                       (s_.min_width > 0 && BoxValue(box, 4) < s_.min_width) ||
                       (s_.min_height > 0 && BoxValue(box, 5) < s_.min_height)))
        continue;
      kept.push_back(b);
    }
    // the representative of kept, else of all details: the first box of the
    // largest volume among those that pass (RepresentativeBox's rule,
    // without copying the boxes)
    const json* rep = nullptr;
    // Starts below zero so that a box of volume 0 can still be chosen. The strict comparison keeps
    // the first of equals: 200 x 50 x 50 does not replace an earlier 100 x 100 x 50.
    double best = -1.0;
    for (const json* box : kept.empty() ? valid : kept) {
      const double volume = BoxValue(*box, 3) * BoxValue(*box, 4) * BoxValue(*box, 5);
      if (volume > best) {
        best = volume;
        rep = box;
      }
    }
    // An object entry replaces what was known, so its old size goes even if no valid box follows.
    // Entries of other types keep the remembered size, which belowMinSize() needs.
    if (entry->is_object()) sizes_.erase(name);
    if (rep) sizes_[name] = {BoxValue(*rep, 3), BoxValue(*rep, 4), BoxValue(*rep, 5)};
    // Boxes were found but none meets the minimums: the slot counts as free. With min_height 100
    // and a single box 80 high, state 1 becomes 0, while the size of 80 is still remembered for
    // later results without boxes.
    if (!valid.empty()) {
      if (state > 0 && kept.empty()) state = 0;
    } else if (!entry->is_object() && state > 0 && belowMinSize(name)) {
      state = 0;
    }
    states[name] = state;
  }

  const int32_t p = port();
  const bool change = s_.send_mode == "change";
  // Starts as the states of this result and is corrected below for failed requests. Slots absent
  // from the result drop out and count as new when they return.
  std::map<std::string, int> next = states;
  for (const auto& slot : states) {
    const std::string& name = slot.first;
    const auto last = last_states_.find(name);
    if (change && last != last_states_.end() && last->second == slot.second) continue;
    const int64_t id = ++request_counter_;
    qx::SlotSizes sizes;
    bool withSizes = false;
    const auto remembered = sizes_.find(name);
    if (remembered != sizes_.end()) {
      sizes = remembered->second;
      if (s_.report_dimensions) {
        withSizes = true;
      } else {
        const StockLink* link = nullptr;
        for (const StockLink& l : links_) {
          if (l.slot_name == name) {
            link = &l;
            break;
          }
        }
        // Without report_dimensions, sizes go along only for a slot whose key carries a height and
        // whose box reaches it: at 1500, a box 1600 high is sent with its sizes and one 1400 high
        // without.
        if (link && link->has_height && sizes.height >= link->height_mm) {
          const auto reported = last_heights_.find(name);
          if (change && link->hysteresis_mm > 0 && reported != last_heights_.end() &&
              std::fabs(sizes.height - reported->second) < link->hysteresis_mm)
            continue;  // a high slot's height moved less than the hysteresis
          withSizes = true;
        }
      }
    }
    // Every state above 0 is sent as the same flag, although change detection compares the exact
    // numbers.
    const std::string body = qx::SlotStateBody(id, s_.sensor_id, name, slot.second > 0, qx::TimeText(hooks_.now()),
                                               withSizes ? &sizes : nullptr);
    std::string reply;
    if (hooks_.http("POST", s_.host, p, s_.slot_state_path, body, &reply)) {
      // Stores only heights that were delivered, so later comparisons are made against what the
      // server was last told.
      if (withSizes) last_heights_[name] = sizes.height;
    } else if (last != last_states_.end()) {
      next[name] = last->second;  // not delivered: the change goes out with the next result
    } else {
      // A first report that fails leaves no trace, so the slot is still new at the next result.
      // With an earlier state of 0 and a failed report of 1, the branch above keeps 0, and the
      // next 1 again counts as a change.
      next.erase(name);
    }
  }
  // Swapped in only after the loop, which reads last_states_ and holds iterators into it.
  last_states_.swap(next);
}

// True once the full time has passed, false as soon as a stop is requested; the loops end on
// false.
bool QxFernoVaskPublisher::pause(int32_t seconds) {
  std::unique_lock<std::mutex> lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stop_.load(); });
}

// Sends the first report at once and then one after each pause. Both identifiers are needed;
// without them the thread only waits. A failed report is dropped, as the next one replaces it.
void QxFernoVaskPublisher::aliveLoop() {
  const int32_t p = port();
  while (!stop_) {
    if (!s_.sensor_id.empty() && !s_.supplier_id.empty()) {
      const std::string body = qx::AliveBody(s_.sensor_id, slotNames(), s_.supplier_id, qx::TimeText(hooks_.now()));
      std::string reply;
      (void)hooks_.http("POST", s_.host, p, s_.alive_path, body, &reply);
    }
    if (!pause(s_.alive_interval_s)) break;
  }
}

// Asks at once and then after each pause, provided a sensor identifier is set. The reply is logged
// in any case, but the clock is touched only if time_sync_set_system is on and the reply can be
// read as a time.
void QxFernoVaskPublisher::timeSyncLoop() {
  const int32_t p = port();
  while (!stop_) {
    if (!s_.sensor_id.empty()) {
      std::string reply;
      if (hooks_.http("GET", s_.host, p, qx::TimeRequestPath(s_.time_path, s_.sensor_id), "", &reply) &&
          !reply.empty()) {
        QxLogger(spdlog::level::info, "QxFernoVaskPublisher timeReq resp={}", reply);
        qx::ClockSetting clock;
        if (s_.set_system_clock && qx::ReadTimeReply(reply, &clock))
          hooks_.set_clock(clock.seconds, clock.microseconds);
      }
    }
    if (!pause(s_.time_sync_interval_s)) break;
  }
}

}  // namespace result_dispatcher
