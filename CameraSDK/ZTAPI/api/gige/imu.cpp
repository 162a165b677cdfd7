/*
 * Turns the camera's IMU datagrams into scaled samples for the host. start stores the range levels
 * and restart does the work: it derives the scale factors, binds the socket, writes the registers
 * and starts the receive thread. That thread runs dealData, which checks, scales and delivers each
 * sample before the next is handled. Scale factors and local port are kept in the caller's
 * DeviceImuOption, which must outlive the object, as must the device record and the GVCP client.
 */
#include "imu.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "imu_wire.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
const uint32_t kRangeReg = 0x10003100;
const uint32_t kIpReg = 0x10003230;
const uint32_t kPortReg = 0x10003234;
const uint32_t kEnableReg = 0x10003238;

// Sample rate line, shared by every receiver of the process.
std::atomic<uint64_t> g_rate_count{0};
// Steady-clock nanoseconds at which the current counting window began; 0 means that no sample has
// been counted yet.
std::atomic<int64_t> g_rate_reference{0};

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

IMU::IMU(GVCP* client, DeviceInfo& info, DeviceImuOption& opt) : gvcp(client), device_info(info), option(opt) {}

// The callback is paused before the stream is torn down, because the receive thread uses this
// object's members.
IMU::~IMU() {
  callback.pause();
  stop();
}

void IMU::setCallBack(ImuCallback callback, void* user) {
  this->callback.set(callback, user);
}

int IMU::start(uint16_t accel, uint16_t gyro) {
  accel_level = accel;
  gyro_level = gyro;
  return restart();
}

// Reuses the levels of the last start. Returns -1 without a client or when the address or a
// register write fails, and -3 when the socket cannot be set up.
int IMU::restart() {
  if (running) stop();
  if (gvcp == nullptr) return -1;
  const std::string id = device_info.getString();
  LOG_W << id << " begin start imu ";
  // The gyro level must not exceed 4, as the difference would wrap in 16 bits. Gyro level 1 and
  // accel level 2 give shift 3 and the register value 0x30002.
  const uint16_t gyro_shift = static_cast<uint16_t>(4 - gyro_level);
  option.range_setting = (uint32_t(gyro_shift) << 16) | accel_level;
  const double g = static_cast<double>(9.8f);
  // At level 0, type 1 gives 3 * 9.8 / 32768 = 0.000897 per count; the other types give 2 * 9.8 /
  // 32768 = 0.000598, the default in DeviceImuOption. Each further level doubles the factor.
  if (option.imu_type == 1)
    option.accel_scale = static_cast<float>(std::pow(2.0, accel_level) * 3 * g / 32768);
  else
    option.accel_scale = static_cast<float>(std::pow(2.0, accel_level + 1) * g / 32768);
  option.gyro_scale = static_cast<float>(0.06103515625 / std::pow(2.0, gyro_shift) * M_PI / 180);
  int lport = option.local_port;
  int rport = ovwire::imu::kSourcePort;
  if (!socket.InitWithBindConn(device_info.localip, device_info.ip, lport, rport, 1000)) {
    LOG_E << id << " InitWithBindConn failed";
    return -3;
  }
  // Kept in the option so that the register below gets this port and a later restart asks for it
  // again.
  option.local_port = lport;
  uint32_t host = 0;
  bool resolved = !device_info.localip.empty() && get_ip_by_name(device_info.localip, host);
  if (!resolved) host = 0;
  LOG_W << " imu local ipv4 is " << device_info.localip << " ,port is " << option.local_port;
  const int to = GVCP::request_time_out;
  // The chain stops at the first write that fails, so the registers after it are left untouched.
  bool ok = gvcp->setreg<unsigned int>(kRangeReg, option.range_setting, to) == OV_SUCCESS &&
            gvcp->setreg<unsigned int>(kPortReg, static_cast<uint32_t>(option.local_port), to) == OV_SUCCESS &&
            gvcp->setreg<unsigned int>(kEnableReg, 1u, to) == OV_SUCCESS &&
            gvcp->setreg<unsigned int>(kIpReg, host, to) == OV_SUCCESS;
  if (!ok || !resolved) {
    if (socket.handle() > 0) socket.CloseSock();
    LOG_E << id << " start_imu_stream stream failed.";
    return -1;
  }
  // The receive thread of the last run is joined here: it must not be inside
  // the host's callback, which may be waiting for the caller's device lock.
  callback.pause();
  socket.StartRecvTaskSelect([this](const char* from, const unsigned char* data, int& len, SocketUdp* s,
                                    void* user) { return dealData(from, data, len, s, user); },
                             nullptr, 500);
  callback.resume();
  running = true;
  return 0;
}

// The result of the disabling write is not checked, so the stream counts as stopped even when the
// camera no longer answers.
int IMU::stop() {
  if (!running) return 0;
  if (gvcp == nullptr) return -1;
  LOG_W << device_info.getString() << " begin stop imu ";
  socket.CloseSock();
  gvcp->setreg<unsigned int>(kEnableReg, 0u, GVCP::request_time_out);
  running = false;
  return 0;
}

bool IMU::dealData(const char* /*from*/, const unsigned char* data, int& length, SocketUdp* /*s*/, void* /*u*/) {
  static thread_local int null_log = 0, len_log = 0;
  if (!callback.isSet()) return false;
  if (data == nullptr) {
    OV_REPEAT_FAIL(null_log, device_info.internal_id << " imu packet data is null");
    return false;
  }
  OV_REPEAT_OK(null_log, device_info.internal_id << " imu packet data is null");
  ovwire::imu::Sample s;
  if (length < 0 || !ovwire::imu::parse(data, static_cast<size_t>(length), s)) {
    OV_REPEAT_FAIL(len_log, device_info.internal_id << " imu packet data length not correct ,len is " << length);
    return false;
  }
  OV_REPEAT_OK(len_log, device_info.internal_id << " imu packet data length not correct ,len is " << length);
  OvImuData rec;
  std::memset(&rec, 0, sizeof(rec));
  // Must stay behind the length check, since it copies a full datagram whatever the length
  // received.
  std::memcpy(rec.raw, data, ovwire::imu::kDatagramSize);
  rec.host_timestamp = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  rec.sensor_timestamp = s.timestamp;
  // A small step back or a repeat is dropped, a large one is taken as a restarted sensor clock.
  // After 100000, a stamp of 95000 is refused and 80000 is accepted, the gap being 20000. The
  // subtraction runs only when the new stamp is not larger, so it cannot wrap.
  bool accept = s.timestamp > last_timestamp || last_timestamp - s.timestamp > 19999;
  if (!accept) {
    LOG_W << device_info.internal_id << " imu sensor timestamp back, last:" << last_timestamp
          << ", current:" << s.timestamp;
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    rec.acc[i] = s.acc[i] * option.accel_scale;
    rec.gyro[i] = s.gyro[i] * option.gyro_scale;
  }
  last_timestamp = s.timestamp;
  // The record lives on this stack frame, so the host must copy whatever it wants to keep after
  // the callback returns.
  callback.call(&rec);
  int64_t now = steadyNs();
  int64_t ref = g_rate_reference.load();
  if (ref == 0) {
    g_rate_reference = now;
  } else if (now - ref > 1000999999) {
    g_rate_reference = now;
    LOG_I << device_info.internal_id << " imufps:" << g_rate_count.load();
    // The sample that closes a window is the first of the next, hence 1 and not 0.
    g_rate_count = 1;
  } else {
    ++g_rate_count;
  }
  return true;
}

}  // namespace ZTAPI
