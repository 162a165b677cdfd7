// The one UDP endpoint class of the camera library: socket options, request
// and reply, drain, and receive loops that hand each datagram to a callback.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ZTAPI {

class SocketUdp;
// from and data are null on a pass without a datagram.
using UdpRecvCallback =
    std::function<bool(const char* from, const unsigned char* data, int& length, SocketUdp* socket, void* user)>;

std::string ToIPPort(const sockaddr_storage* addr, bool with_port);

class SocketUdp {
 public:
  SocketUdp();
  ~SocketUdp();
  SocketUdp(const SocketUdp&) = delete;
  SocketUdp& operator=(const SocketUdp&) = delete;

  bool SetSock(int timeout, bool non_blocking);
  bool BindSock(const std::string& ip, int& port);
  bool InitSock(const std::string& remote_ip, int& remote_port, int timeout);
  bool Connect(const sockaddr_in& addr);
  bool Connect(const std::string& ip, int& port);
  bool InitWithBindConn(const std::string& local_ip, const std::string& remote_ip, int& local_port, int& remote_port,
                        int timeout);
  bool Send(const void* data, unsigned length);
  bool SendOtherAddr(const void* data, unsigned length, const sockaddr_in& addr);
  static bool Send(const void* data, unsigned length, const sockaddr_in& addr);
  std::string DoRequest(const void* data, unsigned length, unsigned timeout, unsigned size);
  std::string DoRequest(const std::string& request, unsigned timeout, unsigned size);
  static std::string DoRequest(const void* data, unsigned length, const sockaddr_in& addr, unsigned timeout);
  void CleanSocketBuff();
  void StartRecvTaskSelect(UdpRecvCallback cb, void* user, unsigned timeout);
  void StartRecvTask(UdpRecvCallback cb, void* user, unsigned timeout);
  void StartRecvBlock(unsigned timeout, UdpRecvCallback cb, void* user);
  void RecvSyncMsgTimeout(unsigned& timeout);
  void RecvAsyncMsgTimeout(unsigned& timeout);
  void RecvBlockMsgTimeout(unsigned& timeout);
  void CloseSock();
  // Waits for the receive thread to end (after CloseSock); not from that thread.
  void JoinRecvThread();

  // Receive loops use buffers of this size (0: 1472, or 9000 on loopback);
  // streams set it from the packet size they negotiate.
  void SetRecvBufferSize(unsigned size) { recv_buffer_size.store(size); }
  // Datagrams longer than the receive buffer, dropped by the loops.
  uint64_t TruncatedCount() const { return truncated_count.load(); }
  // The select thread then passes on only datagrams from this IPv4 address
  // (network order, any source port); 0 passes every sender.
  void AcceptOnlyFrom(uint32_t address) { accept_from = address; }
  // After a batch that emptied the socket the select thread sleeps this long
  // before it asks again, so that a steady stream is taken several datagrams
  // a wake-up; a socket found empty after the pause is waited on as usual.
  // 0 (the default) waits on the socket at once.
  void SetBatchPause(unsigned microseconds) { batch_pause_us = microseconds; }
  // Datagrams of other senders the select thread dropped.
  uint64_t ForeignCount() const { return foreign_count.load(); }
  // Asks for a receive buffer of `bytes` (beyond the system's cap when the
  // process may); returns what the system granted.
  int GrowRecvBuffer(int bytes);

  int handle() const { return sock; }
  sockaddr_in remote() const;

 private:
  unsigned loopBufferSize(const std::string& from, unsigned fallback) const;
  void runSyncLoop(unsigned timeout, const std::string& from);
  struct Batch;
  void deliverBatch(Batch& batch, int count, const std::string& from, sockaddr_in& last_sender);
  void runBlockLoop(unsigned timeout, const std::string& from);
  void launchRecvThread(void (SocketUdp::*loop)(unsigned, const std::string&), unsigned timeout,
                        const std::string& name);
  void setRemote(const sockaddr_in& a);
  std::string remoteText() const;
  void threadEnded();

  std::atomic<int> sock{-1};
  bool connected = false;
  std::atomic<int> running{0};
  sockaddr_in remote_addr{};
  void* user_data = nullptr;
  UdpRecvCallback sync_callback;
  UdpRecvCallback block_callback;
  std::thread recv_thread;
  std::string remote_ip;
  std::atomic<unsigned> recv_buffer_size{0};  // read by a receive thread of an earlier start
  std::atomic<uint64_t> truncated_count{0};
  std::atomic<uint32_t> accept_from{0};
  std::atomic<uint64_t> foreign_count{0};
  std::atomic<unsigned> batch_pause_us{0};
  // The receive thread may still be inside select or recvfrom when another
  // thread closes the socket; the descriptor is then closed by the thread as
  // it ends, so its number is never reused under it.
  mutable std::mutex addr_mu;
  std::mutex close_mu;
  bool thread_active = false;
  int pending_close = -1;
};

}  // namespace ZTAPI
