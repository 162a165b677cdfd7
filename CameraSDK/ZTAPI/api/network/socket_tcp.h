// TCP endpoint of the camera library: the client side of the camera's file
// channel, a request/reply exchange, exact-length receive, a receive thread,
// and a small listening side.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ZTAPI {

class SocketTcp;
using TcpRecvCallback =
    std::function<bool(const char* from, const unsigned char* data, int& length, SocketTcp* socket, void* user)>;
// Accepted client handle and a text (the listening address and port).
using TcpAcceptCallback = std::function<bool(long client, const char* text)>;

class SocketTcp {
 public:
  SocketTcp();
  ~SocketTcp();
  SocketTcp(const SocketTcp&) = delete;
  SocketTcp& operator=(const SocketTcp&) = delete;

  static uint32_t gen_req_id();

  bool SetSock(int timeout);
  bool BindSock(const std::string& ip, int& port);
  bool InitSock(const std::string& remote_ip, int& remote_port, int timeout);
  bool Connect(const sockaddr_in& addr);
  bool InitWithBindConn(const std::string& local_ip, const std::string& remote_ip, int& local_port, int& remote_port,
                        int timeout);
  bool Send(const void* data, int length);
  int DoRequest(const void* data, int length, unsigned timeout, std::string& reply);
  // `received`, when given, gets the byte count (useful when not whole).
  int RecvBuff(void* buffer, int size, unsigned timeout, bool whole, int* received = nullptr);
  void CleanSocketBuff();
  void StartSyncRecvCharMsg(TcpRecvCallback cb, void* user, unsigned timeout);
  void RecvSyncMsgTimeout(unsigned& timeout);
  bool InitWithBindListen(const std::string& local_ip, int& port, TcpAcceptCallback cb, int timeout);
  void StartAcceptClient();
  long SendToClient(long client, const void* data, int length);
  int StartRecvFromClient(long client, void* buffer, int size, int timeout);
  void CloseSock();

  // File channel (port 9900): uploads and downloads guarded by MD5, and the
  // chunked raw-image download "TFP2". Results: 0 success, -1 bad input,
  // -2 send failed, -3 connection closed or timed out, -4 answer or header
  // does not match, -5 MD5 error, -6 not connected, -7 file cannot be opened
  // or written (or an upload that must be a zip package is not one).
  int SendFile(const char* local_file, int file_type, int msg_index);
  int SendString(std::string& text, int type);
  int RecvFile(const char* local_file, int file_type, int msg_index, int timeout);
  int RecvRawImageV21(const char* local_file, unsigned arg, int timeout);

  bool isConnected() const { return connected; }
  int handle() const { return sock; }

  // Process-wide request id counter (tests may reposition it).
  static std::atomic<uint32_t> reqid_;

 private:
  bool connected = false;
  std::atomic<int> sock{-1};
  sockaddr_in remote_addr{};
  void* user_data = nullptr;
  TcpRecvCallback recv_callback;
  TcpAcceptCallback accept_callback;
  std::thread recv_thread;
  std::atomic<int> accepting{0};
  std::string listen_text;
  // A descriptor closed while a thread still waits on it is closed by that
  // thread as it ends, so its number is never reused under it.
  std::mutex close_mu;
  bool thread_active = false;
  int pending_close = -1;
  void threadEnded();
};

}  // namespace ZTAPI
