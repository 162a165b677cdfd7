// Runs one emulated GigE camera until interrupted (or for --seconds N).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "emulator_device_files.h"
#include "emulator_file_channel.h"
#include "gige_emulator.h"
#include "gvsp_streamer.h"
#include "imu_sender.h"

static bool readFile(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

static volatile std::sig_atomic_t g_stop = 0;
static void onSignal(int) { g_stop = 1; }

int main(int argc, char** argv) {
  ovemu::EmulatorConfig cfg;
  int seconds = -1;
  bool file_channel = false;
  std::map<uint32_t, std::string> serve;  // file type -> path
  std::string raw_image, description;
  bool stream = false, imu = false;
  ovemu::StreamConfig stream_cfg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--ip")
      cfg.bind_ip = next();
    else if (a == "--announce-ip")
      cfg.ip = next();
    else if (a == "--port")
      cfg.port = std::atoi(next().c_str());
    else if (a == "--kind")
      cfg.device_kind = static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 0));
    else if (a == "--netmask")
      cfg.netmask = next();
    else if (a == "--serial")
      cfg.serial = next();
    else if (a == "--id")
      cfg.camera_id = next();
    else if (a == "--mac") {
      unsigned m[6];
      if (std::sscanf(next().c_str(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]) == 6)
        for (int k = 0; k < 6; ++k) cfg.mac[k] = static_cast<uint8_t>(m[k]);
    } else if (a == "--broadcast")
      cfg.listen_broadcast = true;
    else if (a == "--seconds")
      seconds = std::atoi(next().c_str());
    else if (a == "--file-channel")
      file_channel = true;
    else if (a == "--serve") {
      std::string v = next();
      size_t eq = v.find('=');
      if (eq == std::string::npos) return 2;
      serve[static_cast<uint32_t>(std::atoi(v.substr(0, eq).c_str()))] = v.substr(eq + 1);
      file_channel = true;
    } else if (a == "--raw-image") {
      raw_image = next();
      file_channel = true;
    } else if (a == "--description")
      description = next();
    else if (a == "--stream")
      stream = true;
    else if (a == "--fps")
      stream_cfg.fps = std::atoi(next().c_str());
    else if (a == "--imu")
      imu = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--ip A] [--announce-ip A] [--port P] [--kind K] [--netmask M] [--mac M]\n"
                   "          [--serial S] [--id ID] [--broadcast] [--seconds N]\n"
                   "          [--file-channel] [--serve TYPE=FILE]... [--raw-image FILE] [--description ZIP]\n"
                   "          [--stream [--fps N]] [--imu]\n",
                   argv[0]);
      return 2;
    }
  }
  if (cfg.ip.empty()) cfg.ip = cfg.bind_ip;
  ovemu::GigeEmulator emu(cfg);
  if (!emu.Start()) {
    std::fprintf(stderr, "cannot bind %s:%d\n", cfg.bind_ip.c_str(), cfg.port);
    return 1;
  }
  std::vector<uint8_t> bytes;
  if (!description.empty()) {
    if (!readFile(description, bytes)) {
      std::fprintf(stderr, "cannot read %s\n", description.c_str());
      return 1;
    }
    std::string name = description.substr(description.find_last_of('/') + 1);
    ovemu::InstallDescription(emu, name, bytes);
  }
  // The file channel on port 9900 of the same address.
  ovemu::FileChannelEmulator files;
  if (file_channel) {
    for (const auto& f : serve) {
      if (!readFile(f.second, bytes)) {
        std::fprintf(stderr, "cannot read %s\n", f.second.c_str());
        return 1;
      }
      files.SetDownload(f.first, bytes);
    }
    if (!raw_image.empty() && readFile(raw_image, bytes)) files.SetRawImage(bytes);
    if (!files.Start(cfg.bind_ip, 9900)) {
      std::fprintf(stderr, "cannot bind %s:9900\n", cfg.bind_ip.c_str());
      return 1;
    }
  }
  // GVSP from port 3959 once the start register is 1; IMU samples from 20001.
  ovemu::GvspStreamer streamer(emu, stream_cfg);
  if (stream && !streamer.Start()) {
    std::fprintf(stderr, "cannot bind %s:3959\n", cfg.bind_ip.c_str());
    return 1;
  }
  ovemu::ImuSender imu_sender(emu);
  if (imu && !imu_sender.Start()) {
    std::fprintf(stderr, "cannot bind %s:20001\n", cfg.bind_ip.c_str());
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("listening on %s:%d\n", cfg.bind_ip.c_str(), emu.Port());
  std::fflush(stdout);
  for (int t = 0; !g_stop && (seconds < 0 || t < seconds * 10); ++t) {
    struct timespec ts = {0, 100000000};
    nanosleep(&ts, nullptr);
  }
  streamer.Stop();
  imu_sender.Stop();
  files.Stop();
  emu.Stop();
  return 0;
}
