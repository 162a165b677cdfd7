// Emulator of this system's GigE cameras, GVCP side: discovery answers,
// READREG/WRITEREG (also multi-register), READMEM/WRITEMEM over a register and
// memory map with the bootstrap and vendor areas, control privilege with its
// heartbeat time-out, and switches that drop, delay or corrupt answers.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ovemu {

struct EmulatorConfig {
  std::string bind_ip = "127.0.0.1";
  int port = 3956;                // 0: the system picks one
  bool listen_broadcast = false;  // also take broadcasts to port 3956
  uint32_t device_kind = 4;       // discovery kind word (4 = Pav8)
  uint32_t rgb_encode_type = 0;
  uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::string ip;  // address announced; empty: bind_ip
  std::string netmask = "255.0.0.0";
  std::string gateway = "0.0.0.0";
  std::string manufacturer = "VESKO";
  std::string model = "Pav8";
  std::string version = "V1.2.3_240101";
  std::string camera_id = "0123456789abcdef";  // manufacturer-specific information
  std::string serial = "sn0001";
  std::string user_name;
  uint32_t heartbeat_ms = 3000;
  // The 3-D size registers follow writes of the binning mode and the region
  // of interest (full size: sensor_width x sensor_height).
  bool follow_geometry = false;
  uint32_t sensor_width = 640;
  uint32_t sensor_height = 480;
  // Where the camera keeps its saved feature registers across a restart of
  // the process (empty: in this object only).
  std::string state_file;
  // Every accepted register and memory write and every privilege change,
  // one line each (empty: none).
  std::string trace_file;
};

// WrongAckId/WrongAckCode change the header, ShortReply cuts to 5 bytes,
// Status sets Faults::status, BadWriteIndex sets the WRITEMEM_ACK index to
// 0xFFFF, ExtraData appends 4 bytes to a read (length field included),
// OddLength sets the length field to 6.
enum class Corrupt { None, WrongAckId, WrongAckCode, ShortReply, Status, BadWriteIndex, ExtraData, OddLength };

struct Faults {
  bool silent = false;   // answer nothing
  int drop_next = 0;     // drop this many answers
  int delay_ms = 0;      // delay answers ...
  int delay_count = -1;  // ... this many of them (-1: all)
  Corrupt corrupt = Corrupt::None;
  int corrupt_count = -1;    // corrupt this many answers (-1: all)
  uint16_t status = 0x8006;  // status sent with Corrupt::Status
  // Registers that keep the written value with bit 0 flipped, so a read-back
  // differs from what was written.
  std::set<uint32_t> readback_mismatch;
  // Registers whose writes are refused with ACCESS_DENIED.
  std::set<uint32_t> refuse_write;
};

struct Received {
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point at;  // arrival
  std::string from;  // "ip:port"
  // A read of one register at one of `addresses` (what a heartbeat sends).
  bool ReadsRegister(std::initializer_list<uint32_t> addresses) const;
};

class GigeEmulator {
 public:
  explicit GigeEmulator(EmulatorConfig config = EmulatorConfig());
  ~GigeEmulator();
  GigeEmulator(const GigeEmulator&) = delete;
  GigeEmulator& operator=(const GigeEmulator&) = delete;

  // A Start after a Stop is a restart of the camera: registers come back at
  // the values they had at the first Start, with the saved feature
  // registers on top; nobody holds control privilege.
  bool Start();
  void Stop();
  int Port() const { return port_; }
  const EmulatorConfig& Config() const { return cfg_; }

  void SetRegister(uint32_t address, uint32_t value);
  bool GetRegister(uint32_t address, uint32_t& value) const;
  // A memory block the device answers READMEM/WRITEMEM on.
  void AddMemory(uint32_t address, size_t size);
  void SetMemory(uint32_t address, const std::vector<uint8_t>& bytes);
  void SetMemoryText(uint32_t address, const std::string& text);
  // The parameter capability, function capability and filter JSON texts the
  // camera keeps in memory (3072 bytes each).
  void SetCapabilityTexts(const std::string& param, const std::string& func, const std::string& filter);
  // Byte registers from 0x40002600: the ROI scan timing (little-endian
  // fields, as the camera lays them out).
  void SetRoiTiming(uint16_t scan_mode, uint16_t vertical, uint16_t horizontal, uint16_t vertical_once,
                    uint16_t horizontal_once, uint32_t roi_interval_us, uint8_t exposures, uint32_t hdr_interval_us,
                    uint32_t time_step_us);
  std::vector<uint8_t> GetMemory(uint32_t address, size_t size) const;
  // The calibration records the camera answers at 0x10008068 (depth
  // intrinsics: fx, fy, cx, cy, up to 14 distortion coefficients),
  // 0x10008020 (colour intrinsics) and 0x100080C8 (rotation row by row,
  // translation), as little-endian doubles. With follow_geometry the depth
  // record follows the region's offset and the binning.
  void SetCalibrationRecords(const std::vector<double>& depth, const std::vector<double>& colour,
                             const std::vector<double>& extrinsic);
  // The register the save command writes to; what it saves.
  static constexpr uint32_t kSaveReg = 0x10000014;
  std::map<uint32_t, uint32_t> SavedRegisters() const;
  // Device temperature and its limit in degrees Celsius (an over-temperature
  // reading when the first is at or above the second).
  static constexpr uint32_t kTemperatureReg = 0x10002038;
  static constexpr uint32_t kTemperatureLimitReg = 0x10001038;
  void SetTemperature(float device_celsius, float limit_celsius);

  // Called after an accepted register or memory write, outside the
  // emulator's lock (a hook may call back into the emulator); later test
  // peers (streams, file channel) start from here.
  void OnRegisterWrite(std::function<void(uint32_t address, uint32_t value)> hook);
  void OnMemoryWrite(std::function<void(uint32_t address, const std::vector<uint8_t>& bytes)> hook);

  void SetFaults(const Faults& faults);
  std::vector<Received> Requests() const;
  void ClearRequests();
  std::string PrivilegeHolder() const;
  // The address the camera announces: its own, or the one a FORCEIP naming
  // its MAC address gave it (then also netmask and gateway).
  std::string AnnouncedIp() const;
  int ForceIpCount() const;
  // The holder loses control privilege (as after a camera restart).
  void RevokePrivilege();

 private:
  void loop();
  void handle(int fd, const uint8_t* data, size_t len, const sockaddr_in& from,
              std::chrono::steady_clock::time_point at);
  std::vector<uint8_t> answer(const uint8_t* data, size_t len, const std::string& from, bool& discovery);
  std::vector<uint8_t> discoveryAck(uint16_t id) const;
  bool readBytes(uint32_t address, size_t n, std::vector<uint8_t>& out) const;
  bool writeBytes(uint32_t address, const uint8_t* data, size_t n);
  bool privilegeAllows(const std::string& from, bool write);
  void installDefaults();
  void followGeometry();
  void writeDepthRecord();
  void setBytes(uint32_t address, uint64_t value, int count);
  void save();
  void loadSaved();
  void trace(const std::string& line);

  EmulatorConfig cfg_;
  int forceip_count_ = 0;
  bool reply_from_own_ = false;  // answer from the bound address, not the broadcast socket
  int port_ = 0;
  int fd_ = -1;
  int bcast_fd_ = -1;
  std::atomic<bool> running_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<uint32_t, uint32_t> regs_;
  std::map<uint32_t, std::vector<uint8_t>> mem_;
  Faults faults_;
  std::vector<Received> received_;
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
    sockaddr_in to;
  };
  std::vector<Pending> pending_;  // delayed answers; receiving goes on meanwhile
  struct WriteEvent {
    bool memory;
    uint32_t address;
    uint32_t value;
    std::vector<uint8_t> bytes;
  };
  std::vector<WriteEvent> events_;  // filled under mu_, run after it
  std::function<void(uint32_t, uint32_t)> reg_hook_;
  std::function<void(uint32_t, const std::vector<uint8_t>&)> mem_hook_;
  std::string holder_;
  std::chrono::steady_clock::time_point holder_seen_;
  bool started_once_ = false;
  std::map<uint32_t, uint32_t> power_on_;  // registers at the first Start
  std::set<uint32_t> written_;             // feature registers a host wrote since
  std::map<uint32_t, uint32_t> saved_;     // kept across restarts
  std::vector<double> depth_record_;       // at full size, before region and binning
  FILE* trace_ = nullptr;
};

}  // namespace ovemu
