// Fake Brisel camera for tests: serves the TCP command channel (greeting,
// one- and two-byte codes, reply states, data blocks both ways, keep-alive
// and the "R" probe) from a feature store, answers "BSGET" and "BSSET" on
// UDP, and optionally runs the file channel. Switches drop the link, answer
// errors and answer late. Images: software trigger, per-part pulls (depth,
// amplitude, raw, JPEG colour, image information, intrinsics, extrinsics)
// and the algorithm image in UDP pieces from its port 21000 to the host's
// port 21000, with switches that drop, repeat, reorder and misplace pieces.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sockaddr_in;

namespace ovemu {

// How the pieces of the next algorithm images go out.
struct AlgoPieceSwitches {
  std::vector<int> drop;    // piece indexes never sent
  std::vector<int> repeat;  // piece indexes sent twice
  std::vector<int> order;   // send order of the indexes (empty: 0, 1, ...)
  int early = -1;           // this piece also goes out before piece 0
  uint32_t announce = 0;    // piece 0 announces this total size instead
};
// The datagrams of one image under the switches (pure; tests use it too).
std::vector<std::vector<uint8_t>> PlanAlgoPieces(const std::vector<uint8_t>& image, const AlgoPieceSwitches& sw);

class FileChannelEmulator;

struct BriselFakeOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 8088;   // command channel
  uint16_t udp_port = 0;  // search and set-IP; 0: none
  int file_port = -1;     // file channel; -1: none, 0: any
  std::string camera_id = "BS000000123";
  std::string mac = "02:00:00:00:01:23";
};

class BriselFake {
 public:
  explicit BriselFake(BriselFakeOptions options = {});
  ~BriselFake();
  BriselFake(const BriselFake&) = delete;
  BriselFake& operator=(const BriselFake&) = delete;

  bool Start();
  void Stop();
  const BriselFakeOptions& Options() const { return options_; }
  int FilePort() const;

  // Device contents.
  void SetGreeting(const std::string& text);
  void SetVersion(const std::string& text);
  void SetParamCapability(const std::string& json);
  void SetFuncCapability(const std::string& json);
  void SetInt(int id, int32_t value);
  void SetFloat(int id, float value);
  void SetBool(int id, bool value);
  void SetText(int id, const std::string& text);
  void SetTemperatureWord(uint32_t word);
  int32_t Int(int id) const;
  float Float(int id) const;
  std::string Text(int id) const;
  // Last data block the host sent with a code (set exchanges, SET_DATE, ROI).
  std::vector<uint8_t> Block(int code) const;

  // Switches.
  void FailCode(int code, const std::string& text);  // answer this text to the code
  void ClearFailures();
  void SetReplyDelayMs(int ms);
  void SetSilent(bool silent);  // accept but never send the greeting
  void DropLink();              // close the current connection now

  // What the host sent.
  std::vector<std::vector<uint8_t>> Commands() const;  // every command as received
  std::vector<int> Codes() const;
  int KeepAlives() const { return keep_alives_; }
  int Probes() const { return probes_; }
  int CloseBytes() const { return close_bytes_; }
  int Connections() const { return connections_; }
  std::vector<uint8_t> Firmware() const;
  // The firmware upgrade's three answers (after its code, its length word
  // and its file) are these bytes instead of "0"; one that is not the success
  // state ends the upgrade, and at a missing or empty one the camera hangs up.
  void SetFirmwareAnswers(const std::vector<std::string>& answers);
  // A host is connected (false again once the camera has seen it leave).
  bool Serving() const { return client_fd_.load() >= 0; }
  std::vector<std::string> SetIpRequests() const;
  // A set-IP request naming this camera answers this text ("0" by default).
  void SetSetIpAnswer(const std::string& text);

  // Image parts the pulls answer: depth 6003, amplitude 6002, raw 6101, the
  // JPEG 6001; intrinsics 6005/6006 (9 doubles) and extrinsics 6007 (12).
  void SetImagePart(int code, const std::vector<uint8_t>& bytes);
  void SetCalibration(int code, const std::vector<double>& values);
  // The JPEG size word says this instead of the JPEG's length (0: length).
  void SetJpegAnnounce(int32_t size);
  void SetAlgoImage(const std::vector<uint8_t>& bytes);
  void SetAlgoSwitches(const AlgoPieceSwitches& sw);
  // The data of this pull comes only after `ms` milliseconds.
  void StallPull(int code, int ms);
  // Software triggers received; the image-information record of a frame
  // carries its trigger number as frame id.
  int Triggers() const { return triggers_; }
  int AlgoImagesSent() const { return algo_sent_; }

 private:
  void acceptLoop();
  void serve(int fd);
  bool handle(int fd, int code);
  void udpLoop();
  void replyUdp(const std::string& answer, const sockaddr_in& to);
  bool reply(int fd, const std::string& text);
  bool readExact(int fd, void* buf, size_t n);
  bool writeAll(int fd, const void* buf, size_t n);
  size_t blockSize(int id) const;
  bool handleImage(int fd, int code);
  void sendAlgoImage(int fd);

  BriselFakeOptions options_;
  int listen_fd_ = -1;
  int udp_fd_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<int> client_fd_{-1};
  std::atomic<bool> silent_{false};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> keep_alives_{0}, probes_{0}, close_bytes_{0}, connections_{0};
  std::thread accept_thread_, udp_thread_;
  std::vector<std::thread> sessions_;
  mutable std::mutex mu_;
  std::string greeting_ = "0";
  std::string version_ = "V1.2.3#ALG2.0";
  std::string param_cap_, func_cap_;
  std::map<int, std::vector<uint8_t>> values_;
  std::map<int, std::vector<uint8_t>> blocks_;
  std::map<int, std::string> failures_;
  uint32_t temperature_word_ = (20000u << 16) | 45000u;
  std::vector<std::vector<uint8_t>> commands_;
  std::vector<int> codes_;
  std::vector<uint8_t> firmware_;
  bool firmware_scripted_ = false;
  std::vector<std::string> firmware_answers_;
  std::vector<std::string> setip_requests_;
  std::string setip_answer_ = "0";
  std::unique_ptr<FileChannelEmulator> files_;
  std::map<int, std::vector<uint8_t>> parts_;
  int32_t jpeg_announce_ = 0;
  std::vector<uint8_t> algo_image_;
  AlgoPieceSwitches algo_switches_;
  std::map<int, int> stalls_;
  std::atomic<int> triggers_{0}, algo_sent_{0};
};

}  // namespace ovemu
