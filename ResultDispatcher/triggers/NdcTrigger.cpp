/*
 * Turns vehicle poses received over an outgoing TCP connection into pallet paths sent back on it.
 * Bytes go from event through onRead and readFrames to takeFrame, which stores a pose or passes on
 * a controller's command. In mode 0 a stored pose starts a transaction by itself; otherwise a
 * command does. startTransaction hands the work to recognize on a worker thread, and pass later
 * gives its record to finish, which sends the path and the reply. The other State methods run from
 * loop callbacks and share fields without a lock; the record crosses threads under result_mutex.
 */
#include "triggers/NdcTrigger.h"

#include <cmath>
#include <exception>
#include <vector>

#include "core/ModuleLog.h"
#include "core/TextUtil.h"
#include "rules/RuleModel.h"
#include "wire/ByteFraming.h"

namespace result_dispatcher {
namespace {

// Bounds both a frame being assembled and what may wait in a send buffer, so changing it moves
// both limits.
constexpr size_t kMaxBufferedBytes = 4096;
constexpr int kPollMs = 20;
constexpr size_t kMaxControllers = 8;

const ModuleLogger Log("NDC");

rule::FrameIn Framing(const char* mode, int32_t length) {
  rule::FrameIn f;
  rule::SetFrameMode(f, mode);
  f.delimiter = "\n";
  f.length = length;
  f.length_bytes = 4;
  f.length_endian = "big";
  f.length_offset = 0;
  f.length_includes_header = false;
  f.include_header = false;
  f.max_bytes = kMaxBufferedBytes;
  f.strip_cr = true;
  return f;
}

std::string PeerText(const mg_connection* c) {
  char text[64];
  return mg_addr_str(&c->rem, text, sizeof(text));
}

// Looks a connection up by id because mongoose frees it on close, so a pointer kept during a
// recognition could dangle. One already closing counts as gone.
mg_connection* FindLive(mg_mgr* mgr, uint64_t id) {
  for (mg_connection* c = mgr->conns; c != nullptr; c = c->next) {
    if (c->id == id) return c->is_closing ? nullptr : c;
  }
  return nullptr;
}

}  // namespace

// ---- event loop ----

void NdcTrigger::State::cancel() {
  pose_pending = false;
  // A running transaction is not interrupted: it carries the generation it started with, and
  // finish withholds its path once the numbers differ. in_flight stays set until then, so no
  // second transaction can start meanwhile.
  ++generation;
}

void NdcTrigger::State::reply(mg_connection* c, int code) {
  // Null is normal here: finish has no controller to answer in mode 0, or when the one that asked
  // has gone.
  if (c == nullptr || c->is_closing) return;
  const std::string bytes = ndc::ControllerReply(options.control_mode, code);
  // readFrames takes a frame only with room for its reply and a
  // transaction's outcome, so the send buffer stays within its bound.
  if (!bytes.empty()) mg_send(c, bytes.data(), bytes.size());
}

bool NdcTrigger::State::startTransaction(uint64_t conn_id) {
  in_flight = true;
  // The pose is used up even if the executor refuses the task; another transaction then needs a
  // new pose.
  pose_pending = false;
  requesting_id = conn_id;
  const auto now = Clock::now();
  const auto by_timeout = now + std::chrono::milliseconds(config.timeout_ms);
  // The earlier limit wins: with timeout_ms 5000 and a pose that expires in 3000 ms, the deadline
  // is 3000 ms away.
  const auto deadline = pose_expiry < by_timeout ? pose_expiry : by_timeout;
  // The task shares ownership of the State, which therefore outlives a running recognition. Pose
  // and generation are copied because the loop may overwrite them while the worker runs.
  std::shared_ptr<State> self = shared_from_this();
  const ndc::Pose vehicle = pose;
  const uint64_t gen = generation;
  const bool queued = executor->TrySubmit(
      [self, vehicle, gen, conn_id, deadline]() { self->recognize(vehicle, gen, conn_id, deadline); });
  if (!queued) {
    in_flight = false;
    requesting_id = 0;
  }
  return queued;
}

void NdcTrigger::State::request(mg_connection* c) {
  const uint64_t id = c != nullptr ? c->id : 0;
  if (in_flight) {
    reply(c, ndc::kReplyBusyOrFailed);
  } else if (connected && pose_pending && Clock::now() < pose_expiry) {
    if (!startTransaction(id)) {
      reply(c, ndc::kReplyBusyOrFailed);
    } else if (c != nullptr) {
      hold(c);  // a controller that half-closes still gets the outcome
    }
  } else {
    // Clears a pose that has expired or has no connection to answer on. Nothing is in flight on
    // this branch, so the new generation invalidates no running work.
    cancel();
    reply(c, ndc::kReplyNoPose);
  }
}

void NdcTrigger::State::finish(mg_mgr* mgr, const Record& record) {
  // Cleared first, so that hold below can release the controller and an exception further on,
  // which start's wrapper around pass swallows, cannot leave the transaction in flight forever.
  requesting_id = 0;
  in_flight = false;
  mg_connection* controller = nullptr;
  if (record.conn_id != 0 && controllers.count(record.conn_id)) controller = FindLive(mgr, record.conn_id);
  bool queued = false;
  // The path goes out only if no newer pose, cancel or lost link came in between, the deadline
  // still stands and the asking controller, if there was one, is still there. It must also fit
  // whole: 4000 bytes waiting plus a path of 100 exceed 4096, so it is dropped and the controller
  // gets the failure code.
  if (record.generation == generation && connected && server != nullptr && !server->is_closing &&
      Clock::now() < record.deadline && !record.path.empty() &&
      server->send.len + record.path.size() <= kMaxBufferedBytes && (record.conn_id == 0 || controller != nullptr)) {
    queued = mg_send(server, record.path.data(), record.path.size());
  }
  // Success means the path entered the send buffer, not that the vehicle controller received it.
  reply(controller, queued ? ndc::kReplyPathQueued : ndc::kReplyBusyOrFailed);
  if (controller != nullptr) hold(controller);
  Log(spdlog::level::info, "NDC transaction completed, camera={}, generation={}, path_queued={}", config.default_target,
      record.generation, queued);
}

void NdcTrigger::State::pass(mg_mgr* mgr, mg_event_handler_t fn, void* fn_data) {
  const auto now = Clock::now();
  if (server == nullptr && now >= next_connect) {
    const std::string url = "tcp://" + options.host + ":" + std::to_string(options.port);
    server = mg_connect(mgr, url.c_str(), fn, fn_data);
    connect_deadline = now + std::chrono::milliseconds(config.timeout_ms);
    // Set before the outcome is known, so an mg_connect that returns null is also retried only
    // after reconnect_ms.
    next_connect = now + std::chrono::milliseconds(options.reconnect_ms);
  }
  // Closing an attempt that takes too long leads to MG_EV_CLOSE, where serverClosed clears server
  // and schedules the next one.
  if (server != nullptr && !connected && now > connect_deadline) server->is_closing = 1;
  std::unique_ptr<Record> done;
  {
    // The lock covers just the move, so the worker never waits for finish. One slot is enough
    // because in_flight admits a single transaction until its record is finished.
    std::lock_guard<std::mutex> lock(result_mutex);
    done = std::move(result);
  }
  if (done) finish(mgr, *done);
  // Comes after finish on purpose: a pose that arrived during a transaction stays pending and can
  // start in the same pass that ends the previous one.
  if (options.control_mode == 0 && pose_pending && !in_flight) {
    if (connected && Clock::now() < pose_expiry) {
      startTransaction(0);  // a refused task drops the pose
    } else {
      cancel();
    }
  }
}

// Closes a connection for what it sent, with the reason in the log; a
// controller still gets the answers to its commands before.
void NdcTrigger::State::closeFor(mg_connection* c, const std::string& why) {
  if (c == server) {
    c->is_closing = 1;
    Log(spdlog::level::warn, "NDC closing the vehicle controller connection {}:{}: {}", options.host, options.port,
        why);
  } else {
    c->is_draining = 1;
    Log(spdlog::level::warn, "NDC closing controller {}: {}", PeerText(c), why);
  }
  // Trouble with another controller leaves the running transaction valid; only the vehicle link or
  // the controller that asked invalidates it.
  if (c == server || (in_flight && c->id == requesting_id)) cancel();
}

void NdcTrigger::State::accept(mg_connection* c) {
  // Refused connections never enter controllers, so their later close event erases nothing there
  // and cancels nothing.
  if (controllers.size() < kMaxControllers) {
    controllers.insert(c->id);
    return;
  }
  c->is_draining = 1;  // an end of stream, not a reset: nothing was read
  // Counted before the rate check so that silent refusals are reported later: five within a second
  // of the last line, then one after it, are logged as 6.
  ++refused_controllers;
  // A client retrying at once does not fill the log.
  const auto now = Clock::now();
  if (now - refusal_logged < std::chrono::seconds(1)) return;
  refusal_logged = now;
  Log(spdlog::level::warn, "NDC refused controller {}: {} controllers are connected ({} refused since the last line)",
      PeerText(c), kMaxControllers, refused_controllers);
  refused_controllers = 0;
}

void NdcTrigger::State::serverClosed() {
  const bool was_connected = connected;
  server = nullptr;
  connected = false;
  cancel();
  // Counted from the close, so the full pause follows even an attempt that itself lasted longer
  // than reconnect_ms.
  next_connect = Clock::now() + std::chrono::milliseconds(options.reconnect_ms);
  if (was_connected) {
    Log(spdlog::level::warn, "NDC disconnected; pending trigger cleared");
  } else if (!link_down_logged) {
    const std::string why =
        connect_error.empty() ? "no connection within " + std::to_string(config.timeout_ms) + " ms" : connect_error;
    Log(spdlog::level::warn, "NDC connection to {}:{} failed: {}; retrying every {} ms", options.host, options.port,
        why, options.reconnect_ms);
  }
  link_down_logged = true;
  connect_error.clear();
}

// A controller keeps its connection while a transaction it started runs or
// frames it sent still wait for their replies, also after it half-closed.
void NdcTrigger::State::hold(mg_connection* c) {
  auto it = inbox.find(c->id);
  const bool backlog = it != inbox.end() && it->second.backlog;
  // Recomputed from the present state, so it must be called again whenever backlog, in_flight or
  // requesting_id changes, as request, finish and readFrames do.
  c->is_hold = backlog || (in_flight && c->id == requesting_id) ? 1 : 0;
}

// One frame; false when the connection is to be read no further.
bool NdcTrigger::State::takeFrame(mg_connection* c, const std::string& frame) {
  if (c == server) {
    ndc::Pose p;
    if (!ndc::DecodeRequest(frame, p)) {
      closeFor(c, "not a vehicle-pose message (header " + rule::BytesToHex(frame.substr(0, 8)) + ")");
      return false;
    }
    pose_pending = true;
    // A newer pose outdates a running transaction, whose path was computed for the old position;
    // finish then answers its controller with the failure code.
    ++generation;
    pose = p;
    // Validity runs from the pose's arrival, not from the command that later uses it.
    pose_expiry = Clock::now() + std::chrono::milliseconds(options.request_timeout_ms);
  } else if (ndc::IsTriggerCommand(options.control_mode, frame)) {
    request(c);
  } else if (!c->is_closing) {
    // A frame that is no trigger command gets the failure code, and reading goes on.
    reply(c, ndc::kReplyBusyOrFailed);
  }
  return true;
}

// Cuts what the connection sent into frames, the same ones however the bytes
// arrived. A controller's next frame waits while its send buffer lacks room
// for two replies (its own and a transaction's outcome); its socket is not
// read meanwhile.
void NdcTrigger::State::readFrames(mg_connection* c, Inbox& in) {
  // If a reply took 10 bytes, room would be 20 and frames would be taken while at most 4076 bytes
  // wait to be sent.
  const size_t room = 2 * ndc::ControllerReply(options.control_mode, ndc::kReplyBusyOrFailed).size();
  std::string frame;
  in.backlog = false;
  while (!c->is_closing && !c->is_draining) {
    if (c != server && c->send.len + room > kMaxBufferedBytes) {
      in.backlog = in.reader.Pending() > 0;
      break;
    }
    // Pop also returns false for a frame that is merely incomplete, so a change in the refusal
    // count is what tells an oversized one apart.
    const uint64_t refused = in.reader.Refused();
    const bool got = in.reader.Pop(frame);
    if (in.reader.Refused() != refused) {
      closeFor(c, "a command of more than " + std::to_string(kMaxBufferedBytes) +
                      " bytes: " + RequestExcerpt(in.reader.RefusedExcerpt()));
      return;
    }
    if (!got || !takeFrame(c, frame)) break;
  }
  if (c == server) return;
  c->is_full = in.backlog ? 1 : 0;  // read on once its answers went out
  hold(c);
}

void NdcTrigger::State::onRead(mg_connection* c) {
  static const rule::FrameIn kPoseFraming = Framing("fixed_length", static_cast<int32_t>(ndc::kPoseMessageBytes));
  static const rule::FrameIn kBinaryFraming = Framing("fixed_length", static_cast<int32_t>(ndc::kBinaryCommandBytes));
  static const rule::FrameIn kJsonFraming = Framing("json", 0);
  const rule::FrameIn& framing =
      c == server ? kPoseFraming : (options.control_mode == 1 ? kBinaryFraming : kJsonFraming);
  // The framing matters only on a connection's first read; later reads find the existing reader
  // together with its partial frame.
  Inbox& in = inbox.try_emplace(c->id, framing).first->second;
  in.reader.Append(reinterpret_cast<const char*>(c->recv.buf), c->recv.len);
  mg_iobuf_del(&c->recv, 0, c->recv.len);
  readFrames(c, in);
}

void NdcTrigger::State::event(mg_connection* c, int ev, void* ev_data) {
  switch (ev) {
    case MG_EV_CONNECT:
      if (c == server) {
        connected = true;
        Log(spdlog::level::info, "NDC connected, {}:{}", options.host, options.port);
      }
      break;
    case MG_EV_ERROR:
      // Kept for serverClosed, which logs it in place of the generic timeout text.
      if (c == server && ev_data != nullptr) connect_error = static_cast<const char*>(ev_data);
      break;
    case MG_EV_ACCEPT: accept(c); break;
    case MG_EV_READ:
      if (!c->is_listening && c->recv.len > 0) onRead(c);
      // A commanding controller whose stream ended has left as far as the
      // path goes; it still reads the outcome before the connection closes.
      if (c->is_eof && c != server && in_flight && c->id == requesting_id) cancel();
      break;
    case MG_EV_WRITE: {
      auto it = inbox.find(c->id);
      // Sent bytes may have made room for waiting frames. They must be resumed here, since is_full
      // keeps the socket unread and no read event would do it.
      if (it != inbox.end() && it->second.backlog) readFrames(c, it->second);
      break;
    }
    case MG_EV_POLL: {
      // A large read's buffer goes back once its connection has gone quiet.
      auto it = inbox.find(c->id);
      if (it != inbox.end() && ev_data != nullptr) {
        // For MG_EV_POLL, mongoose passes its millisecond clock through ev_data.
        it->second.reader.ReleaseWhenQuiet(*static_cast<const uint64_t*>(ev_data));
      }
      break;
    }
    case MG_EV_CLOSE: {
      // Leftover bytes are reported before serverClosed runs, because that sets server to null and
      // the peer's label depends on comparing c with it.
      const auto in = inbox.find(c->id);
      if (in != inbox.end()) {
        const std::string peer = (c == server ? "the vehicle controller " : "controller ") + PeerText(c);
        if (held_back) WarnHeldBack(*held_back, "NDC", peer, in->second.reader.Held(), !running);
        inbox.erase(in);
      }
      if (c == server) {
        serverClosed();
      } else if (controllers.erase(c->id) > 0 && in_flight && c->id == requesting_id) {
        cancel();
      }
      break;
    }
    default: break;
  }
}

// ---- recognition worker ----

void NdcTrigger::State::recognize(ndc::Pose vehicle, uint64_t gen, uint64_t conn_id, Clock::time_point deadline) {
  auto record = std::make_unique<Record>();
  record->generation = gen;
  record->conn_id = conn_id;
  record->deadline = deadline;
  try {
    std::vector<ndc::Pose> poses;
    for (int i = 0; i < 2; ++i) {
      // Worked out anew for each recognition, so the second gets what the first left: of 5000 ms,
      // 1800 spent leave 3200. Less than one whole millisecond counts as none.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (!running.load(std::memory_order_acquire) || left < 1) break;
      TriggerRequest req;
      req.target = config.default_target;
      req.algorithm_type = 3;
      req.work_id = -1;
      req.camera_soft_trigger = false;
      req.timeout_ms = static_cast<int32_t>(left);
      req.options["protocol"] = "ndc";
      ndc::Pose p;
      if (!ndc::DecodePalletResult(handler(req), options.pallet_index, p)) break;
      poses.push_back(p);
    }
    // Both recognitions must succeed; with one or none the path stays empty and finish reports
    // failure.
    if (poses.size() == 2) {
      // Headings are averaged as unit vectors because angles wrap: 3.1 and -3.1 rad average to 0
      // as plain numbers, but here the sums are about -2.0 and 0, and atan2 gives pi.
      const double sx = std::cos(poses[0].heading) + std::cos(poses[1].heading);
      const double sy = std::sin(poses[0].heading) + std::sin(poses[1].heading);
      // Opposite headings such as 0 and pi cancel out and leave no direction to take; the
      // exception ends in the handler below with an empty path.
      if (std::hypot(sx, sy) < 1e-6) throw std::runtime_error("inconsistent NDC pallet headings");
      ndc::Pose mean;
      mean.x = (poses[0].x + poses[1].x) / 2.0;
      mean.y = (poses[0].y + poses[1].y) / 2.0;
      mean.heading = std::atan2(sy, sx);
      record->path = ndc::EncodePath(vehicle, mean, options);
    }
  } catch (const std::exception& e) {
    Log(spdlog::level::warn, "NDC recognition failed: {}", e.what());
    record->path.clear();
  } catch (...) {
    Log(spdlog::level::warn, "NDC recognition failed: unknown exception");
    record->path.clear();
  }
  std::lock_guard<std::mutex> lock(result_mutex);
  // Published on failure too: finish has to run to clear in_flight, or no further transaction
  // could start.
  result = std::move(record);
}

// ---- lifecycle ----

NdcTrigger::~NdcTrigger() {
  // An exception leaving a destructor would terminate the process.
  try {
    stop();
  } catch (...) {}
}

bool NdcTrigger::start(const TriggerConfig& config, TriggerHandler handler) {
  // A second start replaces the running instance. The fresh State keeps a late record of the old
  // worker out of the new run.
  stop();
  auto s = std::make_shared<State>();
  std::string error;
  if (!handler || !ndc::ParseOptions(config, s->options, error)) {
    Log(spdlog::level::err, "NDC configuration rejected: {}", error);
    return false;
  }
  s->config = config;
  s->handler = std::move(handler);
  s->held_back = std::make_unique<RateLimitedWarner>([] { return Log.logger(); });
  trigger_runtime::TriggerTaskExecutor::Options eo;
  // The record is published just before its task ends, so the next transaction may be submitted
  // while the worker is still returning; the one queue place takes it.
  eo.worker_count = 1;
  eo.queue_capacity = 1;
  s->executor = std::make_unique<trigger_runtime::TriggerTaskExecutor>(eo);
  s->running.store(true, std::memory_order_release);
  s->next_connect = Clock::now();
  // Stored before the loop starts, so that the stop below finds it and shuts the executor down if
  // starting fails.
  state_ = s;
  const bool listen = s->options.control_mode != 0;
  const std::string url = "tcp://" + config.listen_host + ":" + std::to_string(config.listen_port);
  runner_.SetAcceptLog(Log.logger(), "NDC", "url=" + url);
  bool ok = false;
  try {
    ok = runner_.Start(
        [listen, url](mg_mgr* mgr, mg_event_handler_t fn, void* fn_data) {
          // Mode 0 reports success without opening a port; it needs just the outgoing connection
          // that pass makes.
          return !listen || mg_listen(mgr, url.c_str(), fn, fn_data) != nullptr;
        },
        [s](mg_connection* c, int ev, void* ev_data) { s->event(c, ev, ev_data); }, kPollMs,
        [s](mg_mgr* mgr, mg_event_handler_t fn, void* fn_data) {
          try {
            s->pass(mgr, fn, fn_data);
          } catch (...) {}
        });
  } catch (...) {
    ok = false;
  }
  if (!ok) stop();
  return ok;
}

void NdcTrigger::stop() {
  // Moving state_ out makes a repeated stop return at once, while s keeps the State alive until
  // the executor has stopped.
  std::shared_ptr<State> s = std::move(state_);
  if (!s) return;
  // Cleared first, so recognize starts no further recognition and the closes caused by
  // runner_.Stop are reported as part of a stop.
  s->running.store(false, std::memory_order_release);
  runner_.Stop();
  if (s->held_back) s->held_back->Flush();  // what the stop's closes dropped
  // A running recognition completes; a queued one is dropped.
  if (s->executor) s->executor->Stop(trigger_runtime::TriggerTaskExecutor::kDiscard);
}

ProtocolDescriptor NdcTrigger::descriptor() {
  ProtocolDescriptor d;
  d.type = "ndc";
  d.display_name = "NDC 协议";
  d.description = "托盘 NDC 双向通信：接收车辆位姿，识别后返回路径；模式 1/2 另监听控制器拍照指令";
  d.algorithms = {"QuorlHarbent"};
  d.category = "robot";
  // Entries are filled by position: name, label, type, default, flag, description. Defaults are
  // text even for numbers.
  d.fields = {
      {"algorithm_type", "算法", "int", "3", true, "QuorlHarbent (3)"},
      {"ndc_host", "NDC 服务端地址", "string", "192.168.100.100", true, "相机主动连接的 NDC 服务端 IPv4 地址或主机名"},
      {"ndc_port", "NDC 服务端端口", "int", "502", true, "1..65535；原协议默认 502"},
      {"ndc_control", "NDC 通信模式", "int", "0", true,
       "0：标准；1：双通信二进制；2：双通信 JSON。模式 0 不占用监听端口"},
      {"ndc_speed", "NDC 控制速度", "int", "-300", true, "-1000..-100 mm/s；实际方向由路径确定"},
      {"ndc_knot_dist", "NDC 控制点距离", "double", "-0.22", true, "单位 m，须为负值"},
      {"ndc_blind_distance", "NDC 直行距离", "double", "1.0", true, "0..10 m"},
      {"ndc_request_timeout_ms", "NDC 触发有效期", "int", "60000", false,
       "车辆位姿到期或连接断开后不再发送路径，单位 ms"},
      {"reconnect_ms", "NDC 重连间隔", "int", "1000", false, "100..60000 ms"},
      {"pallet_index", "托盘结果序号", "int", "0", false, "从 0 开始；使用该托盘的叉车坐标系位姿"},
  };
  return d;
}

}  // namespace result_dispatcher
