// Trigger "ndc": a TCP client of an NDC vehicle controller. Each usable
// vehicle pose (control mode 0), or a camera-trigger command of a commanding
// controller connected to our listener (modes 1 and 2), runs two docking
// recognitions; their mean pallet pose becomes the path sent back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/ProtocolDescriptor.h"
#include "core/RateLimitedWarner.h"
#include "core/ResultDispatcherTypes.h"
#include "core/TriggerTaskExecutor.h"
#include "net/EventLoopRunner.h"
#include "wire/ByteFraming.h"
#include "wire/NdcProtocol.h"

namespace result_dispatcher {

class NdcTrigger : public ITriggerProtocol {
 public:
  using Clock = std::chrono::steady_clock;

  // What a recognition task hands back to the event loop.
  struct Record {
    uint64_t generation = 0;
    uint64_t conn_id = 0;
    Clock::time_point deadline;
    std::string path;  // empty: no path could be made
  };

  struct State : std::enable_shared_from_this<State> {
    TriggerConfig config;
    ndc::Options options;
    TriggerHandler handler;
    std::atomic<bool> running{false};
    std::unique_ptr<trigger_runtime::TriggerTaskExecutor> executor;

    // Event-loop thread only.
    mg_connection* server = nullptr;
    bool connected = false;
    bool pose_pending = false;
    bool in_flight = false;
    std::set<uint64_t> controllers;
    uint64_t generation = 0;
    uint64_t requesting_id = 0;
    ndc::Pose pose;
    Clock::time_point pose_expiry;
    Clock::time_point next_connect;
    Clock::time_point connect_deadline;
    // The vehicle link is logged when it changes: the first failed attempt,
    // then each connect and each loss, not the retries after them.
    bool link_down_logged = false;
    std::string connect_error;  // of the attempt under way
    // Controllers refused over the limit since the last line about them.
    uint64_t refused_controllers = 0;
    Clock::time_point refusal_logged;
    // What each connection sent and is not cut yet; backlog: a controller
    // whose next frames wait for room for their replies (it is not read
    // meanwhile, so a faster sender is slowed by TCP).
    struct Inbox {
      explicit Inbox(const rule::FrameIn& rule) : reader(rule) {}
      rule::FrameReader reader;
      bool backlog = false;
    };
    std::map<uint64_t, Inbox> inbox;
    // Bytes of a connection not yet cut into a frame when it closed (made
    // by start).
    std::unique_ptr<RateLimitedWarner> held_back;

    std::mutex result_mutex;
    std::unique_ptr<Record> result;  // at most one completed record

    void event(mg_connection* c, int ev, void* ev_data);
    void request(mg_connection* c);
    // One pass of the loop before its wait.
    void pass(mg_mgr* mgr, mg_event_handler_t fn, void* fn_data);

   private:
    bool startTransaction(uint64_t conn_id);
    void finish(mg_mgr* mgr, const Record& record);
    void reply(mg_connection* c, int code);
    void cancel();
    void onRead(mg_connection* c);
    void readFrames(mg_connection* c, Inbox& in);
    bool takeFrame(mg_connection* c, const std::string& frame);
    void closeFor(mg_connection* c, const std::string& why);
    void accept(mg_connection* c);
    void serverClosed();
    void hold(mg_connection* c);
    void recognize(ndc::Pose vehicle, uint64_t generation, uint64_t conn_id, Clock::time_point deadline);
  };

  NdcTrigger() = default;
  ~NdcTrigger() override;
  NdcTrigger(const NdcTrigger&) = delete;
  NdcTrigger& operator=(const NdcTrigger&) = delete;

  bool start(const TriggerConfig& config, TriggerHandler handler) override;
  void stop() override;

  static ProtocolDescriptor descriptor();

 private:
  std::shared_ptr<State> state_;
  net::EventLoopRunner runner_;  // the event-loop thread
};

}  // namespace result_dispatcher
