// Camera side of the TCP file channel (port 9900): takes uploads (files and
// texts, MD5-checked), serves downloads by file type, and serves a raw image
// through the chunked "TFP2" protocol. Switches make it answer with a wrong
// id, a wrong code or a wrong digest, cut pieces or close early. One
// connection is served at a time, on the server's own thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovemu {

struct FileChannelFaults {
  bool wrong_id = false;           // answers and headers carry another request id
  bool wrong_code = false;         // answers carry msg_errcode 3, TFP2 headers status 3
  int fault_message = -1;          // upload: only this message (0 begin, 1.. pieces, then end) gets them; -1 all
  bool wrong_md5 = false;          // a download header announces another digest
  bool zero_length = false;        // a download header announces 0 bytes
  uint32_t piece_size = 1048576;   // download piece and TFP2 chunk size
  int close_after_pieces = -1;     // download/TFP2: close after this many pieces
  uint32_t extra_bytes = 0;        // the last download piece carries this many more bytes
  bool tfp2_total_change = false;  // the second TFP2 header announces one byte more
  bool tfp2_empty_last = false;    // TFP2 ends with a separate zero-size last header
  bool tfp2_short = false;         // TFP2 sends one byte fewer than it announces
};

// One message received from the host, as the test sees it.
struct FileChannelMessage {
  uint32_t type = 0;
  uint32_t index = 0;
  uint32_t length = 0;  // data bytes of a piece
};

struct FileChannelUpload {
  uint32_t file_type = 0;
  uint32_t index = 0;
  uint64_t file_length = 0;
  std::string md5;  // what the host announced
  std::vector<uint8_t> bytes;
  bool complete = false;  // end message received
  bool md5_ok = false;    // the bytes match the announced digest
};

class FileChannelEmulator {
 public:
  FileChannelEmulator() = default;
  ~FileChannelEmulator();
  FileChannelEmulator(const FileChannelEmulator&) = delete;
  FileChannelEmulator& operator=(const FileChannelEmulator&) = delete;

  // Listens on ip:port (port 0: the system picks one).
  bool Start(const std::string& ip, int port = 9900);
  void Stop();
  int Port() const { return port_; }

  void SetDownload(uint32_t file_type, std::vector<uint8_t> bytes);
  void SetRawImage(std::vector<uint8_t> bytes);
  void SetFaults(const FileChannelFaults& faults);
  // Called with every whole upload whose digest matched, before the end
  // answer goes out: the camera applies the file (a parameter import
  // changes its registers and texts) before the host hears it arrived.
  void OnUpload(std::function<void(const FileChannelUpload&)> hook);

  std::vector<FileChannelUpload> Uploads() const;
  std::vector<FileChannelMessage> Messages() const;
  // Requests seen: download file types and TFP2 arguments.
  std::vector<uint32_t> DownloadRequests() const;
  std::vector<uint32_t> RawRequests() const;
  int Connections() const { return connections_; }

 private:
  void loop();
  void serve(int fd);
  bool upload(int fd, const uint8_t* begin);
  bool download(int fd, const uint8_t* request);
  bool rawImage(int fd, const uint8_t* request);
  bool readAll(int fd, void* buf, size_t n);
  bool writeAll(int fd, const void* buf, size_t n);
  bool answer(int fd, uint32_t reqid, uint32_t type, uint32_t word8, int message_no);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  struct Download {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    std::string md5;  // computed once
  };
  std::map<uint32_t, Download> downloads_;
  std::vector<uint8_t> raw_;
  FileChannelFaults faults_;
  std::function<void(const FileChannelUpload&)> upload_hook_;
  std::vector<FileChannelUpload> uploads_;
  std::vector<FileChannelMessage> messages_;
  std::vector<uint32_t> download_requests_;
  std::vector<uint32_t> raw_requests_;
};

}  // namespace ovemu
