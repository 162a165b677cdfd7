// The device's stream set-up and the stream itself as tshark's dissectors
// read them from a capture in a network namespace: GVCP writes of the
// stream-channel registers, GVSP leaders, payload sizes and trailers. A
// second test loses packets with tc netem: depth within tolerance arrives
// zero-filled, 2-D images with losses are dropped.
#include <fstream>
#include <sstream>

#include "ov_skip.h"
#include "cam_test_util.h"
#include "capture_mark.h"
#include "device_component.h"
#include "device_gige.h"
#include "gige_emulator.h"
#include "gvsp_streamer.h"
#include "pcap_file.h"

namespace {

using ZTAPI::DeviceGige;

bool waitForCapture(const std::string& err_file) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream err(err_file);
    std::stringstream s;
    s << err.rdbuf();
    if (s.str().find("Capturing on") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void prepare(ovemu::GigeEmulator& emu, std::map<int32_t, uint32_t> values) {
  for (const auto& p : ZTAPI::CUS_REG) {
    uint32_t v;
    if (!emu.GetRegister(p.second, v)) emu.SetRegister(p.second, 0);
  }
  for (const auto& v : values) emu.SetRegister(ZTAPI::CUS_REG.at(v.first), v.second);
}

TEST(StreamCapture, TsharkReadsChannelSetUpAndStream) {
  if (camtest::Run("command -v tshark >/dev/null") != 0) GTEST_SKIP() << "tshark missing";
  CAM_ENTER_NETNS();
  const std::string cap = camtest::OwnFile("cap.pcapng"), err = camtest::OwnFile("tshark.err");
  camtest::Child tshark({"sh", "-c", "exec tshark -i lo -f udp -w " + cap + " -a duration:60 2> " + err});
  ASSERT_TRUE(waitForCapture(err)) << "tshark did not start";
  // Marks on the discard port, which no filter below dissects.
  ASSERT_TRUE(camtest::MarkCapture(cap, "capture started", 9, 30000)) << "capture not live";
  {
    ovemu::EmulatorConfig c;
    c.port = 3956;
    ovemu::GigeEmulator emu(c);
    prepare(emu, {{3002, 1}, {3003, 0}});
    ovemu::StreamConfig sc;
    sc.amplitude = false;
    ovemu::GvspStreamer streamer(emu, sc);
    ASSERT_TRUE(emu.Start());
    ASSERT_TRUE(streamer.Start());
    int32_t type = 1005;
    DeviceGige dev(type, 0);
    int32_t port = 3956;
    ASSERT_EQ(OV_SUCCESS, dev.open("127.0.0.1", port, ""));
    ASSERT_EQ(OV_SUCCESS, dev.start_stream(false));
    ASSERT_EQ(OV_SUCCESS, dev.get_one_frame(1000));
    dev.close();
  }
  ASSERT_TRUE(camtest::MarkCapture(cap, "capture ends", 9, 30000)) << "capture behind";
  tshark.Stop(SIGINT);
  // GVCP: destination address, port and packet size of channel 1 (depth).
  auto gvcp = camtest::TsharkFields(
      cap, {"gvcp.bootstrap.scdax", "gvcp.bootstrap.scpx.hostport", "gvcp.bootstrap.scpsx.packetsize"},
      "-Y 'gvcp.cmd.command == 0x0082'");
  std::string joined;
  for (const auto& l : gvcp) joined += l + "\n";
  EXPECT_NE(std::string::npos, joined.find("127.0.0.1")) << joined;
  EXPECT_NE(std::string::npos, joined.find("9000")) << joined;
  // GVSP: leaders say 640x480 Mono16, payload datagrams fit 9000-byte packets.
  auto leaders = camtest::TsharkFields(cap, {"gvsp.sizex", "gvsp.sizey", "gvsp.pixel", "udp.length"},
                                       "-d udp.port==3959,gvsp -Y 'gvsp.format == 1'");
  ASSERT_FALSE(leaders.empty());
  EXPECT_EQ("640|480|0x01100007|48", leaders[0]);
  auto payload = camtest::TsharkFields(cap, {"udp.length"}, "-d udp.port==3959,gvsp -Y 'gvsp.format == 3'");
  ASSERT_FALSE(payload.empty());
  size_t largest = 0;
  for (const auto& l : payload) largest = std::max<size_t>(largest, std::stoul(l));
  EXPECT_EQ(9000u - 20u, largest) << "UDP length of a full payload packet";
  auto trailers =
      camtest::TsharkFields(cap, {"gvsp.payloadtype"}, "-d udp.port==3959,gvsp -Y 'gvsp.format == 2'");
  ASSERT_FALSE(trailers.empty());
  EXPECT_EQ("0x0001", trailers[0]);
}

// Losses from the kernel (netem) or from the emulator's own loss switch.
void lossyStream(bool netem) {
  ovemu::EmulatorConfig c;
  c.port = 3956;
  ovemu::GigeEmulator emu(c);
  prepare(emu, {{3002, 1}, {3003, 0}, {3011, 1}});
  ovemu::StreamConfig sc;
  sc.amplitude = false;
  sc.width = 1280;  // more packets per block: losses happen within a few frames
  sc.height = 960;
  sc.jpeg = true;
  sc.jpeg_bytes.assign(400000, 0x11);
  sc.jpeg_bytes[0] = 0xFF;
  sc.jpeg_bytes[1] = 0xD8;
  sc.jpeg_bytes[sc.jpeg_bytes.size() - 2] = 0xFF;
  sc.jpeg_bytes.back() = 0xD9;
  sc.fps = 25;
  ovemu::GvspStreamer streamer(emu, sc);
  if (!netem) {
    ovemu::StreamFaults f;
    f.loss = 0.003;
    streamer.SetFaults(f);
  }
  emu.SetRegister(ZTAPI::CUS_REG.at(1053), 4);  // colour as JPEG
  // The camera reports the size it streams.
  emu.SetRegister(ZTAPI::CUS_REG.at(1021), sc.width);
  emu.SetRegister(ZTAPI::CUS_REG.at(1022), sc.height);
  ASSERT_TRUE(emu.Start());
  ASSERT_TRUE(streamer.Start());
  int32_t type = 1005;
  DeviceGige dev(type, 0);
  dev.max_tolerant_lost_packets = 50;
  int32_t port = 3956;
  ASSERT_EQ(OV_SUCCESS, dev.open("127.0.0.1", port, ""));
  ASSERT_EQ(OV_SUCCESS, dev.start_stream(false));
  const std::vector<uint8_t> depth = ovemu::GvspStreamer::DepthImage(1280, 960);
  int exact = 0, filled = 0, colour_ok = 0;
  // Until a filled depth frame and a whole colour image came: the first
  // filled frame may come before any colour image.
  for (int i = 0; i < 60 && (filled == 0 || colour_ok == 0); ++i) {
    if (dev.get_one_frame(500) < 0) continue;
    ZTAPI::Data d;
    if (dev.get_img_data_ex(1, d)) {
      std::vector<uint8_t> b(d.buffer.get(), d.buffer.get() + d.capacity);
      bool same = true, zero_runs_only = true;
      for (size_t k = 0; k < b.size(); ++k) {
        if (b[k] == depth[k]) continue;
        same = false;
        if (b[k] != 0) zero_runs_only = false;
      }
      ASSERT_TRUE(zero_runs_only) << "a depth image differs other than by zero-filled packets";
      (same ? exact : filled) += 1;
    }
    ZTAPI::H264Data* rgb = nullptr;
    if (dev.get_rgb_data(rgb, false)) {
      ASSERT_EQ(sc.jpeg_bytes.size(), rgb->data_len);
      EXPECT_TRUE(std::equal(sc.jpeg_bytes.begin(), sc.jpeg_bytes.end(), rgb->data.begin()))
          << "a colour image with losses is never handed out";
      ++colour_ok;
    }
  }
  EXPECT_GT(exact + filled, 0);
  EXPECT_GT(filled, 0) << "no depth frame lost a packet within 60 frames";
  EXPECT_GT(colour_ok, 0);
  dev.close();
}

TEST(StreamCapture, NetemLossZeroFillsDepthAndDropsColour) {
  if (camtest::Run("command -v tc >/dev/null") != 0) GTEST_SKIP() << "tc missing";
  CAM_ENTER_NETNS();
  if (camtest::Run("tc qdisc add dev lo root netem loss 0.3% 2>/dev/null") != 0) OV_HARDWARE_SKIP() << "tc netem unavailable (no sch_netem)";
  lossyStream(true);
}

TEST(StreamCapture, EmulatedLossZeroFillsDepthAndDropsColour) {
  CAM_ENTER_NETNS();
  lossyStream(false);
}

}  // namespace
