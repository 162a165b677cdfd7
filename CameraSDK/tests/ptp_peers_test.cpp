// The PTP master against independent peers: tshark's PTP dissector reads
// every field of a capture, and ptp4l, as a slave in a network namespace of
// its own, reaches the slave state. nftables maps ptp4l's ports 319/320 to
// the cameras' 31900/32000.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "cam_test_util.h"
#include "capture_mark.h"
#include "ptp.h"
#include "ptp_slave_peer.h"
#include "ptp_wire.h"

using ZTAPI::Ptp;
namespace wire = ovwire::ptp;

namespace {

bool have(const char* tool) { return camtest::Run(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool waitForText(const std::string& path, const std::string& text, int timeout_ms) {
  for (int i = 0; i < timeout_ms / 50; ++i) {
    if (slurp(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return slurp(path).find(text) != std::string::npos;
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream s(line);
  std::string x;
  while (std::getline(s, x, sep)) out.push_back(x);
  if (!line.empty() && line.back() == sep) out.push_back("");
  return out;
}

// Fields of every PTP frame of a capture, one map per frame.
std::vector<std::map<std::string, std::string>> dissect(const std::string& file,
                                                        const std::vector<std::string>& fields) {
  std::string cmd =
      "tshark -r " + file + " -d udp.port==31900,ptp -d udp.port==32000,ptp -Y ptp -T fields -E separator='|'";
  for (const auto& f : fields) cmd += " -e " + f;
  cmd += " 2>/dev/null";
  std::vector<std::map<std::string, std::string>> frames;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return frames;
  char line[4096];
  while (fgets(line, sizeof(line), p)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    std::vector<std::string> v = split(l, '|');
    std::map<std::string, std::string> m;
    for (size_t i = 0; i < fields.size() && i < v.size(); ++i) m[fields[i]] = v[i];
    frames.push_back(m);
  }
  pclose(p);
  return frames;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(PtpPeers, TsharkReadsEveryField) {
  if (!have("tshark")) GTEST_SKIP() << "tshark missing";
  CAM_ENTER_NETNS();
  const std::string cap = camtest::OwnFile("ptp.pcapng"), err = camtest::OwnFile("tshark.err");
  camtest::Child tshark({"sh", "-c",
                         "exec tshark -i lo -f 'udp port 31900 or udp port 32000' -w " + cap + " -a duration:60 2> " +
                             err});
  ASSERT_TRUE(waitForText(err, "Capturing on", 30000)) << slurp(err);
  // Marks to 127.0.0.1 on a PTP port (the capture filter's), left out below.
  ASSERT_TRUE(camtest::MarkCapture(cap, "capture started", 32000, 30000)) << "capture not live";

  const long long started = static_cast<long long>(time(nullptr));
  ovemu::PtpSlaveConfig sc;
  sc.ip = "127.0.0.20";
  sc.master_ip = "127.0.0.10";
  sc.clock_identity = 0x0A0B0C0D0E0F1011ull;
  sc.port_number = 3;
  ovemu::PtpSlavePeer slave(sc);
  ASSERT_TRUE(slave.Start());
  Ptp master("127.0.0.10", "127.0.0.20", 5);
  ASSERT_EQ(1, master.start());
  ASSERT_TRUE(slave.SendDelayReq(0x4242));
  ASSERT_TRUE(slave.WaitForType(wire::kDelayResp, 1, 3000));
  master.stop();
  ASSERT_TRUE(camtest::MarkCapture(cap, "capture ends", 32000, 30000)) << "capture behind";
  tshark.Stop(SIGINT);

  const std::vector<std::string> fields = {"ip.src",
                                           "ip.dst",
                                           "udp.dstport",
                                           "ptp.v2.majorsdoid",
                                           "ptp.v2.messagetype",
                                           "ptp.v2.versionptp",
                                           "ptp.v2.messagelength",
                                           "ptp.v2.domainnumber",
                                           "ptp.v2.flags",
                                           "ptp.v2.correction.ns",
                                           "ptp.v2.clockidentity",
                                           "ptp.v2.sourceportid",
                                           "ptp.v2.sequenceid",
                                           "ptp.v2.controlfield",
                                           "ptp.v2.logmessageperiod",
                                           "ptp.v2.an.origintimestamp.seconds",
                                           "ptp.v2.an.origincurrentutcoffset",
                                           "ptp.v2.an.priority1",
                                           "ptp.v2.an.grandmasterclockclass",
                                           "ptp.v2.an.grandmasterclockaccuracy",
                                           "ptp.v2.an.grandmasterclockvariance",
                                           "ptp.v2.an.priority2",
                                           "ptp.v2.an.grandmasterclockidentity",
                                           "ptp.v2.an.localstepsremoved",
                                           "ptp.v2.timesource",
                                           "ptp.v2.sdr.origintimestamp.seconds",
                                           "ptp.v2.fu.preciseorigintimestamp.seconds",
                                           "ptp.v2.fu.preciseorigintimestamp.nanoseconds",
                                           "ptp.v2.dr.receivetimestamp.seconds",
                                           "ptp.v2.dr.requestingsourceportidentity",
                                           "ptp.v2.dr.requestingsourceportid"};
  auto frames = dissect(cap, fields);
  frames.erase(std::remove_if(frames.begin(), frames.end(), [](auto& f) { return f["ip.dst"] == "127.0.0.1"; }),
               frames.end());  // the marks
  ASSERT_GE(frames.size(), 5u);
  std::map<std::string, int> seen;
  // Timestamps in seconds are of the exchange: between its start and now.
  const long long ended = static_cast<long long>(time(nullptr));
  auto during = [started, ended](const std::string& seconds) {
    const long long s = std::atoll(seconds.c_str());
    return s >= started - 1 && s <= ended + 1;
  };
  for (auto& f : frames) {
    if (f["ip.src"] != "127.0.0.10") continue;  // the slave's Delay_Req
    const std::string type = f["ptp.v2.messagetype"];
    seen[type]++;
    SCOPED_TRACE(type);
    EXPECT_EQ("127.0.0.20", f["ip.dst"]);
    EXPECT_EQ("0x00", f["ptp.v2.majorsdoid"]);  // transportSpecific
    EXPECT_EQ("2", f["ptp.v2.versionptp"]);
    EXPECT_EQ("10", f["ptp.v2.domainnumber"]);
    EXPECT_EQ("0", f["ptp.v2.correction.ns"]);
    EXPECT_EQ("10", f["ptp.v2.sourceportid"]);
    EXPECT_EQ("5", f["ptp.v2.logmessageperiod"]);
    EXPECT_EQ("0x" + lower(master.clockIdentity()), f["ptp.v2.clockidentity"]);
    if (type == "0x0b") {  // Announce
      EXPECT_EQ("32000", f["udp.dstport"]);
      EXPECT_EQ("64", f["ptp.v2.messagelength"]);
      EXPECT_EQ("0x0008", f["ptp.v2.flags"]);
      EXPECT_EQ("5", f["ptp.v2.controlfield"]);
      EXPECT_TRUE(during(f["ptp.v2.an.origintimestamp.seconds"])) << f["ptp.v2.an.origintimestamp.seconds"];
      EXPECT_EQ("0", f["ptp.v2.an.origincurrentutcoffset"]);
      EXPECT_EQ("96", f["ptp.v2.an.priority1"]);
      EXPECT_EQ("0", f["ptp.v2.an.grandmasterclockclass"]);
      EXPECT_EQ("0x00", f["ptp.v2.an.grandmasterclockaccuracy"]);
      EXPECT_EQ("10", f["ptp.v2.an.grandmasterclockvariance"]);
      EXPECT_EQ("91", f["ptp.v2.an.priority2"]);
      EXPECT_EQ("0x000000000000000a", f["ptp.v2.an.grandmasterclockidentity"]);
      EXPECT_EQ("0", f["ptp.v2.an.localstepsremoved"]);
      EXPECT_EQ("0x00", f["ptp.v2.timesource"]);
    } else if (type == "0x00") {  // Sync
      EXPECT_EQ("31900", f["udp.dstport"]);
      EXPECT_EQ("44", f["ptp.v2.messagelength"]);
      EXPECT_EQ("0x0200", f["ptp.v2.flags"]);
      EXPECT_EQ("0", f["ptp.v2.controlfield"]);
      EXPECT_TRUE(during(f["ptp.v2.sdr.origintimestamp.seconds"])) << f["ptp.v2.sdr.origintimestamp.seconds"];
    } else if (type == "0x08") {  // Follow_Up
      EXPECT_EQ("32000", f["udp.dstport"]);
      EXPECT_EQ("44", f["ptp.v2.messagelength"]);
      EXPECT_EQ("0x0000", f["ptp.v2.flags"]);
      EXPECT_EQ("2", f["ptp.v2.controlfield"]);
      EXPECT_TRUE(during(f["ptp.v2.fu.preciseorigintimestamp.seconds"]))
          << f["ptp.v2.fu.preciseorigintimestamp.seconds"];
      EXPECT_LT(std::stoll(f["ptp.v2.fu.preciseorigintimestamp.nanoseconds"]), 1000000000LL);
    } else if (type == "0x09") {  // Delay_Resp
      EXPECT_EQ("31900", f["udp.dstport"]);
      EXPECT_EQ("54", f["ptp.v2.messagelength"]);
      EXPECT_EQ("0x0200", f["ptp.v2.flags"]);
      EXPECT_EQ("3", f["ptp.v2.controlfield"]);
      EXPECT_EQ("16962", f["ptp.v2.sequenceid"]);
      EXPECT_TRUE(during(f["ptp.v2.dr.receivetimestamp.seconds"])) << f["ptp.v2.dr.receivetimestamp.seconds"];
      EXPECT_EQ("0x0a0b0c0d0e0f1011", f["ptp.v2.dr.requestingsourceportidentity"]);
      EXPECT_EQ("3", f["ptp.v2.dr.requestingsourceportid"]);
    } else {
      ADD_FAILURE() << "unexpected message type";
    }
  }
  EXPECT_GE(seen["0x0b"], 2);
  EXPECT_GE(seen["0x00"], 1);
  EXPECT_EQ(seen["0x00"], seen["0x08"]);
  EXPECT_EQ(1, seen["0x09"]);
}

// ptp4l in a namespace of its own behind a veth pair reaches the slave state
// on this master. It runs without the right to set the time, so the host
// clock is never adjusted.
TEST(PtpPeers, Ptp4lBecomesSlave) {
  if (!have("ptp4l") || !have("nft") || !have("nsenter") || !have("setpriv")) GTEST_SKIP() << "linuxptp/nft missing";
  CAM_ENTER_NETNS();
  camtest::Child ns({"unshare", "-n", "sleep", "120"});
  char self_ns[256] = {0}, child_ns[256] = {0};
  ASSERT_GT(readlink("/proc/self/ns/net", self_ns, sizeof(self_ns) - 1), 0);
  std::string child_link = "/proc/" + std::to_string(ns.pid()) + "/ns/net";
  bool moved = false;
  for (int i = 0; i < 200 && !moved; ++i) {
    std::memset(child_ns, 0, sizeof(child_ns));
    moved = readlink(child_link.c_str(), child_ns, sizeof(child_ns) - 1) > 0 && std::strcmp(self_ns, child_ns) != 0;
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(moved);
  const std::string pid = std::to_string(ns.pid());
  const std::string in_slave = "nsenter -t " + pid + " -n ";
  ASSERT_EQ(0, camtest::Run("ip link add vm type veth peer name vs netns " + pid +
                            " && ip addr add 10.77.0.1/24 dev vm && ip link set vm up"));
  ASSERT_EQ(0, camtest::Run(in_slave + "sh -c 'ip link set lo up && ip addr add 10.77.0.2/24 dev vs && "
                                       "ip link set vs up'"));
  {
    std::ofstream nft("ptpmap.nft");
    nft << "table ip ptpmap {\n"
           "  chain pre { type nat hook prerouting priority dstnat; policy accept;\n"
           "    ip daddr 10.77.0.2 udp dport 31900 redirect to :319\n"
           "    ip daddr 10.77.0.2 udp dport 32000 redirect to :320\n"
           "  }\n"
           "  chain out { type nat hook output priority -100; policy accept;\n"
           "    ip daddr 10.77.0.1 udp dport 319 dnat to 10.77.0.1:31900\n"
           "    ip daddr 10.77.0.1 udp dport 320 dnat to 10.77.0.1:32000\n"
           "  }\n"
           "}\n";
    std::ofstream cfg("ptp4l.cfg");
    cfg << "[global]\n"
           "domainNumber 10\n"
           "slaveOnly 1\n"
           "first_step_threshold 0.0\n"
           "step_threshold 0.0\n"
           "hybrid_e2e 1\n"
           "time_stamping software\n"
           "network_transport UDPv4\n"
           "logging_level 6\n"
           "summary_interval 0\n"
           "tx_timestamp_timeout 100\n";
  }
  ASSERT_EQ(0, camtest::Run(in_slave + "nft -f ptpmap.nft"));
  // ptp4l may not set the time: its adjustments fail and the host clock is
  // left alone. Checked before it runs.
  const std::string no_time = "setpriv --bounding-set=-sys_time --inh-caps=-sys_time ";
  ASSERT_EQ(0, camtest::Run(no_time + "sh -c 'grep CapBnd /proc/self/status > capbnd.txt'"));
  std::string capbnd = slurp("capbnd.txt");
  ASSERT_NE(std::string::npos, capbnd.find("CapBnd:"));
  const unsigned long long bnd = std::stoull(capbnd.substr(capbnd.find(':') + 1), nullptr, 16);
  ASSERT_EQ(0ull, bnd & (1ull << 25)) << "CAP_SYS_TIME still held";
  camtest::Child ptp4l({"sh", "-c", "exec " + in_slave + no_time + "ptp4l -f ptp4l.cfg -i vs -m > ptp4l.log 2>&1"});

  Ptp master("10.77.0.1", "10.77.0.2", 2);
  ASSERT_EQ(1, master.start());
  bool slave = waitForText("ptp4l.log", "to SLAVE", 40000);
  master.stop();
  EXPECT_TRUE(slave) << slurp("ptp4l.log");
}
