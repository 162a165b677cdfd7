/*
 * Answers GVCP requests on a UDP socket from two tables, 32-bit registers and byte blocks, so that
 * a host sees a working camera. One thread receives a datagram, records it, builds the reply from
 * the tables, applies the configured faults, runs the write hooks and then sends. Tests change the
 * same tables through the public methods while the thread runs; mu_ guards them, and helpers such
 * as writeBytes, setBytes, save and followGeometry expect the caller to hold it. Start lays the
 * saved features over the power-on values before the thread exists, and Stop joins the thread
 * before the sockets close.
 */
#include "gige_emulator.h"

#include "gvcp_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace ovemu {

namespace {

using namespace ovwire::gvcp;
using ovwire::be16;
using ovwire::be32;

const uint32_t CCP = 0x0A00;
const uint32_t HEARTBEAT = 0x0938;
const uint32_t kColourRecord = 0x10008020, kDepthRecord = 0x10008068, kExtrinsicRecord = 0x100080C8;

// Feature registers the camera keeps when it saves: the vendor area, but for
// commands, the stream start and the privilege registers.
bool persisted(uint32_t a) {
  // Addresses inside the vendor range that must not come back after a restart. The save register
  // is among them, so a save never stores its own command.
  static const std::set<uint32_t> kVolatile = {0x10000000, 0x10000008, 0x1000000C, 0x10000010, GigeEmulator::kSaveReg,
                                               0x10000040, 0x10007044, 0x10007048, 0x10007084};
  return a >= 0x10000000 && a < 0x20000000 && kVolatile.count(a) == 0;
}

// Produces exactly count * 8 bytes: missing values become 0.0 and surplus ones are dropped.
// Shifting the bits out makes the byte order independent of the host; 1.0 (0x3FF0000000000000)
// becomes six zero bytes, then F0 3F.
std::vector<uint8_t> doublesLE(const std::vector<double>& values, size_t count) {
  std::vector<uint8_t> out(count * 8, 0);
  for (size_t i = 0; i < count && i < values.size(); ++i) {
    uint64_t bits;
    std::memcpy(&bits, &values[i], 8);
    for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  return out;
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof(b), "0x%08x", v);
  return b;
}

void put16(std::vector<uint8_t>& d, size_t o, uint16_t v) { ovwire::put16(&d[o], v); }
void put32(std::vector<uint8_t>& d, size_t o, uint32_t v) { ovwire::put32(&d[o], v); }
uint32_t ipWord(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return ntohl(a.s_addr);
}
}  // namespace

GigeEmulator::GigeEmulator(EmulatorConfig config) : cfg_(std::move(config)) {
  // Without an announced address the bind address stands in. This has to precede installDefaults,
  // which copies the address into the registers.
  if (cfg_.ip.empty()) cfg_.ip = cfg_.bind_ip;
  installDefaults();
}

// Stop comes first because the receiving thread writes to the trace until it is joined.
GigeEmulator::~GigeEmulator() {
  Stop();
  if (trace_) std::fclose(trace_);
}

// Fills regs_ without the lock, which is fine while no thread runs yet. AddMemory and
// SetMemoryText take mu_ themselves, so this must not be called with it held.
void GigeEmulator::installDefaults() {
  const uint8_t* m = cfg_.mac;
  regs_[0x0000] = 0x00020000;  // GigE Vision 2.0
  regs_[0x0004] = 0x80000000;  // transmitter, big-endian
  // The MAC is split over two registers, two bytes then four: 02:11:22:33:44:55 is stored as
  // 0x00000211 and 0x22334455.
  regs_[0x0008] = (uint32_t(m[0]) << 8) | m[1];
  regs_[0x000C] = (uint32_t(m[2]) << 24) | (uint32_t(m[3]) << 16) | (uint32_t(m[4]) << 8) | m[5];
  regs_[0x0010] = 0x80000007;
  regs_[0x0014] = 0x00000005;
  regs_[0x0024] = ipWord(cfg_.ip);
  regs_[0x0034] = ipWord(cfg_.netmask);
  regs_[0x0044] = ipWord(cfg_.gateway);
  // Each block is added before its text, since SetMemoryText does nothing for an address that has
  // no block.
  AddMemory(0x0048, 32);
  SetMemoryText(0x0048, cfg_.manufacturer);
  AddMemory(0x0068, 32);
  SetMemoryText(0x0068, cfg_.model);
  AddMemory(0x0088, 32);
  SetMemoryText(0x0088, cfg_.version);
  AddMemory(0x00A8, 48);
  SetMemoryText(0x00A8, cfg_.camera_id);
  AddMemory(0x00D8, 16);
  SetMemoryText(0x00D8, cfg_.serial);
  AddMemory(0x00E8, 16);
  SetMemoryText(0x00E8, cfg_.user_name);
  AddMemory(0x0200, 512);
  SetMemoryText(0x0200, "Local:Pav8.zip;10000000;0");
  AddMemory(0x0400, 512);
  regs_[0x064C] = ipWord(cfg_.ip);
  regs_[0x065C] = ipWord(cfg_.netmask);
  regs_[0x066C] = ipWord(cfg_.gateway);
  regs_[0x0670] = 1000;
  regs_[0x0900] = 1;
  regs_[0x0904] = 4;
  regs_[0x092C] = 0;
  regs_[0x0930] = 0;
  regs_[0x0934] = 0x00000000;
  regs_[HEARTBEAT] = cfg_.heartbeat_ms;
  regs_[0x093C] = 0;
  regs_[0x0940] = 1000000000;
  regs_[CCP] = 0;
  regs_[0x0A04] = 0;
  // Four stream channels, 0x40 apart: channel 2 has its registers at 0x0D80, 0x0D84 and 0x0D98.
  for (uint32_t ch = 0; ch < 4; ++ch) {
    regs_[0x0D00 + 0x40 * ch] = 0;
    regs_[0x0D04 + 0x40 * ch] = 1500;
    regs_[0x0D18 + 0x40 * ch] = 0;
  }
  // Vendor areas: settings, 2-D and 3-D cameras, dToF, system registers.
  for (uint32_t a = 0x10000000; a <= 0x10000128; a += 4) regs_[a] = 0;
  // Storing a zero is what makes an address exist: a request for one found neither here nor in a
  // memory block is answered with INVALID_ADDRESS. Specific values must be set after these loops
  // or they would be zeroed again.
  for (uint32_t a = 0x10001004; a <= 0x100010DC; a += 4) regs_[a] = 0;
  for (uint32_t a = 0x10002004; a <= 0x10002230; a += 4) regs_[a] = 0;
  for (uint32_t a = 0x1000301C; a <= 0x100030CC; a += 4) regs_[a] = 0;
  for (uint32_t a = 0x10007000; a <= 0x10007088; a += 4) regs_[a] = 0;
  regs_[0x10007000] = cfg_.device_kind;
  // The 2-D size: that of the frames it sends and of its colour calibration,
  // within the maximum a camera without a 2-D size description has.
  regs_[0x10001004] = 640;
  regs_[0x10001008] = 480;
  regs_[0x10002004] = 640;
  regs_[0x10002008] = 480;
  regs_[0x10002034] = 0x00000C80;  // 25.0 in 7-bit fixed point
  regs_[0x10002038] = 0x00000C80;
  regs_[0x40002508] = 0;
  // This area has one entry per byte address, hence the step of 1 where the others step by 4.
  // setBytes fills it.
  for (uint32_t a = 0x40002600; a <= 0x40002617; ++a) regs_[a] = 0;
  // Device memory blocks.
  AddMemory(0x10008000, 32);
  SetMemoryText(0x10008000, "ALG_1.0.0");
  // Calibration doubles: colour and depth intrinsics and the extrinsics, each
  // address answered from a record of its own.
  AddMemory(kColourRecord, 144);
  AddMemory(kDepthRecord, 144);
  AddMemory(kExtrinsicRecord, 96);
  for (uint32_t a : {0x10008128u, 0x10008D28u, 0x10009928u, 0x1000A528u}) AddMemory(a, 3072);
  SetMemoryText(0x10008128, R"({"filters":[]})");
  SetMemoryText(0x10008D28, R"({"capability":{"OV_INT_3D_FPS":[1,30]}})");
  SetMemoryText(0x10009928, R"({"algorithm":{}})");
  SetMemoryText(0x1000A528, "ALG_1.0.0");
  for (uint32_t a : {0x1000B128u, 0x1000B138u, 0x1000B148u}) AddMemory(a, 16);
  AddMemory(0x1000B158, 0x1000B178 - 0x1000B158);  // camera clock text
  AddMemory(0x1000B178, 3072);
  // Blocks may overlap: this one spans the addresses of the next few. A lookup takes the block
  // with the highest start not above the address, so a read at 0x1002B1B8 uses that block, while
  // one starting at 0x1002B178 stays in this one.
  AddMemory(0x1002B178, 3072);
  SetMemoryText(0x1002B178, "OS_1.0.0");
  AddMemory(0x1002B1B8, 24);
  AddMemory(0x1002B1D0, 32);
  AddMemory(0x1002B1F0, 3072);
  AddMemory(0x1002BDF0, 3072);  // location map names (texts are read 3072 bytes at a time)
  AddMemory(0x1002BFF0, 512);
  AddMemory(0x1002D5F0, 3072);
  AddMemory(0x1002E1F0, 3072);
  AddMemory(0x1002EDF0, 3072);
  SetMemoryText(0x1002E1F0, R"({"unified_depth":true,"intr_tof":[500,0,320,0,500,240,0,0,1]})");
  SetMemoryText(0x1002EDF0, R"({"unified_depth":false})");
  AddMemory(0x10030000, 256);
  AddMemory(0x1005C000, 3072);
  AddMemory(0x1007C000, 128);  // custom id
  AddMemory(0x1007D800, 3072);
}

// AddMemory first widens each block to 3072 bytes, which matters for 0x1002B1B8, created with 24.
// Longer text is cut at that size. The lock is taken per call, so a request arriving in between
// can see some texts new and others old.
void GigeEmulator::SetCapabilityTexts(const std::string& param, const std::string& func, const std::string& filter) {
  for (auto t : {std::make_pair(0x10008D28u, &param), std::make_pair(0x1002B1B8u, &func),
                 std::make_pair(0x10008128u, &filter)}) {
    AddMemory(t.first, 3072);
    SetMemoryText(t.first, *t.second);
  }
}

// Spreads a value over consecutive byte registers, lowest byte first: 0x1234 with count 2 puts
// 0x34 at address and 0x12 at address + 1. The caller holds mu_.
void GigeEmulator::setBytes(uint32_t address, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) regs_[address + i] = static_cast<uint32_t>((value >> (8 * i)) & 0xFF);
}

// The fields are packed by byte address, so the offsets must match the widths: the four bytes from
// 0x4000260A end at 0x4000260D, and exposures follows directly. One lock covers the whole set, so
// a request never sees half of it.
void GigeEmulator::SetRoiTiming(uint16_t scan_mode, uint16_t vertical, uint16_t horizontal, uint16_t vertical_once,
                                uint16_t horizontal_once, uint32_t roi_interval_us, uint8_t exposures,
                                uint32_t hdr_interval_us, uint32_t time_step_us) {
  std::lock_guard<std::mutex> g(mu_);
  setBytes(0x40002600, vertical, 2);
  setBytes(0x40002602, horizontal, 2);
  setBytes(0x40002604, vertical_once, 2);
  setBytes(0x40002606, horizontal_once, 2);
  setBytes(0x40002608, scan_mode, 2);
  setBytes(0x4000260A, roi_interval_us, 4);
  setBytes(0x4000260E, exposures, 1);
  setBytes(0x40002610, hdr_interval_us, 4);
  setBytes(0x40002614, time_step_us, 4);
}

// Region (offset registers, bottom-right corner; a 0 corner is the full
// sensor) and binning (each step halves both sides) give the 3-D size.
void GigeEmulator::followGeometry() {
  // Example: an offset of 64, a right edge of 320 and binning 1 give (320 - 64) >> 1 = 128
  // columns.
  uint32_t x = regs_[0x10002014], y = regs_[0x10002018], brx = regs_[0x1000201C], bry = regs_[0x10002020];
  uint32_t binning = regs_[0x10002030];
  // A corner beyond the sensor counts as the full sensor too, just like 0.
  if (brx == 0 || brx > cfg_.sensor_width) brx = cfg_.sensor_width;
  if (bry == 0 || bry > cfg_.sensor_height) bry = cfg_.sensor_height;
  // The comparison guards the unsigned subtraction: a corner at or before the offset gives size 0,
  // not a huge wrapped number.
  uint32_t w = brx > x ? brx - x : 0, h = bry > y ? bry - y : 0;
  // Values of 3 and above leave the size unreduced. writeDepthRecord applies the same limit, and
  // the two must stay in step for the calibration to fit the image size.
  if (binning < 3) {
    w >>= binning;
    h >>= binning;
  }
  regs_[0x10002004] = w;
  regs_[0x10002008] = h;
  writeDepthRecord();
}

void GigeEmulator::SetCalibrationRecords(const std::vector<double>& depth, const std::vector<double>& colour,
                                         const std::vector<double>& extrinsic) {
  std::lock_guard<std::mutex> g(mu_);
  // The depth values are kept as given because the record is computed anew whenever the geometry
  // changes. Padding to 18 also guarantees the indices writeDepthRecord uses.
  depth_record_ = depth;
  depth_record_.resize(18, 0.0);
  std::vector<uint8_t> c = doublesLE(colour, 18), e = doublesLE(extrinsic, 12);
  writeBytes(kColourRecord, c.data(), c.size());
  writeBytes(kExtrinsicRecord, e.data(), e.size());
  writeDepthRecord();
}

// The depth record of the image as sent: a region moves the principal point,
// binning keeps every 2^n-th pixel of the region.
void GigeEmulator::writeDepthRecord() {
  // Until SetCalibrationRecords has been called there is nothing to derive from, and the memory
  // block stays as it is.
  if (depth_record_.empty()) return;
  // Works on a copy; scaling the stored values would compound with every geometry change.
  std::vector<double> r = depth_record_;
  if (cfg_.follow_geometry) {
    const uint32_t binning = regs_[0x10002030];
    const double s = binning < 3 ? 1.0 / double(1u << binning) : 1.0;
    r[0] *= s;
    r[1] *= s;
    // The offset is in unbinned pixels, so it is subtracted before scaling. With offset 64 and
    // binning 1, a value of 320 becomes (320 - 64) * 0.5 = 128, and a first value of 500 becomes
    // 250.
    r[2] = (r[2] - regs_[0x10002014]) * s;
    r[3] = (r[3] - regs_[0x10002018]) * s;
  }
  std::vector<uint8_t> bytes = doublesLE(r, 18);
  writeBytes(kDepthRecord, bytes.data(), bytes.size());
}

std::map<uint32_t, uint32_t> GigeEmulator::SavedRegisters() const {
  std::lock_guard<std::mutex> g(mu_);
  return saved_;
}

// The save command stores every feature register a host wrote; the state
// file is replaced whole, so a camera killed mid-write keeps the last save.
void GigeEmulator::save() {
  // Takes the registers' present values, not those at the time of the write. saved_ is only added
  // to, so addresses from earlier saves stay in it.
  for (uint32_t a : written_) saved_[a] = regs_[a];
  trace("SAVE " + std::to_string(saved_.size()) + " registers");
  if (cfg_.state_file.empty()) return;
  const std::string tmp = cfg_.state_file + ".tmp";
  bool written = false;
  // Cleared so that a non-zero value further down comes from this attempt and not from some
  // earlier call.
  errno = 0;
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& r : saved_) out << hex(r.first) << ' ' << hex(r.second) << '\n';
    // Closing flushes the buffer, so a full disk may show up only here; the stream has to be
    // checked after it.
    out.close();
    written = !out.fail();
  }
  // The temporary file sits beside the target, so the rename stays in one directory and swaps the
  // complete file in at once.
  if (written && std::rename(tmp.c_str(), cfg_.state_file.c_str()) == 0) return;
  // Whoever started the camera learns now, not at the restart that finds
  // nothing saved.
  const int error = errno;
  std::remove(tmp.c_str());
  std::fprintf(stderr, "cannot write the state file %s (%s): the saved features last only until a restart\n",
               cfg_.state_file.c_str(), error != 0 ? std::strerror(error) : "write failed");
}

// Reads address and value pairs in hexadecimal and stops at the first incomplete one. Addresses
// that are not persisted or not in regs_ are skipped, so the defaults must be installed before
// this runs.
void GigeEmulator::loadSaved() {
  if (cfg_.state_file.empty()) return;
  std::ifstream in(cfg_.state_file);
  std::string a, v;
  while (in >> a >> v) {
    uint32_t address = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 16));
    if (persisted(address) && regs_.count(address))
      saved_[address] = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 16));
  }
}

// Flushes after every line, so the trace can be followed live and is complete up to the last event
// if the process is killed.
void GigeEmulator::trace(const std::string& line) {
  if (!trace_) return;
  std::fprintf(trace_, "%s\n", line.c_str());
  std::fflush(trace_);
}

bool GigeEmulator::Start() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!started_once_) {
      started_once_ = true;
      // The snapshot is taken before saved values are laid over the registers, and it includes
      // whatever a test set before the first start. Later starts return to it, as a power cycle
      // would.
      power_on_ = regs_;
      loadSaved();
      if (!cfg_.trace_file.empty()) trace_ = std::fopen(cfg_.trace_file.c_str(), "a");
    } else {
      // Only addresses in the snapshot are reset; registers added later keep their values, and
      // memory blocks are not touched.
      for (const auto& r : power_on_) regs_[r.first] = r.second;
    }
    // Bootstrap registers are volatile: no privilege, no stream channel.
    holder_.clear();
    // Delayed replies from the previous run would otherwise go out after the restart.
    pending_.clear();
    written_.clear();
    for (const auto& r : saved_) {
      regs_[r.first] = r.second;
      // Restored registers count as written, so the next save picks up their current values.
      written_.insert(r.first);
    }
    // Comes after the saved values, because a saved region or binning determines the size and the
    // depth record.
    if (cfg_.follow_geometry) followGeometry();
    trace("START " + std::to_string(saved_.size()) + " saved registers");
  }
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) return false;
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
  // Requests are stamped with the kernel's arrival time, not with when this
  // thread got to them, so pacing can be checked on a busy machine.
  setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(cfg_.port));
  inet_pton(AF_INET, cfg_.bind_ip.c_str(), &a.sin_addr);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  // With port 0 in the configuration the system picks one. Reading it back gives the real number,
  // which the broadcast socket needs as well.
  socklen_t len = sizeof(a);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // A second socket bound to the broadcast address picks up discovery requests sent to
  // 255.255.255.255. If it cannot be bound, Start still succeeds and the camera listens on its own
  // address alone.
  if (cfg_.listen_broadcast) {
    bcast_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    setsockopt(bcast_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(bcast_fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_port = htons(static_cast<uint16_t>(port_));
    b.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (bind(bcast_fd_, reinterpret_cast<sockaddr*>(&b), sizeof(b)) != 0) {
      close(bcast_fd_);
      bcast_fd_ = -1;
    }
  }
  // Set before the thread is created, or the loop could see false and end at once.
  running_ = true;
  thread_ = std::thread([this] { loop(); });
  return true;
}

// The join may take up to one poll interval, 50 ms. Do not call this with mu_ held, since the loop
// needs it, nor from a write hook, which runs on the thread being joined. A second call finds
// nothing left to do.
void GigeEmulator::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (bcast_fd_ >= 0) close(bcast_fd_);
  fd_ = bcast_fd_ = -1;
}

namespace {
// One datagram and its arrival time on the steady clock (the kernel stamps it
// on the real-time clock; without a stamp, now).
ssize_t ReceiveStamped(int fd, std::vector<uint8_t>& buf, sockaddr_in& from,
                       std::chrono::steady_clock::time_point& at) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof(from);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof(control);
  ssize_t r = recvmsg(fd, &m, 0);
  at = std::chrono::steady_clock::now();
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); r > 0 && c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec ts;
    std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
    auto arrived =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    // The two clocks have no common origin, so the waiting time is measured on the real-time clock
    // and subtracted from the steady one: a datagram that waited 30 ms gets now minus 30 ms. If
    // the real-time clock was set back the difference is not positive, and now is kept.
    auto waited = std::chrono::system_clock::now() - arrived;
    if (waited > std::chrono::system_clock::duration::zero()) at -= waited;
  }
  return r;
}
}  // namespace

void GigeEmulator::loop() {
  std::vector<uint8_t> buf(65536);
  while (running_) {
    // Upper limit of the wait in milliseconds, so that a cleared running_ is noticed soon even
    // without traffic.
    int wait = 50;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto now = std::chrono::steady_clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->due <= now) {
          sendto(fd_, it->bytes.data(), it->bytes.size(), 0, reinterpret_cast<const sockaddr*>(&it->to),
                 sizeof(it->to));
          it = pending_.erase(it);
        } else {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->due - now).count();
          // The remaining time was rounded down, so one is added to avoid waking early: 3.7 ms
          // left gives 3, and the poll waits 4.
          if (left < wait) wait = static_cast<int>(left) + 1;
          ++it;
        }
      }
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {bcast_fd_, POLLIN, 0}};
    int n = poll(p, bcast_fd_ >= 0 ? 2 : 1, wait);
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      std::chrono::steady_clock::time_point at;
      ssize_t r = ReceiveStamped(p[i].fd, buf, from, at);
      // Requests from either socket are answered through fd_, so the host sees the reply come from
      // the camera's own address and port.
      if (r > 0) handle(fd_, buf.data(), static_cast<size_t>(r), from, at);
    }
  }
}

void GigeEmulator::handle(int fd, const uint8_t* data, size_t len, const sockaddr_in& from,
                          std::chrono::steady_clock::time_point at) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
  std::string who = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
  bool discovery = false;
  std::vector<uint8_t> reply;
  int delay = 0;
  std::vector<WriteEvent> events;
  std::function<void(uint32_t, uint32_t)> reg_hook;
  std::function<void(uint32_t, const std::vector<uint8_t>&)> mem_hook;
  // Runs the hooks on each way out of handle. It is declared outside the locked block, so on an
  // early return the lock is released first and a hook may call the public methods. A write whose
  // reply is dropped or delayed is thus still reported.
  struct RunHooks {
    std::vector<WriteEvent>& ev;
    std::function<void(uint32_t, uint32_t)>& rh;
    std::function<void(uint32_t, const std::vector<uint8_t>&)>& mh;
    void run() {
      for (const WriteEvent& e : ev) {
        if (e.memory && mh) mh(e.address, e.bytes);
        if (!e.memory && rh) rh(e.address, e.value);
      }
      // Emptied so that the destructor does not report the same writes again after the explicit
      // run.
      ev.clear();
    }
    ~RunHooks() { run(); }
  } run_hooks{events, reg_hook, mem_hook};
  {
    std::lock_guard<std::mutex> g(mu_);
    // Recorded before any fault applies, so Requests also shows what a silent camera ignored.
    received_.push_back({std::vector<uint8_t>(data, data + len), at, who});
    if (faults_.silent) return;
    reply = answer(data, len, who, discovery);
    // Events and hooks are taken out under the lock, so the hooks can run without it and replacing
    // one meanwhile does no harm.
    events.swap(events_);
    reg_hook = reg_hook_;
    mem_hook = mem_hook_;
    if (reply.empty()) return;
    // Replies marked as discovery skip the faults below; the FORCEIP answer carries the same mark.
    if (!discovery) {
      if (faults_.drop_next > 0) {
        --faults_.drop_next;
        return;
      }
      if (faults_.corrupt != Corrupt::None && faults_.corrupt_count != 0) {
        // A positive count is used up one reply at a time, a negative one never runs out, and 0
        // switches the fault off. delay_count works the same way.
        if (faults_.corrupt_count > 0) --faults_.corrupt_count;
        switch (faults_.corrupt) {
          case Corrupt::WrongAckId: put16(reply, 6, static_cast<uint16_t>(be16(&reply[6]) + 1)); break;
          case Corrupt::WrongAckCode: put16(reply, 2, static_cast<uint16_t>(be16(&reply[2]) + 2)); break;
          case Corrupt::ShortReply: reply.resize(5); break;
          case Corrupt::Status: put16(reply, 0, faults_.status); break;
          case Corrupt::BadWriteIndex:
            // Write acknowledges carry their index at offset 10; shorter replies have no such
            // field and pass unchanged.
            if (reply.size() >= 12) put16(reply, 10, 0xFFFF);
            break;
          case Corrupt::ExtraData:
            reply.insert(reply.end(), {0xDE, 0xAD, 0xBE, 0xEF});
            // The length field grows with the data, so the header still agrees with the size and
            // the reply is wrong only in having four bytes too many.
            put16(reply, 4, static_cast<uint16_t>(be16(&reply[4]) + 4));
            break;
          case Corrupt::OddLength: put16(reply, 4, 6); break;
          default: break;
        }
      }
      if (faults_.delay_ms > 0 && faults_.delay_count != 0) {
        if (faults_.delay_count > 0) --faults_.delay_count;
        delay = faults_.delay_ms;
      }
    }
    if (delay > 0) {
      // The loop sends it once due. The request itself has already been carried out, so only the
      // acknowledge is late.
      pending_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), reply, from});
      return;
    }
  }
  run_hooks.run();  // the write takes effect before it is acknowledged
  int out = fd;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (reply_from_own_) out = fd_;
    reply_from_own_ = false;
  }
  sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof(from));
}

std::string GigeEmulator::AnnouncedIp() const {
  std::lock_guard<std::mutex> g(mu_);
  return cfg_.ip.empty() ? cfg_.bind_ip : cfg_.ip;
}

int GigeEmulator::ForceIpCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return forceip_count_;
}

// Not a pure check: a request from the holder renews its time, and an overdue holder is removed
// here. Expiry is therefore noticed at the next checked request, not by a timer. With a heartbeat
// of 3000, a silence of 3000 ms still holds and 3001 ms lapses.
bool GigeEmulator::privilegeAllows(const std::string& from, bool write) {
  // With no holder anyone may read and write.
  if (holder_.empty()) return true;
  auto now = std::chrono::steady_clock::now();
  auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - holder_seen_).count();
  if (idle > static_cast<long long>(regs_[HEARTBEAT])) {
    // The holder stopped sending: privilege lapses.
    holder_.clear();
    regs_[CCP] = 0;
    return true;
  }
  if (from == holder_) {
    holder_seen_ = now;
    return true;
  }
  if (!write && (regs_[CCP] & 1) == 0) return true;  // control access lets others read
  return false;
}

// Called with mu_ held. An empty result means no reply is sent. Acknowledge codes are the command
// plus 1, and writes are queued in events_ for handle to pass to the hooks.
std::vector<uint8_t> GigeEmulator::answer(const uint8_t* d, size_t len, const std::string& from, bool& discovery) {
  CommandHeader h;
  if (!parseCommandHeader(d, len, h)) return {};
  uint16_t cmd = h.command;
  uint16_t plen = h.length;
  uint16_t id = h.req_id;
  const uint8_t* p = d + kHeaderSize;
  size_t avail = len - kHeaderSize;
  if (cmd == DISCOVERY_CMD) {
    discovery = true;
    return discoveryAck(id);
  }
  if (cmd == FORCEIP_CMD) {
    ForceIp f;
    if (!parseForceIpCmd(d, len, f)) return {};
    // The command is broadcast and names its target by MAC, so a camera with another one stays
    // silent.
    if (f.mac_high != ((cfg_.mac[0] << 8) | cfg_.mac[1]) || f.mac_low != be32(cfg_.mac + 2)) return {};
    auto dotted = [](uint32_t w) {
      return std::to_string(w >> 24) + "." + std::to_string((w >> 16) & 255) + "." + std::to_string((w >> 8) & 255) +
             "." + std::to_string(w & 255);
    };
    // The configuration is updated along with the registers because discoveryAck answers from
    // cfg_.
    cfg_.ip = dotted(f.ip);
    cfg_.netmask = dotted(f.mask);
    cfg_.gateway = dotted(f.gateway);
    regs_[0x0024] = f.ip;
    regs_[0x0034] = f.mask;
    ++forceip_count_;
    reply_from_own_ = true;
    discovery = true;  // answered whatever faults are set
    if ((h.flags & kFlagAck) == 0) return {};
    return buildAck(SUCCESS, FORCEIP_ACK, id, 0);
  }
  if ((h.flags & kFlagAck) == 0) return {};  // no acknowledge asked for
  // The length the header claims must be covered by the bytes received; the cases below index by
  // it.
  if (plen > avail) return buildAck(INVALID_PARAMETER, cmd + 1, id, 0);
  switch (cmd) {
    case READREG_CMD: {
      if (plen == 0 || plen % 4) return buildAck(INVALID_PARAMETER, cmd + 1, id, 0);
      if (!privilegeAllows(from, false)) return buildAck(ACCESS_DENIED, cmd + 1, id, 0);
      std::vector<uint8_t> r = buildAck(SUCCESS, cmd + 1, id, plen);
      for (size_t i = 0; i < plen; i += 4) {
        uint32_t a = be32(p + i);
        auto it = regs_.find(a);
        if (it == regs_.end()) {
          std::vector<uint8_t> bytes;
          // An aligned address without a register may lie in a memory block, whose four bytes are
          // then read as a big-endian word: "ALG_" at 0x10008000 gives 0x414C475F. One address
          // found in neither place fails the whole request.
          if ((a & 3) == 0 && readBytes(a, 4, bytes)) {
            put32(r, 8 + i, be32(bytes.data()));
            continue;
          }
          return buildAck(INVALID_ADDRESS, cmd + 1, id, 0);
        }
        put32(r, 8 + i, it->second);
      }
      return r;
    }
    case WRITEREG_CMD: {
      if (plen == 0 || plen % 8) return buildAck(INVALID_PARAMETER, cmd + 1, id, 4);
      // A request that writes just the privilege register skips this check and is judged inside
      // the loop.
      bool ccp_only = plen == 8 && be32(p) == CCP;
      if (!ccp_only && !privilegeAllows(from, true)) return buildAck(ACCESS_DENIED, cmd + 1, id, 4);
      for (size_t i = 0; i < plen; i += 8) {
        uint32_t a = be32(p + i), v = be32(p + i + 4);
        // Pairs are applied in order and earlier ones stay applied when a later one fails. The
        // index in the reply names the failing pair: byte offset 16 is 16 / 8 = 2, the third.
        if (faults_.refuse_write.count(a) || (a == CCP && !privilegeAllows(from, true))) {
          std::vector<uint8_t> r = buildAck(ACCESS_DENIED, cmd + 1, id, 4);
          put16(r, 10, static_cast<uint16_t>(i / 8));
          return r;
        }
        if (a == CCP) {
          trace("WRITEREG " + hex(a) + " " + hex(v) + " " + from);
          regs_[CCP] = v;
          // Either of the two low bits makes the sender the holder; writing neither gives the
          // privilege up. The check above keeps other hosts from doing so while a holder is
          // active.
          if (v & 3) {
            holder_ = from;
            holder_seen_ = std::chrono::steady_clock::now();
          } else {
            holder_.clear();
          }
          continue;
        }
        auto it = regs_.find(a);
        if (it == regs_.end()) {
          std::vector<uint8_t> r = buildAck(INVALID_ADDRESS, cmd + 1, id, 4);
          put16(r, 10, static_cast<uint16_t>(i / 8));
          return r;
        }
        // The mismatch fault flips the lowest bit of what is stored, so a written 8 reads back as
        // 9, while the hook and the trace get the value as sent.
        it->second = faults_.readback_mismatch.count(a) ? (v ^ 1u) : v;
        events_.push_back({false, a, v, {}});
        trace("WRITEREG " + hex(a) + " " + hex(v) + " " + from);
        if (persisted(a)) written_.insert(a);
        // Saves at once, in the middle of the request: pairs before the command are included,
        // pairs after it wait for the next save.
        if (a == kSaveReg && v == 1) save();
      }
      // Runs once after the last pair, so offset and corner from one request take effect together.
      // It overwrites the 3-D size registers, even if the host has just written them.
      if (cfg_.follow_geometry) followGeometry();
      std::vector<uint8_t> r = buildAck(SUCCESS, cmd + 1, id, 4);
      // On success the index is the number of pairs written: 16 bytes of data give 2.
      put16(r, 10, static_cast<uint16_t>(plen / 8));
      return r;
    }
    case READMEM_CMD: {
      if (plen < 8) return buildAck(INVALID_PARAMETER, cmd + 1, id, 0);
      if (!privilegeAllows(from, false)) return buildAck(ACCESS_DENIED, cmd + 1, id, 0);
      uint32_t a = be32(p);
      uint16_t count = be16(p + 6);
      std::vector<uint8_t> bytes;
      if (count == 0 || count > kMaxMemData) return buildAck(INVALID_PARAMETER, cmd + 1, id, 0);
      if (!readBytes(a, count, bytes)) return buildAck(INVALID_ADDRESS, cmd + 1, id, 0);
      // The reply data is the address, then the bytes, hence 4 + count.
      std::vector<uint8_t> r = buildAck(SUCCESS, cmd + 1, id, 4 + count);
      put32(r, 8, a);
      std::memcpy(&r[12], bytes.data(), count);
      return r;
    }
    case WRITEMEM_CMD: {
      if (plen < 5) return buildAck(INVALID_PARAMETER, cmd + 1, id, 4);
      if (!privilegeAllows(from, true)) return buildAck(ACCESS_DENIED, cmd + 1, id, 4);
      uint32_t a = be32(p);
      size_t n = plen - 4u;
      // Reaches memory blocks only; a register address is refused. The range is checked before
      // copying, so a refused write changes nothing.
      if (!writeBytes(a, p + 4, n)) return buildAck(INVALID_ADDRESS, cmd + 1, id, 4);
      trace("WRITEMEM " + hex(a) + " " + std::to_string(n) + " " + from);
      events_.push_back({true, a, 0, std::vector<uint8_t>(p + 4, p + 4 + n)});
      std::vector<uint8_t> r = buildAck(SUCCESS, cmd + 1, id, 4);
      put16(r, 10, static_cast<uint16_t>(n));
      return r;
    }
    default: return buildAck(NOT_IMPLEMENTED, cmd + 1, id, 0);
  }
}

std::vector<uint8_t> GigeEmulator::discoveryAck(uint16_t id) const {
  DiscoveryAck a;
  std::memcpy(a.mac, cfg_.mac, 6);
  a.device_kind = cfg_.device_kind;
  a.rgb_encode_type = cfg_.rgb_encode_type;
  a.ip = ipWord(cfg_.ip);
  a.netmask = ipWord(cfg_.netmask);
  a.gateway = ipWord(cfg_.gateway);
  a.manufacturer = cfg_.manufacturer;
  a.model = cfg_.model;
  a.version = cfg_.version;
  a.manufacturer_info = cfg_.camera_id;
  a.serial = cfg_.serial;
  a.user_name = cfg_.user_name;
  return buildDiscoveryAck(id, a);
}

// Steps back from the first block above the address to the one that may contain it, and the range
// must fit in that block whole. Otherwise the range is put together from registers. On false, out
// may hold the words gathered before the gap.
bool GigeEmulator::readBytes(uint32_t address, size_t n, std::vector<uint8_t>& out) const {
  out.clear();
  auto it = mem_.upper_bound(address);
  if (it != mem_.begin()) {
    --it;
    if (address >= it->first && address + n <= it->first + it->second.size()) {
      out.assign(it->second.begin() + (address - it->first), it->second.begin() + (address - it->first) + n);
      return true;
    }
  }
  // Register words read as memory (bootstrap area read by address range).
  if ((address & 3) || (n & 3)) return false;
  // Each word goes out highest byte first, so a memory read gives the same bytes as a register
  // read of the same address.
  for (size_t o = 0; o < n; o += 4) {
    auto r = regs_.find(address + static_cast<uint32_t>(o));
    if (r == regs_.end()) return false;
    out.push_back(uint8_t(r->second >> 24));
    out.push_back(uint8_t(r->second >> 16));
    out.push_back(uint8_t(r->second >> 8));
    out.push_back(uint8_t(r->second));
  }
  return true;
}

// The range must lie within one block; there is no fallback to registers and no partial write. The
// caller holds mu_.
bool GigeEmulator::writeBytes(uint32_t address, const uint8_t* data, size_t n) {
  auto it = mem_.upper_bound(address);
  if (it == mem_.begin()) return false;
  --it;
  if (address < it->first || address + n > it->first + it->second.size()) return false;
  std::memcpy(it->second.data() + (address - it->first), data, n);
  return true;
}

// Creates the register if it does not exist. Unlike a host's write it calls no hook and does not
// mark the register for saving.
void GigeEmulator::SetRegister(uint32_t address, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  regs_[address] = value;
}

bool GigeEmulator::GetRegister(uint32_t address, uint32_t& value) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = regs_.find(address);
  if (it == regs_.end()) return false;
  value = it->second;
  return true;
}

// For an existing block this changes the size: bytes that still fit are kept and new ones are
// zero.
void GigeEmulator::AddMemory(uint32_t address, size_t size) {
  std::lock_guard<std::mutex> g(mu_);
  mem_[address].resize(size, 0);
}

void GigeEmulator::SetMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  writeBytes(address, bytes.data(), bytes.size());
}

// The address must be the start of a block. Zeroing first removes the tail of a longer earlier
// text; text that fills the block has no terminating zero.
void GigeEmulator::SetMemoryText(uint32_t address, const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = mem_.find(address);
  if (it == mem_.end()) return;
  std::fill(it->second.begin(), it->second.end(), 0);
  std::memcpy(it->second.data(), text.data(), std::min(text.size(), it->second.size()));
}

std::vector<uint8_t> GigeEmulator::GetMemory(uint32_t address, size_t size) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<uint8_t> out;
  readBytes(address, size, out);
  return out;
}

// The hook runs on the receiving thread without mu_ and before the acknowledge is sent, so a slow
// one delays the reply. Writes to the privilege register are not reported.
void GigeEmulator::OnRegisterWrite(std::function<void(uint32_t, uint32_t)> hook) {
  std::lock_guard<std::mutex> g(mu_);
  reg_hook_ = std::move(hook);
}

void GigeEmulator::OnMemoryWrite(std::function<void(uint32_t, const std::vector<uint8_t>&)> hook) {
  std::lock_guard<std::mutex> g(mu_);
  mem_hook_ = std::move(hook);
}

void GigeEmulator::SetFaults(const Faults& faults) {
  std::lock_guard<std::mutex> g(mu_);
  faults_ = faults;
}

// Twelve bytes are the 8-byte header and one address, so a request reading several registers at
// once does not match.
bool Received::ReadsRegister(std::initializer_list<uint32_t> addresses) const {
  if (bytes.size() != 12 || ovwire::be16(&bytes[2]) != ovwire::gvcp::READREG_CMD) return false;
  const uint32_t a = ovwire::be32(&bytes[8]);
  return std::find(addresses.begin(), addresses.end(), a) != addresses.end();
}

std::vector<Received> GigeEmulator::Requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return received_;
}

void GigeEmulator::ClearRequests() {
  std::lock_guard<std::mutex> g(mu_);
  received_.clear();
}

// Takes the privilege away at once, without waiting for the heartbeat; the next host to ask can
// have it.
void GigeEmulator::RevokePrivilege() {
  std::lock_guard<std::mutex> g(mu_);
  holder_.clear();
  regs_[CCP] = 0;
  regs_[0x10007084] = 0;
}

// May still name a holder whose heartbeat has run out, until another request makes privilegeAllows
// notice.
std::string GigeEmulator::PrivilegeHolder() const {
  std::lock_guard<std::mutex> g(mu_);
  return holder_;
}

}  // namespace ovemu
