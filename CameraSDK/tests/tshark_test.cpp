// GVCP datagrams as tshark's dissector reads them from a loopback capture in
// a network namespace: command codes, request ids, sizes and retry timing.
#include <fstream>
#include <sstream>

#include "cam_test_util.h"
#include "capture_mark.h"
#include "gige_emulator.h"
#include "gvcp.h"

namespace {

// One captured datagram. The GVCP fields stay as tshark's text because a field absent from a
// packet prints as nothing, which is how an acknowledge shows here: its command is empty.
struct Frame {
  double t;
  std::string command, req_id, length;
  // Counts the 8-byte UDP header as well as the payload.
  int udp_length;
};

// Rows come back in capture order, which the test's fixed indexes rely on. If tshark cannot run,
// the result is empty and the caller's size check fails.
std::vector<Frame> readCapture(const std::string& file) {
  std::string cmd = "tshark -r " + file +
                    " -T fields -E separator=, -e frame.time_relative -e gvcp.cmd.command -e gvcp.cmd.req_id"
                    " -e gvcp.cmd.payloadlength -e udp.length -Y 'udp.port == 3956' 2>/dev/null";
  std::vector<Frame> frames;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return frames;
  char line[512];
  while (fgets(line, sizeof(line), p)) {
    std::stringstream s(line);
    std::string f[5];
    for (auto& x : f) std::getline(s, x, ',');
    if (f[4].empty()) continue;
    // The last field still ends in fgets' newline, where stoi stops.
    frames.push_back({std::stod(f[0]), f[1], f[2], f[3], std::stoi(f[4])});
  }
  pclose(p);
  return frames;
}

}  // namespace

TEST(GvcpCapture, IdsSizesAndRetryTiming) {
  if (camtest::Run("command -v tshark >/dev/null") != 0) GTEST_SKIP() << "tshark missing";
  CAM_ENTER_NETNS();
  const std::string cap = camtest::OwnFile("cap.pcapng"), err_file = camtest::OwnFile("tshark.err");
  // exec replaces the shell, so the later SIGINT reaches tshark itself. Port 9 is in the capture
  // filter so that the marks get into the file.
  camtest::Child tshark(
      {"sh", "-c", "exec tshark -i lo -f 'udp port 3956 or udp port 9' -w " + cap + " -a duration:60 2> " + err_file});
  bool started = false;
  for (int i = 0; i < 300 && !started; ++i) {
    std::ifstream err(err_file);
    std::stringstream s;
    s << err.rdbuf();
    started = s.str().find("Capture started") != std::string::npos || s.str().find("Capturing on") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(started) << "tshark did not start";
  // Marks on the discard port, left out of the frames read.
  ASSERT_TRUE(camtest::MarkCapture(cap, "capture started", 9, 30000)) << "capture not live";

  ovemu::GigeEmulator emu;  // 127.0.0.1:3956, the dissector's port
  ASSERT_TRUE(emu.Start());
  ZTAPI::DeviceAttribute attr;
  attr.support_gvcp_retry = true;
  ZTAPI::DeviceInfo info;
  ZTAPI::GVCP client(attr, info);
  ASSERT_EQ(OV_SUCCESS, client.connect("127.0.0.1", 3956, "127.0.0.1"));
  // Silenced only after connecting, so that the unanswered read's requests stand in a row with no
  // acknowledge between them.
  ovemu::Faults silent;
  silent.silent = true;
  emu.SetFaults(silent);
  unsigned v = 0;
  EXPECT_EQ(OV_E_TIME_OUT, client.getreg(0x10002004, v));
  emu.SetFaults(ovemu::Faults());
  EXPECT_EQ(OV_SUCCESS, client.getreg(0x10002004, v));
  EXPECT_EQ(OV_SUCCESS, client.setreg_list({{0x10002004, 1}, {0x10002008, 2}, {0x1000200C, 3}}));
  const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(OV_SUCCESS, client.setmem(0x1005C000, data, 10));
  ASSERT_TRUE(camtest::MarkCapture(cap, "capture ends", 9, 30000)) << "capture behind";
  tshark.Stop(SIGINT);

  std::vector<Frame> f = readCapture(cap);
  // Six unanswered sends plus three request and acknowledge pairs: 6 + 3 * 2 = 12. Index 11 is the
  // last.
  ASSERT_GE(f.size(), 12u);
  // Six identical READREGs 300 ms apart, one id.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ("0x0080", f[i].command) << i;
    EXPECT_EQ(f[0].req_id, f[i].req_id) << i;
    EXPECT_EQ(20, f[i].udp_length);  // 8 + 12
    // The first send has no predecessor; later gaps may be 180 to 420 ms.
    if (i) {
      EXPECT_NEAR(300.0, (f[i].t - f[i - 1].t) * 1000.0, 120.0) << i;
    }
  }
  // The next request takes the next id and its acknowledge echoes it.
  unsigned first = std::stoul(f[0].req_id, nullptr, 16);
  EXPECT_EQ("0x0080", f[6].command);
  EXPECT_EQ(first + 1, std::stoul(f[6].req_id, nullptr, 16));
  EXPECT_EQ("", f[7].command);
  EXPECT_EQ(f[6].req_id, f[7].req_id);
  EXPECT_EQ("0x0082", f[8].command);
  EXPECT_EQ("0x0018", f[8].length);  // three pairs
  // The header declares 24 bytes (3 * 8), yet the datagram carries 544: 8 of header, 24 of pairs
  // and 512 of padding.
  EXPECT_EQ(8 + 544, f[8].udp_length);
  EXPECT_EQ("0x0086", f[10].command);
  EXPECT_EQ("0x000e", f[10].length);  // address + 10 bytes, not padded
  // 8 of GVCP header + 4 of address + 10 of data = 22.
  EXPECT_EQ(8 + 22, f[10].udp_length);
}
