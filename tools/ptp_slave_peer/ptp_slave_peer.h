// PTP slave test peer: listens on the camera's address (event port 31900,
// general port 32000), records every message the master sends, and sends
// Delay_Req datagrams on request or after every Follow_Up.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ptp_wire.h"

namespace ovemu {

struct PtpRecord {
  ovwire::ptp::Header header;
  std::vector<uint8_t> bytes;
  std::string from;   // sender address
  uint16_t port = 0;  // our port it arrived on
  std::chrono::steady_clock::time_point at;
};

struct PtpSlaveConfig {
  std::string ip = "127.0.0.2";         // the camera's address
  std::string master_ip = "127.0.0.1";  // where Delay_Req goes
  uint16_t event_port = 31900;
  uint16_t general_port = 32000;
  uint16_t master_event_port = 31900;
  uint64_t clock_identity = 0x0011223344556677ull;
  uint16_t port_number = 1;
  bool delay_req_after_follow_up = false;  // answer every Follow_Up with a Delay_Req
};

class PtpSlavePeer {
 public:
  explicit PtpSlavePeer(PtpSlaveConfig config = PtpSlaveConfig());
  ~PtpSlavePeer();
  PtpSlavePeer(const PtpSlavePeer&) = delete;
  PtpSlavePeer& operator=(const PtpSlavePeer&) = delete;

  bool Start();
  void Stop();
  // A Delay_Req with this sequence id (domain and length changeable to make
  // datagrams the master must ignore).
  bool SendDelayReq(uint16_t seq, uint8_t domain = 10, size_t length = ovwire::ptp::kDelayReqSize);
  std::vector<PtpRecord> Records() const;
  std::vector<PtpRecord> Records(uint8_t message_type) const;
  // Waits (bounded) until `pred` holds over the records.
  bool WaitFor(const std::function<bool(const std::vector<PtpRecord>&)>& pred, int timeout_ms) const;
  // Waits (bounded) until `count` messages of `type` arrived (with `seq`,
  // when it is not negative).
  bool WaitForType(uint8_t type, size_t count, int timeout_ms, int seq = -1) const;
  void Clear();
  // Line printed per record by the program: "type seq port from".
  static std::string Describe(const PtpRecord& r);
  void OnRecord(std::function<void(const PtpRecord&)> cb);

 private:
  void loop();
  int bindPort(uint16_t port);

  PtpSlaveConfig cfg_;
  int event_fd_ = -1;
  int general_fd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> auto_seq_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<PtpRecord> records_;
  std::function<void(const PtpRecord&)> on_record_;
};

}  // namespace ovemu
