// PTP master towards every opened camera: one `Ptp` per camera sends
// Announce, Sync with Follow_Up, and answers the camera's Delay_Req, in cycles
// of 500 ms growing to the configured interval. The masters of one local
// address share one pair of UDP sockets (general 32000, event 31900); a
// datagram reaches the master of the camera it came from. `PtpManager` owns
// the masters, keyed by camera address.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "ov_rwlock.h"
#include "ptp_wire.h"

namespace ZTAPI {

using ovwire::ptp::bits_align;
using ovwire::ptp::bits_buffer_t;
using ovwire::ptp::bits_initread;
using ovwire::ptp::bits_initwrite;
using ovwire::ptp::bits_read;
using ovwire::ptp::bits_write;
using ovwire::ptp::Nanosecond;

// The user's clock: fills seconds and nanoseconds.
using PtpClockFunc = void (*)(long long* seconds, long* nanoseconds);
// (source address, datagram, length, user pointer) -> handled
using PtpMsgCallback = std::function<bool(const char* from, const unsigned char* data, int& len, void* user)>;

class PtpSocketPair;

class PtpMutlicastUdp {
 public:
  PtpMutlicastUdp(const std::string& local_ip, const std::string& dest_ip);
  ~PtpMutlicastUdp();
  PtpMutlicastUdp(const PtpMutlicastUdp&) = delete;
  PtpMutlicastUdp& operator=(const PtpMutlicastUdp&) = delete;

  void setGeneralMsgcb(PtpMsgCallback cb);
  void setEventMsgcb(PtpMsgCallback cb);
  // 1 started, 0 failed. Joins the socket pair of the local address (made
  // here when it is the first).
  int start(void* user, int unused = 0);
  // A socket bound to the local address and `port`, in the PTP group;
  // -1 to -5 on failure.
  int setupSocket(int port);
  int sendMsg(const void* data, int len, int socket, int port);
  int sendGeneralMsg(const void* data, int len);
  int sendEventMsg(const void* data, int len);
  void stop();
  // Receive loop of a socket pair (thread body).
  static void work_recv(PtpSocketPair* pair);

  const std::string& localIp() const { return local_ip_; }
  const std::string& destIp() const { return dest_ip_; }

 private:
  friend class PtpSocketPair;
  void deliver(bool general, const char* from, const unsigned char* data, int len);

  int general_sock_ = -1;
  int event_sock_ = -1;
  void* user_ = nullptr;
  std::string local_ip_;
  std::string dest_ip_;
  PtpMsgCallback general_cb_;
  PtpMsgCallback event_cb_;
  std::atomic<bool> stop_{true};
  std::shared_ptr<PtpSocketPair> pair_;
};

class Ptp {
 public:
  Ptp(const std::string& local_ip, const std::string& device_ip, char interval);
  ~Ptp();
  Ptp(const Ptp&) = delete;
  Ptp& operator=(const Ptp&) = delete;

  int start();
  void stop();
  void work_thread();
  void send_announce();
  void send_sync_follow();
  void send_resp_delay();
  bool receive_general_msg(const char* from, const unsigned char* data, int& len, void* user);
  bool receive_event_msg(const char* from, const unsigned char* data, int& len, void* user);
  void parse_general_buffer(const unsigned char* data, int len);
  void parse_event_buffer(const unsigned char* data, int len);

  void create_announce(uint8_t* buf, uint16_t port, uint16_t seq);
  void create_sync(uint8_t* buf, uint16_t port, uint16_t seq);
  void create_follow_up(uint8_t* buf, uint16_t port, uint16_t seq, const Nanosecond& t);
  void create_delay_resp(uint8_t* buf, uint16_t port, uint16_t seq, uint16_t req_port, uint64_t req_clock,
                         const Nanosecond& t);
  static Nanosecond get_cur_nanosecond();
  static void write_data_test(uint8_t* buf, int value);

  void requestReinit() { reinit_ = true; }
  const std::string& localIp() const { return local_ip_; }
  const std::string& deviceIp() const { return device_ip_; }
  int hostNumber() const { return host_number_; }
  uint8_t interval() const { return interval_; }
  const std::string& clockIdentity() const { return clock_identity_; }
  uint16_t syncCounter() const { return sync_seq_id_; }
  uint16_t announceCounter() const { return announce_seq_id_; }
  size_t pendingCount();

  static constexpr size_t kMaxPending = 64;

 private:
  struct PendingReq {
    uint16_t sequence_id;
    uint16_t port_number;
    uint64_t clock_identity;
    Nanosecond arrival;
  };
  ovwire::ptp::MasterIdentity identity() const;

  std::string local_ip_;
  std::string device_ip_;
  int domain_ = 10;
  int host_number_ = 28;
  bool master_ = true;
  uint8_t interval_ = 5;
  std::atomic<bool> reinit_{false};
  std::atomic<uint16_t> sync_seq_id_{0};
  std::atomic<uint16_t> announce_seq_id_{0};
  std::string clock_identity_;  // 16 hex digits
  uint64_t clock_id_value_ = 0;
  std::unique_ptr<PtpMutlicastUdp> udp_;
  std::atomic<bool> stop_{false};
  std::thread work_;
  std::mutex pending_mu_;
  std::list<PendingReq> pending_;
};

class PtpManager {
 public:
  static PtpManager* instance();
  ~PtpManager();

  int addPtp(const std::string& local_ip, const std::string& device_ip);
  void closePtp(const std::string& device_ip);
  void reinit(const std::string& device_ip);
  int setPtpClockCallBack(PtpClockFunc func);

  void setPtpEnable(bool enable) { enable_ = enable; }
  bool getPtpEnable() const { return enable_; }
  // The master of a camera (tests look at it); empty when there is none.
  std::shared_ptr<Ptp> find(const std::string& device_ip);

  static std::atomic<PtpClockFunc> ptpClockCallBack;
  static std::atomic<bool> ptpClockSeted;
  static std::mutex ptp_callback_lock;

 private:
  PtpManager() = default;
  OV_RWLock lock_;
  std::unordered_map<std::string, std::shared_ptr<Ptp>> ptps_;
  std::atomic<bool> enable_{true};
};

}  // namespace ZTAPI
