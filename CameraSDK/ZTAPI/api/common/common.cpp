/*
 * Helpers for the host's network, threads, files, text and kernel receive settings. To reach a
 * device, CheckIsSmoothNetWork collects the host addresses with getLocalIpMaskEthMap, compares
 * subnets with isInSameSubnet and falls back to PingTest, which runs the system ping as a child
 * process. SetLinuxSysCoreParam reads the kernel values and the sysctl configuration first,
 * appends what the configuration lacks, then raises the live values. The free functions keep no
 * state between calls; ReturnCode is the one class here and collects error and warning texts.
 */
#include "common.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

// Dotted text first, then the resolver (IPv4 answers only).
bool toIpv4(const std::string& text, uint32_t& out) {
  if (text.empty()) return false;
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) == 1) {
    out = ntohl(a.s_addr);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool ok = res->ai_family == AF_INET && res->ai_addr != nullptr;
  if (ok) out = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return ok;
}

// Empty fields are kept, so there is one part more than there are dots: "1..2" gives "1", "" and
// "2", and an empty text gives one empty part. IsValidNetMask and formatIp rely on this to notice
// gaps.
std::vector<std::string> splitDots(const std::string& text) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == '.') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

std::string macText(const unsigned char* b) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return buf;
}

std::string dotted(const sockaddr* sa) {
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof(buf));
  return buf;
}

}  // namespace

bool isInSameSubnet(const std::string& ip_a, const std::string& mask_a, const std::string& ip_b,
                    const std::string& mask_b) {
  std::string ma = mask_a.substr(0, mask_a.find('*'));
  uint32_t a = 0, am = 0, b = 0, bm = 0;
  if (!toIpv4(ip_a, a) || !toIpv4(ma, am) || !toIpv4(ip_b, b) || !toIpv4(mask_b, bm)) return false;
  return (a & am) == (b & bm);
}

int CheckIP(const char* ip) {
  if (ip == nullptr || ip[0] == 0 || std::isalpha(static_cast<unsigned char>(ip[0]))) return 0;
  int parts = 0, digits = 0;
  long value = 0;
  for (const char* p = ip; *p; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      ++digits;
      // Tested after each digit, so value never passes 2559 and a long run of digits cannot
      // overflow it.
      if (value > 255) return 0;
    } else if (*p == '.') {
      if (digits == 0) return 0;
      ++parts;
      digits = 0;
      value = 0;
    } else {
      return 0;
    }
  }
  if (digits == 0) return 0;
  ++parts;
  return parts == 4 ? 1 : 0;
}

bool IsValidNetMask(const std::string& mask) {
  std::vector<std::string> parts = splitDots(mask);
  if (parts.size() != 4) return false;
  uint32_t value = 0;
  for (const std::string& p : parts) {
    int v = 0;
    try {
      v = std::stoi(p);
    } catch (const std::exception& e) {
      // Text that is no number is simply not a mask.
      LOG_I << "invalid netmask part:" << p << " " << e.what();
      return false;
    }
    if (v < 0 || v > 255) return false;
    value = (value << 8) | static_cast<uint32_t>(v);
  }
  uint32_t inv = ~value;
  return (inv & (inv + 1)) == 0;
}

std::string formatIp(const std::string& ip) {
  if (ip.empty()) return "";
  for (char c : ip)
    if (!(c == '.' || (c >= '0' && c <= '9'))) return "";
  std::vector<std::string> parts = splitDots(ip);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& p = parts[i];
    if (p.empty() || p.size() > 3) return out;
    out += std::string(3 - p.size(), '0') + p;
    if (i + 1 < parts.size()) out += ".";
  }
  return out;
}

std::string unformatIp(const std::string& ip) {
  if (ip.empty()) return "";
  std::vector<std::string> parts = splitDots(ip);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Base 10 is given explicitly because base 0 would read the padded "010" as octal 8 instead of
    // 10.
    long v = std::strtol(parts[i].c_str(), nullptr, 10);
    if (i) out += ".";
    out += std::to_string(v);
  }
  return out;
}

std::string toHexString(int value) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(value));
  return buf;
}

void getLocalIpList(std::vector<std::string>& list) {
  list.clear();
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name || i->ifa_addr->sa_family != AF_INET) continue;
    std::string ip = dotted(i->ifa_addr);
    if (ip != "127.0.0.1") list.push_back(ip);
  }
  freeifaddrs(ifs);
}

// Links MAC addresses to IPv4 addresses through the interface name, because getifaddrs reports the
// two as separate entries: the first pass notes the name for each MAC, the second finds the MAC by
// that name. Results are added to both maps without clearing them; -1 means the interfaces could
// not be listed.
int getLocalMacIpList(std::map<std::string, std::vector<std::string>>& mac_ips,
                      std::map<std::string, std::string>& ip_masks) {
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return -1;
  std::map<std::string, std::string> mac_if;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name || i->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
    if (ll->sll_halen != 6) continue;
    mac_if[macText(ll->sll_addr)] = i->ifa_name;
  }
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name || i->ifa_addr->sa_family != AF_INET) continue;
    auto it = std::find_if(mac_if.begin(), mac_if.end(),
                           [&](const std::pair<const std::string, std::string>& e) { return e.second == i->ifa_name; });
    if (it == mac_if.end()) continue;
    std::vector<std::string>& list = mac_ips[it->first];
    std::string ip = dotted(i->ifa_addr);
    if (ip == "127.0.0.1") continue;
    list.push_back(ip);
    if (i->ifa_netmask) ip_masks[ip] = dotted(i->ifa_netmask);
  }
  for (auto it = mac_ips.begin(); it != mac_ips.end();) {
    if (it->second.empty())
      it = mac_ips.erase(it);
    else
      ++it;
  }
  for (const auto& e : mac_ips) {
    std::string joined = "[";
    for (size_t k = 0; k < e.second.size(); ++k) joined += (k ? "," : "") + e.second[k];
    joined += "]";
    LOG_D << e.first << " " << joined;
    if (e.second.size() >= 2) LOG_E << "detect multi ip " << joined;
  }
  freeifaddrs(ifs);
  return 0;
}

void getLocalIpMaskEthMap(std::map<std::string, std::string>& out) {
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_name || i->ifa_addr->sa_family != AF_INET) continue;
    std::string mask = i->ifa_netmask ? dotted(i->ifa_netmask) : std::string();
    out[dotted(i->ifa_addr)] = mask + "*" + i->ifa_name;
  }
  freeifaddrs(ifs);
}

void getBroadArray(std::vector<std::string>& list, const std::string& ip) {
  list.push_back("255.255.255.255");
  int k = 0;
  for (size_t p = 0; p < ip.size(); ++p) {
    if (ip[p] != '.') continue;
    ++k;
    std::string s = ip.substr(0, p);
    for (int n = 0; n < 4 - k; ++n) s += ".255";
    list.push_back(s);
  }
}

int MyWinPing(const std::string&, const std::string&, int, int) { return 0; }

void setCurrentThreadName(const std::string& name) {
  // Linux limits a thread name to 15 characters plus the terminator, and pthread_setname_np
  // refuses a longer one instead of cutting it.
  std::string n = name.empty() ? "worker" : name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

void logContained(const char* thread, const char* what) {
  OV_LOG_RAW(LOG_ERROR) << thread
                        << " dropped what it was handling and goes on, exception:" << (what ? what : "unknown");
}

void runContained(const char* thread, const std::function<void()>& body) {
  while (!stepContained(thread, body)) {}
}

void setThreadName(std::thread& thread, const std::string& name) {
  std::string n = name.empty() ? "worker" : name.substr(0, 15);
  pthread_setname_np(thread.native_handle(), n.c_str());
}

static std::string joinPath(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

void GetAllFileNameUnderPath(const std::string& dir, std::vector<std::string>& out, bool only_name) {
  if (dir.empty()) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (e->d_type != DT_REG) continue;
    out.push_back(only_name ? std::string(e->d_name) : joinPath(dir, e->d_name));
  }
  closedir(d);
}

void GetAllDirUnderPath(const std::string& dir, std::vector<std::string>& out) {
  if (dir.empty()) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (e->d_type != DT_DIR) continue;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.push_back(joinPath(dir, e->d_name));
  }
  closedir(d);
}

namespace {

bool validInterfaceName(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name[0] == '-') return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == ':' || c == '@'))
      return false;
  return true;
}

}  // namespace

// Answers from the printed summary of ping, not from its exit status: true when at least one reply
// was received. The destination must be dotted IPv4 text; the source may be an IPv4 address or an
// interface name, as ping accepts either after -I. The call blocks until ping has ended.
bool PingTest(const std::string& eth_or_local_ip, const std::string& ip, int timeout_ms, int count) {
  in_addr probe{};
  if (inet_pton(AF_INET, ip.c_str(), &probe) != 1 ||
      !(inet_pton(AF_INET, eth_or_local_ip.c_str(), &probe) == 1 || validInterfaceName(eth_or_local_ip))) {
    LOG_E << "refuse ping, illegal address or interface, ip:" << ip << " interface:" << eth_or_local_ip;
    return false;
  }
  std::string cnt = std::to_string(count);
  // ping takes -W in seconds, so 200 ms becomes 1 and 2500 ms becomes 2; the lower bound keeps
  // short times from becoming 0.
  std::string wait = std::to_string(std::max(1, timeout_ms / 1000));
  std::vector<std::string> args = {"ping", "-c", cnt, "-W", wait, "-s", "32", "-I", eth_or_local_ip, ip};
  std::string command = "LANG=C ping  -c " + cnt + " -W " + wait + " -s 32 -I " + eth_or_local_ip + "  " + ip;
  LOG_I << "PingTest strcommand.c_str()" << command;

  int fds[2];
  if (pipe(fds) != 0) {
    LOG_E << "pf == NULL";
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    LOG_E << "pf == NULL";
    return false;
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // The parent searches for English words in the summary, so the child must not print in the
    // host's language.
    setenv("LANG", "C", 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    execvp("ping", argv.data());
    // Reached only when execvp failed; _exit leaves without running the exit handlers and stream
    // flushes inherited from the parent.
    _exit(127);
  }
  // The parent must drop its own write end, or read would never report the end of the output.
  close(fds[1]);
  std::string result;
  char buf[1024];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n > 0) {
      result.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  LOG_E << "strResult " << result;
  // A summary with "2 packets transmitted, 1 received" passes. The comma and blank in ", 0
  // received" keep a count such as "10 received" from being taken for zero.
  if (result.find("received") != std::string::npos && result.find(", 0 received") == std::string::npos) {
    LOG_E << "ping have received";
    return true;
  }
  LOG_E << command << " failed";
  return false;
}

// local_ip is both a hint and the result: it is overwritten with the first host address that
// reaches the device and left as it was when none does. Each candidate is compared by subnet
// first, and a ping is sent only when that fails.
bool CheckIsSmoothNetWork(std::string& local_ip, const std::string& dev_ip, const std::string& dev_mask) {
  if (dev_ip.find("127.0.0.1") != std::string::npos) {
    local_ip = "127.0.0.1";
    return true;
  }
  std::map<std::string, std::string> ips;
  getLocalIpMaskEthMap(ips);
  std::vector<std::pair<std::string, std::string>> order;
  auto given = ips.find(local_ip);
  // A known address containing "192." goes to the front; the loop below can add it again in map
  // order, so it may be tried twice.
  if (given != ips.end() && local_ip.find("192.") != std::string::npos) order.push_back(*given);
  for (const auto& e : ips) {
    if (e.first == "127.0.0.1" || e.first == "0.0.0.0" || e.first == dev_ip) continue;
    order.push_back(e);
  }
  for (const auto& e : order) {
    size_t star = e.second.find('*');
    if (star == std::string::npos) {
      LOG_E << " not find matched netmask and ethname, ip:" << e.first << " local_mask_ethname:" << e.second;
      continue;
    }
    std::string mask = e.second.substr(0, star);
    std::string eth = e.second.substr(star + 1);
    bool ok = isInSameSubnet(e.first, mask, dev_ip, mask);
    if (!ok && eth.find("docker") == std::string::npos) ok = PingTest(eth, dev_ip, 200, 2);
    if (ok) {
      local_ip = e.first;
      LOG_E << "src_ip " << local_ip;
      return true;
    }
  }
  (void)dev_mask;
  return false;
}

namespace {

// The number a kernel setting holds; nothing when its file is absent (a
// file that holds no number reads as 0).
std::optional<long long> readProcNumber(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  std::ifstream in(path);
  long long v = 0;
  if (!(in >> v)) return 0;
  return v;
}

// There is no O_CREAT, so a missing setting is an error and not a new file. The number goes out in
// one write, and a short write or a failing close counts as failure.
bool writeProcNumber(const std::string& path, long long value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text = std::to_string(value);
  ssize_t n = ::write(fd, text.data(), text.size());
  bool ok = n == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Last value the configuration gives each key (sysctl lets later lines win);
// keys written with "/" are folded to the dotted form.
std::map<std::string, std::string> sysctlSettings(const std::string& path) {
  std::map<std::string, std::string> out;
  for (const std::string& raw : File::ReadLines(path)) {
    std::string line = String::Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // In sysctl.conf a leading '-' tells sysctl to ignore errors for that key; it is not part of
    // the name.
    if (line[0] == '-') line = String::Trim(line.substr(1));
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = String::Trim(line.substr(0, eq));
    std::replace(key.begin(), key.end(), '/', '.');
    out[key] = String::Trim(line.substr(eq + 1));
  }
  return out;
}

// The value must be one whole decimal number: empty text, trailing characters or an overflow count
// as not set, and the caller then adds its own line.
bool carriesAtLeast(const std::map<std::string, std::string>& settings, const std::string& key, long long value) {
  auto it = settings.find(key);
  if (it == settings.end() || it->second.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long have = std::strtoll(it->second.c_str(), &end, 10);
  if (errno != 0 || end == it->second.c_str() || *end != '\0') return false;
  return have >= value;
}

// Raises one kernel setting to `value` when it holds `most` or less; an
// absent setting is left alone. False when the write failed.
bool raiseSetting(const std::string& path, const std::optional<long long>& have, long long most, long long value) {
  if (!have) {
    LOG_W << "no " << path << " here (another network namespace has none): left alone";
    return true;
  }
  // Only a value above `most` skips the write, so the caller passes the wanted value less one:
  // with 1000 wanted, 999 is raised and 1000 stays.
  return *have > most || writeProcNumber(path, value);
}

// Appends the lines to the sysctl configuration, starting on a fresh line
// when the file's last line has no line end.
void appendSysctl(const std::string& path, const std::string& lines) {
  bool needs_break = false;
  {
    std::ifstream in(path, std::ios::binary);
    // Seeking one byte back from the end fails on an empty file, which therefore gets no line
    // break.
    if (in && in.seekg(-1, std::ios::end)) {
      char last = '\n';
      in.get(last);
      needs_break = last != '\n';
    }
  }
  std::ofstream out(path, std::ios::app);
  if (out.is_open()) {
    if (needs_break) out << "\n";
    out << lines;
    out.close();
    LOG_I << "success to write file:" << path;
  }
}

}  // namespace

bool SetLinuxSysCoreParam(int buffer_size) { return SetLinuxSysCoreParam(buffer_size, SysCoreFiles{}); }

// The configuration only gains a line for a key it does not already set at
// least as high, so repeated opens do not grow the file.
bool SetLinuxSysCoreParam(int buffer_size, const SysCoreFiles& files) {
  try {
    const std::optional<long long> rmem_default = readProcNumber(files.rmem_default);
    const std::optional<long long> rmem_max = readProcNumber(files.rmem_max);
    const std::optional<long long> backlog = readProcNumber(files.netdev_backlog);
    LOG_I << " get netcore rmem_default:" << rmem_default.value_or(0) << " rmem_max:" << rmem_max.value_or(0)
          << " netdev_backlog:" << backlog.value_or(0);

    const std::pair<std::string, long long> wanted[] = {{"net.core.rmem_max", buffer_size},
                                                        {"net.core.rmem_default", buffer_size},
                                                        {"net.core.netdev_max_backlog", 3000}};
    std::map<std::string, std::string> settings = sysctlSettings(files.sysctl_conf);
    std::string lines;
    for (const auto& w : wanted) {
      // A key that is set too low gets a further line instead of an edit of the old one; that is
      // enough because the last line wins.
      if (!carriesAtLeast(settings, w.first, w.second)) lines += w.first + "=" + std::to_string(w.second) + "\n";
    }
    if (!lines.empty()) appendSysctl(files.sysctl_conf, lines);

    bool ok = raiseSetting(files.rmem_default, rmem_default, buffer_size - 1LL, buffer_size);
    // The call stands to the left of &&, so a failure on one setting does not keep the next from
    // being tried.
    ok = raiseSetting(files.rmem_max, rmem_max, buffer_size - 1LL, buffer_size) && ok;
    ok = raiseSetting(files.netdev_backlog, backlog, 2499, 2500) && ok;
    return ok;
  } catch (...) {
    return false;
  }
}

namespace File {

bool Exists(const std::string& path) {
  std::ifstream f(path);
  bool ok = f.good();
  f.close();
  return ok;
}

int64_t GetSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream f(path);
  if (!f.is_open()) return lines;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace File

namespace String {

// Cuts blanks and tabs at both ends, then one carriage return at the end, which lines from files
// with "\r\n" ends can carry. Text of blanks alone gives an empty result.
std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t");
  std::string out = text.substr(b, e - b + 1);
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

// Empty fields are kept and each field is trimmed: "a, b,," split at ',' gives "a", "b", "" and
// "". Empty text gives one empty field.
std::vector<std::string> SeparateDelimited(const std::string& text, char delimiter) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == delimiter) {
      out.push_back(Trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(Trim(cur));
  return out;
}

std::string ToUpperCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string ToLowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace String

void ReturnCode::Set(const std::string& error) {
  errors_.clear();
  warnings_.clear();
  if (!error.empty()) errors_.push_back(error);
}
void ReturnCode::AddError(const std::string& error) {
  if (!error.empty()) errors_.push_back(error);
}
void ReturnCode::AddWarning(const std::string& warning) {
  if (!warning.empty()) warnings_.push_back(warning);
}
void ReturnCode::Add(const ReturnCode& other) {
  // Inserting a vector's own range into itself is undefined, as the insertion can move the
  // elements being read.
  if (&other == this) return;
  errors_.insert(errors_.end(), other.errors_.begin(), other.errors_.end());
  warnings_.insert(warnings_.end(), other.warnings_.begin(), other.warnings_.end());
}
void ReturnCode::Clear() {
  errors_.clear();
  warnings_.clear();
}
bool ReturnCode::ContainsError(const std::string& text) const {
  return std::find(errors_.begin(), errors_.end(), text) != errors_.end();
}
bool ReturnCode::ContainsWarning(const std::string& text) const {
  return std::find(warnings_.begin(), warnings_.end(), text) != warnings_.end();
}
// Errors follow one another with no separator, while each warning starts a new line: errors "a"
// and "b" with warning "c" give "ab", then "WARNING: c" on the next line.
std::string ReturnCode::ToString() const {
  std::string out;
  for (const auto& e : errors_) out += e;
  for (const auto& w : warnings_) out += "\nWARNING: " + w;
  return out;
}

namespace CmdLine {
void PressEnterToContinue(const std::string& text) {
  std::cout << text << std::flush;
  std::string line;
  std::getline(std::cin, line);
}
}  // namespace CmdLine

}  // namespace ZTAPI

void PressEnterToContinue(const std::string& text) { ZTAPI::CmdLine::PressEnterToContinue(text); }
