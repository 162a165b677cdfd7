// Network address helpers and small system, file and text utilities shared by
// the network-facing parts of the camera library.
#pragma once
#include <cxxabi.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace ZTAPI {

bool isInSameSubnet(const std::string& ip_a, const std::string& mask_a, const std::string& ip_b,
                    const std::string& mask_b);
int CheckIP(const char* ip);
bool IsValidNetMask(const std::string& mask);
std::string formatIp(const std::string& ip);
std::string unformatIp(const std::string& ip);
std::string toHexString(int value);
void getLocalIpList(std::vector<std::string>& list);
int getLocalMacIpList(std::map<std::string, std::vector<std::string>>& mac_ips,
                      std::map<std::string, std::string>& ip_masks);
void getBroadArray(std::vector<std::string>& list, const std::string& ip);
int MyWinPing(const std::string& ip, const std::string& local_ip, int timeout, int count);

void setThreadName(std::thread& thread, const std::string& name);
void setCurrentThreadName(const std::string& name);
// Runs the body of one of the library's threads. An exception out of it (an
// allocation failing over what a peer sent, a host callback that throws) is
// logged and the body runs again: what was being handled is dropped, the
// thread goes on until the body returns.
void runContained(const char* thread, const std::function<void()>& body);
// The error line of such a drop (`what` null for an exception of no known type).
void logContained(const char* thread, const char* what);
// One step of such a thread (a datagram handed on): true when it returned,
// false when it threw, which is logged and loses that step only.
template <typename F>
bool stepContained(const char* thread, F&& step) {
  try {
    step();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread ends as asked
  } catch (const std::exception& e) {
    logContained(thread, e.what());
  } catch (...) {
    logContained(thread, nullptr);
  }
  return false;
}
void GetAllFileNameUnderPath(const std::string& dir, std::vector<std::string>& out, bool only_name);
void GetAllDirUnderPath(const std::string& dir, std::vector<std::string>& out);

// Runs the system ping with an argument vector; the addresses and interface
// name are checked first so no outside text reaches a shell.
bool PingTest(const std::string& eth_or_local_ip, const std::string& ip, int timeout_ms, int count);
// Host address through which the device is reached (subnet match, else ping).
bool CheckIsSmoothNetWork(std::string& local_ip, const std::string& dev_ip, const std::string& dev_mask);
// Host addresses with "netmask*ifname" (the form CheckIsSmoothNetWork reads).
void getLocalIpMaskEthMap(std::map<std::string, std::string>& out);
// Raises the kernel's receive buffer sizes to buffer_size bytes and the
// backlog to 2500 where they are lower, and records them in /etc/sysctl.conf;
// false when a kernel setting could not be written. A setting whose file is
// absent (a network namespace other than the first offers no
// netdev_max_backlog) is logged and left alone; that is not a failure.
bool SetLinuxSysCoreParam(int buffer_size);
// The files it reads and writes.
struct SysCoreFiles {
  std::string rmem_default = "/proc/sys/net/core/rmem_default";
  std::string rmem_max = "/proc/sys/net/core/rmem_max";
  std::string netdev_backlog = "/proc/sys/net/core/netdev_max_backlog";
  std::string sysctl_conf = "/etc/sysctl.conf";
};
bool SetLinuxSysCoreParam(int buffer_size, const SysCoreFiles& files);

namespace File {
bool Exists(const std::string& path);
int64_t GetSize(const std::string& path);
std::vector<std::string> ReadLines(const std::string& path);
}  // namespace File

namespace String {
std::string Trim(const std::string& text);
std::vector<std::string> SeparateDelimited(const std::string& text, char delimiter);
std::string ToUpperCase(std::string text);
std::string ToLowerCase(std::string text);
inline std::string ToNumber(const std::string& text) { return text; }
}  // namespace String

namespace Number {
inline std::string ToString(const std::string& text) { return text; }
inline std::string ToString(char c) { return std::to_string(static_cast<int>(c)); }
inline std::string ToString(unsigned char c) { return std::to_string(static_cast<unsigned>(c)); }
}  // namespace Number

class ReturnCode {
 public:
  void Set(const std::string& error);
  void AddError(const std::string& error);
  void AddWarning(const std::string& warning);
  void Add(const ReturnCode& other);
  void Clear();
  bool hasErrors() const { return !errors_.empty(); }
  bool hasWarnings() const { return !warnings_.empty(); }
  size_t GetErrorCount() const { return errors_.size(); }
  size_t GetWarningCount() const { return warnings_.size(); }
  const std::vector<std::string>& GetErrors() const { return errors_; }
  const std::vector<std::string>& GetWarnings() const { return warnings_; }
  bool ContainsError(const std::string& text) const;
  bool ContainsWarning(const std::string& text) const;
  std::string ToString() const;

 private:
  std::vector<std::string> errors_;
  std::vector<std::string> warnings_;
};

namespace CmdLine {
void PressEnterToContinue(const std::string& text);
}

}  // namespace ZTAPI

void PressEnterToContinue(const std::string& text);
