// Side data of a GigE camera: the MSOP laser packet stream, switching the
// IMU receiver, and the upload of laser scans to the camera.
#include <cmath>
#include <cstring>

#include "device_gige.h"
#include "laser_wire.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
// Starting writes the port here and then 1 to the enable register; stopping writes 0 here and
// leaves the enable register alone.
constexpr uint32_t kMsopPortReg = 0x10007078;
constexpr uint32_t kMsopEnableReg = 0x10007074;
}  // namespace

// Programs the camera first and opens the local socket second. A register failure gives OV_ERROR
// and closes any earlier socket; a socket failure gives OV_E_NETWORK_ERROR with the camera
// registers already set.
int DeviceGige::start_msop_stream() {
  int to = GVCP::request_time_out;
  // The chain stops at the first failure, so the stream is not enabled unless the port was
  // accepted.
  bool ok = gvcp && gvcp->setreg<unsigned int>(kMsopPortReg, ovwire::laser::kMsopPort, to) == OV_SUCCESS &&
            gvcp->setreg<unsigned int>(kMsopEnableReg, 1u, to) == OV_SUCCESS;
  if (!ok) {
    if (msop_socket) msop_socket->CloseSock();
    LOG_E << id() << " start stream failed.";
    return OV_ERROR;
  }
  // A fresh socket each start: the old one's receive thread ends first, and
  // is not left inside the host's callback (which may wait for the caller's
  // device lock) while it is joined.
  msop_callback.pause();
  msop_socket.reset(new SocketUdp());
  msop_callback.resume();
  int local_port = ovwire::laser::kMsopPort, remote_port = ovwire::laser::kMsopPort;
  if (!msop_socket->InitWithBindConn(device_info.localip, device_info.ip, local_port, remote_port, 1000)) {
    LOG_E << id() << " InitWithBindConn failed";
    return OV_E_NETWORK_ERROR;
  }
  // The lambda captures this, so the device object must outlive the socket's receive thread.
  msop_socket->StartRecvTaskSelect([this](const char* from, const unsigned char* data, int& length, SocketUdp* socket,
                                          void* user) { return deal_msop_data(from, data, length, socket, user); },
                                   nullptr, 500);
  return OV_SUCCESS;
}

// Reports success whatever the camera answers. The socket stays in place until the next start
// replaces it.
int DeviceGige::stop_msop() {
  if (gvcp) gvcp->setreg<unsigned int>(kMsopPortReg, 0u, GVCP::request_time_out);
  return OV_SUCCESS;
}

void DeviceGige::set_msop_callback(void (*callback)(MsopData*, void*), void* user) {
  msop_callback.set(callback, user);
}

// Runs for each datagram received on msop_socket. It returns false only when no callback is set; a
// datagram of the wrong size is dropped with true.
bool DeviceGige::deal_msop_data(const char*, const unsigned char* data, int& length, SocketUdp*, void*) {
  static thread_local int no_callback = 0;
  if (!msop_callback.isSet()) {
    OV_REPEAT_FAIL(no_callback, id() << "deal_msop_data packet data error");
    return false;
  }
  OV_REPEAT_OK(no_callback, id() << "deal_msop_data packet data error");
  // The sign test must precede the cast, since -1 as size_t would become a huge length. The memcpy
  // below copies a fixed sizeof(record.data) and relies on this size check.
  if (data == nullptr || length < 0 || !ovwire::laser::isMsop(static_cast<size_t>(length))) return true;
  MsopData record;
  std::memcpy(record.data, data, sizeof(record.data));
  // The record lives on this stack frame, so the host must copy what it wants to keep before its
  // callback returns.
  msop_callback.call(&record);
  return true;
}

// The running flag follows the result: any nonzero code from the receiver leaves it false.
int DeviceGige::start_imu_stream(uint16_t acc_level, uint16_t angular_level) {
  int rc = imu->start(acc_level, angular_level);
  is_imu_running = rc == 0;
  return rc;
}

// The flag is cleared before the receiver is stopped and stays false even if stopping fails.
bool DeviceGige::stop_imu() {
  is_imu_running = false;
  return imu->stop() == 0;
}

// Uploads one scan in up to three stages: the header, then all ranges in one request, then the
// same ranges in pieces if that request got no answer. The void pointer must refer to an OvLaser,
// whose range_count may be filled in here.
int DeviceGige::send_laser_info(void* laser, unsigned) {
  static thread_local int not_open = 0, null_record = 0, no_socket = 0, head_error = 0, head_reply = 0, all_reply = 0,
                          mid_reply = 0, end_reply = 0;
  namespace lw = ovwire::laser;
  if (!is_opened) {
    OV_REPEAT_FAIL(not_open, id() << " device not open");
    return OV_E_DEVICE_NOT_CONNECTED;
  }
  OV_REPEAT_OK(not_open, id() << " device not open");
  if (laser == nullptr) {
    OV_REPEAT_FAIL(null_record, id() << " input laser data is NULL");
    return OV_E_INPUT_ILLEGAL;
  }
  OV_REPEAT_OK(null_record, id() << " input laser data is NULL");
  auto* scan = static_cast<OvLaser*>(laser);
  // NaN fails the comparison and is refused too.
  if (!(scan->angle_increment > 0)) {
    LOG_E << id() << " input device laser data error, angle_increment:" << scan->angle_increment;
    return OV_E_INPUT_ILLEGAL;
  }
  // A count below 1 (NaN included) comes from the angles and is kept in the record.
  if (!(scan->range_count >= 1.0f))
    scan->range_count = (scan->angle_max - scan->angle_min) / scan->angle_increment + 1.0f;
  // The count must be finite and its data at most 16 MiB.
  size_t count = lw::rangeCount(scan->range_count);
  // With angles from -1 to 1, an increment of 0.5 and no usable count given, range_count has
  // become 2 / 0.5 + 1 = 5 by now.
  if (count == 0 || scan->ranges == nullptr) {
    LOG_E << id() << "[50] input device laser data error, angle_max:" << scan->angle_max
          << " angle_min:" << scan->angle_min << " angle_increment:" << scan->angle_increment
          << " range_count:" << scan->range_count;
    return OV_E_INPUT_ILLEGAL;
  }
  // The socket is kept between uploads and rebuilt only when missing or closed. Local port 0 lets
  // the system pick a free one.
  if (!laser_socket || laser_socket->handle() < 0) {
    laser_socket.reset(new SocketUdp());
    int local_port = 0, remote_port = lw::kLaserPort;
    if (!laser_socket->InitWithBindConn(device_info.localip, device_info.ip, local_port, remote_port, 1000)) {
      // Dropping the failed socket makes the next call start with a new one.
      laser_socket.reset();
      OV_REPEAT_FAIL(no_socket, id() << " connect device laser socket error");
      return OV_E_NETWORK_ERROR;
    }
  }
  OV_REPEAT_OK(no_socket, id() << " connect device laser socket error");
  // The header goes out without the host's pointer.
  std::vector<uint8_t> header = lw::buildHeader(reinterpret_cast<const uint8_t*>(scan));
  // The ranges are sent straight from the host's buffer, which must stay valid and unchanged until
  // this method returns.
  const uint8_t* data = reinterpret_cast<const uint8_t*>(scan->ranges);
  const size_t bytes = count * 4;
  laser_socket->CleanSocketBuff();
  // Separates silence from refusal: an empty reply clears answered, while a reply that cannot be
  // parsed counts as answered with result 1. Only 0 means accepted.
  auto result = [](const std::string& reply, bool& answered) {
    answered = !reply.empty();
    uint64_t r = 1;
    if (answered && !lw::parseReply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), r)) r = 1;
    return r;
  };
  bool answered = false;
  uint64_t r = result(laser_socket->DoRequest(header.data(), lw::kHeaderSize, 1000, lw::kPieceSize), answered);
  if (!answered) {
    OV_REPEAT_FAIL(head_error, id() << " send laser head error");
    return OV_E_NETWORK_ERROR;
  }
  OV_REPEAT_OK(head_error, id() << " send laser head error");
  if (r != 0) {
    OV_REPEAT_FAIL(head_reply, id() << " send laser head response error");
    return OV_E_NETWORK_ERROR;
  }
  OV_REPEAT_OK(head_reply, id() << " send laser head response error");
  r = result(laser_socket->DoRequest(data, static_cast<unsigned>(bytes), 5000, lw::kPieceSize), answered);
  // Any answer to the whole block is final, good or bad. Only silence leads to the piecewise
  // transfer, which starts again from the first range.
  if (answered) {
    if (r != 0) {
      OV_REPEAT_FAIL(all_reply, id() << " send all laser data response error");
      return OV_E_NETWORK_ERROR;
    }
    OV_REPEAT_OK(all_reply, id() << " send all laser data response error");
    return OV_SUCCESS;
  }
  std::vector<size_t> parts = lw::pieces(bytes);
  size_t offset = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Chooses only the log text and counter. A final piece of exactly kPieceSize is counted as a
    // middle one.
    bool last_partial = parts[i] != lw::kPieceSize;
    r = result(laser_socket->DoRequest(data + offset, static_cast<unsigned>(parts[i]), 1000, lw::kPieceSize), answered);
    offset += parts[i];
    int& counter = last_partial ? end_reply : mid_reply;
    // Each piece needs its own accepting reply before the next goes out. The first failure ends
    // the upload, and a new call begins again with the header.
    if (!answered || r != 0) {
      if (last_partial)
        OV_REPEAT_FAIL(counter, id() << " send end laser data response error");
      else
        OV_REPEAT_FAIL(counter, id() << " send mid laser data response error");
      return OV_E_NETWORK_ERROR;
    }
    if (last_partial)
      OV_REPEAT_OK(counter, id() << " send end laser data response error");
    else
      OV_REPEAT_OK(counter, id() << " send mid laser data response error");
  }
  return OV_SUCCESS;
}

}  // namespace ZTAPI
