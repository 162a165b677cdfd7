// Requests that each cause an error line (a target no handler serves, a
// request that does not parse), sent in floods by real peers: each kind of
// line is written at most once a second, and the lines written count every
// request held back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ResultDispatcher.h"
#include "publishers/GenericForwardPublisher.h"
#include "rd_endpoints.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"
#include "triggers/MongooseTriggerServer.h"
#include "triggers/PersistentTcpTrigger.h"

using namespace result_dispatcher;
using Clock = std::chrono::steady_clock;

namespace {

TriggerResponse ThroughTheDispatcher(const TriggerRequest& r) { return ResultDispatcher::instance().handleTrigger(r); }

// The lines of text holding marker, and the requests each stands for: one,
// and those it says were held back before it.
std::vector<unsigned long> MarkedLines(const std::string& text, const std::string& marker) {
  std::vector<unsigned long> out;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    const std::string line = text.substr(at, text.find('\n', at) - at);
    const size_t held = line.rfind("; ");
    unsigned long n = 1;
    if (held != std::string::npos && line.compare(line.size() - 15, 15, " more held back") == 0) {
      n += std::stoul(line.substr(held + 2));
    }
    out.push_back(n);
  }
  return out;
}

// Sends n requests of its kind and reads their n replies; false when a
// reply did not come.
using Flood = std::function<bool(int n)>;

struct FloodResult {
  size_t lines = 0;           // lines written during the flood
  double seconds = 0;         // how long the flood took
  unsigned long counted = 0;  // requests the lines after the first one stand for
  unsigned long sent = 0;     // requests sent after the first line
};

// One request at a time until a line is written (the line before the flood,
// so nothing is held back when it begins), the flood of n, then one at a
// time again until the next line tells the count of the rest.
FloodResult RunFlood(const rdtest::LogCapture& log, const std::string& marker, const Flood& send, int n) {
  FloodResult r;
  auto lines = [&] { return MarkedLines(log.Text(), marker); };
  const auto bound = Clock::now() + std::chrono::seconds(60);
  while (lines().empty() && Clock::now() < bound) EXPECT_TRUE(send(1));
  const size_t before = lines().size();
  EXPECT_GE(before, 1u);
  const auto start = Clock::now();
  EXPECT_TRUE(send(n));
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const size_t after = lines().size();
  r.lines = after - before;
  r.sent = static_cast<unsigned long>(n);
  while (lines().size() == after && Clock::now() < bound) {
    EXPECT_TRUE(send(1));
    ++r.sent;
  }
  const std::vector<unsigned long> all = lines();
  for (size_t i = before; i < all.size(); ++i) r.counted += all[i];
  return r;
}

}  // namespace

TEST(LogFlood, RequestErrorsAreWrittenOnceASecondAndCounted) {
  const int mongoosePort = rdtest::FreePort();
  MongooseTriggerServer mongoose;
  ASSERT_TRUE(mongoose.start(rdtest::TriggerOn("m", "mongoose_tcp", mongoosePort), ThroughTheDispatcher));
  const int forwardPort = rdtest::FreePort();
  GenericForwardPublisher forward(rdtest::ServeOn("tcp_forward", forwardPort));
  const int persistentPort = rdtest::FreePort();
  PersistentTcpTrigger persistent;
  ASSERT_TRUE(persistent.start(rdtest::TriggerOn("p", "persistent_tcp", persistentPort), ThroughTheDispatcher));
  rdtest::TcpClient forwardPeer(forwardPort);
  rdtest::TcpClient persistentPeer(persistentPort);
  ASSERT_TRUE(forwardPeer.ok());
  ASSERT_TRUE(persistentPeer.ok());
  // n requests on one connection, n replies.
  auto pipelined = [](rdtest::TcpClient& peer, const std::string& request) {
    return [&peer, request](int n) {
      std::string burst;
      for (int i = 0; i < n; ++i) burst += request;
      peer.Send(burst);
      return peer.Lines(static_cast<size_t>(n), 60000).size() == static_cast<size_t>(n);
    };
  };
  struct Case {
    const char* what;
    const char* module;
    std::string marker;
    Flood send;
    int n;
  } cases[] = {
      {"mongoose_tcp, a connection per request", "ResultDispatcher",
       "[error] ResultDispatcher trigger target not found, target=nobody, registered_count=0",
       [mongoosePort](int n) {
         for (int i = 0; i < n; ++i) {
           rdtest::TcpClient c(mongoosePort);
           c.Send("{\"target\":\"nobody\"}");
           if (c.Lines(1, 60000).size() != 1) return false;
         }
         return true;
       },
       300},
      {"tcp_forward TRIGGER naming no target", "ResultDispatcher",
       "[error] ResultDispatcher trigger target not found, target=virt_0, registered_count=0",
       pipelined(forwardPeer, "TRIGGER\n"), 5000},
      {"persistent_tcp request that does not parse", "ResultDispatcherTcp",
       "[error] PersistentTcp request parse failed, conn_id=", pipelined(persistentPeer, "{bad}\n"), 3000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const rdtest::LogCapture log(k.module);
    ASSERT_TRUE(log.ok());
    const FloodResult r = RunFlood(log, k.marker, k.send, k.n);
    EXPECT_LE(static_cast<double>(r.lines), r.seconds + 1) << r.lines << " lines in " << r.seconds << " s";
    EXPECT_EQ(r.counted, r.sent);
  }
}
