// The dispatcher's registries and dispatch. Every test starts with an empty
// singleton: what the tests register is unregistered when each one ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/ResultDispatcher.h"
#include "ov_child.h"
#include "rd_log_capture.h"

using namespace result_dispatcher;

namespace {

// Drives the process-wide dispatcher through its public calls and checks what handlers, listeners
// and publishers receive, together with the lines it logs. A fixture test registers small fakes
// under fixed names, sends a request or a result, and compares the response or a shared vector
// that the fakes append to in call order. Because the instance outlives each test, the fixture's
// teardown has to know the names that were registered. The exit test stands apart from the
// fixture: it needs a process that really ends, so it forks and reads the outcome from a file.
ResultDispatcher& D() { return ResultDispatcher::instance(); }

// The answer shows both who replied and which target arrived: Named("h1") asked for "cam1" gives
// "h1:cam1". The name is captured by value, so the handler does not depend on the caller's string.
TriggerHandler Named(const std::string& name) {
  return [name](const TriggerRequest& r) {
    TriggerResponse resp;
    resp.result = name + ":" + r.target;
    return resp;
  };
}

// The default of 5000 lies inside the accepted range, so the dispatcher leaves it as it is. The
// remaining fields keep the defaults of TriggerRequest.
TriggerRequest To(const std::string& target, int32_t timeout = 5000) {
  TriggerRequest r;
  r.target = target;
  r.timeout_ms = timeout;
  return r;
}

class Dispatcher : public ::testing::Test {
 protected:
  // Every name the tests below register, in any of the registries.
  void TearDown() override {
    // A test that registers a new name must add it here, or the entry stays in the singleton for
    // later tests: a leftover handler would make the empty target ambiguous in HandlerLookup. Many
    // entries also refer to locals of the test that made them, which are gone once its body
    // returns. Aliases need no entry, since they go with their handler.
    std::vector<std::string> names = {"",      "a",     "alg",    "alg2",    "alg3",   "b",     "bb",     "c",
                                      "cam1",  "cam2",  "coded",  "d",       "e",      "empty", "ep",     "h",
                                      "hollow", "inner", "m_self", "main",   "none",   "other", "outer",  "p",
                                      "pick",  "real",   "regs",    "second", "std",   "steady", "t",
                                      "two",   "z",     "zz_late"};
    // Covers p0 to p4, the names ConcurrentUse builds with i % 5.
    for (int i = 0; i < 5; ++i) names.push_back("p" + std::to_string(i));
    for (const auto& n : names) {
      // Each name is tried in all four registries whatever it was used for, so removing an unknown
      // name must be harmless in each.
      D().unregisterTriggerHandler(n);
      D().unregisterCallback(n);
      D().unregisterPublisher(n);
      D().unregisterTriggerProtocol(n);
    }
  }

  std::string LogText() const { return log_.Text(); }

  // The error lines of failing requests are written at most once a second:
  // the request is repeated (bounded) until line is written.
  bool LoggedWhenRepeated(const TriggerRequest& r, const std::string& line) const {
    // A steady clock keeps the limit independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      // The request goes out at least once, and its handler runs again on each round, so it must
      // tolerate repeated calls. The whole captured text is searched, so a line written before
      // this call counts too.
      D().handleTrigger(r);
      if (LogText().find(line) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  // As a member, the capture lasts from before the test body until after TearDown, and each test
  // gets its own.
  rdtest::LogCapture log_{"ResultDispatcher"};
};

TEST_F(Dispatcher, InstanceIsOneObject) {
  EXPECT_EQ(&ResultDispatcher::instance(), &ResultDispatcher::instance());
  ResultDispatcher* seen[4] = {};
  std::thread ts[4];
  // The index is copied because the loop goes on changing it. Each thread writes its own slot, and
  // the joins below order those writes before the reads, so the array needs no lock.
  for (int i = 0; i < 4; ++i) ts[i] = std::thread([&, i] { seen[i] = &ResultDispatcher::instance(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, &D());
}

TEST_F(Dispatcher, HandlerLookup) {
  // No handler at all.
  TriggerResponse none = D().handleTrigger(To(""));
  // A missing target is reported in the response, not by an exception.
  EXPECT_EQ(none.code, -1);
  EXPECT_EQ(none.message, "trigger target not found");
  EXPECT_EQ(none.result, "");
  // Exactly one handler: the empty target reaches it; another name does not.
  D().registerTriggerHandler("cam1", Named("h1"));
  // Nothing follows the colon: the handler gets the target as it was sent, still empty, not the
  // name it was resolved to.
  EXPECT_EQ(D().handleTrigger(To("")).result, "h1:");
  EXPECT_EQ(D().handleTrigger(To("cam1")).result, "h1:cam1");
  // Being the sole handler helps the empty target alone; a wrong name is still refused.
  EXPECT_EQ(D().handleTrigger(To("other")).code, -1);
  EXPECT_TRUE(LoggedWhenRepeated(To("other"),
                                 "[error] ResultDispatcher trigger target not found, target=other, registered_count=1"))
      << LogText();
  // Two handlers: the empty target is ambiguous.
  D().registerTriggerHandler("cam2", Named("h2"));
  EXPECT_EQ(D().handleTrigger(To("")).code, -1);
  // The count tells the two causes apart: an empty target with 2 registered is ambiguous, with 0
  // there is nothing to call.
  EXPECT_TRUE(
      LoggedWhenRepeated(To(""), "[error] ResultDispatcher trigger target not found, target=, registered_count=2"));
  EXPECT_EQ(D().handleTrigger(To("cam2")).result, "h2:cam2");
  // Replacing a handler keeps its name.
  D().registerTriggerHandler("cam2", Named("h2b"));
  EXPECT_EQ(D().handleTrigger(To("cam2")).result, "h2b:cam2");
}

TEST_F(Dispatcher, AliasRules) {
  D().registerTriggerHandler("main", Named("main"));
  D().registerTriggerHandler("second", Named("second"));
  struct Case {
    std::string alias, handler;
    bool result;
  } cases[] = {
      {"", "main", false},        // empty alias
      {"a1", "missing", false},   // handler not registered
      {"main", "main", true},     // alias equal to its handler: nothing stored
      {"second", "main", false},  // alias is another handler's name
      {"a1", "main", true},       // stored
      {"a1", "main", true},       // again for the same handler
      {"a1", "second", false},    // already leads elsewhere
  };
  // The rows share one registry, so their order matters: the fifth stores a1 for main, the sixth
  // repeats it, and the seventh is refused because of it. The second row uses the same alias
  // earlier and must leave nothing behind.
  for (const auto& c : cases) {
    EXPECT_EQ(D().registerTriggerAlias(c.alias, c.handler), c.result) << c.alias << "->" << c.handler;
  }
  // The alias picks the handler, but the request still carries "a1" as its target.
  EXPECT_EQ(D().handleTrigger(To("a1")).result, "main:a1");
  // The handler goes: its aliases go too and do not come back with it.
  D().unregisterTriggerHandler("main");
  // "second" is now the sole handler, yet a1 does not fall through to it, as that rule is for the
  // empty target.
  EXPECT_EQ(D().handleTrigger(To("a1")).code, -1);
  D().registerTriggerHandler("main", Named("main"));
  EXPECT_EQ(D().handleTrigger(To("a1")).code, -1);
  // The same pair was refused in the table above; it is accepted now because a1 was dropped
  // together with main.
  EXPECT_TRUE(D().registerTriggerAlias("a1", "second"));
  EXPECT_EQ(D().handleTrigger(To("a1")).result, "second:a1");
}

TEST_F(Dispatcher, EmptyHandlerAnswersLikeAMissingOne) {
  D().registerTriggerHandler("real", Named("real"));
  ASSERT_TRUE(D().registerTriggerAlias("al", "real"));
  // An empty handler object under a name that is also... a target here.
  D().registerTriggerHandler("", TriggerHandler());
  TriggerResponse r = D().handleTrigger(To(""));
  EXPECT_EQ(r.code, -1);  // found under "" but empty; the only-handler rule is not tried
  EXPECT_EQ(r.message, "trigger target not found");
  D().registerTriggerHandler("hollow", TriggerHandler());
  // Calling an empty std::function would throw std::bad_function_call; the caller must see the
  // ordinary failure code instead.
  EXPECT_EQ(D().handleTrigger(To("hollow")).code, -1);
  // The two empty entries do not disturb lookups that lead to a working handler.
  EXPECT_EQ(D().handleTrigger(To("al")).result, "real:al");
}

TEST_F(Dispatcher, TimeoutClamping) {
  std::atomic<int32_t> seen{0};
  D().registerTriggerHandler("t", [&](const TriggerRequest& r) {
    // Records the value the handler is given, which is where the clamping becomes visible.
    seen = r.timeout_ms;
    return TriggerResponse();
  });
  struct Case {
    // Zero and negative values become 5000, values from 1 to 60000 pass unchanged, and larger ones
    // are cut to 60000. The pairs 60000/60001 and 0/1 sit on either side of the limits.
    int32_t in, out;
  } cases[] = {{0, 5000},      {-5, 5000},     {INT32_MIN, 5000},  {1, 1},
               {60000, 60000}, {60001, 60000}, {INT32_MAX, 60000}, {1234, 1234}};
  for (const auto& c : cases) {
    TriggerRequest r = To("t", c.in);
    D().handleTrigger(r);
    EXPECT_EQ(seen.load(), c.out) << c.in;
    EXPECT_EQ(r.timeout_ms, c.in);  // the caller's request is untouched
  }
  // The log shows the timeout after clamping; the type, work id and parameter length are the
  // defaults that To leaves in place.
  EXPECT_NE(LogText().find("ResultDispatcher handle trigger, target=t, algorithm_type=0, "
                           "work_id=-1, timeout_ms=60000, param_len=0"),
            std::string::npos);
}

TEST_F(Dispatcher, HandlerExceptionsBecomeResponses) {
  D().registerTriggerHandler(
      "std", [](const TriggerRequest&) -> TriggerResponse { throw std::runtime_error("camera offline"); });
  // An int has no what(), so the response and the log fall back to "unknown".
  D().registerTriggerHandler("other", [](const TriggerRequest&) -> TriggerResponse { throw 7; });
  // A failure the handler returns itself is passed on whole: code, message and even the partial
  // result.
  D().registerTriggerHandler("coded", [](const TriggerRequest&) { return TriggerResponse{-42, "bad", "partial"}; });
  TriggerResponse a = D().handleTrigger(To("std"));
  EXPECT_EQ(a.code, -1);
  EXPECT_EQ(a.message, "trigger handler exception: camera offline");
  EXPECT_EQ(a.result, "");
  TriggerResponse b = D().handleTrigger(To("other"));
  EXPECT_EQ(b.code, -1);
  EXPECT_EQ(b.message, "trigger handler exception: unknown");
  TriggerResponse c = D().handleTrigger(To("coded"));
  EXPECT_EQ(c.code, -42);
  EXPECT_EQ(c.message, "bad");
  EXPECT_EQ(c.result, "partial");
  ASSERT_TRUE(LoggedWhenRepeated(To("std"), "[error] ResultDispatcher trigger handler threw, target=std, what=camera offline"))
      << LogText();
  // One copy of the text is used for both searches, so the positions found in it can be compared.
  const std::string log = LogText();
  // The next search starts from this position, so a response line written before the error would
  // not satisfy it.
  const size_t err = log.find("ResultDispatcher trigger handler threw, target=std, what=camera offline");
  // The response line follows the error line.
  EXPECT_NE(log.find("ResultDispatcher trigger response, target=std, code=-1, "
                     "message=trigger handler exception: camera offline, result_len=0",
                     err),
            std::string::npos)
      << log;
  EXPECT_TRUE(LoggedWhenRepeated(To("other"), "[error] ResultDispatcher trigger handler threw, target=other, what=unknown"));
}

TEST_F(Dispatcher, HandlerMayCallBackIntoTheDispatcher) {
  // The handler registers, triggers and dispatches from inside its own call. If the dispatcher
  // held a non-recursive lock while calling handlers, this would hang.
  D().registerTriggerHandler("outer", [](const TriggerRequest&) {
    D().registerTriggerHandler("inner", Named("inner"));
    TriggerResponse r = D().handleTrigger(To("inner"));
    D().dispatchResult("algo", "x", "src");
    return r;
  });
  EXPECT_EQ(D().handleTrigger(To("outer")).result, "inner:inner");
}

struct RecordingPublisher : IProtocolPublisher {
  // Prefixes the recorded entries; it need not equal the key the publisher is registered under.
  std::string name;
  // Borrowed from the test and shared by its publishers and listeners, so their relative order can
  // be checked. It must outlive every dispatch that reaches this object.
  std::vector<std::string>* order;
  // Both flags are checked before anything is recorded, so a failing publisher leaves no entry in
  // order.
  bool throw_std = false, throw_other = false;
  std::vector<std::vector<uint16_t>> registers;
  RecordingPublisher(std::string n, std::vector<std::string>* o) : name(std::move(n)), order(o) {}
  // Writes no "@", so a delivery that came through this form could be told from one that carried a
  // source.
  void publish(const std::string& algo, const std::string& result) override {
    order->push_back(name + ":" + algo + "=" + result);
  }
  void publish(const std::string& algo, const std::string& result, const std::string& source) override {
    if (throw_std) throw std::runtime_error("link down");
    if (throw_other) throw 3;
    order->push_back(name + ":" + algo + "=" + result + "@" + source);
  }
  void publishRegisters(const std::string& algo, const std::vector<uint16_t>& regs) override {
    if (throw_std) throw std::runtime_error("modbus down");
    order->push_back(name + ":regs:" + algo);
    registers.push_back(regs);
  }
};

// Overrides just the two-argument form. Its entries show that a result still arrives through the
// base class, without the source.
struct TwoArgOnly : IProtocolPublisher {
  std::vector<std::string>* order;
  explicit TwoArgOnly(std::vector<std::string>* o) : order(o) {}
  void publish(const std::string& algo, const std::string& result) override {
    order->push_back("two:" + algo + "=" + result);
  }
};

TEST_F(Dispatcher, ResultsReachListenerThenEveryPublisher) {
  std::vector<std::string> order;
  D().registerCallback("pick",
                       [&](const std::string& a, const std::string& r) { order.push_back("listener:" + a + "=" + r); });
  D().registerCallback("other", [&](const std::string&, const std::string&) { order.push_back("wrong"); });
  auto c = std::make_shared<RecordingPublisher>("c", &order);
  auto a = std::make_shared<RecordingPublisher>("a", &order);
  auto bad = std::make_shared<RecordingPublisher>("b", &order);
  bad->throw_std = true;
  auto worse = std::make_shared<RecordingPublisher>("bb", &order);
  worse->throw_other = true;
  // Registered as c, a, b, bb, empty, two but expected in name order: the listener first, then a,
  // c and two. The throwing b and bb fall between a and c, so c shows that delivery goes on after
  // a failure.
  D().registerPublisher("c", c);
  D().registerPublisher("a", a);
  D().registerPublisher("b", bad);
  D().registerPublisher("bb", worse);
  // A null publisher is accepted under its name and must be skipped at dispatch.
  D().registerPublisher("empty", nullptr);
  D().registerPublisher("two", std::make_shared<TwoArgOnly>(&order));
  D().dispatchResult("pick", "{\"x\":1}", "cam7");
  EXPECT_EQ(order, (std::vector<std::string>{"listener:pick={\"x\":1}", "a:pick={\"x\":1}@cam7",
                                             "c:pick={\"x\":1}@cam7", "two:pick={\"x\":1}"}));
  std::string log = LogText();
  EXPECT_NE(log.find("ResultDispatcher publisher threw, algo=pick, what=link down"), std::string::npos);
  EXPECT_NE(log.find("ResultDispatcher publisher threw, algo=pick, what=unknown"), std::string::npos);
  // Without a listener the publishers still get it; an unregistered
  // listener is not called.
  order.clear();
  D().unregisterCallback("pick");
  // Removing a listener that was never there must do nothing.
  D().unregisterCallback("never-registered");
  D().unregisterPublisher("b");
  D().unregisterPublisher("bb");
  // An empty source is still passed on, hence the bare "@" at the end of the entries for a and c.
  D().dispatchResult("pick", "r", "");
  EXPECT_EQ(order, (std::vector<std::string>{"a:pick=r@", "c:pick=r@", "two:pick=r"}));
}

TEST_F(Dispatcher, ThrowingListenerDoesNotStopPublishers) {
  std::vector<std::string> order;
  D().registerCallback("alg", [](const std::string&, const std::string&) { throw std::logic_error("bad cb"); });
  D().registerCallback("alg2", [](const std::string&, const std::string&) { throw 1; });
  D().registerCallback("alg3", ResultCallback());  // empty: not called
  D().registerPublisher("p", std::make_shared<RecordingPublisher>("p", &order));
  D().dispatchResult("alg", "r", "s");
  D().dispatchResult("alg2", "r", "s");
  D().dispatchResult("alg3", "r", "s");
  // Three dispatches with one publisher give three entries, whether the listener threw a standard
  // exception, threw an int or was empty.
  EXPECT_EQ(order.size(), 3u);
  std::string log = LogText();
  EXPECT_NE(log.find("ResultDispatcher callback threw, algo=alg, what=bad cb"), std::string::npos);
  EXPECT_NE(log.find("ResultDispatcher callback threw, algo=alg2, what=unknown"), std::string::npos);
}

// Registers another publisher, and removes itself, while being called.
struct SelfEditingPublisher : IProtocolPublisher {
  std::vector<std::string>* order;
  explicit SelfEditingPublisher(std::vector<std::string>* o) : order(o) {}
  void publish(const std::string& algo, const std::string&) override {
    order->push_back("self:" + algo);
    // The key sorts after "z", so a walk over the live registry in name order would still reach
    // the new publisher during this same dispatch.
    D().registerPublisher("zz_late", std::make_shared<RecordingPublisher>("late", order));
    // Drops the registry's reference to the object whose publish is running. The dispatch must
    // hold a reference of its own, or the object would be destroyed in the middle of the call.
    D().unregisterPublisher("m_self");
  }
};

TEST_F(Dispatcher, DispatchWorksOnASnapshot) {
  std::vector<std::string> order;
  D().registerPublisher("m_self", std::make_shared<SelfEditingPublisher>(&order));
  D().registerPublisher("z", std::make_shared<RecordingPublisher>("z", &order));
  D().dispatchResult("first", "r", "s");
  // The publisher added during the call is absent, and removing m_self does not cost z its turn.
  EXPECT_EQ(order, (std::vector<std::string>{"self:first", "z:first=r@s"}));
  order.clear();
  D().dispatchResult("second", "r", "s");
  // Both edits show from the next dispatch on: m_self is gone and the new one comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"z:second=r@s", "late:second=r@s"}));
}

TEST_F(Dispatcher, RegisterValuesGoToPublishersOnly) {
  std::vector<std::string> order;
  // Listens under the very name dispatched below, so an entry "listener" would prove that register
  // values reached it.
  D().registerCallback("regs", [&](const std::string&, const std::string&) { order.push_back("listener"); });
  auto a = std::make_shared<RecordingPublisher>("a", &order);
  auto b = std::make_shared<RecordingPublisher>("b", &order);
  b->throw_std = true;
  auto c = std::make_shared<RecordingPublisher>("c", &order);
  D().registerPublisher("a", a);
  D().registerPublisher("b", b);
  D().registerPublisher("c", c);
  D().registerPublisher("d", nullptr);
  D().registerPublisher("e", std::make_shared<TwoArgOnly>(&order));  // default: nothing
  D().dispatchRegisterValues("regs", {1, 65535, 7});
  // In "a:regs:regs" the first "regs" is the recorder's fixed marker and the second is the
  // algorithm name. The throwing b does not keep c from its values.
  EXPECT_EQ(order, (std::vector<std::string>{"a:regs:regs", "c:regs:regs"}));
  EXPECT_EQ(a->registers[0], (std::vector<uint16_t>{1, 65535, 7}));
  std::string log = LogText();
  // count is the number of values, while publishers counts the registered entries, including the
  // null d and the e that ignores registers.
  EXPECT_NE(log.find("ResultDispatcher dispatch registers, algo=regs, count=3, publishers=5"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ResultDispatcher register publisher threw, algo=regs, what=modbus down"), std::string::npos);
}

struct FakeEndpoint : ITriggerProtocol {
  std::string name;
  std::atomic<int> stops{0};
  // Stays -1 until stop has run; then 0 means the nested unregister did not lead to another stop,
  // and 1 means it did.
  std::atomic<int> still_listed{-1};
  explicit FakeEndpoint(std::string n) : name(std::move(n)) {}
  bool start(const TriggerConfig&, TriggerHandler) override { return true; }
  void stop() override {
    ++stops;
    // Unregistering again is a no-op once the registry no longer lists it,
    // and the dispatcher's lock is free here.
    D().unregisterTriggerProtocol(name);
    // The first stop raises the count to 1. Had the registry still listed the endpoint, the nested
    // call would have stopped it again and the count would exceed 1.
    still_listed = stops.load() > 1 ? 1 : 0;
  }
};

TEST_F(Dispatcher, TriggerProtocolRegistration) {
  auto ep = std::make_shared<FakeEndpoint>("ep");
  D().registerTriggerProtocol("none", nullptr);  // ignored
  D().unregisterTriggerProtocol("none");
  D().registerTriggerProtocol("ep", ep);
  EXPECT_EQ(ep->stops.load(), 0);  // registration does not start or stop
  auto replacement = std::make_shared<FakeEndpoint>("ep");
  // The same key is used again, so the registry now refers to the replacement alone.
  D().registerTriggerProtocol("ep", replacement);
  EXPECT_EQ(ep->stops.load(), 0);  // a replaced endpoint is released, not stopped
  D().unregisterTriggerProtocol("ep");
  // The count is read straight after the call, so unregistering must have stopped the endpoint by
  // the time it returns.
  EXPECT_EQ(replacement->stops.load(), 1);
  EXPECT_EQ(replacement->still_listed.load(), 0);
  D().unregisterTriggerProtocol("ep");
  EXPECT_EQ(replacement->stops.load(), 1);
}

// Marks, at process exit, whether the dispatcher still served its handlers
// when it stopped this endpoint.
struct ExitProbe : ITriggerProtocol {
  std::string file;
  explicit ExitProbe(std::string f) : file(std::move(f)) {}
  bool start(const TriggerConfig&, TriggerHandler) override { return true; }
  void stop() override {
    // Asks for a handler while the process is ending, which works only if the handlers outlive the
    // endpoints.
    TriggerResponse r = D().handleTrigger(To("h"));
    // The result goes to a file because the parent has no other view of the child's state. The
    // temporary stream is closed at the end of the statement, so the text is written before the
    // process ends.
    std::ofstream(file) << r.code << " " << r.result;
  }
};

// The child ends at exit the logger's flush thread of its parent, which it
// never had, so the fork happens in a fresh process before anything logged.
TEST(DispatcherExit, StopsEndpointsWhileHandlersRemain) {
  ovtest::InFreshProcess([] {
    // The exit has to happen in a child, so that this process survives to check what it left
    // behind.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      D().registerTriggerHandler("h", Named("alive"));
      D().registerTriggerProtocol("probe", std::make_shared<ExitProbe>("exit_probe.txt"));
      // Without this call the child would run on into the parent's checks below.
      std::exit(0);  // runs the static destructors
    }
    int status = 0;
    // Waiting first ensures that the file is complete before it is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in("exit_probe.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Code 0, a space, then the handler's answer for target "h". With the handlers already gone it
    // would read "-1 " and no result.
    EXPECT_EQ(text, "0 alive:h");
  });
}

TEST_F(Dispatcher, ConcurrentUse) {
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  struct Counting : IProtocolPublisher {
    std::atomic<int>* n;
    explicit Counting(std::atomic<int>* c) : n(c) {}
    void publish(const std::string&, const std::string&) override { ++*n; }
  };
  D().registerTriggerHandler("h", Named("h"));
  // One publisher stays registered throughout, so deliveries do not depend
  // on how the threads below are scheduled.
  D().registerPublisher("steady", std::make_shared<Counting>(&delivered));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        // The fourth thread never removes "h", so each call must succeed however the threads
        // interleave.
        EXPECT_EQ(D().handleTrigger(To("h")).code, 0);
        D().dispatchResult("a", "r", "s");
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      std::string name = "p" + std::to_string(i % 5);
      // From the second round of names on, this may replace a publisher that another thread is
      // delivering to at that moment.
      D().registerPublisher(name, std::make_shared<Counting>(&delivered));
      // Just three aliases take turns, all for the same handler, so later calls repeat a
      // registration that already exists.
      D().registerTriggerAlias("alias" + std::to_string(i % 3), "h");
      D().registerCallback("a", [](const std::string&, const std::string&) {});
      // Names come round every five steps, so each is removed on every second visit: p0 stays at i
      // = 0 and goes at i = 5.
      if (i % 2) D().unregisterPublisher(name);
      D().unregisterTriggerHandler("gone");
    }
  });
  // The dispatching threads are joined first, so the registry keeps changing for as long as they
  // run. The flag must be set before the last join, because that thread ends on nothing else.
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  // The steady publisher alone accounts for 3 threads times 300 dispatches, 900 in all. The p
  // publishers add a number that depends on scheduling, hence a lower bound.
  EXPECT_GE(delivered.load(), 900);
  D().unregisterPublisher("steady");
}

}  // namespace
