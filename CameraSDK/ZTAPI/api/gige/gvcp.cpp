/*
 * Reads and writes camera registers and memory over one control socket and turns the answers into
 * values or error codes. Most calls build a datagram with a fresh request id, lock request_mutex,
 * drain the socket and hand over to exchange, which sends, repeats and lets checkResponse judge
 * the reply. getreg_bytes instead runs its own loop, with neither draining nor repeats. The mutex
 * keeps each request paired with its reply and also covers connect and stop, which replace and
 * close the socket. connect has to succeed before requests are made.
 */
#include "gvcp.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "common.h"
#include "device_component.h"
#include "gvcp_wire.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

using namespace ovwire::gvcp;
using Datagram = std::vector<uint8_t>;

const unsigned kReplyBuffer = 1472;
const size_t kMaxRegPairs = 67;
// Room for a full list: 8 header bytes plus 67 pairs of 8 bytes (address and value) make 544. It
// has to change together with kMaxRegPairs.
const size_t kRegListDatagram = 544;
const int kRetrySlice = 300;
const int kMemAttempts = 6;
const uint32_t kAppCmdAddr = 0x1002D5F0;
const int kAppCmdWait = 10000;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
// Two header bytes read as a little-endian number, as the log lines show them.
unsigned le16(const uint8_t* p) { return p[0] | (p[1] << 8); }
// For log text only. Wire fields are big-endian, so the bytes 0x01 0x02 mean 258 but are logged as
// 513.
unsigned le16(const std::string& d, size_t off) { return le16(bytes(d) + off); }

// A float keeps its bit pattern, so 1.0f becomes 0x3F800000 and not 1. Integers are converted by
// value: int -1 becomes 0xFFFFFFFF and an unsigned short is extended with zeros.
template <typename T>
uint32_t toWord(T value) {
  if constexpr (std::is_same<T, float>::value) {
    uint32_t w;
    std::memcpy(&w, &value, 4);
    return w;
  } else {
    return static_cast<uint32_t>(value);
  }
}

template <typename T>
std::string valueText(T value) {
  std::ostringstream s;
  // This must stay if constexpr, because std::make_unsigned_t does not compile for float.
  if constexpr (std::is_same<T, float>::value)
    s << value;
  else
    s << static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
  return s.str();
}
// Keeps the sign for int: -1 is logged as -1, where the general template would print 4294967295.
template <>
std::string valueText<int>(int value) {
  return std::to_string(value);
}

}  // namespace

// Static, so a change affects all GVCP objects. With retry support, a register request using 1800
// becomes six attempts of 300.
int GVCP::request_time_out = 1800;
std::atomic<uint16_t> GVCP::addend{0};

// Hands out ids that skip 0 and 0xFFFF. When the counter stands at 0xFFFF, the first fetch gives
// 0xFFFF, the second 0 and the third 1, so the order of the two tests matters. The counter is
// atomic because ids are taken before request_mutex is locked and are shared by all objects.
uint16_t GVCP::genid() {
  uint16_t id = addend.fetch_add(1);
  if (id == 0xFFFF) id = addend.fetch_add(1);
  if (id == 0) id = addend.fetch_add(1);
  return id;
}

GVCP::GVCP(DeviceAttribute& attr, DeviceInfo& info) : attribute(attr), device_info(info) {}

GVCP::~GVCP() { stop(); }

// Calling this while connected returns OV_ERROR and leaves the open socket alone; a reconnect
// needs stop first.
int GVCP::connect(const std::string& device_ip, int device_port, const std::string& local_ip) {
  static thread_local int save_log = 0;
  // A reconnect replaces the socket while other threads may be sending requests.
  std::lock_guard<std::mutex> g(request_mutex);
  if (is_connected) return OV_ERROR;
  int lport = 0;
  int rport = device_port;
  if (!control_socket.InitWithBindConn(local_ip, device_ip, lport, rport, 1000)) {
    OV_REPEAT_FAIL(save_log, device_ip << " GVCP Connect failed");
    return OV_E_NETWORK_ERROR;
  }
  OV_REPEAT_OK(save_log, device_ip << " GVCP Connect failed");
  local_port = lport;
  is_connected = true;
  return OV_SUCCESS;
}

// Waits for a running request to finish, since that request holds the mutex. Further calls do
// nothing, so the destructor may follow an explicit stop.
void GVCP::stop() {
  std::lock_guard<std::mutex> g(request_mutex);
  if (!is_connected) return;
  control_socket.CloseSock();
  is_connected = false;
}

// Checks in a fixed order: empty, too short (-35), wrong answer code (-36), wrong id (-32), then
// the device status. The length test must precede parsing, because the header takes 8 bytes and
// the log lines read from it directly.
int GVCP::checkResponse(const std::string& reply, uint32_t address, uint16_t request_id, uint16_t ack_code) {
  static thread_local int save_log = 0, save_log_0 = 0, save_log_1 = 0;
  if (reply.empty()) {
    OV_LOG_RAW(LOG_INFO) << "request timeout"
                         << " reg_addr:" << get_regname(address);
    return OV_E_TIME_OUT;
  }
  if (reply.size() < 8) {
    OV_REPEAT_FAIL(save_log,
                   "recv response len error, recvlen:" << reply.size() << " reg_addr:" << get_regname(address));
    return -35;
  }
  OV_REPEAT_OK(save_log, "recv response len error, recvlen:" << reply.size() << " reg_addr:" << get_regname(address));
  AckHeader h;
  parseAckHeader(bytes(reply), reply.size(), h);
  if (h.answer != ack_code) {
    OV_REPEAT_FAIL(save_log_0, "recv ack failed, header->acknowledge:" << le16(reply, 2) << " cmd:" << ack_code
                                                                       << " reg_addr:" << get_regname(address));
    return -36;
  }
  OV_REPEAT_OK(save_log_0, "recv ack failed, header->acknowledge:" << le16(reply, 2) << " cmd:" << ack_code
                                                                   << " reg_addr:" << get_regname(address));
  // Turns away a late answer to an earlier request. Repeats of one request share its id, so a late
  // answer to a previous attempt still counts.
  if (h.ack_id != request_id) {
    OV_LOG_RAW(LOG_INFO) << "recv ack request id error, header->acknowledge:" << le16(reply, 6)
                         << " reg_addr:" << get_regname(address);
    return -32;
  }
  uint16_t status = h.status;
  // 0x8001 is accepted just like 0. Any other status is returned negated, so 0x8006 becomes
  // -32774.
  if (status != 0x0000 && status != 0x8001) {
    OV_REPEAT_FAIL(save_log_1, "recv rsp header, device status error, status:" << toHexString(status)
                                                                               << " reg_addr:" << get_regname(address));
    return -static_cast<int>(status);
  }
  OV_REPEAT_OK(save_log_1, "recv rsp header, device status error, status:" << toHexString(status)
                                                                           << " reg_addr:" << get_regname(address));
  return OV_SUCCESS;
}

// Sends one datagram on the schedule of its kind and checks the replies; the
// caller holds request_mutex and has drained the socket when it should.
int GVCP::exchange(const std::vector<uint8_t>& datagram, uint16_t request_id, uint16_t ack_code, uint32_t log_address,
                   Kind kind, int timeout, unsigned reply_size, std::string& reply) {
  int attempts = 1;
  int wait = timeout;
  // Without retry support there is a single attempt that waits for the whole time-out.
  if (attribute.support_gvcp_retry) {
    if (kind == Kind::Register) {
      // The time-out is cut into slices of 300 and any remainder is dropped: 1000 gives three
      // attempts and 900 in total. A value of 300 or less stays one attempt with that wait.
      if (timeout > kRetrySlice) {
        attempts = timeout / kRetrySlice;
        wait = kRetrySlice;
      }
    } else if (timeout >= kRetrySlice) {
      // Here the time-out is not divided: all six attempts wait for its full length, so 1800 can
      // hold the mutex for up to 10800.
      attempts = kMemAttempts;
      uint16_t command = ovwire::be16(&datagram[2]);
      // The command sits at offset 2 and the address at offset 8, right after the header. Writes
      // to kAppCmdAddr wait 10000 for each attempt, whatever the caller asked for.
      if (command == WRITEMEM_CMD && ovwire::be32(&datagram[8]) == kAppCmdAddr) wait = kAppCmdWait;
    }
    // A memory request with a shorter time-out makes one attempt with it.
  }
  // A negative wait would turn into a huge number in the cast to unsigned below.
  if (wait < 0) wait = 0;
  int result = OV_E_TIME_OUT;
  // Repeats after any failure, not just a time-out, and sends the identical datagram. If only the
  // answer was lost, the device receives the request twice. The reply and result of the last
  // attempt are what the caller sees.
  for (int i = 0; i < attempts; ++i) {
    reply = control_socket.DoRequest(datagram.data(), static_cast<unsigned>(datagram.size()),
                                     static_cast<unsigned>(wait), reply_size);
    result = checkResponse(reply, log_address, request_id, ack_code);
    if (result == OV_SUCCESS) break;
  }
  return result;
}

int GVCP::readRegister(uint32_t address, uint32_t& word, int timeout) {
  static thread_local int save_log = 0, save_log_0 = 0;
  uint16_t id = genid();
  Datagram d = buildReadRegCmd(id, {address});
  std::lock_guard<std::mutex> g(request_mutex);
  // Drained under the lock and before sending, so that leftovers of an earlier request are not
  // read as this reply.
  control_socket.CleanSocketBuff();
  std::string reply;
  int r = exchange(d, id, READREG_ACK, address, Kind::Register, timeout, kReplyBuffer, reply);
  if (r != OV_SUCCESS) return r;
  uint16_t len = ovwire::be16(bytes(reply) + 4);
  int& counter = attribute.support_gvcp_retry ? save_log : save_log_0;
  // The length field must be a non-zero multiple of 4 and the datagram must really hold that many
  // bytes. Otherwise the read at offset 8 could run past the reply.
  if (len == 0 || len % 4 != 0 || reply.size() < 8u + len) {
    OV_REPEAT_FAIL(counter, "packlen not match, data_len:" << len << " reg_addr : " << address);
    return OV_ERROR;
  }
  OV_REPEAT_OK(counter, "packlen not match, data_len:" << len << " reg_addr : " << address);
  word = ovwire::be32(bytes(reply) + 8);
  return OV_SUCCESS;
}

// Reads one word and converts it to T, either as fixed point, as float bits or as a plain integer.
// On failure value is left untouched.
template <typename T>
int GVCP::getreg(uint32_t address, T& value, int timeout) {
  uint32_t word = 0;
  int r = readRegister(address, word, timeout);
  if (r != OV_SUCCESS) return r;
  bool fixed_point = false;
  if (!attribute.support_gvcp_retry && device_info.type == 4002) {
    if (address == 0x10002034 || address == 0x10002038) fixed_point = true;
    // Uses find, so looking up an id that is not in CUS_REG does not add an entry to it.
    for (int id : {2103, 2104, 2105}) {
      auto it = CUS_REG.find(id);
      if (it != CUS_REG.end() && it->second == address) fixed_point = true;
    }
  }
  if (fixed_point) {
    // Signed value with 7 fraction bits.
    int32_t s = static_cast<int32_t>(word);
    // Multiplying by 0.0078125 divides by 128: 384 gives 3.0 and -192 gives -1.5. The detour
    // through int64_t is needed because the lowest int32_t has no positive counterpart.
    float magnitude = static_cast<float>(s < 0 ? -static_cast<int64_t>(s) : static_cast<int64_t>(s)) * 0.0078125f;
    float f = s < 0 ? -magnitude : magnitude;
    if constexpr (std::is_same<T, float>::value) {
      value = f;
    } else {
      // Cuts toward zero for both signs, so -1.5 is returned as -1, not -2.
      int32_t t = static_cast<int32_t>(std::trunc(magnitude));
      value = static_cast<T>(s < 0 ? -t : t);
    }
    return OV_SUCCESS;
  }
  if constexpr (std::is_same<T, float>::value) {
    float f;
    std::memcpy(&f, &word, 4);
    value = f;
  } else {
    value = static_cast<T>(word);
  }
  return OV_SUCCESS;
}

template <typename T>
int GVCP::setreg(uint32_t address, T value, int timeout) {
  static thread_local int save_log = 0;
  uint16_t id = genid();
  Datagram d = buildWriteRegCmd(id, {{address, toWord(value)}});
  std::lock_guard<std::mutex> g(request_mutex);
  control_socket.CleanSocketBuff();
  std::string reply;
  int r = exchange(d, id, WRITEREG_ACK, address, Kind::Register, timeout, kReplyBuffer, reply);
  if (r != OV_SUCCESS) {
    OV_REPEAT_FAIL(save_log, " failed,"
                                 << " reg_addr:" << get_regname(address) << " value:" << valueText(value)
                                 << ",status:" << r);
  } else {
    OV_REPEAT_OK(save_log, " failed,"
                               << " reg_addr:" << get_regname(address) << " value:" << valueText(value)
                               << ",status:" << r);
  }
  return r;
}

// Writes up to 67 registers with one datagram and one answer, in ascending address order because
// the map is sorted. A larger map is refused before anything is sent. The log address is 0, as no
// single register stands for the list.
int GVCP::setreg_list(std::map<unsigned, unsigned> regs, int timeout) {
  static thread_local int save_log = 0, save_log_0 = 0;
  size_t n = regs.size();
  if (n > kMaxRegPairs) {
    OV_REPEAT_FAIL(save_log, "once set max reg num is 67, but now recv set regsize:" << n);
    return OV_E_INPUT_ILLEGAL;
  }
  OV_REPEAT_OK(save_log, "once set max reg num is 67, but now recv set regsize:" << n);
  uint16_t id = genid();
  Datagram d =
      buildWriteRegCmd(id, std::vector<std::pair<uint32_t, uint32_t>>(regs.begin(), regs.end()), kRegListDatagram);
  std::lock_guard<std::mutex> g(request_mutex);
  control_socket.CleanSocketBuff();
  std::string reply;
  int r = exchange(d, id, WRITEREG_ACK, 0, Kind::Register, timeout, kReplyBuffer, reply);
  if (r != OV_SUCCESS) {
    OV_REPEAT_FAIL(save_log_0, "set_reg_list error reg_list_size:" << n << " reqId:" << le16(&d[6]) << ",status:" << r);
  } else {
    OV_REPEAT_OK(save_log_0, "set_reg_list error reg_list_size:" << n << " reqId:" << le16(&d[6]) << ",status:" << r);
  }
  return r;
}

// Reads T with one request per byte, from consecutive addresses, lowest byte first: 0x34 and then
// 0x12 give 0x1234 for an unsigned short. The lock spans the whole loop, so no other request comes
// in between. The time-out applies to each byte, and value is written only when all have arrived.
template <typename T>
int GVCP::getreg_bytes(uint32_t address, T& value, int timeout) {
  static thread_local int save_log = 0;
  std::lock_guard<std::mutex> g(request_mutex);
  uint64_t assembled = 0;
  unsigned last_id = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    uint16_t id = genid();
    Datagram d = buildReadRegCmd(id, {address + static_cast<uint32_t>(i)});
    std::string reply = control_socket.DoRequest(d.data(), static_cast<unsigned>(d.size()),
                                                 static_cast<unsigned>(timeout), kReplyBuffer);
    int r = checkResponse(reply, address + static_cast<uint32_t>(i), id, READREG_ACK);
    // checkResponse guarantees only the 8 header bytes, while the low byte of the data word is at
    // offset 11.
    if (r == OV_SUCCESS && reply.size() < 12) r = OV_ERROR;
    if (r != OV_SUCCESS) {
      OV_REPEAT_FAIL_LVL(save_log, LOG_WARN,
                         "error, reg_addr:" << address << " reqId:" << le16(&d[6]) << " status:" << r);
      return r;
    }
    assembled |= static_cast<uint64_t>(static_cast<uint8_t>(reply[11])) << (8 * i);
    last_id = le16(&d[6]);
  }
  OV_REPEAT_OK(save_log, "error, reg_addr:" << address << " reqId:" << last_id << " status:" << OV_SUCCESS);
  value = static_cast<T>(assembled);
  return OV_SUCCESS;
}

// On success received tells how many data bytes came, which may differ from count. A shorter
// answer leaves the rest of buffer unchanged, so the caller has to look at received.
int GVCP::getmem(uint32_t address, uint16_t count, uint8_t* buffer, uint16_t& received, bool exact_size, int timeout) {
  static thread_local int save_log = 0;
  if (count == 0 || buffer == nullptr) {
    OV_REPEAT_FAIL(save_log, "failed, input param illegal");
    return OV_E_INPUT_ILLEGAL;
  }
  OV_REPEAT_OK(save_log, "failed, input param illegal");
  // For these addresses the exact reply size is used even if the caller passed false.
  switch (address) {
    case 0x10008128:
    case 0x10008D28:
    case 0x10009928:
    case 0x1000A528:
    case 0x1000B178:
    case 0x1002B178:
    case 0x1002B1B8:
    case 0x1002BDF0:
    case 0x1005C000:
    case 0x1007D800: exact_size = true; break;
    default: break;
  }
  // The exact size is the data plus an 8-byte header and the 4-byte echoed address, so a count of
  // 64 asks for 76 bytes.
  unsigned reply_size = exact_size ? count + 12u : kReplyBuffer;
  uint16_t id = genid();
  Datagram d = buildReadMemCmd(id, address, count);
  std::lock_guard<std::mutex> g(request_mutex);
  control_socket.CleanSocketBuff();
  std::string reply;
  int r = exchange(d, id, READMEM_ACK, address, Kind::Memory, timeout, reply_size, reply);
  if (r != OV_SUCCESS) return r;
  uint32_t echoed = 0;
  const uint8_t* data = nullptr;
  size_t came = 0;
  readMemAckData(bytes(reply), reply.size(), echoed, data, came);
  // Limits the copy to the caller's buffer, while received still reports the full amount; the
  // shorter overload uses that to detect an oversized answer.
  size_t copy = came < count ? came : count;
  if (copy) std::memcpy(buffer, data, copy);
  received = static_cast<uint16_t>(came);
  return OV_SUCCESS;
}

int GVCP::getmem(uint32_t address, uint16_t count, uint8_t* buffer, int timeout) {
  uint16_t received = 0;
  int r = getmem(address, count, buffer, received, false, timeout);
  if (r == OV_SUCCESS && received > count) return OV_ERROR;
  return r;
}

int GVCP::setmem(uint32_t address, const uint8_t* data, uint16_t len, int timeout) {
  static thread_local int save_log = 0, save_log_0 = 0;
  if (data == nullptr || len == 0 || len > ovwire::gvcp::kMaxMemData) {
    OV_REPEAT_FAIL(save_log, "set_mem failed, input param illegal");
    return OV_E_INPUT_ILLEGAL;
  }
  OV_REPEAT_OK(save_log, "set_mem failed, input param illegal");
  uint16_t id = genid();
  Datagram d = buildWriteMemCmd(id, address, data, len);
  std::lock_guard<std::mutex> g(request_mutex);
  control_socket.CleanSocketBuff();
  std::string reply;
  int r = exchange(d, id, WRITEMEM_ACK, address, Kind::Memory, timeout, kReplyBuffer, reply);
  // The acknowledged index lies at offset 10, so it is read only from replies of at least 12
  // bytes. This also runs when exchange has failed, and an index beyond len then replaces that
  // error with OV_ERROR.
  if (reply.size() >= 12) {
    uint16_t index = ovwire::be16(bytes(reply) + 10);
    if (index > len) {
      OV_REPEAT_FAIL(save_log_0, "recv WRITEMEM_ACK error, cntindx:" << index << ",send data_len:" << len
                                                                     << ",reg_addr:" << address);
      return OV_ERROR;
    }
    OV_REPEAT_OK(save_log_0,
                 "recv WRITEMEM_ACK error, cntindx:" << index << ",send data_len:" << len << ",reg_addr:" << address);
  }
  return r;
}

// The template bodies live in this source file, so other files can link only against the types
// listed here. Using a new type needs another line, or the linker reports an undefined symbol.
template int GVCP::getreg<float>(uint32_t, float&, int);
template int GVCP::getreg<unsigned int>(uint32_t, unsigned int&, int);
template int GVCP::getreg<int>(uint32_t, int&, int);
template int GVCP::setreg<float>(uint32_t, float, int);
template int GVCP::setreg<int>(uint32_t, int, int);
template int GVCP::setreg<unsigned short>(uint32_t, unsigned short, int);
template int GVCP::setreg<unsigned int>(uint32_t, unsigned int, int);
template int GVCP::getreg_bytes<unsigned char>(uint32_t, unsigned char&, int);
template int GVCP::getreg_bytes<unsigned short>(uint32_t, unsigned short&, int);
template int GVCP::getreg_bytes<unsigned int>(uint32_t, unsigned int&, int);

}  // namespace ZTAPI
