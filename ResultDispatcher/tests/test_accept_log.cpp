// Listening endpoints say why they cannot serve: a listener that cannot be
// opened logs errno's reason, and one that runs out of descriptors while
// accepting warns (at most once a second) and says when it accepts again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ResultDispatcher.h"
#include "publishers/GenericForwardPublisher.h"
#include "rd_endpoints.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"
#include "rules/RulePublisher.h"
#include "rules/RuleTrigger.h"
#include "triggers/MongooseTriggerServer.h"
#include "triggers/NdcTrigger.h"
#include "triggers/PersistentTcpTrigger.h"

using namespace result_dispatcher;
using namespace result_dispatcher::rule;
using Clock = std::chrono::steady_clock;

namespace {

ProtocolRule Rule(const std::string& section, const std::string& json) {
  RuleLoadResult r = rdtest::LoadRule("r1", section, json);
  EXPECT_TRUE(r.errors.empty()) << (r.errors.empty() ? "" : r.errors[0]);
  return r.rule;
}

const char* const kLineTrigger = R"({"transport":"tcp_server","framing":{"mode":"delimiter"},
    "commands":[{"name":"c","when":{"op":"always"},"action":"ack","reply":"${req.raw}"}]})";
const char* const kHttpTrigger = R"({"transport":"http_server",
    "commands":[{"name":"c","when":{"op":"always"},"action":"ack","reply":"${req.raw}"}]})";

TriggerConfig Trigger(const std::string& type, int port, OptionMap options = {}) {
  return rdtest::TriggerOn("t_" + std::to_string(port), type, port, std::move(options));
}

PublisherConfig Publisher(const std::string& type, int port, OptionMap options = {}) {
  return rdtest::PublisherOn("p_" + std::to_string(port), type, port, std::move(options));
}

TriggerResponse Ok(const TriggerRequest& r) {
  TriggerResponse resp;
  resp.result = r.param;
  return resp;
}

// One listening endpoint kind: the start of its log lines, the module log it
// writes, and how to start it on a port (null when it cannot).
struct Kind {
  std::string label;
  std::string module;
  std::function<std::shared_ptr<void>(int port)> start;
};

template <typename T>
std::shared_ptr<void> Started(std::shared_ptr<T> t, bool ok) {
  return ok ? std::shared_ptr<void>(std::move(t)) : nullptr;
}

std::shared_ptr<void> StartTrigger(std::shared_ptr<ITriggerProtocol> t, const TriggerConfig& config) {
  const bool ok = t->start(config, Ok);
  return Started(std::move(t), ok);
}

template <typename T, typename... Args>
std::shared_ptr<void> Construct(Args&&... args) {
  try {
    return std::make_shared<T>(std::forward<Args>(args)...);
  } catch (...) {
    return nullptr;
  }
}

std::vector<Kind> Kinds() {
  return {
      {"MongooseTriggerServer", "ResultDispatcher",
       [](int port) { return StartTrigger(std::make_shared<MongooseTriggerServer>(), Trigger("mongoose_tcp", port)); }},
      {"PersistentTcp", "ResultDispatcherTcp",
       [](int port) {
         return StartTrigger(std::make_shared<PersistentTcpTrigger>(),
                             Trigger("persistent_tcp", port, {{"codec_type", "json_line"}}));
       }},
      {"RuleTrigger", "ResultDispatcherRule",
       [](int port) {
         return StartTrigger(std::make_shared<RuleTrigger>(Rule("trigger", kLineTrigger)), Trigger("r1", port));
       }},
      {"RuleTrigger", "ResultDispatcherRule",
       [](int port) {
         return StartTrigger(std::make_shared<RuleTrigger>(Rule("trigger", kHttpTrigger)), Trigger("r1", port));
       }},
      {"NDC", "NDC",
       [](int port) {
         // A controller side of its own; the vehicle it would dial is absent.
         return StartTrigger(std::make_shared<NdcTrigger>(),
                             Trigger("ndc", port,
                                     {{"ndc_host", "127.0.0.1"},
                                      {"ndc_port", std::to_string(rdtest::FreePort())},
                                      {"ndc_control", "1"},
                                      {"reconnect_ms", "200"}}));
       }},
      {"GenericForwardPublisher", "ResultDispatcher",
       [](int port) { return Construct<GenericForwardPublisher>(Publisher("tcp", port, {{"mode", "serve"}})); }},
      {"GenericForwardPublisher", "ResultDispatcher",
       [](int port) { return Construct<GenericForwardPublisher>(Publisher("http", port, {{"mode", "serve"}})); }},
      {"RulePublisher generic server", "ResultDispatcherRule",
       [](int port) {
         return Construct<RulePublisher>(
             Publisher("r1", port),
             Rule("forward", R"({"transport":"tcp_server","payload":{"type":"text","text":"${res.raw}"}})"));
       }},
      {"RulePublisher generic server", "ResultDispatcherRule",
       [](int port) {
         return Construct<RulePublisher>(
             Publisher("r1", port),
             Rule("forward", R"({"transport":"http_server","payload":{"type":"text","text":"${res.raw}"}})"));
       }},
  };
}

// Lines of a log file written by another process that contain every part.
std::vector<std::string> LinesWith(const std::string& module, const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  std::istringstream in(rdtest::ReadFile("logs/" + module + ".log"));
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

bool WaitLines(const std::string& module, const std::vector<std::string>& parts, int ms = 60000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (LinesWith(module, parts).empty()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST(AcceptLog, ListenFailedLinesSayWhy) {
  const std::vector<Kind> kinds = Kinds();
  // The endpoints whose listen failure is logged where it happens.
  for (const size_t k : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}}) {
    const int port = rdtest::FreePort();
    rdtest::PortBlocker blocker(port);
    ASSERT_TRUE(blocker.ok());
    const rdtest::LogCapture log(kinds[k].module);
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(kinds[k].start(port), nullptr) << k;
    const std::regex line(kinds[k].label + " listen failed, .*url=[a-z]+://127\\.0\\.0\\.1:" + std::to_string(port) +
                          ", error=Address already in use");
    EXPECT_TRUE(std::regex_search(log.Text(), line)) << k << "\n" << log.Text();
  }
}

// Endpoints whose bind failure reaches the one who started them: the
// dispatcher's line for a trigger that could not start says why, and so do
// the forwarder's constructor error and the dispatcher's line passing it on.
TEST(AcceptLog, BindFailuresReportedByTheDispatcherSayWhy) {
  const rdtest::LogCapture log("ResultDispatcher");
  ASSERT_TRUE(log.ok());
  ResultDispatcher& d = ResultDispatcher::instance();
  const std::pair<const char*, OptionMap> triggers[] = {
      {"mongoose_tcp", {}},
      {"persistent_tcp", {{"codec_type", "json_line"}}},
      {"ndc",
       {{"ndc_host", "127.0.0.1"},
        {"ndc_port", std::to_string(rdtest::FreePort())},
        {"ndc_control", "1"},
        {"reconnect_ms", "200"}}},
  };
  for (const auto& t : triggers) {
    const int port = rdtest::FreePort();
    rdtest::PortBlocker blocker(port);
    ASSERT_TRUE(blocker.ok());
    ResultDispatcherConfig cfg;
    cfg.triggers = {Trigger(t.first, port, t.second)};
    EXPECT_FALSE(d.configure(cfg)) << t.first;
    const std::string p = std::to_string(port);
    EXPECT_TRUE(log.Has("trigger start/bind failed: t_" + p + " (127.0.0.1:" + p + "), error=Address already in use"))
        << t.first << "\n" << log.Text();
  }
  for (const char* type : {"tcp_forward", "http", "udp"}) {
    const bool udp = std::string(type) == "udp";
    const int port = rdtest::FreePort(udp);
    // A socket of the same kind holds the port (a listener with
    // SO_REUSEADDR, as it takes a reserved port).
    const int holder = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    const int one = 1;
    if (!udp) setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << type;
    if (!udp) {
      ASSERT_EQ(listen(holder, 4), 0);
    }
    const std::string why = "GenericForwardPublisher failed to bind 127.0.0.1:" + std::to_string(port) +
                            ", error=Address already in use";
    try {
      GenericForwardPublisher p(Publisher(type, port, {{"mode", "serve"}}));
      ADD_FAILURE() << type << " served on a port in use";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), why) << type;
    }
    ResultDispatcherConfig cfg;
    cfg.publishers = {Publisher(type, port, {{"mode", "serve"}})};
    EXPECT_FALSE(d.configure(cfg)) << type;
    EXPECT_TRUE(log.Has("publisher constructor threw for p_" + std::to_string(port) + ": " + why))
        << type << "\n" << log.Text();
    close(holder);
  }
  d.configure(ResultDispatcherConfig());
}

// A host at a descriptor limit of 256 with idle clients until it has no
// descriptor left: every listening endpoint warns that it cannot accept,
// names itself and the reason, repeats at most once a second, says when it
// accepts again, and serves again.
TEST(AcceptLog, DescriptorExhaustionIsLoggedAndRecovers) {
  ovtest::InFreshProcess([] {
    const std::vector<Kind> kinds = Kinds();
    std::vector<int> ports;
    for (size_t i = 0; i < kinds.size(); ++i) ports.push_back(rdtest::FreePort());
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    std::fflush(nullptr);
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      // The host: nothing from the suite, its own descriptor limit.
      close(ready[0]);
      close(done[1]);
      rlimit lim{};
      getrlimit(RLIMIT_NOFILE, &lim);
      lim.rlim_cur = 256;
      std::string report = "ok";
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) report = "setrlimit failed";
      std::vector<std::shared_ptr<void>> running;
      for (size_t i = 0; i < kinds.size() && report == "ok"; ++i) {
        running.push_back(kinds[i].start(ports[i]));
        if (!running.back()) report = "cannot start " + kinds[i].label + " on " + std::to_string(ports[i]);
      }
      report += "\n";
      (void)!write(ready[1], report.data(), report.size());
      char b;
      (void)!read(done[0], &b, 1);
      running.clear();
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    std::string report;
    for (char b; report.find('\n') == std::string::npos && read(ready[0], &b, 1) == 1;) report += b;
    ASSERT_EQ(report, "ok\n");

    const auto start = Clock::now();
    std::vector<std::unique_ptr<rdtest::TcpClient>> idle;
    const auto failed = [&](size_t i) {
      return std::vector<std::string>{kinds[i].label + " accept failed, ", ":" + std::to_string(ports[i]) + ",",
                                      ", error=Too many open files"};
    };
    const auto anyFailed = [&] {
      for (size_t i = 0; i < kinds.size(); ++i)
        if (!LinesWith(kinds[i].module, failed(i)).empty()) return true;
      return false;
    };
    // Idle clients spread over the endpoints, each below the connections it
    // keeps (NDC keeps few controllers and closes the others), until one
    // endpoint could not take them all: the host has no descriptor left.
    std::vector<size_t> spread;
    for (size_t i = 0; i < kinds.size(); ++i)
      if (kinds[i].label != "NDC") spread.push_back(i);
    for (size_t n = 0; n < 48 * spread.size() && (n % spread.size() != 0 || n < 200 || !anyFailed()); ++n) {
      idle.push_back(std::make_unique<rdtest::TcpClient>(ports[spread[n % spread.size()]]));
    }
    for (const auto end = Clock::now() + std::chrono::seconds(60); !anyFailed() && Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(anyFailed());
    // Then two more clients for every endpoint (a descriptor the NDC side
    // frees when its dial is refused can take one of them).
    for (int port : ports) {
      for (int k = 0; k < 2; ++k) idle.push_back(std::make_unique<rdtest::TcpClient>(port));
    }
    for (const auto& c : idle) EXPECT_TRUE(c->ok());
    for (size_t i = 0; i < kinds.size(); ++i) {
      EXPECT_TRUE(WaitLines(kinds[i].module, failed(i))) << kinds[i].label << " on " << ports[i];
    }
    // Out of descriptors long enough for every listener to retry many times
    // (ten a second).
    const auto warned = Clock::now();
    while (Clock::now() - warned < std::chrono::milliseconds(1500)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    idle.clear();
    for (size_t i = 0; i < kinds.size(); ++i) {
      EXPECT_TRUE(WaitLines(kinds[i].module, {kinds[i].label + " accepting again, ", ":" + std::to_string(ports[i])}))
          << kinds[i].label << " on " << ports[i];
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (size_t i = 0; i < kinds.size(); ++i) {
      const auto lines = LinesWith(kinds[i].module, {" accept failed, ", ":" + std::to_string(ports[i]) + ","});
      EXPECT_GE(lines.size(), 1u);
      EXPECT_LE(lines.size(), static_cast<size_t>(seconds) + 1) << kinds[i].label << " over " << seconds << " s";
    }
    // Served again.
    EXPECT_EQ(rdtest::HalfClosedExchange(ports[0], "START"), "{\"code\":0,\"message\":\"ok\",\"result\":\"START\"}\n");
    (void)!write(done[1], "x", 1);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  });
}
