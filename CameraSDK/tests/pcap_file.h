// Writes UDP datagrams into a pcap file (raw IPv4 link type) so tshark's
// dissectors can read what our builders produce without any capture.
#pragma once
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace camtest {

// `name` made this process's own: the programs of one build folder share
// their working folder, and a program's per-test and whole runs run at once.
inline std::string OwnFile(const std::string& name) { return std::to_string(getpid()) + "-" + name; }


class PcapFile {
 public:
  explicit PcapFile(const std::string& path) : f_(std::fopen(path.c_str(), "wb")) {
    const uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101};  // LINKTYPE_RAW
    if (f_) std::fwrite(head, sizeof(head), 1, f_);
  }
  ~PcapFile() { Close(); }
  void Close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
  }
  bool ok() const { return f_ != nullptr; }

  void Udp(const std::vector<uint8_t>& payload, uint16_t sport, uint16_t dport, const char* src = "127.0.0.1",
           const char* dst = "127.0.0.2") {
    std::vector<uint8_t> p(28 + payload.size(), 0);
    size_t total = p.size();
    p[0] = 0x45;
    p[2] = uint8_t(total >> 8);
    p[3] = uint8_t(total);
    p[8] = 64;
    p[9] = 17;
    inet_pton(AF_INET, src, &p[12]);
    inet_pton(AF_INET, dst, &p[16]);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    p[10] = uint8_t(~sum >> 8);
    p[11] = uint8_t(~sum);
    size_t ulen = 8 + payload.size();
    p[20] = uint8_t(sport >> 8);
    p[21] = uint8_t(sport);
    p[22] = uint8_t(dport >> 8);
    p[23] = uint8_t(dport);
    p[24] = uint8_t(ulen >> 8);
    p[25] = uint8_t(ulen);
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    uint32_t rec[4] = {++sec_, 0, uint32_t(total), uint32_t(total)};
    if (!f_) return;
    std::fwrite(rec, sizeof(rec), 1, f_);
    std::fwrite(p.data(), 1, p.size(), f_);
  }

 private:
  std::FILE* f_;
  uint32_t sec_ = 0;
};

// Runs tshark on a file and returns one line per packet with the fields
// asked for, separated by '|'. Extra arguments (e.g. "-d udp.port==N,gvsp")
// go before the fields.
inline std::vector<std::string> TsharkFields(const std::string& file, const std::vector<std::string>& fields,
                                             const std::string& extra = "") {
  std::string cmd = "tshark -r " + file + " " + extra + " -T fields -E separator='|' -E occurrence=a";
  for (const auto& f : fields) cmd += " -e " + f;
  cmd += " 2>/dev/null";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  char buf[8192];
  while (fgets(buf, sizeof(buf), p)) {
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  pclose(p);
  return lines;
}

}  // namespace camtest
