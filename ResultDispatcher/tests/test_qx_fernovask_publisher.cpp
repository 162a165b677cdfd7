// The stock-state HTTP publisher: report bodies and the time request (pure
// tables), options and the slot file, then slot decisions against the fake
// warehouse system (tools/wms_fake), whose Python json reads every body back
// with its member order, and the alive and time-sync threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ProtocolFactory.h"
#include "core/ResultDispatcher.h"
#include "publishers/QxFernoVaskPublisher.h"
#include "rd_log_capture.h"
#include "rd_net_peer.h"
#include "wire/QxReports.h"

using namespace result_dispatcher;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

PublisherConfig Cfg(int port, OptionMap options = {}) {
  PublisherConfig c;
  c.name = "wms";
  c.type = "qx_fernovask";
  c.port = port;
  c.options = std::move(options);
  // the threads stay quiet unless a test sets a sensor id
  c.options.emplace("uptime_interval", "3600");
  c.options.emplace("time_sync_interval", "3600");
  return c;
}

// The fake warehouse system, on a port of its own choosing.
class WmsFake {
 public:
  explicit WmsFake(const std::string& time_reply = "") {
    const char* script = std::getenv("RD_WMS_FAKE");
    if (script == nullptr) return;
    peer_.reset(new rdtest::Background("exec python3 " + std::string(script) +
                                       " --port-file wms.port --record wms.jsonl --mode-file wms.mode --time-reply '" +
                                       time_reply + "'"));
    // The fake writes its port once it listens; Python may start slowly on a loaded machine.
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < end && port_ == 0) {
      const std::string p = rdtest::ReadFile("wms.port");
      if (!p.empty()) port_ = std::stoi(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int port() const { return port_; }
  void SetMode(const std::string& mode) { std::ofstream("wms.mode") << mode; }
  // Every request recorded so far.
  std::vector<json> Records() const {
    std::vector<json> out;
    std::ifstream in("wms.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line));
    return out;
  }
  // Requests recorded so far with this method (and path, when given).
  size_t Count(const std::string& method, const std::string& path = "") const {
    size_t n = 0;
    for (const json& r : Records()) n += r["method"] == method && (path.empty() || r["path"] == path) ? 1 : 0;
    return n;
  }
  // Waits (bounded) until ready() holds.
  static bool WaitUntil(const std::function<bool()>& ready, int ms = 60000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The bodies POSTed to path since the last call, each checked against its
  // reading by Python's json, the WholeSecond() time text replaced by "T".
  std::vector<std::string> NewBodies(const std::string& path = "/qx/sensor/slotState") {
    std::vector<std::string> out;
    const std::vector<json> all = Records();
    for (size_t i = seen_; i < all.size(); ++i) {
      const json& r = all[i];
      if (r["path"] != path) continue;
      const std::string body = r["body"];
      EXPECT_EQ(r["canonical"], body) << "not compact JSON in our member order";
      static const std::regex time("\"time\":\"2024-05-0[67] \\d\\d:\\d\\d:09\\.000\"");
      out.push_back(std::regex_replace(body, time, "\"time\":\"T\""));
    }
    seen_ = all.size();
    return out;
  }

 private:
  std::unique_ptr<rdtest::Background> peer_;
  int port_ = 0;
  size_t seen_ = 0;
};

#define REQUIRE_FAKE(fake) \
  if ((fake).port() == 0) GTEST_SKIP() << "wms_fake did not start (RD_WMS_FAKE)"

std::string Body(int id, const std::string& slot, bool stock, const char* sizes = nullptr, const char* sensor = "") {
  // sizes: "height,length,width" as the body writes them
  std::string b = "{";
  std::string h, l, w;
  if (sizes) {
    std::string s = sizes;
    h = s.substr(0, s.find(','));
    s.erase(0, s.find(',') + 1);
    l = s.substr(0, s.find(','));
    w = s.substr(s.find(',') + 1);
    b += "\"height\":" + h + ",\"length\":" + l + ",";
  }
  b += "\"reqId\":" + std::to_string(id) + ",\"sensorId\":\"" + sensor + "\",\"slotName\":\"" + slot +
       "\",\"stock\":" + (stock ? "true" : "false") + ",\"time\":\"T\"";
  if (sizes) b += ",\"width\":" + w;
  return b + "}";
}

using Bodies = std::vector<std::string>;

// Reports read this clock: a time on a whole second, where the millisecond
// text is easiest to get wrong.
QxFernoVaskPublisher::Hooks WholeSecond() {
  QxFernoVaskPublisher::Hooks hooks;
  hooks.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1714979289000LL)); };
  return hooks;
}

}  // namespace

TEST(QxReports, BodiesPathsAndTimeReplies) {
  qx::SlotSizes sizes{300, 100.5, 1600};
  EXPECT_EQ(
      qx::SlotStateBody(7, "cam", "A1", true, "t", &sizes),
      R"({"height":1600.0,"length":300.0,"reqId":7,"sensorId":"cam","slotName":"A1","stock":true,"time":"t","width":100.5})");
  EXPECT_EQ(qx::SlotStateBody(1, "", "B\"2", false, "t", nullptr),
            R"({"reqId":1,"sensorId":"","slotName":"B\"2","stock":false,"time":"t"})");
  EXPECT_EQ(qx::AliveBody("cam", {"A2", "A1"}, "sup", "t"),
            R"({"sensorId":"cam","slotNames":["A2","A1"],"supplierId":"sup","time":"t"})");
  EXPECT_EQ(qx::AliveBody("cam", {}, "sup", "t"), R"({"sensorId":"cam","slotNames":[],"supplierId":"sup","time":"t"})");

  const struct {
    const char* id;
    const char* path;
  } paths[] = {
      {"cam1", "/t?sensorId=cam1"},
      {"a-b.c_d~E9", "/t?sensorId=a-b.c_d~E9"},
      {"s 1&x=2", "/t?sensorId=s%201%26x%3D2"},
      {"中/", "/t?sensorId=%E4%B8%AD%2F"},
      {"", "/t?sensorId="},
  };
  for (const auto& c : paths) EXPECT_EQ(qx::TimeRequestPath("/t", c.id), c.path) << c.id;

  const struct {
    const char* reply;
    bool ok;
    int64_t s, us;
  } replies[] = {
      {"1700000000123", true, 1700000000, 123000},
      {" 1000\n", true, 1, 0},
      {"5", true, 0, 5000},
      {"999abc", true, 0, 999000},
      {"0", false, 0, 0},
      {"-5", false, 0, 0},
      {R"({"time":1})", false, 0, 0},
      {"", false, 0, 0},
      {"99999999999999999999", false, 0, 0},
      {"9223372036854775807", true, 9223372036854775, 807000},
  };
  for (const auto& c : replies) {
    qx::ClockSetting clock;
    ASSERT_EQ(qx::ReadTimeReply(c.reply, &clock), c.ok) << c.reply;
    if (!c.ok) continue;
    EXPECT_EQ(clock.seconds, c.s) << c.reply;
    EXPECT_EQ(clock.microseconds, c.us) << c.reply;
  }

  // local time: the process time zone, milliseconds with leading zeros,
  // whole seconds as .000 of that second, across minutes, hours, days, years
  // and before 1970
  struct Stamp {
    int64_t ms;
    const char* utc;
    const char* east8;
  };
  const Stamp stamps[] = {
      {1714979289045LL, "2024-05-06 07:08:09.045", "2024-05-06 15:08:09.045"},
      {1714979289000LL, "2024-05-06 07:08:09.000", "2024-05-06 15:08:09.000"},
      {1714979289001LL, "2024-05-06 07:08:09.001", "2024-05-06 15:08:09.001"},
      {1714979289999LL, "2024-05-06 07:08:09.999", "2024-05-06 15:08:09.999"},
      {1714979279999LL, "2024-05-06 07:07:59.999", "2024-05-06 15:07:59.999"},
      {1714979280000LL, "2024-05-06 07:08:00.000", "2024-05-06 15:08:00.000"},
      {1714978799999LL, "2024-05-06 06:59:59.999", "2024-05-06 14:59:59.999"},
      {1714978800000LL, "2024-05-06 07:00:00.000", "2024-05-06 15:00:00.000"},
      {1714953599999LL, "2024-05-05 23:59:59.999", "2024-05-06 07:59:59.999"},
      {1714953600000LL, "2024-05-06 00:00:00.000", "2024-05-06 08:00:00.000"},
      {1715011200000LL, "2024-05-06 16:00:00.000", "2024-05-07 00:00:00.000"},
      {1704067199999LL, "2023-12-31 23:59:59.999", "2024-01-01 07:59:59.999"},
      {1704067200000LL, "2024-01-01 00:00:00.000", "2024-01-01 08:00:00.000"},
      {0, "1970-01-01 00:00:00.000", "1970-01-01 08:00:00.000"},
      {-1, "1969-12-31 23:59:59.999", "1970-01-01 07:59:59.999"},
      {-1000, "1969-12-31 23:59:59.000", "1970-01-01 07:59:59.000"},
      {-1001, "1969-12-31 23:59:58.999", "1970-01-01 07:59:58.999"},
  };
  for (const char* zone : {"UTC", "XST-8"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (const Stamp& st : stamps) {
      const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(st.ms));
      EXPECT_EQ(qx::TimeText(t), zone[0] == 'U' ? st.utc : st.east8) << zone << " " << st.ms;
    }
  }
  unsetenv("TZ");
  tzset();
}

TEST(QxPublisher, OptionsAndDescriptor) {
  using S = QxFernoVaskPublisher::Settings;
  struct Case {
    int port;
    OptionMap options;
    std::function<void(const S&)> check;
  };
  const std::vector<Case> cases = {
      {9001,
       {},
       [](const S& s) {
         EXPECT_EQ(s.host, "127.0.0.1");
         EXPECT_EQ(s.port_text, "8080");
         EXPECT_EQ(s.slot_state_path, "/qx/sensor/slotState");
         EXPECT_EQ(s.alive_path, "/qx/sensor/aliveReport");
         EXPECT_EQ(s.time_path, "/qx/sensor/timeReq");
         EXPECT_EQ(s.target_algo, "FernoVask");
         EXPECT_EQ(s.send_mode, "change");
         EXPECT_FALSE(s.set_system_clock);
         EXPECT_FALSE(s.report_dimensions);
         EXPECT_EQ(s.min_length + s.min_width + s.min_height + s.high_hysteresis, 0.0);
       }},
      {9001,
       {{"target_port", "7000"}, {"target_ip", "10.0.0.9"}},
       [](const S& s) {
         EXPECT_EQ(s.port_text, "7000");
         EXPECT_EQ(s.host, "10.0.0.9");
       }},
      {9100, {{"target_port", "7000"}}, [](const S& s) { EXPECT_EQ(s.port_text, "9100"); }},
      {9001,
       {{"interface_name", "/a"}, {"slot_state_interface", "/b"}},
       [](const S& s) { EXPECT_EQ(s.slot_state_path, "/a"); }},
      {9001,
       {{"slot_state_interface", "/b"}, {"alive_interface", "/c"}, {"time_interface", "/d"}},
       [](const S& s) {
         EXPECT_EQ(s.slot_state_path, "/b");
         EXPECT_EQ(s.alive_path, "/c");
         EXPECT_EQ(s.time_path, "/d");
       }},
      {9001, {{"alg_result_send_mode", "CHANGE"}}, [](const S& s) { EXPECT_EQ(s.send_mode, "change"); }},
      {9001, {{"alg_result_send_mode", "continuous"}}, [](const S& s) { EXPECT_EQ(s.send_mode, "continuous"); }},
      {9001, {{"alg_result_send_mode", "Continuous"}}, [](const S& s) { EXPECT_EQ(s.send_mode, "change"); }},
      {9001,
       {{"uptime_interval", "0"}, {"time_sync_interval", "abc"}},
       [](const S& s) {
         EXPECT_EQ(s.alive_interval_s, 1);
         EXPECT_EQ(s.time_sync_interval_s, 300);
       }},
      {9001,
       {{"uptime_interval", "abc"}, {"time_sync_interval", " 12s"}},
       [](const S& s) {
         EXPECT_EQ(s.alive_interval_s, 60);
         EXPECT_EQ(s.time_sync_interval_s, 12);
       }},
      {9001,
       {{"uptime_interval", "-4"}, {"time_sync_interval", "99999999999"}},
       [](const S& s) {
         EXPECT_EQ(s.alive_interval_s, 1);
         EXPECT_EQ(s.time_sync_interval_s, 300);
       }},
      {9001,
       {{"time_sync_set_system", "YES"}, {"report_height", "on"}},
       [](const S& s) {
         EXPECT_TRUE(s.set_system_clock);
         EXPECT_TRUE(s.report_dimensions);
       }},
      {9001,
       {{"time_sync_set_system", " true"}, {"report_height", "1"}, {"report_dimensions", "no"}},
       [](const S& s) {
         EXPECT_FALSE(s.set_system_clock);   // not trimmed
         EXPECT_FALSE(s.report_dimensions);  // the newer key wins
       }},
      {9001,
       {{"min_length", "12.5mm"}, {"min_width", "x"}, {"min_height", "-3"}, {"high_hysteresis", "1e400"}},
       [](const S& s) {
         EXPECT_EQ(s.min_length, 12.5);
         EXPECT_EQ(s.min_width, 0.0);
         EXPECT_EQ(s.min_height, -3.0);
         EXPECT_EQ(s.high_hysteresis, 0.0);  // out of range: unreadable
       }},
  };
  for (const auto& c : cases) {
    QxFernoVaskPublisher p(Cfg(c.port, c.options));
    c.check(p.settings());
  }

  const ProtocolDescriptor d = QxFernoVaskPublisher::descriptor();
  EXPECT_EQ(d.aliases, std::vector<std::string>{"qx"});
  EXPECT_EQ(d.display_name, "QX 库位转发 (HTTP)");
  EXPECT_EQ(d.category, "wms");
  ASSERT_EQ(d.fields.size(), 16u);
  EXPECT_EQ(d.fields[0].name, "interface_name");
  EXPECT_EQ(d.fields[15].name, "ferno_vask_path");
  for (const auto& f : d.fields) EXPECT_FALSE(f.flag) << f.name;
  const auto list = ProtocolPublisherFactory::descriptors();
  ASSERT_GE(list.size(), 5u);
  EXPECT_EQ(list[2].type, "legacy_modbus");
  EXPECT_EQ(list[3].type, "qx_fernovask");
  EXPECT_EQ(list[4].type, "http");
  for (const char* type : {"qx_fernovask", "qx"}) {
    PublisherConfig c = Cfg(9001);
    c.type = type;
    EXPECT_NE(std::dynamic_pointer_cast<QxFernoVaskPublisher>(ProtocolPublisherFactory::create(c)), nullptr);
  }
}

TEST(QxPublisher, SlotFile) {
  const rdtest::LogCapture moduleLog("ResultDispatcherQX");
  std::ofstream("fv.json") << R"({"storage_targets":{"A1":{},"A2__1500":{"x":1},"A3__high":{},"__x":{},"":{},
                                  "B__2000.5":{},"A1__300":{}}})";
  QxFernoVaskPublisher p(Cfg(9001, {{"ferno_vask_path", "fv.json"}, {"high_hysteresis", "80"}}));
  const auto links = p.stockLinks();
  const std::vector<std::tuple<std::string, bool, double, double>> want = {{"A1", false, 0, 50},
                                                                           {"A1", true, 300, 80},
                                                                           {"A2", true, 1500, 80},
                                                                           {"A3", false, 0, 50},
                                                                           {"B", true, 2000.5, 80}};
  ASSERT_EQ(links.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(links[i].slot_name, std::get<0>(want[i])) << i;
    EXPECT_EQ(links[i].has_height, std::get<1>(want[i])) << i;
    EXPECT_EQ(links[i].height_mm, std::get<2>(want[i])) << i;
    EXPECT_EQ(links[i].hysteresis_mm, std::get<3>(want[i])) << i;
  }
  EXPECT_EQ(p.slotNames(), (std::vector<std::string>{"A1", "A1", "A2", "A3", "B"}));

  // a missing file or one without storage_targets: a warning and no slots
  std::ofstream("none.json") << R"({"storage_targets":[1]})";
  for (const char* path : {"missing.json", "none.json"}) {
    QxFernoVaskPublisher q(Cfg(9001, {{"ferno_vask_path", path}}));
    EXPECT_TRUE(q.slotNames().empty());
  }
  const std::string log = moduleLog.Text();
  EXPECT_NE(log.find("QxFernoVaskPublisher cannot open ferno_vask missing.json"), std::string::npos);
  EXPECT_NE(log.find("QxFernoVaskPublisher storage_targets missing in none.json"), std::string::npos);
  EXPECT_NE(log.find("QxFernoVaskPublisher start target=127.0.0.1:8080 algo=FernoVask mode=change slots=5 sensor_id="),
            std::string::npos);
  // invalid JSON: no publisher
  std::ofstream("bad.json") << R"({"storage_targets":)";
  EXPECT_ANY_THROW(QxFernoVaskPublisher(Cfg(9001, {{"ferno_vask_path", "bad.json"}})));
}

// A slot file that is no JSON fails the configuration that names it, saying
// which publisher and why; the dispatcher runs on and takes the next one.
TEST(QxPublisher, BadSlotFileFailsTheConfiguration) {
  const rdtest::LogCapture log("ResultDispatcher");
  ASSERT_TRUE(log.ok());
  ResultDispatcher& d = ResultDispatcher::instance();
  std::ofstream("bad.json") << R"({"storage_targets":{"A1":)";
  std::ofstream("good.json") << R"({"storage_targets":{"A1":{}}})";
  ResultDispatcherConfig cfg;
  cfg.publishers = {Cfg(9001, {{"ferno_vask_path", "bad.json"}})};
  EXPECT_FALSE(d.configure(cfg));
  EXPECT_TRUE(
      log.Has("ResultDispatcher configuration preparation failed: publisher constructor threw for wms: "
              "[json.exception.parse_error.101]"))
      << log.Text();
  cfg.publishers = {Cfg(9001, {{"ferno_vask_path", "good.json"}})};
  EXPECT_TRUE(d.configure(cfg));
  d.configure(ResultDispatcherConfig());
}

TEST(QxPublisher, ChangeAndContinuousModes) {
  WmsFake wms;
  REQUIRE_FAKE(wms);
  {
    QxFernoVaskPublisher p(Cfg(wms.port(), {{"sensor_id", "cam 1"}}), WholeSecond());
    p.publish("FernoVask", R"({"A1":{"status":1},"ret_code":0,"error_str":""})");
    EXPECT_EQ(wms.NewBodies(), (Bodies{Body(1, "A1", true, nullptr, "cam 1")}));
    p.publish("FernoVask", R"({"A1":{"status":1}})");
    EXPECT_EQ(wms.NewBodies(), Bodies{});
    p.publish("FernoVask", R"({"A1":{"status":1,"quality":2}})");  // 1 -> 3: still stock
    EXPECT_EQ(wms.NewBodies(), (Bodies{Body(2, "A1", true, nullptr, "cam 1")}));
    p.publish("FernoVask", R"({"A1":{"status":0},"B1":true})");
    EXPECT_EQ(wms.NewBodies(), (Bodies{Body(3, "A1", false, nullptr, "cam 1"), Body(4, "B1", true, nullptr, "cam 1")}));
    // -2 is neither sent nor kept: the same state afterwards goes out again
    p.publish("FernoVask", R"({"A1":{"status":0},"B1":{"quality":2}})");
    EXPECT_EQ(wms.NewBodies(), Bodies{});
    p.publish("FernoVask", R"({"A1":{"status":0},"B1":true})");
    EXPECT_EQ(wms.NewBodies(), (Bodies{Body(5, "B1", true, nullptr, "cam 1")}));
    // other algorithms, invalid JSON and roots that are no object: nothing
    p.publish("Tarnquill", R"({"A1":true})");
    p.publish("FernoVask", R"({"A1":true)");
    p.publish("FernoVask", R"([{"A1":true}])");
    EXPECT_EQ(wms.NewBodies(), Bodies{});
    // "FV" unwrapped when it is an object; a number leaves the root
    p.publish("FernoVask", R"({"FV":{"A1":true,"B1":true},"A1":false})");
    EXPECT_EQ(wms.NewBodies(), (Bodies{Body(6, "A1", true, nullptr, "cam 1")}));
    p.publish("FernoVask", R"({"FV":"x","A1":false,"B1":true})");
    EXPECT_EQ(wms.NewBodies(), (Bodies{Body(7, "A1", false, nullptr, "cam 1")}));
    // a number is a slot entry like any other
    p.publish("FernoVask", R"({"FV":3,"A1":false,"B1":true})");
    EXPECT_EQ(wms.NewBodies(), (Bodies{Body(8, "FV", true, nullptr, "cam 1")}));
    // slot names come from the results; one without slots keeps them
    p.publish("FernoVask", R"({"A1":false,"B1":true})");
    EXPECT_EQ(p.slotNames(), (std::vector<std::string>{"A1", "B1"}));
    p.publish("FernoVask", R"({"ret_code":0,"x":"y"})");
    EXPECT_EQ(p.slotNames(), (std::vector<std::string>{"A1", "B1"}));
  }
  {
    QxFernoVaskPublisher p(Cfg(wms.port(), {{"alg_result_send_mode", "continuous"}, {"target_algo", "Stock"}}),
                           WholeSecond());
    for (int i = 0; i < 2; ++i) p.publish("Stock", R"({"A1":1,"A2":4,"A3":-1,"A4":0})");
    EXPECT_EQ(wms.NewBodies(), (Bodies{Body(1, "A1", true), Body(2, "A2", true), Body(3, "A4", false),
                                       Body(4, "A1", true), Body(5, "A2", true), Body(6, "A4", false)}));
  }
}

TEST(QxPublisher, SlotFileNamesTheReportedSlots) {
  WmsFake wms;
  REQUIRE_FAKE(wms);
  std::ofstream("fv.json") << R"({"storage_targets":{"A2":{},"A1":{}}})";
  QxFernoVaskPublisher p(Cfg(wms.port(), {{"ferno_vask_path", "fv.json"}}), WholeSecond());
  p.publish("FernoVask", R"({"A1":true,"A2":false,"A3":true})");
  EXPECT_EQ(wms.NewBodies(), (Bodies{Body(1, "A1", true), Body(2, "A2", false)}));
  EXPECT_EQ(p.slotNames(), (std::vector<std::string>{"A1", "A2"}));
}

TEST(QxPublisher, MinimumSizes) {
  WmsFake wms;
  REQUIRE_FAKE(wms);
  QxFernoVaskPublisher p(
      Cfg(wms.port(), {{"alg_result_send_mode", "continuous"}, {"min_height", "500"}, {"report_dimensions", "1"}}),
      WholeSecond());
  const struct {
    const char* result;
    std::string body;  // with reqId 0, renumbered below
  } steps[] = {
      // the only valid box is too low: stock false (its sizes still reported)
      {R"({"A1":{"status":1,"detail__info":[[0,0,0,100,100,300],[0,0,0,1,1]]}})",
       Body(0, "A1", false, "300.0,100.0,100.0")},
      // an integer entry without boxes: the remembered 300 is too low
      {R"({"A1":1})", Body(0, "A1", false, "300.0,100.0,100.0")},
      // an object entry without boxes forgets the sizes: stock true, no sizes
      {R"({"A1":{"status":1,"detail__info":[[0,0,0,"x",1,1]]}})", Body(0, "A1", true)},
      {R"({"A1":1})", Body(0, "A1", true)},
      // the representative comes from the boxes that pass, not the largest
      {R"({"A1":{"status":1,"detail__info":[[0,0,0,900,900,400],[0,0,0,50,60,600]]}})",
       Body(0, "A1", true, "600.0,50.0,60.0")},
      // the legacy box member, kept
      {R"({"A1":2,"A1__detailed_info":[0,0,0,10,20,700]})", Body(0, "A1", true, "700.0,10.0,20.0")},
      // state 0 stays 0
      {R"({"A1":{"status":0,"detail__info":[[0,0,0,10,20,900]]}})", Body(0, "A1", false, "900.0,10.0,20.0")},
  };
  int id = 0;
  for (const auto& s : steps) {
    p.publish("FernoVask", s.result);
    std::string want = s.body;
    want.replace(want.find("\"reqId\":0"), 9, "\"reqId\":" + std::to_string(++id));
    EXPECT_EQ(wms.NewBodies(), Bodies{want}) << s.result;
  }

  // every minimum at once: a box must pass all three
  QxFernoVaskPublisher all(
      Cfg(wms.port(),
          {{"min_length", "100"}, {"min_width", "100"}, {"min_height", "100"}, {"alg_result_send_mode", "continuous"}}),
      WholeSecond());
  all.publish("FernoVask", R"({"A":{"status":1,"detail__info":[[0,0,0,99,500,500]]},
                               "B":{"status":1,"detail__info":[[0,0,0,500,99,500]]},
                               "C":{"status":1,"detail__info":[[0,0,0,500,500,99]]},
                               "D":{"status":1,"detail__info":[[0,0,0,100,100,100]]}})");
  EXPECT_EQ(wms.NewBodies(),
            (Bodies{Body(1, "A", false), Body(2, "B", false), Body(3, "C", false), Body(4, "D", true)}));
  // the remembered sizes decide entries without boxes alike: one below a
  // minimum is not stock, all three at the minimum are
  all.publish("FernoVask", R"({"A":1,"B":1,"C":1,"D":1})");
  EXPECT_EQ(wms.NewBodies(),
            (Bodies{Body(5, "A", false), Body(6, "B", false), Body(7, "C", false), Body(8, "D", true)}));
}

TEST(QxPublisher, HighSlotHeightsAndHysteresis) {
  WmsFake wms;
  REQUIRE_FAKE(wms);
  std::ofstream("fv.json") << R"({"storage_targets":{"A2__1500":{},"A1":{}}})";
  QxFernoVaskPublisher p(Cfg(wms.port(), {{"ferno_vask_path", "fv.json"}}), WholeSecond());
  auto result = [](int quality, int height) {
    return R"({"A1":true,"A2":{"status":1,"quality":)" + std::to_string(quality) +
           R"(,"detail__info":[[0,0,0,100,200,)" + std::to_string(height) + "]]}}";
  };
  p.publish("FernoVask", result(0, 1600));  // at or above 1500: with sizes
  EXPECT_EQ(wms.NewBodies(), (Bodies{Body(1, "A1", true), Body(2, "A2", true, "1600.0,100.0,200.0")}));
  p.publish("FernoVask", result(2, 1400));  // below the threshold: no sizes
  EXPECT_EQ(wms.NewBodies(), (Bodies{Body(3, "A2", true)}));
  p.publish("FernoVask", result(3, 1630));  // 30 from the last reported 1600: dropped, number taken
  EXPECT_EQ(wms.NewBodies(), Bodies{});
  p.publish("FernoVask", result(3, 1700));  // same state as the dropped one: nothing to send
  EXPECT_EQ(wms.NewBodies(), Bodies{});
  p.publish("FernoVask", result(4, 1700));  // 100 from 1600: sent
  EXPECT_EQ(wms.NewBodies(), (Bodies{Body(5, "A2", true, "1700.0,100.0,200.0")}));

  // continuous mode never drops, and report-dimensions sends sizes below the
  // threshold too
  QxFernoVaskPublisher c(Cfg(wms.port(), {{"ferno_vask_path", "fv.json"}, {"alg_result_send_mode", "continuous"}}),
                         WholeSecond());
  c.publish("FernoVask", result(0, 1600));
  c.publish("FernoVask", result(0, 1610));
  EXPECT_EQ(wms.NewBodies(), (Bodies{Body(1, "A1", true), Body(2, "A2", true, "1600.0,100.0,200.0"),
                                     Body(3, "A1", true), Body(4, "A2", true, "1610.0,100.0,200.0")}));
  QxFernoVaskPublisher d(Cfg(wms.port(), {{"ferno_vask_path", "fv.json"}, {"report_height", "true"}}), WholeSecond());
  d.publish("FernoVask", result(0, 900));
  EXPECT_EQ(wms.NewBodies(), (Bodies{Body(1, "A1", true), Body(2, "A2", true, "900.0,100.0,200.0")}));
}

// A POST without a complete response keeps the slot's last state, so the
// change goes out with the next result; the request number still advances.
TEST(QxPublisher, UndeliveredChangeIsSentAgain) {
  WmsFake wms;
  REQUIRE_FAKE(wms);
  std::ofstream("fv.json") << R"({"storage_targets":{"A1":{},"A2__1500":{}}})";
  QxFernoVaskPublisher p(Cfg(wms.port(), {{"ferno_vask_path", "fv.json"}}), WholeSecond());
  p.publish("FernoVask", R"({"A1":true,"A2":{"status":1,"detail__info":[[0,0,0,1,1,1600]]}})");
  EXPECT_EQ(wms.NewBodies().size(), 2u);
  wms.SetMode("refuse");
  const std::string changed = R"({"A1":false,"A2":{"status":1,"quality":2,"detail__info":[[0,0,0,1,1,1700]]}})";
  p.publish("FernoVask", changed);
  EXPECT_EQ(wms.NewBodies(), (Bodies{Body(3, "A1", false), Body(4, "A2", true, "1700.0,1.0,1.0")}));
  wms.SetMode("answer");
  p.publish("FernoVask", changed);  // the undelivered 1700 does not count as reported
  EXPECT_EQ(wms.NewBodies(), (Bodies{Body(5, "A1", false), Body(6, "A2", true, "1700.0,1.0,1.0")}));
  p.publish("FernoVask", changed);
  EXPECT_EQ(wms.NewBodies(), Bodies{});

  // an unreadable port: every request fails at once, nothing is kept
  std::vector<int32_t> ports;
  QxFernoVaskPublisher::Hooks hooks;
  hooks.http = [&ports](const std::string&, const std::string&, int32_t port, const std::string&, const std::string&,
                        std::string*) {
    ports.push_back(port);
    return port > 0;
  };
  QxFernoVaskPublisher q(Cfg(9001, {{"target_port", "http"}}), hooks);
  q.publish("FernoVask", R"({"A1":true})");
  q.publish("FernoVask", R"({"A1":true})");
  EXPECT_EQ(ports, (std::vector<int32_t>{0, 0}));
}

TEST(QxPublisher, AliveAndTimeThreads) {
  const rdtest::LogCapture moduleLog("ResultDispatcherQX");
  WmsFake wms("1700000000123");
  REQUIRE_FAKE(wms);
  std::mutex m;
  std::vector<std::pair<int64_t, int64_t>> clock;
  QxFernoVaskPublisher::Hooks hooks = WholeSecond();
  hooks.set_clock = [&](int64_t s, int64_t us) {
    std::lock_guard<std::mutex> lock(m);
    clock.emplace_back(s, us);
  };
  PublisherConfig c = Cfg(wms.port(), {{"sensor_id", "cam 1&x"},
                                       {"supplier_id", "sup"},
                                       {"uptime_interval", "1"},
                                       {"time_sync_interval", "1"},
                                       {"time_sync_set_system", "true"}});
  const auto started = Clock::now();
  auto p = std::make_unique<QxFernoVaskPublisher>(c, hooks);
  // The first alive report goes out at once, before any result.
  ASSERT_TRUE(WmsFake::WaitUntil([&] { return wms.Count("POST", "/qx/sensor/aliveReport") >= 1; }));
  p->publish("FernoVask", R"({"B":true,"A":false})");  // the next alive report lists B and A
  // A later round of both, the alive report listing the slots.
  ASSERT_TRUE(WmsFake::WaitUntil([&] {
    std::string last;
    for (const json& r : wms.Records())
      if (r["path"] == "/qx/sensor/aliveReport") last = r["body"];
    return last.find(R"("slotNames":["A","B"])") != std::string::npos && wms.Count("GET") >= 2;
  }));
  const auto t0 = Clock::now();
  p.reset();  // stops both threads within about a second
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
  // One report of each kind per second at most, and one at the start.
  const size_t most = 2 + static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
  const std::vector<std::string> alive = wms.NewBodies("/qx/sensor/aliveReport");
  ASSERT_GE(alive.size(), 2u);
  ASSERT_LE(alive.size(), most);
  EXPECT_EQ(alive[0], R"({"sensorId":"cam 1&x","slotNames":[],"supplierId":"sup","time":"T"})");
  EXPECT_EQ(alive.back(), R"({"sensorId":"cam 1&x","slotNames":["A","B"],"supplierId":"sup","time":"T"})");
  size_t times = 0;
  for (const json& r : wms.Records()) {
    if (r["method"] != "GET") continue;
    ++times;
    EXPECT_EQ(r["path"], "/qx/sensor/timeReq?sensorId=cam%201%26x");
  }
  EXPECT_GE(times, 2u);
  EXPECT_LE(times, most);
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(clock.size(), times);
    for (const auto& v : clock) EXPECT_EQ(v, std::make_pair(int64_t{1700000000}, int64_t{123000}));
  }
  EXPECT_NE(moduleLog.Text().find("QxFernoVaskPublisher timeReq resp=1700000000123"),
            std::string::npos);
}

// Empty sensor id: neither alive report nor time request; empty supplier id:
// no alive report; clock setting off, or a reply that is no positive number:
// the clock is left alone.
TEST(QxPublisher, ThreadsStayQuietWithoutIds) {
  const struct {
    const char* reply;
    OptionMap options;
    size_t alive, times, clocks;
  } cases[] = {
      {"1700000000123", {{"supplier_id", "sup"}}, 0, 0, 0},
      {"1700000000123", {{"sensor_id", "cam"}, {"time_sync_set_system", "true"}}, 0, 1, 1},
      {"1700000000123", {{"sensor_id", "cam"}, {"supplier_id", "sup"}}, 1, 1, 0},
      {R"({"ms":1700000000123})", {{"sensor_id", "cam"}, {"time_sync_set_system", "true"}}, 0, 1, 0},
      {"0", {{"sensor_id", "cam"}, {"time_sync_set_system", "true"}}, 0, 1, 0},
  };
  for (const auto& c : cases) {
    std::remove("wms.jsonl");
    std::remove("wms.port");
    WmsFake wms(c.reply);
    REQUIRE_FAKE(wms);
    std::atomic<size_t> clocks{0};
    QxFernoVaskPublisher::Hooks hooks;
    hooks.set_clock = [&clocks](int64_t, int64_t) { ++clocks; };
    {
      QxFernoVaskPublisher p(Cfg(wms.port(), c.options), hooks);
      // What is due goes out at once; what is not has the same time to show.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      EXPECT_TRUE(WmsFake::WaitUntil([&] {
        return wms.Count("POST") >= c.alive && wms.Count("GET") >= c.times && clocks.load() >= c.clocks;
      })) << c.reply;
    }
    size_t alive = 0, times = 0;
    for (const json& r : wms.Records()) (r["method"] == "GET" ? times : alive) += 1;
    EXPECT_EQ(alive, c.alive) << c.reply;
    EXPECT_EQ(times, c.times) << c.reply;
    EXPECT_EQ(clocks.load(), c.clocks) << c.reply;
  }
}
