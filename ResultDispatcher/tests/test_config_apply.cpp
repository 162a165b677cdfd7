// Transactional apply: fake endpoints and publishers that count what the
// dispatcher does to them, and real "mongoose_tcp" triggers on loopback
// checked with nc.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/ProtocolFactory.h"
#include "core/ResultDispatcher.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"

using namespace result_dispatcher;

namespace {

// Shared record of what the dispatcher did to the fakes, plus the switches that make them fail.
// The mutex guards the events, which several dispatching threads can append at once. The fakes
// read failPorts and throwStop and raise created without it, so a test changes these only between
// applies.
struct Journal {
  std::mutex m;
  std::vector<std::string> events;
  std::set<int> failPorts;          // start() returns false on these ports
  std::set<std::string> throwStop;  // stop() throws for these names
  int created = 0;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> l(m);
    events.push_back(e);
  }
  // Returns the events and clears them in one locked step, so each expectation covers just what
  // happened since the previous call.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(m);
    auto out = events;
    events.clear();
    return out;
  }
};

// Never destroyed: the dispatcher stops its endpoints at process exit.
Journal& J() {
  static Journal* j = new Journal;
  return *j;
}

class FakeTrigger : public ITriggerProtocol {
 public:
  bool start(const TriggerConfig& c, TriggerHandler h) override {
    // Kept before the outcome is decided, because stop() receives no configuration and is also
    // called on a trigger whose start returned false.
    name_ = c.name;
    J().add("start " + c.name + ":" + std::to_string(c.listen_port));
    // A missing handler counts as a failed start, so the dispatcher must pass one for any apply to
    // succeed.
    return h && !J().failPorts.count(c.listen_port);
  }
  void stop() override {
    J().add("stop " + name_);
    if (J().throwStop.count(name_)) throw std::runtime_error("stuck");
  }

 private:
  std::string name_;
};

// Publisher that also accepts configuration changes in place. Its behaviour is steered by the
// options alone: "throw" makes preparing an update fail, "rebuild" declines the update, and
// anything else is accepted.
class FakePublisher : public IProtocolPublisher, public IReconfigurablePublisher {
 public:
  explicit FakePublisher(const PublisherConfig& c) : config_(c) {}
  void publish(const std::string&, const std::string& result) override {
    J().add("publish " + config_.name + " " + result);
  }

  // Second half of a two-step update. Preparing only stores the new configuration, and the
  // publisher changes in commit(), so an update that is dropped without a commit leaves no trace.
  // It holds a plain pointer, so the publisher must outlive it.
  class Update : public PreparedUpdate {
   public:
    Update(FakePublisher* p, PublisherConfig c) : p_(p), c_(std::move(c)) {}
    void commit() override {
      p_->config_ = c_;
      J().add("commit " + c_.name);
    }

   private:
    FakePublisher* p_;
    PublisherConfig c_;
  };

  std::unique_ptr<PreparedUpdate> prepareUpdate(const PublisherConfig& c) override {
    if (c.options.count("throw")) throw std::runtime_error("bad option");
    // A null result means the change cannot be made in place, and the dispatcher then builds a new
    // publisher through the factory, seen as a "create" event.
    if (c.options.count("rebuild")) return nullptr;
    return std::make_unique<Update>(this, c);
  }
  PublisherConfig config_;
};

// Runs before every test, so the factories have to accept the same types being registered again.
// Triggers are counted when built because their journal entries begin only at start(), while
// publishers write a "create" event.
void RegisterFakes() {
  ProtocolDescriptor t;
  t.type = "fake_trigger";
  TriggerProtocolFactory::registerProtocol(t, [](const TriggerConfig&) {
    ++J().created;
    return std::make_shared<FakeTrigger>();
  });
  ProtocolDescriptor p;
  p.type = "fake_pub";
  p.aliases = {"http"};  // lets a fake play a server-style publisher
  ProtocolPublisherFactory::registerProtocol(p, [](const PublisherConfig& c) {
    J().add("create " + c.name);
    return std::make_shared<FakePublisher>(c);
  });
}

TriggerConfig FT(const std::string& name, int port) {
  TriggerConfig t;
  t.name = name;
  t.type = "fake_trigger";
  t.listen_host = "127.0.0.1";
  t.listen_port = port;
  return t;
}

// Sets neither a port nor a mode, so the publisher claims no endpoint; tests about endpoint
// conflicts add both themselves.
PublisherConfig FP(const std::string& name, OptionMap options = {}) {
  PublisherConfig p;
  p.name = name;
  p.type = "fake_pub";
  p.options = std::move(options);
  return p;
}

// Each test starts from an empty configuration and a clean journal, and
// leaves none of its registrations behind.
class ConfigApply : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterFakes();
    Reset();
  }
  void TearDown() override { Reset(); }

  // The order matters. The failure switches go first, because a stop that still throws would make
  // the emptying apply fail, and the journal is cleared last, because that apply writes stop
  // events of its own.
  static void Reset() {
    {
      // The lock must end with this block: configure() below stops fakes, whose journal entries
      // take the same non-recursive mutex, and holding it would deadlock.
      std::lock_guard<std::mutex> l(J().m);
      J().failPorts.clear();
      J().throwStop.clear();
    }
    ResultDispatcher& d = ResultDispatcher::instance();
    d.configure(ResultDispatcherConfig());
    // The names tests register by hand, which an empty configuration does not remove. A test that
    // registers another name has to add it here.
    d.unregisterPublisher("manual");
    d.unregisterTriggerHandler("cam");
    J().take();
    J().created = 0;
  }

  std::string Log() const { return log_.Text(); }

 private:
  // Built with the fixture, before SetUp(), and kept for the whole test, so Log() can still hold
  // messages from earlier applies in the same test. Expected texts should therefore be specific to
  // their step.
  rdtest::LogCapture log_{"ResultDispatcher"};
};

}  // namespace

TEST_F(ConfigApply, ReuseUpdateAndRetire) {
  ResultDispatcher& d = ResultDispatcher::instance();
  ResultDispatcherConfig cfg;
  cfg.publishers = {FP("p1"), FP("p2")};
  cfg.triggers = {FT("t1", 7001), FT("t2", 7002)};
  ASSERT_TRUE(d.configure(cfg));
  // Publishers are built before any trigger starts, so the first request to arrive already finds
  // somewhere to send its result.
  EXPECT_EQ(J().take(), (std::vector<std::string>{"create p1", "create p2", "start t1:7001", "start t2:7002"}));

  // the same configuration again: nothing is built, stopped or started
  ASSERT_TRUE(d.configure(cfg));
  EXPECT_TRUE(J().take().empty());
  // The journal alone would miss a trigger that was built and then thrown away, so the count of
  // built triggers is checked as well.
  EXPECT_EQ(J().created, 2);

  // p1 updated in place, p2 rebuilt, t2 moved, t1 untouched
  cfg.publishers[0].options["x"] = "1";
  cfg.publishers[1].options["rebuild"] = "1";
  cfg.triggers[1].listen_port = 7003;
  ASSERT_TRUE(d.configure(cfg));
  // This is the order the rollback depends on. New publishers are built first, while nothing is
  // disturbed; then moved triggers are stopped and started; in-place updates are committed last,
  // once every trigger is up. A failed start thus never finds p1 already changed.
  EXPECT_EQ(J().take(), (std::vector<std::string>{"create p2", "stop t2", "start t2:7003", "commit p1"}));
  d.dispatchResult("algo", "R", "cam");
  EXPECT_EQ(J().take(), (std::vector<std::string>{"publish p1 R", "publish p2 R"}));

  // disabling entries retires them; they stay in the stored configuration
  cfg.publishers[1].enabled = false;
  cfg.triggers[0].enabled = false;
  ASSERT_TRUE(d.configure(cfg));
  // Only the trigger leaves an event, since a publisher has no stop step that the fake could
  // record. That p2 is gone shows in the next dispatch, which reaches p1 alone.
  EXPECT_EQ(J().take(), (std::vector<std::string>{"stop t1"}));
  d.dispatchResult("algo", "S", "cam");
  EXPECT_EQ(J().take(), (std::vector<std::string>{"publish p1 S"}));
  ResultDispatcherConfig stored = d.configuredConfiguration();
  EXPECT_EQ(stored.publishers.size(), 2u);
  EXPECT_EQ(stored.triggers.size(), 2u);

  // an empty configuration retires everything configured, manual entries stay
  auto manual = std::make_shared<FakePublisher>(FP("manual"));
  d.registerPublisher("manual", manual);
  ASSERT_TRUE(d.configure(ResultDispatcherConfig()));
  // No event tells of p1 being retired; the dispatch that follows shows it, as only the manual
  // publisher still receives results.
  EXPECT_EQ(J().take(), (std::vector<std::string>{"stop t2"}));
  d.dispatchResult("algo", "T", "cam");
  EXPECT_EQ(J().take(), (std::vector<std::string>{"publish manual T"}));
  EXPECT_TRUE(d.configuredConfiguration().triggers.empty());

  // the manual name is reserved for configuration
  cfg = ResultDispatcherConfig();
  cfg.publishers = {FP("manual")};
  // The clash is found before anything is built, so the journal holds not even a "create" event
  // afterwards.
  EXPECT_FALSE(d.configure(cfg));
  EXPECT_NE(Log().find("ResultDispatcher configuration rejected before mutation: publisher name is reserved by a "
                       "manual/internal runtime: manual"),
            std::string::npos);
  EXPECT_TRUE(J().take().empty());
}

TEST_F(ConfigApply, FailedStartRollsBack) {
  ResultDispatcher& d = ResultDispatcher::instance();
  ResultDispatcherConfig before;
  before.triggers = {FT("t1", 7101), FT("keep", 7100)};
  before.publishers = {FP("p1")};
  ASSERT_TRUE(d.configure(before));
  J().take();

  ResultDispatcherConfig next = before;
  next.triggers[0].listen_port = 7102;
  next.triggers.push_back(FT("t3", 7103));
  next.publishers.push_back(FP("p2"));
  // t1 can move to 7102, but t3, which comes after it, fails on 7103, so the failure strikes when
  // part of the change is already live.
  J().failPorts = {7103};
  EXPECT_FALSE(d.configure(next));
  // The first four events are the attempt, the last three the rollback: everything started in this
  // apply is stopped, including t3, whose start had failed, and then t1 returns to its old port.
  // "keep" does not appear because its configuration did not change.
  EXPECT_EQ(J().take(), (std::vector<std::string>{"create p2", "stop t1", "start t1:7102", "start t3:7103", "stop t1",
                                                  "stop t3", "start t1:7101"}));
  EXPECT_NE(Log().find("ResultDispatcher configuration activation failed: trigger start/bind failed: t3 "
                       "(127.0.0.1:7103); rollback_restored=true"),
            std::string::npos)
      << Log();
  const ResultDispatcherConfig stored = d.configuredConfiguration();
  ASSERT_EQ(stored.triggers.size(), 2u);
  EXPECT_EQ(stored.triggers[0].listen_port, 7101);
  EXPECT_EQ(stored.publishers.size(), 1u);
  // p2 had been built before the failure, so this shows that it was dropped and never joined the
  // publishers in use.
  d.dispatchResult("a", "R", "");
  EXPECT_EQ(J().take(), (std::vector<std::string>{"publish p1 R"}));

  // the old endpoint cannot come back either: the rollback says so
  J().failPorts = {7103, 7101};
  // Now 7101 fails as well, so the attempt and the restart of t1 on its old port both fail.
  // configure() still returns false instead of throwing, and the log is what tells an operator
  // that an endpoint is down.
  EXPECT_FALSE(d.configure(next));
  EXPECT_NE(Log().find("rollback_restored=false"), std::string::npos);
  EXPECT_NE(
      Log().find("ResultDispatcher rollback could not restart trigger t1, type=fake_trigger, listen=127.0.0.1:7101"),
      std::string::npos);
}

TEST_F(ConfigApply, StopThatThrowsRestoresTheStopped) {
  ResultDispatcher& d = ResultDispatcher::instance();
  ResultDispatcherConfig before;
  before.triggers = {FT("a", 7201), FT("b", 7202), FT("c", 7203)};
  ASSERT_TRUE(d.configure(before));
  J().take();
  J().throwStop = {"b"};
  // An empty configuration retires all three triggers, in order, so the exception from b arrives
  // after a has stopped and before c is touched.
  ResultDispatcherConfig next;
  EXPECT_FALSE(d.configure(next));
  // a and b were stopped (b threw) and are started again; c never stopped
  EXPECT_EQ(J().take(), (std::vector<std::string>{"stop a", "stop b", "start a:7201", "start b:7202"}));
  EXPECT_NE(Log().find("ResultDispatcher old trigger stop failed, name=b, what=stuck"), std::string::npos);
  // The stored configuration is still the old one, in step with the endpoints that run after the
  // restore.
  EXPECT_EQ(d.configuredConfiguration().triggers.size(), 3u);
}

TEST_F(ConfigApply, PreparationFailuresChangeNothing) {
  ResultDispatcher& d = ResultDispatcher::instance();
  ResultDispatcherConfig before;
  before.publishers = {FP("p1")};
  // Reaches the fake through its "http" alias. That type together with the port and mode "serve"
  // makes it count as the owner of 7300, which the conflict cases below need.
  PublisherConfig server = FP("srv");
  server.type = "http";
  server.port = 7300;
  server.options["mode"] = "serve";
  before.publishers.push_back(server);
  before.triggers = {FT("t1", 7301)};
  ASSERT_TRUE(d.configure(before));
  J().take();

  // One refused change: an edit applied to a copy of the running configuration, and the message
  // that must appear in the log.
  struct Case {
    const char* what;
    std::function<void(ResultDispatcherConfig&)> change;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"prepareUpdate throws", [](ResultDispatcherConfig& c) { c.publishers[0].options["throw"] = "1"; },
       "ResultDispatcher configuration preparation failed: publisher update preparation threw for p1: bad option"},
      {"server publisher replaced by another name",
       [](ResultDispatcherConfig& c) {
         // Disabling srv in the same apply does not help, because the running publisher holds 7300
         // until the apply goes through. The copy is taken after disabling, so it has to be
         // enabled again under its new name.
         c.publishers[1].enabled = false;
         PublisherConfig other = c.publishers[1];
         other.name = "srv2";
         other.enabled = true;
         c.publishers.push_back(other);
       },
       "ResultDispatcher configuration preparation failed: server-style publisher srv2 cannot atomically replace srv "
       "on tcp://127.0.0.1:7300; disable the old publisher in one apply, then enable the new config"},
      {"server publisher over an old trigger",
       [](ResultDispatcherConfig& c) {
         // The new configuration has no triggers at all, but t1 is still running on 7301 while the
         // publishers are being prepared.
         c.triggers.clear();
         PublisherConfig other = c.publishers[1];
         other.name = "srv3";
         other.port = 7301;
         c.publishers.push_back(other);
       },
       "ResultDispatcher configuration preparation failed: server-style publisher srv3 cannot start on "
       "tcp://127.0.0.1:7301 "
       "while old trigger t1 still owns that endpoint; disable the old trigger in one apply, then enable the "
       "publisher"},
      {"trigger over an old server publisher",
       [](ResultDispatcherConfig& c) {
         // The mirrored case: removes srv, the last publisher, and puts a trigger on the port that
         // srv still holds.
         c.publishers.pop_back();
         c.triggers.push_back(FT("t4", 7300));
       },
       "ResultDispatcher configuration preparation failed: trigger t4 cannot start on tcp://127.0.0.1:7300 while old "
       "server-style publisher srv still owns that endpoint; disable the old publisher in one apply, then enable the "
       "trigger"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so edits do not pile up, and a refused apply must leave
    // the dispatcher ready for the next one.
    ResultDispatcherConfig next = before;
    c.change(next);
    EXPECT_FALSE(d.configure(next)) << c.what;
    EXPECT_NE(Log().find(c.text), std::string::npos) << c.what << "\n" << Log();
    EXPECT_TRUE(J().take().empty()) << c.what;  // nothing built survives, nothing stopped
  }
  EXPECT_EQ(d.configuredConfiguration().publishers.size(), 2u);

  // two applies: disable the old server publisher, then enable the new one
  ResultDispatcherConfig step1 = before;
  step1.publishers[1].enabled = false;
  ASSERT_TRUE(d.configure(step1));
  // Built on the first step, with the old entry still listed but disabled, so that nothing owns
  // 7300 when srv2 is prepared.
  ResultDispatcherConfig step2 = step1;
  // Copied from the original configuration, where the entry is still enabled; the one in step1 is
  // not.
  PublisherConfig other = before.publishers[1];
  other.name = "srv2";
  step2.publishers.push_back(other);
  EXPECT_TRUE(d.configure(step2));
}

// Real endpoints: a failed second trigger restores the first one on its old
// port, and that port still answers.
TEST_F(ConfigApply, RollbackKeepsOldPortAnswering) {
  ResultDispatcher& d = ResultDispatcher::instance();
  d.registerTriggerHandler("cam", [](const TriggerRequest& r) {
    TriggerResponse resp;
    resp.result = "seen " + r.target;
    return resp;
  });
  const int oldPort = rdtest::FreePort(), newPort = rdtest::FreePort(), takenPort = rdtest::FreePort();
  // Holds the port for the whole test, so any trigger configured on it fails to bind.
  rdtest::PortBlocker blocker(takenPort);
  ASSERT_TRUE(blocker.ok());
  auto trig = [](const std::string& name, int port) {
    return "{\"name\":\"" + name +
           "\",\"type\":\"mongoose_tcp\",\"listen_host\":\"127.0.0.1\",\"listen_port\":" + std::to_string(port) + "}";
  };
  // Sends one request and returns whatever comes back. The -N flag closes the sending side at the
  // end of the input, the timeout bounds a peer that never closes, and discarding nc's messages
  // turns a refused connection into an empty string, which is how a quiet port is recognised
  // below.
  auto ask = [](int port) {
    return rdtest::Shell("printf '{\"target\":\"cam\"}' | timeout 5 nc -N 127.0.0.1 " + std::to_string(port) +
                         " 2>/dev/null");
  };
  ASSERT_TRUE(d.configureFromJson("{\"triggers\":[" + trig("t1", oldPort) + "]}"));
  ASSERT_TRUE(rdtest::WaitListening(oldPort));
  EXPECT_EQ(ask(oldPort), "{\"code\":0,\"message\":\"ok\",\"result\":\"seen cam\"}\n");

  // t1 gets its new port first and t2 then fails on the blocked one, so a listener that already
  // works has to be given up again.
  EXPECT_FALSE(d.configureFromJson("{\"triggers\":[" + trig("t1", newPort) + "," + trig("t2", takenPort) + "]}"));
  ASSERT_TRUE(rdtest::WaitListening(oldPort));
  EXPECT_EQ(ask(oldPort), "{\"code\":0,\"message\":\"ok\",\"result\":\"seen cam\"}\n");
  EXPECT_EQ(ask(newPort), "");  // the new endpoint was stopped again
  const ResultDispatcherConfig stored = d.configuredConfiguration();
  ASSERT_EQ(stored.triggers.size(), 1u);
  EXPECT_EQ(stored.triggers[0].listen_port, oldPort);
  EXPECT_NE(Log().find("ResultDispatcher configuration activation failed: trigger start/bind failed: t2 (127.0.0.1:" +
                       std::to_string(takenPort) + "), error=Address already in use; rollback_restored=true"),
            std::string::npos)
      << Log();

  // moving succeeds once the port is free; the old port goes quiet
  EXPECT_TRUE(d.configureFromJson("{\"triggers\":[" + trig("t1", newPort) + "]}"));
  ASSERT_TRUE(rdtest::WaitListening(newPort));
  EXPECT_EQ(ask(newPort), "{\"code\":0,\"message\":\"ok\",\"result\":\"seen cam\"}\n");
  // A successful move must also release the old listener; otherwise clients of the old port would
  // still be served.
  EXPECT_EQ(ask(oldPort), "");
  EXPECT_TRUE(d.configureFromJson("{}"));
}

// Configurations applied while results are dispatched: every dispatch reaches
// the publishers of one whole configuration, and the tables are never read
// while an apply swaps them (ThreadSanitizer watches the sanitizer build).
TEST_F(ConfigApply, ApplyWhileResultsAreDispatched) {
  ResultDispatcher& d = ResultDispatcher::instance();
  d.registerTriggerHandler("cam", [](const TriggerRequest&) { return TriggerResponse(); });
  // The two configurations share no publisher and differ in how many they have, so a dispatch that
  // mixed them would show in the set of names it reached. The ports are only labels, as the fakes
  // never bind them.
  ResultDispatcherConfig first, second;
  first.publishers = {FP("a1"), FP("a2")};
  first.triggers = {FT("ta", 1)};
  second.publishers = {FP("b1"), FP("b2"), FP("b3")};
  second.triggers = {FT("tb", 2)};
  ASSERT_TRUE(d.configure(first));
  std::atomic<int> reading{3};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&d, &reading, r] {
      for (int i = 0; i < 2000; ++i) {
        // Thread and round make the text unique, for example "2:17", so the journal entries of one
        // dispatch can be gathered again afterwards.
        d.dispatchResult("algo", std::to_string(r) + ":" + std::to_string(i));
        d.configuredConfiguration();
        TriggerRequest req;
        req.target = "cam";
        d.handleTrigger(req);
      }
      --reading;
    });
  }
  // Applies go on as long as results are dispatched.
  int applied = 0;
  // Starts with the second configuration because the first is already active, so every round is a
  // real change. The loop ends when the readers are done or an apply fails, and the upper bound
  // keeps it finite.
  for (bool ok = true; ok && reading.load() > 0 && applied < 100000; ++applied)
    ok = d.configure(applied % 2 == 0 ? second : first);
  for (auto& t : readers) t.join();
  EXPECT_EQ(reading.load(), 0) << "an apply failed after " << applied;
  // Each result went to {a1, a2} or to {b1, b2, b3}.
  std::map<std::string, std::set<std::string>> reached;
  for (const std::string& e : J().take()) {
    // Skips the create, start and stop events that the applies wrote in between.
    if (e.compare(0, 8, "publish ") != 0) continue;
    // The prefix "publish " is 8 characters long, so in "publish a1 2:17" the search from 8 finds
    // the blank at 10: the name is the 2 characters from 8, and the result is the text from 11.
    const size_t blank = e.find(' ', 8);
    reached[e.substr(blank + 1)].insert(e.substr(8, blank - 8));
  }
  const std::set<std::string> a{"a1", "a2"}, b{"b1", "b2", "b3"};
  // Without this the loop below would pass on an empty journal.
  EXPECT_FALSE(reached.empty());
  // Both a mixture such as a1 with b1 and an incomplete set such as b1 with b2 fail here, so each
  // result must have gone to one configuration in full.
  for (const auto& kv : reached) EXPECT_TRUE(kv.second == a || kv.second == b) << kv.first;
}
