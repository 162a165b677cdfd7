// The NDC trigger against the Python stand-in of an NDC vehicle controller
// (tools/ndc_fake), which packs poses and decodes paths with struct, and
// against commanding controllers on loopback.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ProtocolFactory.h"
#include "ndc_reference.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"
#include "triggers/NdcTrigger.h"

using namespace result_dispatcher;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr double kPi = 3.14159265358979323846;

// The stand-in's script: ctest names it; run by hand, the program takes it
// from the source tree.
std::string NdcFakePath() {
  const char* env = std::getenv("RD_NDC_FAKE");
  return env ? env : OV_SOURCE_DIR "/tools/ndc_fake/ndc_fake.py";
}

// The fake NDC server: commands go to its stdin, events come back as JSON
// lines in a file.
class FakeNdc {
 public:
  FakeNdc() {
    // Port 0: the stand-in binds a free port itself and says which, so no
    // other program can take it in between.
    const std::string cmd = "exec timeout 120 python3 " + NdcFakePath() + " server --port 0 --out ndc_events.jsonl";
    const size_t before = Events("listening").size();  // the event file is appended to
    in_ = popen(cmd.c_str(), "w");
    // The stand-in says when it listens; a loaded machine may take long to start Python.
    EXPECT_TRUE(WaitEvents("listening", before + 1, 60000)) << "the NDC stand-in never said it was listening";
    const std::vector<json> listening = Events("listening");
    if (listening.size() > before) port_ = listening[before].value("port", 0);
    EXPECT_GT(port_, 0);
  }
  ~FakeNdc() {
    Send("quit");
    if (in_) pclose(in_);
  }
  int port() const { return port_; }
  void Send(const std::string& line) {
    if (!in_) return;
    fputs((line + "\n").c_str(), in_);
    fflush(in_);
  }
  std::vector<json> Events(const std::string& ev) const {
    std::vector<json> out;
    const std::string text = rdtest::ReadFile("ndc_events.jsonl");
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      json j = json::parse(text.substr(pos, nl - pos), nullptr, false);
      if (j.is_object() && j.value("ev", "") == ev) out.push_back(j);
    }
    return out;
  }
  // Sends a command and waits until the stand-in has carried it out and the
  // trigger's end of the connection has no bytes left unread (the trigger
  // took what was sent; it handles them before its next result).
  bool SendTaken(const std::string& line) {
    const size_t done = Events("done").size();
    Send(line);
    return WaitEvents("done", done + 1, 60000) && rdtest::WaitAllRead("dport = :" + std::to_string(port_));
  }
  // Waits until at least n events of this kind were seen.
  bool WaitEvents(const std::string& ev, size_t n, int ms = 60000) const {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (Events(ev).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  int port_ = 0;
  FILE* in_ = nullptr;
};

std::string Dock(double x_mm, double y_mm, double yaw_deg) {
  json j = {
      {"valid", true},
      {"ret_code", 0},
      {"pallets", json::array({{{"ret_code", 0}, {"forklift_pose", {{"x", x_mm}, {"y", y_mm}, {"yaw", yaw_deg}}}}})}};
  return j.dump();
}

// A handler that answers from a script, one entry per call (the last entry
// repeats), each after its delay; while held, calls wait (bounded) before
// they answer, so a test decides when a recognition ends.
struct Script {
  struct Step {
    std::string result;
    int delay_ms = 0;
    int32_t code = 0;
  };
  std::mutex m;
  std::deque<Step> steps;
  std::atomic<int> calls{0};
  std::atomic<bool> held{false};
  std::vector<TriggerRequest> requests;
  TriggerHandler Handler() {
    return [this](const TriggerRequest& r) {
      Step s;
      {
        std::lock_guard<std::mutex> l(m);
        requests.push_back(r);
        s = steps.front();
        if (steps.size() > 1) steps.pop_front();
      }
      ++calls;
      for (int i = 0; i < 12000 && held.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
      TriggerResponse resp;
      resp.code = s.code;
      resp.result = s.result;
      return resp;
    };
  }
};

TriggerConfig Config(int ndc_port, int mode, OptionMap extra = {}) {
  TriggerConfig c;
  c.name = "agv";
  c.type = "ndc";
  c.listen_host = "127.0.0.1";
  c.listen_port = mode == 0 ? 0 : rdtest::FreePort();
  c.timeout_ms = 3000;
  c.default_target = "cam0";
  c.options = {{"ndc_host", "127.0.0.1"},
               {"ndc_port", std::to_string(ndc_port)},
               {"ndc_control", std::to_string(mode)},
               {"reconnect_ms", "200"}};
  for (const auto& kv : extra) c.options[kv.first] = kv.second;
  return c;
}

// Starts the trigger with the script's handler and waits until it has
// connected to the stand-in.
::testing::AssertionResult StartConnected(NdcTrigger& t, const TriggerConfig& cfg, Script& script,
                                          const FakeNdc& fake) {
  if (!t.start(cfg, script.Handler())) return ::testing::AssertionFailure() << "the trigger did not start";
  if (!fake.WaitEvents("accept", 1)) return ::testing::AssertionFailure() << "the trigger never connected";
  return ::testing::AssertionSuccess();
}

// Waits (bounded) until the handler was called at least n times.
bool WaitCalls(const Script& script, int n, int ms = 60000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (script.calls.load() < n) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<int32_t> Points(const json& path) { return path.at("points").get<std::vector<int32_t>>(); }

std::vector<int32_t> Reference(double x_mm, double y_mm, double heading_cdeg, double px_mm, double py_mm,
                               double pyaw_deg) {
  const ndc::Pose v{x_mm / 1000.0, y_mm / 1000.0, heading_cdeg * kPi / 18000.0};
  const ndc::Pose p{px_mm / 1000.0, py_mm / 1000.0, pyaw_deg * kPi / 180.0};
  return rdtest::EigenPathPoints(v, p, -0.22, 1.0);
}

const std::string kTrigger1("\x60\x06\x00\x00\x00\x00\x00\x00", 8);
const std::string kOk1("\x00\x00\x01\x01\x00\x00\x00\x00", 8);
const std::string kFail1("\x00\x01\x00\x00\x00\x00\x00\x00", 8);

}  // namespace

TEST(NdcTrigger, ModeZeroSendsTheAveragedPath) {
  const rdtest::LogCapture ndcLog("NDC");
  FakeNdc fake;
  Script script;
  script.steps = {{Dock(2000, 300, 8)}, {Dock(2200, 100, 12)}};
  NdcTrigger t;
  ASSERT_TRUE(StartConnected(t, Config(fake.port(), 0), script, fake));
  fake.Send("pose 1500 -2500 -9000");
  ASSERT_TRUE(fake.WaitEvents("path", 1));
  const json path = fake.Events("path")[0];
  EXPECT_EQ(path["type"], 100);
  EXPECT_EQ(path["len"], 84);
  EXPECT_EQ(path["speed"], 300);
  EXPECT_EQ(path["vehicle_heading"], 27000);
  EXPECT_EQ(path["approach_heading"], 27000 + 1000);  // mean of 8 and 12 degrees
  EXPECT_EQ(Points(path), Reference(1500, -2500, -9000, 2100, 200, 10));
  EXPECT_EQ(script.calls.load(), 2);
  {
    std::lock_guard<std::mutex> l(script.m);
    const TriggerRequest& r = script.requests[0];
    EXPECT_EQ(r.target, "cam0");
    EXPECT_EQ(r.algorithm_type, 3);
    EXPECT_EQ(r.work_id, -1);
    EXPECT_GT(r.timeout_ms, 2000);
    EXPECT_LE(r.timeout_ms, 3000);
    EXPECT_EQ(r.options, (OptionMap{{"protocol", "ndc"}}));
  }
  EXPECT_TRUE(ndcLog.WaitFor("NDC transaction completed, camera=cam0, generation=1, path_queued=true"));
  EXPECT_NE(ndcLog.Text().find("NDC connected, 127.0.0.1:" + std::to_string(fake.port())), std::string::npos);
  // A pose split over two writes is decoded once whole.
  fake.Send("split 0 0 0");
  ASSERT_TRUE(fake.WaitEvents("path", 2));
  EXPECT_EQ(Points(fake.Events("path")[1]), Reference(0, 0, 0, 2200, 100, 12));
  t.stop();
}

TEST(NdcTrigger, NewerPoseCancelsTheRunningTransaction) {
  const rdtest::LogCapture ndcLog("NDC");
  FakeNdc fake;
  Script script;
  script.steps = {{Dock(2000, 0, 0)}};
  script.held = true;  // the first recognition runs until the newer pose is in
  NdcTrigger t;
  ASSERT_TRUE(StartConnected(t, Config(fake.port(), 0), script, fake));
  fake.Send("pose 1000 0 0");
  ASSERT_TRUE(WaitCalls(script, 1));
  ASSERT_TRUE(fake.SendTaken("pose 5000 0 0"));
  script.held = false;
  ASSERT_TRUE(fake.WaitEvents("path", 1));
  // A path of the first pose would have come before this one.
  const auto paths = fake.Events("path");
  EXPECT_EQ(Points(paths[0]), Reference(5000, 0, 0, 2000, 0, 0));
  EXPECT_EQ(script.calls.load(), 4);
  EXPECT_TRUE(ndcLog.WaitFor("generation=1, path_queued=false"));
  EXPECT_EQ(fake.Events("path").size(), 1u);
}

TEST(NdcTrigger, ExpiredPoseIsDroppedInModeZero) {
  const rdtest::LogCapture ndcLog("NDC");
  FakeNdc fake;
  Script script;
  script.steps = {{"{}"}};  // one failing recognition, held until the second pose expired
  script.held = true;
  NdcTrigger t;
  ASSERT_TRUE(StartConnected(t, Config(fake.port(), 0, {{"ndc_request_timeout_ms", "100"}}), script, fake));
  fake.Send("pose 1000 0 0");
  ASSERT_TRUE(WaitCalls(script, 1));
  ASSERT_TRUE(fake.SendTaken("pose 2000 0 0"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the pose's 100 ms
  script.held = false;
  ASSERT_TRUE(ndcLog.WaitFor("generation=1, path_queued=false"));
  // The expired pose is dropped on the pass that ends the first run; a run
  // it started would call the handler within a few polls.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(script.calls.load(), 1);
  EXPECT_TRUE(fake.Events("path").empty());
}

TEST(NdcTrigger, ModeOneCommands) {
  FakeNdc fake;
  Script script;
  script.steps = {{Dock(2000, 0, 0)}};
  NdcTrigger t;
  const TriggerConfig cfg = Config(fake.port(), 1);
  ASSERT_TRUE(StartConnected(t, cfg, script, fake));
  rdtest::TcpClient ctl(cfg.listen_port);
  ASSERT_TRUE(ctl.ok());
  ctl.Send(kTrigger1);  // no pose yet: code 1
  EXPECT_EQ(ctl.Read(8), kFail1);
  ctl.Send(std::string("\x61\x06\x00\x00\x00\x00\x00\x00", 8));  // not a command: code 2
  EXPECT_EQ(ctl.Read(8), kFail1);
  ASSERT_TRUE(fake.SendTaken("pose 1000 1000 4500"));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(fake.Events("path").empty());  // mode 1 waits for the command
  script.held = true;  // the run lasts until the second command was refused
  ctl.Send(kTrigger1);
  ASSERT_TRUE(WaitCalls(script, 1));
  // A second command while the first runs: refused without waiting for it.
  rdtest::TcpClient other(cfg.listen_port);
  other.Send(kTrigger1);
  EXPECT_EQ(other.Read(8), kFail1);
  script.held = false;
  EXPECT_EQ(ctl.Read(8), kOk1);
  ASSERT_TRUE(fake.WaitEvents("path", 1));
  EXPECT_EQ(Points(fake.Events("path")[0]), Reference(1000, 1000, 4500, 2000, 0, 0));
  // The Python controller sees the same bytes.
  const std::string py = rdtest::Shell("python3 " + NdcFakePath() +
                                       " controller --mode 1 --send trigger --port " + std::to_string(cfg.listen_port));
  EXPECT_EQ(py, "0001000000000000\n");  // the pose was used up
}

TEST(NdcTrigger, ModeTwoJsonCommands) {
  FakeNdc fake;
  Script script;
  script.steps = {{Dock(1500, 0, 0)}};
  NdcTrigger t;
  const TriggerConfig cfg = Config(fake.port(), 2, {{"ndc_request_timeout_ms", "300"}});
  ASSERT_TRUE(StartConnected(t, cfg, script, fake));
  rdtest::TcpClient ctl(cfg.listen_port);
  ctl.Send("{\"action\":\"3D\"}");
  EXPECT_EQ(ctl.Read(12), "{\"result\":1}");
  ctl.Send("{\"action\":\"2D\"}{abc}");
  EXPECT_EQ(ctl.Read(24), "{\"result\":2}{\"result\":2}");
  ctl.Send("garbage without braces");  // discarded, no reply
  EXPECT_EQ(ctl.Read(1, 200), "");
  ASSERT_TRUE(fake.SendTaken("pose 0 0 0"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the pose's 300 ms
  ctl.Send("{\"action\":\"3D\"}");  // the pose expired
  EXPECT_EQ(ctl.Read(12), "{\"result\":1}");
  // A fresh pose: the command must come within its 300 ms, which a loaded
  // machine may miss between the pose and the command; a missed one is
  // answered 1 and tried again with a new pose (bounded).
  std::string answer;
  for (int attempt = 0; attempt < 20 && answer != "{\"result\":0}"; ++attempt) {
    ASSERT_TRUE(fake.SendTaken("pose 0 0 0"));
    ctl.Send(" {\"action\":\"3D\"}");
    answer = ctl.Read(12);
  }
  EXPECT_EQ(answer, "{\"result\":0}");
  ASSERT_TRUE(fake.WaitEvents("path", 1));
}

// A command over the 4096-byte limit closes its controller's connection,
// with the reason in the log: the commands before it are answered, it is
// not, and no piece of it starts a transaction, though its later pieces
// hold whole commands. Another controller is served as usual.
TEST(NdcTrigger, OverLimitCommandClosesItsController) {
  FakeNdc fake;
  Script script;
  script.steps = {{Dock(1500, 0, 0)}};
  NdcTrigger t;
  const TriggerConfig cfg = Config(fake.port(), 2, {{"ndc_request_timeout_ms", "60000"}});
  ASSERT_TRUE(StartConnected(t, cfg, script, fake));
  ASSERT_TRUE(fake.SendTaken("pose 0 0 0"));  // a fragment taken as a command would run
  const std::string command = "{\"action\":\"3D\"}";
  std::string first = "[";
  while (first.size() + command.size() + 1 < 4000) first += command + ",";
  std::string rest;
  for (int i = 0; i < 10; ++i) rest += command + ",";
  rest += command + "]";
  const rdtest::LogCapture ndcLog("NDC");
  rdtest::TcpClient ctl(cfg.listen_port);
  ASSERT_TRUE(ctl.ok());
  ctl.Send("{\"action\":\"2D\"}" + first);
  // A pause cuts the command into two segments.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ctl.Send(rest);
  EXPECT_EQ(ctl.Read(SIZE_MAX, 10000), "{\"result\":2}");
  EXPECT_TRUE(ctl.closed());
  EXPECT_EQ(script.calls.load(), 0);
  EXPECT_TRUE(ndcLog.HasLine("NDC closing controller 127.0.0.1:",
                             ": a command of more than 4096 bytes: [{\"action\":\"3D\"},{\"action\":\"3D\"},"))
      << ndcLog.Text();
  // Too large in one write: the same.
  rdtest::TcpClient whole(cfg.listen_port);
  whole.Send("{\"action\":\"2D\"}" + first + rest);
  EXPECT_EQ(whole.Read(SIZE_MAX, 10000), "{\"result\":2}");
  EXPECT_TRUE(whole.closed());
  EXPECT_EQ(script.calls.load(), 0);
  rdtest::TcpClient next(cfg.listen_port);
  next.Send(command);
  EXPECT_EQ(next.Read(12, 60000), "{\"result\":0}");
  EXPECT_EQ(script.calls.load(), 2);
  // The pose served that one transaction: still within its 60 s, the next
  // command has none. A command cut short by the close, or by the stop, is
  // warned with its size and first bytes.
  {
    rdtest::TcpClient cut(cfg.listen_port);
    cut.Send(command + "{\"action\"");
    EXPECT_EQ(cut.Read(12), "{\"result\":1}");
  }
  ASSERT_TRUE(ndcLog.WaitFor("at its close")) << ndcLog.Text();
  EXPECT_TRUE(ndcLog.HasLine("NDC dropped 9 bytes received from controller 127.0.0.1:",
                             " and not yet cut into a request, at its close: {\"action\"\n"))
      << ndcLog.Text();
  rdtest::TcpClient last(cfg.listen_port);
  last.Send(command + "[1,");
  EXPECT_EQ(last.Read(12), "{\"result\":1}");
  t.stop();
  EXPECT_TRUE(ndcLog.HasLine("NDC dropped 3 bytes received from controller 127.0.0.1:",
                             " and not yet cut into a request, at the stop: [1,\n"))
      << ndcLog.Text();
  EXPECT_EQ(script.calls.load(), 2);
}

TEST(NdcTrigger, ControllerLeavingDuringRecognitionCancels) {
  const rdtest::LogCapture ndcLog("NDC");
  FakeNdc fake;
  Script script;
  script.steps = {{Dock(2000, 0, 0)}};
  NdcTrigger t;
  const TriggerConfig cfg = Config(fake.port(), 1);
  ASSERT_TRUE(StartConnected(t, cfg, script, fake));
  ASSERT_TRUE(fake.SendTaken("pose 0 0 0"));
  script.held = true;  // the run lasts until the controller has left
  {
    rdtest::TcpClient ctl(cfg.listen_port);
    ctl.Send(kTrigger1);
    ASSERT_TRUE(WaitCalls(script, 1));
    ASSERT_TRUE(fake.SendTaken("pose 100 0 0"));  // arrives meanwhile; dropped with the controller
  }
  // Once the trigger's end of the controller's connection saw the close.
  const std::string closing = "ss -Htn state close-wait '( sport = :" + std::to_string(cfg.listen_port) + " )'";
  for (int i = 0; i < 6000 && rdtest::Shell(closing).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  script.held = false;
  ASSERT_TRUE(ndcLog.WaitFor("path_queued=false"));
  EXPECT_TRUE(fake.Events("path").empty());
  rdtest::TcpClient again(cfg.listen_port);
  again.Send(kTrigger1);
  EXPECT_EQ(again.Read(8), kFail1);
  EXPECT_EQ(script.calls.load(), 2);
}

TEST(NdcTrigger, ServerLossReconnectsAfterTheInterval) {
  const rdtest::LogCapture ndcLog("NDC");
  FakeNdc fake;
  Script script;
  script.steps = {{Dock(2000, 0, 0), 300}};
  NdcTrigger t;
  ASSERT_TRUE(StartConnected(t, Config(fake.port(), 0), script, fake));
  fake.Send("pose 0 0 0");
  ASSERT_TRUE(WaitCalls(script, 1));
  const auto t0 = Clock::now();
  fake.Send("drop");
  ASSERT_TRUE(ndcLog.WaitFor("NDC disconnected; pending trigger cleared"));
  ASSERT_TRUE(fake.WaitEvents("accept", 2));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 150);
  ASSERT_TRUE(ndcLog.WaitFor("generation=1, path_queued=false"));
  EXPECT_TRUE(fake.Events("path").empty());  // the recognition in flight sent nothing
  // A malformed pose closes the connection, which comes back as well.
  fake.Send("bad");
  ASSERT_TRUE(fake.WaitEvents("accept", 3));
  EXPECT_TRUE(ndcLog.Has("NDC closing the vehicle controller connection 127.0.0.1:" + std::to_string(fake.port()) +
                         ": not a vehicle-pose message (header 6100240000000200)"));
  fake.Send("pose 0 0 0");
  ASSERT_TRUE(fake.WaitEvents("path", 1));
}

TEST(NdcTrigger, NinthControllerIsClosed) {
  FakeNdc fake;
  Script script;
  script.steps = {{Dock(2000, 0, 0)}};
  NdcTrigger t;
  const TriggerConfig cfg = Config(fake.port(), 1);
  ASSERT_TRUE(t.start(cfg, script.Handler()));
  std::vector<std::unique_ptr<rdtest::TcpClient>> clients;
  // Each is known to be taken once it answered a message that is no command.
  const std::string notACommand("\x61\x06\x00\x00\x00\x00\x00\x00", 8);
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<rdtest::TcpClient>(cfg.listen_port));
    clients.back()->Send(notACommand);
    ASSERT_EQ(clients.back()->Read(8), kFail1) << i;
  }
  const rdtest::LogCapture ndcLog("NDC");
  rdtest::TcpClient ninth(cfg.listen_port);
  EXPECT_TRUE(ninth.WaitClosed(2000));
  EXPECT_TRUE(ndcLog.WaitFor("NDC refused controller 127.0.0.1:"));
  EXPECT_TRUE(ndcLog.HasLine("NDC refused controller", ": 8 controllers are connected (1 refused since"));
  clients[7]->Send(kTrigger1);
  EXPECT_EQ(clients[7]->Read(8), kFail1);
}

TEST(NdcTrigger, OpposedHeadingsFailWithCodeTwo) {
  const rdtest::LogCapture ndcLog("NDC");
  FakeNdc fake;
  Script script;
  script.steps = {{Dock(2000, 0, 0)}, {Dock(2000, 0, 180)}};
  NdcTrigger t;
  const TriggerConfig cfg = Config(fake.port(), 1);
  ASSERT_TRUE(StartConnected(t, cfg, script, fake));
  ASSERT_TRUE(fake.SendTaken("pose 0 0 0"));
  rdtest::TcpClient ctl(cfg.listen_port);
  ctl.Send(kTrigger1);
  EXPECT_EQ(ctl.Read(8), kFail1);
  EXPECT_TRUE(ndcLog.WaitFor("NDC recognition failed: inconsistent NDC pallet headings"));
  EXPECT_TRUE(fake.Events("path").empty());
}

// Recognitions that fail or end past the deadline send no path; the
// controller hears code 2 either way.
TEST(NdcTrigger, FailedOrLateRecognitionsAnswerCodeTwo) {
  FakeNdc fake;
  Script script;
  script.steps = {{Dock(2000, 0, 0), 0, -1}, {Dock(2000, 0, 0), 400}};
  NdcTrigger t;
  TriggerConfig cfg = Config(fake.port(), 2);
  cfg.timeout_ms = 300;
  ASSERT_TRUE(StartConnected(t, cfg, script, fake));
  rdtest::TcpClient ctl(cfg.listen_port);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(fake.SendTaken("pose 0 0 0"));
    ctl.Send("{\"action\":\"3D\"}");
    EXPECT_EQ(ctl.Read(12), "{\"result\":2}") << round;
  }
  // The failing code stopped after one call; the late one after one call too.
  EXPECT_EQ(script.calls.load(), 2);
  EXPECT_TRUE(fake.Events("path").empty());
}

TEST(NdcTrigger, StartFailuresAndTheFactory) {
  const rdtest::LogCapture ndcLog("NDC");
  NdcTrigger t;
  TriggerConfig cfg = Config(rdtest::FreePort(), 0);
  cfg.default_target.clear();
  Script script;
  script.steps = {{"{}"}};
  EXPECT_FALSE(t.start(cfg, script.Handler()));
  EXPECT_TRUE(ndcLog.WaitFor("NDC configuration rejected: NDC requires a target camera"));
  EXPECT_FALSE(t.start(Config(rdtest::FreePort(), 0), nullptr));
  // A controller port in use.
  TriggerConfig busy = Config(rdtest::FreePort(), 1);
  rdtest::PortBlocker blocker(busy.listen_port);
  ASSERT_TRUE(blocker.ok());
  EXPECT_FALSE(t.start(busy, script.Handler()));
  t.stop();
  t.stop();
  // Mode 0 needs no listener and no server to start.
  EXPECT_TRUE(t.start(Config(rdtest::FreePort(), 0), script.Handler()));
  t.stop();
  std::vector<std::string> types;
  for (const auto& d : TriggerProtocolFactory::descriptors()) types.push_back(d.type);
  auto at = [&](const char* n) { return std::find(types.begin(), types.end(), n) - types.begin(); };
  EXPECT_LT(at("mongoose_tcp"), at("persistent_tcp"));
  EXPECT_LT(at("persistent_tcp"), at("ndc"));
  EXPECT_LT(at("ndc"), static_cast<long>(types.size()));
  EXPECT_NE(std::dynamic_pointer_cast<NdcTrigger>(TriggerProtocolFactory::create(Config(1, 0))), nullptr);
  const ProtocolDescriptor d = NdcTrigger::descriptor();
  EXPECT_EQ(d.algorithms, std::vector<std::string>{"QuorlHarbent"});
  ASSERT_EQ(d.fields.size(), 10u);
  EXPECT_TRUE(d.fields[0].flag);
  EXPECT_FALSE(d.fields[9].flag);
}

// Controllers that send their command and half-close at once: a command
// answered at once comes back whole every time; a command whose recognition
// runs when the controller's stream ends is cancelled (no path, as for a
// controller that leaves) and the controller still reads its code 2.
TEST(NdcTrigger, HalfClosingControllersReadTheirOutcome) {
  const rdtest::LogCapture ndcLog("NDC");
  FakeNdc fake;
  Script script;
  script.steps = {{Dock(2000, 0, 0), 100}};
  NdcTrigger t;
  const TriggerConfig cfg = Config(fake.port(), 1);
  ASSERT_TRUE(StartConnected(t, cfg, script, fake));
  EXPECT_EQ(rdtest::HalfClosingPeersMiss(cfg.listen_port, kTrigger1, kFail1, 5), std::vector<std::string>{});
  EXPECT_EQ(script.calls.load(), 0);
  // A pose, then a command that runs a recognition and is answered after it.
  ASSERT_TRUE(fake.SendTaken("pose 0 0 0"));
  const std::string outcome = rdtest::HalfClosedExchange(cfg.listen_port, kTrigger1);
  ASSERT_GE(script.calls.load(), 1);
  EXPECT_EQ(outcome, kFail1);
  // The outcome is written after the transaction completed.
  const std::string log = ndcLog.Text();
  EXPECT_NE(log.find("path_queued=false", log.size() > 4000 ? log.size() - 4000 : 0), std::string::npos);
  EXPECT_TRUE(fake.Events("path").empty());
}

namespace {

// Sends input to a mode 2 trigger in the pieces the cuts give, each one read
// by the trigger before the next is sent, half-closes and reads the answers
// until the trigger closes.
std::string DeliverPieces(int port, const std::string& input, const std::vector<size_t>& cuts) {
  rdtest::TcpClient ctl(port);
  if (!ctl.ok()) return "<not connected>";
  const std::string mine = "sport = :" + std::to_string(port);
  size_t from = 0;
  for (size_t cut : cuts) {
    if (cut <= from) continue;
    ctl.Send(input.substr(from, cut - from));
    if (!rdtest::WaitAllRead(mine)) return "<not read>";
    from = cut;
  }
  ctl.ShutdownWrite();
  std::string got = ctl.Read(SIZE_MAX, 10000);
  if (!ctl.closed()) got += "<open>";
  return got;
}

}  // namespace

// JSON commands give the same answers whole, byte by byte and cut in two at
// every place: one per document, while bytes that start none and a document
// broken by a bracket that does not match are passed over. No vehicle
// controller is connected: a camera-trigger command is answered 1.
TEST(NdcTrigger, JsonCommandsDoNotDependOnTheCut) {
  const int refused = rdtest::FreePort();  // nothing listens: the vehicle connection fails
  Script script;
  NdcTrigger t;
  const TriggerConfig cfg = Config(refused, 2, {{"reconnect_ms", "60000"}});
  ASSERT_TRUE(t.start(cfg, script.Handler()));
  const std::string one = "{\"result\":1}", two = "{\"result\":2}";
  const struct {
    std::string input, answers;
  } cases[] = {
      {"{\"ok\":1}", two},
      {"x{\"ok\":1}", two},
      {"{\"a\":1]{\"ok\":1}", two},
      {"{\"s\":\"}]\\\"\"} {\"action\":\"3D\"}", two + one},
      {"\r\n{\"action\":\"3D\"}junk[1]}{[]}", one + two + two},
  };
  for (const auto& c : cases) {
    const size_t n = c.input.size();
    EXPECT_EQ(DeliverPieces(cfg.listen_port, c.input, {n}), c.answers) << c.input << " whole";
    std::vector<size_t> bytes;
    for (size_t i = 1; i <= n; ++i) bytes.push_back(i);
    EXPECT_EQ(DeliverPieces(cfg.listen_port, c.input, bytes), c.answers) << c.input << " byte by byte";
    for (size_t at = 1; at < n; ++at)
      EXPECT_EQ(DeliverPieces(cfg.listen_port, c.input, {at, n}), c.answers) << c.input << " cut at " << at;
  }
  EXPECT_EQ(script.calls.load(), 0);
}

namespace {

// Reads until the trigger closes (bounded), at most chunk bytes a read and
// pause_us after each.
std::string ReadUntilClosed(int fd, size_t chunk, int pause_us) {
  timeval tv{0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string got;
  std::vector<char> b(chunk);
  const auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end) {
    const ssize_t n = recv(fd, b.data(), b.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n > 0) got.append(b.data(), static_cast<size_t>(n));
    if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
  }
  return got;
}

// Sends burst in one write from a thread of its own and half-closes, while
// reading the answers at most chunk bytes at a time, pause_us after each
// read (a controller that reads slowly); returns what came back until the
// trigger closed.
std::string BurstWhileReading(int port, const std::string& burst, size_t chunk, int pause_us) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "<no socket>";
  if (!rdtest::ConnectLoopback(fd, port)) {
    close(fd);
    return "<not connected>";
  }
  std::thread writer([&] {
    (void)send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
  });
  const std::string got = ReadUntilClosed(fd, chunk, pause_us);
  shutdown(fd, SHUT_RDWR);  // a writer still blocked returns
  writer.join();
  close(fd);
  return got;
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Commands that come faster than their answers can be sent wait, unread,
// until the answers before them went out, and every one is answered, in
// order: 10,000 in one write, far past the 4096 bytes buffered, read at once
// and read slowly. No vehicle controller is connected: a camera-trigger
// command is answered 1, anything else 2.
TEST(NdcTrigger, BurstOfCommandsIsAnsweredInFull) {
  const int refused = rdtest::FreePort();
  Script script;
  NdcTrigger t;
  const struct {
    int mode;
    std::string command;
    int code;
    bool slow;
  } cases[] = {
      {1, kTrigger1, ndc::kReplyNoPose, true},
      {1, std::string("\x61\x06\x00\x00\x00\x00\x00\x00", 8), ndc::kReplyBusyOrFailed, false},
      {2, "{\"action\":\"3D\"}", ndc::kReplyNoPose, true},
      {2, "{}", ndc::kReplyBusyOrFailed, false},
  };
  for (const auto& c : cases) {
    const TriggerConfig cfg = Config(refused, c.mode, {{"reconnect_ms", "60000"}});
    ASSERT_TRUE(t.start(cfg, script.Handler()));
    const std::string burst = Repeat(c.command, 10000);
    const std::string want = Repeat(ndc::ControllerReply(c.mode, c.code), 10000);
    for (bool slow : {false, true}) {
      if (slow && !c.slow) continue;
      const std::string got = BurstWhileReading(cfg.listen_port, burst, slow ? 64 : 65536, slow ? 1000 : 0);
      EXPECT_EQ(got.size(), want.size()) << c.command << (slow ? " read slowly" : "");
      EXPECT_TRUE(got == want) << c.command << (slow ? " read slowly" : "");
    }
    t.stop();
  }
  EXPECT_EQ(script.calls.load(), 0);
}

// A controller that sends on without reading its answers is not read either
// once they wait: its writes block (TCP slows it) long before the bytes it
// wrote could fill the trigger's memory. Nothing is dropped or closed: when
// it reads, every whole command it wrote is answered.
TEST(NdcTrigger, ControllerThatDoesNotReadIsSlowedNotClosed) {
  const int refused = rdtest::FreePort();
  Script script;
  NdcTrigger t;
  const TriggerConfig cfg = Config(refused, 2, {{"reconnect_ms", "60000"}});
  ASSERT_TRUE(t.start(cfg, script.Handler()));
  const std::string command = "{\"action\":\"3D\"}";
  const std::string burst = Repeat(command, 1000);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;  // the controller's receive window: answers back up soon
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  ASSERT_TRUE(rdtest::ConnectLoopback(fd, cfg.listen_port));
  const size_t bound = size_t{64} << 20;
  size_t sent = 0;
  bool failed = false;
  while (sent < bound) {
    const size_t at = sent % burst.size();
    const ssize_t n = send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      failed = true;
      break;
    }
    // Blocked: a trigger that reads on would make room again soon.
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 2000) == 0) break;
  }
  EXPECT_FALSE(failed) << "the connection was dropped after " << sent << " bytes";
  EXPECT_LT(sent, bound) << "the trigger read on without answering";
  shutdown(fd, SHUT_WR);
  const std::string got = ReadUntilClosed(fd, 65536, 0);
  close(fd);
  // A command cut short by the half-close is no document: no answer.
  const std::string want = Repeat("{\"result\":1}", sent / command.size());
  EXPECT_EQ(got.size(), want.size()) << sent << " bytes sent";
  EXPECT_TRUE(got == want);
}

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// The vehicle link is logged when it changes, not at every attempt: the
// first failed attempt with its reason, each connect, each loss; attempts
// that fail again meanwhile (every 100 ms here) add nothing.
TEST(NdcTrigger, VehicleLinkIsLoggedWhenItChanges) {
  const rdtest::LogCapture ndcLog("NDC");
  const int port = rdtest::FreePort();
  Script script;
  NdcTrigger t;
  ASSERT_TRUE(t.start(Config(port, 0, {{"reconnect_ms", "100"}}), script.Handler()));
  const std::string where = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(ndcLog.WaitFor("NDC connection to " + where + " failed: "));
  EXPECT_TRUE(ndcLog.HasLine("NDC connection to " + where + " failed: ", "; retrying every 100 ms"));
  const std::string connected = "NDC connected, " + where;
  for (int round = 1; round <= 2; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // about ten attempts refused
    {
      rdtest::PortBlocker vehicle(port);  // listens; never accepts: the kernel completes the connection
      ASSERT_TRUE(vehicle.ok());
      ASSERT_TRUE(ndcLog.WaitFor(connected));
      for (int i = 0; i < 3000 && Count(ndcLog.Text(), connected) < static_cast<size_t>(round); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Closing the listener resets the connection it held.
    for (int i = 0; i < 3000 && Count(ndcLog.Text(), "NDC disconnected") < static_cast<size_t>(round); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  t.stop();
  const std::string log = ndcLog.Text();
  EXPECT_EQ(Count(log, "failed: "), 1u) << log;
  EXPECT_EQ(Count(log, connected), 2u) << log;
  EXPECT_EQ(Count(log, "NDC disconnected; pending trigger cleared"), 2u) << log;
}
