// Publisher "qx_fernovask" (alias "qx"): reports the slot states of the
// stock-state algorithm to a warehouse management system over HTTP, one POST
// per changed slot (or per slot, in continuous mode), with an alive report
// and a time request on threads of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ProtocolDescriptor.h"
#include "core/ResultDispatcherTypes.h"
#include "wire/QxReports.h"

namespace result_dispatcher {

class QxFernoVaskPublisher : public IProtocolPublisher {
 public:
  struct StockLink {
    std::string slot_name;
    bool has_height = false;
    double height_mm = 0;
    double hysteresis_mm = 50;
  };

  // The publisher's ways out of the process, replaceable by tests and
  // benchmarks: one HTTP exchange (true when a complete response came, its
  // body in *response), the system-clock setter and the clock the reports
  // read.
  struct Hooks {
    std::function<bool(const std::string& method, const std::string& host, int32_t port, const std::string& path,
                       const std::string& body, std::string* response)>
        http;
    std::function<void(int64_t seconds, int64_t microseconds)> set_clock;
    std::function<std::chrono::system_clock::time_point()> now;
  };

  // Reads the options, loads the slot file (its invalid JSON throws) and
  // starts the alive and time-sync threads.
  explicit QxFernoVaskPublisher(PublisherConfig config);
  QxFernoVaskPublisher(PublisherConfig config, Hooks hooks);
  ~QxFernoVaskPublisher() override;

  using IProtocolPublisher::publish;
  void publish(const std::string& algo, const std::string& result) override;

  static ProtocolDescriptor descriptor();

  // What the options gave, for callers that show or check them.
  struct Settings {
    std::string host, port_text, slot_state_path, alive_path, time_path;
    std::string sensor_id, supplier_id, slot_file, target_algo, send_mode;
    int32_t alive_interval_s = 60, time_sync_interval_s = 300;
    bool set_system_clock = false, report_dimensions = false;
    double high_hysteresis = 0, min_length = 0, min_width = 0, min_height = 0;
  };
  const Settings& settings() const { return s_; }
  std::vector<StockLink> stockLinks() const;
  std::vector<std::string> slotNames() const;

 private:
  void loadFernoVask();
  bool belowMinSize(const std::string& slot) const;
  void aliveLoop();
  void timeSyncLoop();
  // Sleeps whole seconds; false when stopped meanwhile.
  bool pause(int32_t seconds);
  int32_t port() const;

  PublisherConfig config_;
  Settings s_;
  Hooks hooks_;

  mutable std::mutex mutex_;  // everything below up to the counter
  std::vector<StockLink> links_;
  std::vector<std::string> slot_names_;
  std::map<std::string, int> last_states_;
  std::map<std::string, double> last_heights_;
  // length, width and height of each slot's last representative box
  std::map<std::string, qx::SlotSizes> sizes_;

  std::atomic<int64_t> request_counter_{0};
  std::atomic<bool> stop_{false};
  std::mutex stop_mutex_;  // with stop_cv_: the threads' pauses
  std::condition_variable stop_cv_;
  std::thread alive_thread_;
  std::thread time_thread_;
};

}  // namespace result_dispatcher
