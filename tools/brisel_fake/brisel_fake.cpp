/*
 * Plays the camera's side of a TCP command protocol, with an optional UDP responder and file
 * channel. Start opens the sockets and an accept thread, which gives the client that claims
 * client_fd_ a session thread; the session greets, then reads commands and hands each code to
 * handle, whose branches run the whole exchange, with handleImage taking the image codes. Setting
 * client_fd_ to -1 from another thread ends the session. Stored values, scripts and records are
 * guarded by mu_, which is held to copy data in or out but not during socket I/O, so tests can
 * change them while a host is connected.
 */
#include "brisel_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <algorithm>

#include "brisel_image_wire.h"
#include "brisel_wire.h"
#include "emulator_file_channel.h"

namespace ovemu {

namespace bw = ovwire::brisel;

namespace {
void sleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
}  // namespace

BriselFake::BriselFake(BriselFakeOptions options) : options_(std::move(options)) {}

BriselFake::~BriselFake() { Stop(); }

// Opens the command socket, then UDP, then the file channel, and starts the threads last, so the
// loops find their descriptors already set. False means nothing is left running or open.
bool BriselFake::Start() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr) != 1) return false;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a restarted fake bind its port while connections of the previous run still linger in
  // TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_fd_, 8) != 0) {
    ::close(listen_fd_);
    // Back to -1, or the Stop in the destructor would close a number that may by then belong to
    // another file.
    listen_fd_ = -1;
    return false;
  }
  if (options_.udp_port) {
    udp_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(udp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ::setsockopt(udp_fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    sockaddr_in u{};
    u.sin_family = AF_INET;
    u.sin_port = htons(options_.udp_port);
    // Broadcasts reach only a socket bound to any address.
    u.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(udp_fd_, reinterpret_cast<sockaddr*>(&u), sizeof(u)) != 0) {
      // No thread runs yet; Stop skips those and closes the sockets opened so far.
      Stop();
      return false;
    }
  }
  if (options_.file_port >= 0) {
    files_.reset(new FileChannelEmulator());
    if (!files_->Start(options_.address, options_.file_port)) {
      Stop();
      return false;
    }
  }
  // Set before the threads start, since both loops test it first and would end at once.
  running_ = true;
  accept_thread_ = std::thread(&BriselFake::acceptLoop, this);
  if (udp_fd_ >= 0) udp_thread_ = std::thread(&BriselFake::udpLoop, this);
  return true;
}

// May be called again, or after a failed Start: closed descriptors are -1 and joined threads are
// no longer joinable.
void BriselFake::Stop() {
  running_ = false;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // Wakes a session blocked in readExact, which has no time-out of its own; without this the join
  // below could hang. A client accepted after this call still ends, as its loop finds running_
  // false.
  DropLink();
  // Joined before the sessions, because the accept thread appends to sessions_ while it runs.
  if (accept_thread_.joinable()) accept_thread_.join();
  if (udp_thread_.joinable()) udp_thread_.join();
  for (auto& t : sessions_)
    if (t.joinable()) t.join();
  sessions_.clear();
  // Closed only after the joins: the loops poll these numbers, and a closed one could be reused
  // for another file.
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (udp_fd_ >= 0) ::close(udp_fd_);
  listen_fd_ = udp_fd_ = -1;
  if (files_) files_->Stop();
}

int BriselFake::FilePort() const { return files_ ? files_->Port() : -1; }

void BriselFake::SetGreeting(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  greeting_ = text;
}
void BriselFake::SetVersion(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  version_ = text;
}
void BriselFake::SetParamCapability(const std::string& json) {
  std::lock_guard<std::mutex> g(mu_);
  param_cap_ = json;
}
void BriselFake::SetFuncCapability(const std::string& json) {
  std::lock_guard<std::mutex> g(mu_);
  func_cap_ = json;
}
void BriselFake::SetInt(int id, int32_t value) {
  std::vector<uint8_t> b(4);
  // Values are kept in the form they have on the wire, so a get exchange copies them out
  // unchanged; 258 is stored as 02 01 00 00.
  bw::putLe32(b.data(), static_cast<uint32_t>(value));
  std::lock_guard<std::mutex> g(mu_);
  values_[id] = b;
}
void BriselFake::SetFloat(int id, float value) {
  uint32_t bits;
  // The bits are copied, not converted: 1.0f becomes 0x3F800000, and Float reverses this.
  std::memcpy(&bits, &value, 4);
  SetInt(id, static_cast<int32_t>(bits));
}
void BriselFake::SetBool(int id, bool value) {
  std::lock_guard<std::mutex> g(mu_);
  // A single byte, so Int on the same id returns 0: it needs four.
  values_[id] = {static_cast<uint8_t>(value ? 1 : 0)};
}
void BriselFake::SetText(int id, const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  values_[id] = std::vector<uint8_t>(text.begin(), text.end());
}
void BriselFake::SetTemperatureWord(uint32_t word) {
  std::lock_guard<std::mutex> g(mu_);
  temperature_word_ = word;
}
int32_t BriselFake::Int(int id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = values_.find(id);
  return it == values_.end() || it->second.size() < 4 ? 0 : static_cast<int32_t>(bw::le32(it->second.data()));
}
float BriselFake::Float(int id) const {
  uint32_t bits = static_cast<uint32_t>(Int(id));
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
std::string BriselFake::Text(int id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = values_.find(id);
  if (it == values_.end()) return {};
  std::string s(it->second.begin(), it->second.end());
  // A text set by the host fills a whole block, so it is cut at the first NUL; without one, find
  // gives npos and the whole text stays.
  return s.substr(0, s.find('\0'));
}
std::vector<uint8_t> BriselFake::Block(int code) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = blocks_.find(code);
  return it == blocks_.end() ? std::vector<uint8_t>() : it->second;
}
void BriselFake::FailCode(int code, const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  failures_[code] = text;
}
void BriselFake::ClearFailures() {
  std::lock_guard<std::mutex> g(mu_);
  failures_.clear();
}
void BriselFake::SetReplyDelayMs(int ms) { delay_ms_ = ms; }
void BriselFake::SetSilent(bool silent) { silent_ = silent; }
void BriselFake::DropLink() {
  // The exchange lets just one caller take the descriptor. It is shut down but not closed, because
  // the session thread still uses it and closes it itself.
  int fd = client_fd_.exchange(-1);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}
std::vector<std::vector<uint8_t>> BriselFake::Commands() const {
  std::lock_guard<std::mutex> g(mu_);
  return commands_;
}
std::vector<int> BriselFake::Codes() const {
  std::lock_guard<std::mutex> g(mu_);
  return codes_;
}
std::vector<uint8_t> BriselFake::Firmware() const {
  std::lock_guard<std::mutex> g(mu_);
  return firmware_;
}
void BriselFake::SetFirmwareAnswers(const std::vector<std::string>& answers) {
  std::lock_guard<std::mutex> g(mu_);
  // Kept apart from the list so that an empty list means a script whose first answer is missing,
  // not the default "0" answers.
  firmware_scripted_ = true;
  firmware_answers_ = answers;
}
std::vector<std::string> BriselFake::SetIpRequests() const {
  std::lock_guard<std::mutex> g(mu_);
  return setip_requests_;
}
void BriselFake::SetSetIpAnswer(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  setip_answer_ = text;
}

// TCP may deliver a block in several parts, so this loops until n bytes are there. A closed
// connection and an error both give false; n of 0 succeeds without reading.
bool BriselFake::readExact(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool BriselFake::writeAll(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const uint8_t*>(buf);
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error; otherwise SIGPIPE would end the
    // whole test process.
    ssize_t r = ::send(fd, p + sent, n - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

bool BriselFake::reply(int fd, const std::string& text) {
  sleepMs(delay_ms_);
  return writeAll(fd, text.data(), text.size());
}

void BriselFake::acceptLoop() {
  while (running_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit brings the loop back to running_ even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Counts clients that are turned away too.
    ++connections_;
    int expected = -1;
    // Succeeds only while client_fd_ is -1. With descriptor 9 being served, a new descriptor 10
    // fails here and gets the "1".
    if (!client_fd_.compare_exchange_strong(expected, fd)) {
      // Another client is served: say so and hang up.
      ::send(fd, "1", 1, MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    // Needs no lock: only this thread touches sessions_ until Stop has joined it. Finished
    // sessions stay in the list until then.
    sessions_.emplace_back(&BriselFake::serve, this, fd);
  }
}

// Gives the data size for both set and get exchanges. The two capability ids lie inside the 4000
// range, so they must be tested before it: 3005 gives 1, 4004 the capability size, 4005 the text
// size, 1200 gives 4.
size_t BriselFake::blockSize(int id) const {
  if (id >= 3000 && id < 4000) return 1;
  if (id == 4004 || id == 4109) return bw::kCapabilityBlock;
  if (id >= 4000 && id < 5000) return bw::kTextBlock;
  return 4;
}

void BriselFake::serve(int fd) {
  // Read once per connection, so a later SetSilent affects only the next client.
  if (!silent_) {
    std::string greeting;
    {
      std::lock_guard<std::mutex> g(mu_);
      greeting = greeting_;
    }
    reply(fd, greeting);
  }
  // Each command arrives in one piece of one or two bytes; data blocks follow
  // only after this side has answered.
  while (running_) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    // After DropLink this no longer matches, so the session ends within one poll, before taking a
    // command that arrived meanwhile.
    if (client_fd_.load() != fd) break;
    if (r <= 0) continue;
    uint8_t buf[16];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Recorded before decoding: bytes that decode to no code show up in Commands but not in
      // Codes.
      commands_.emplace_back(buf, buf + n);
    }
    int code = 0;
    if (!bw::decodeCommand(buf, static_cast<size_t>(n), code)) continue;
    {
      std::lock_guard<std::mutex> g(mu_);
      codes_.push_back(code);
    }
    if (!handle(fd, code)) break;
  }
  int expected = fd;
  // Cleared only if it still names this session, since after DropLink a new client may hold it.
  // This comes before the close: while the descriptor is open, no new client can get the same
  // number.
  client_fd_.compare_exchange_strong(expected, -1);
  ::close(fd);
}

// Runs the complete exchange of one code. True keeps the session open for the next command, false
// makes serve hang up.
bool BriselFake::handle(int fd, int code) {
  std::string failure;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto f = failures_.find(code);
    if (f != failures_.end()) failure = f->second;
  }
  // Keep-alive and close are handled before the failure check, so FailCode has no effect on codes
  // 0 and 10.
  if (code == 0) {
    ++keep_alives_;
    return true;
  }
  if (code == 10) {  // ":" close
    ++close_bytes_;
    return false;
  }
  // The text replaces the whole exchange: no data block is read and no trigger or probe is
  // counted. An empty text counts as no failure.
  if (!failure.empty()) return reply(fd, failure);
  // Reads into a local buffer first, so a slow host does not hold up the mutex and a block cut
  // short is not stored.
  auto block = [&](int key, size_t size) {
    std::vector<uint8_t> b(size);
    if (!readExact(fd, b.data(), size)) return false;
    std::lock_guard<std::mutex> g(mu_);
    blocks_[key] = b;
    return true;
  };
  if (code == 34) {  // temperature query and heartbeat probe "R"
    ++probes_;
    uint8_t w[4];
    uint32_t word;
    {
      std::lock_guard<std::mutex> g(mu_);
      word = temperature_word_;
    }
    bw::putLe32(w, word);
    sleepMs(delay_ms_);
    return writeAll(fd, w, 4);
  }
  if (code == 7 || code == 8) {
    // The reply has a fixed size: shorter JSON is padded with zeros, longer JSON is cut.
    std::vector<uint8_t> b(bw::kCapabilityBlock, 0);
    {
      std::lock_guard<std::mutex> g(mu_);
      const std::string& t = code == 7 ? param_cap_ : func_cap_;
      std::memcpy(b.data(), t.data(), std::min(t.size(), b.size()));
    }
    sleepMs(delay_ms_);
    return writeAll(fd, b.data(), b.size());
  }
  // The order of the && matters, as the host sends its block only after the "0". Code 38 ends with
  // the block, while 23 is answered once more after its 16 bytes.
  if (code == 38) return reply(fd, "0") && block(38, bw::kDateBlock);
  if (code == 23) return reply(fd, "0") && block(23, 16) && reply(fd, "0");
  // 4001 and 4003 lie within the 1000 to 4999 range that is treated as sets further down, so they
  // must be tested first.
  if (code == 4001) {
    std::string v;
    {
      std::lock_guard<std::mutex> g(mu_);
      v = version_;
    }
    return reply(fd, v);
  }
  if (code == 4003) {
    bool scripted;
    std::vector<std::string> answers;
    {
      std::lock_guard<std::mutex> g(mu_);
      scripted = firmware_scripted_;
      // Copied once, so a script set during a transfer applies to the next upgrade.
      answers = firmware_answers_;
    }
    // An answer other than the success state ends the exchange: the camera
    // waits for the next command.
    bool refused = false;
    // Has two outcomes: false means hang up, while `refused` ends the upgrade but keeps the link.
    auto answer = [&](size_t i) {
      if (!scripted) return reply(fd, "0");
      if (i >= answers.size() || answers[i].empty() || !reply(fd, answers[i])) return false;
      std::string text;
      refused = !bw::parseReplyState(reinterpret_cast<const uint8_t*>(answers[i].data()), answers[i].size(), text);
      return true;
    };
    uint8_t len[4];
    if (!answer(0)) return false;
    if (refused) return true;
    if (!readExact(fd, len, 4) || !answer(1)) return false;
    if (refused) return true;
    // The host's length word sizes the buffer: bytes 00 10 00 00 announce 4096. A length of 0
    // stores an empty file.
    std::vector<uint8_t> bytes(bw::le32(len));
    if (!readExact(fd, bytes.data(), bytes.size())) return false;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Stored before the third answer, so Firmware returns the file even if that answer refuses
      // it.
      firmware_ = bytes;
    }
    return answer(2);
  }
  if (code >= 6000 && code < 7000) return handleImage(fd, code);
  if (code >= 5000 && code < 6000) {
    // These two codes get no reply at all, yet the session goes on.
    if (code == 5002 || code == 5003) return true;
    if (code == 5001) ++triggers_;
    return reply(fd, "0");
  }
  // A get code is the feature id plus kGetOffset, so kGetOffset + 3005 reads id 3005 and returns
  // one byte.
  if (code >= bw::kGetOffset + 1000 && code < bw::kGetOffset + 5000) {
    int id = code - bw::kGetOffset;
    if (!reply(fd, "0")) return false;
    uint8_t go = 0;
    // Stricter than takeGoAhead: a byte other than '0' ends the connection, and the wait has no
    // limit.
    if (!readExact(fd, &go, 1) || go != '0') return false;
    // Starts as zeros, so an id never set reads as zero and a short value is padded: "AB" is
    // followed by zeros up to the block size.
    std::vector<uint8_t> out(blockSize(id), 0);
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = values_.find(id);
      if (it != values_.end()) std::copy_n(it->second.begin(), std::min(out.size(), it->second.size()), out.begin());
    }
    sleepMs(delay_ms_);
    return writeAll(fd, out.data(), out.size());
  }
  if (code >= 1000 && code < 5000) {
    size_t size = blockSize(code);
    if (!reply(fd, "0") || !block(code, size)) return false;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Stored before the final "0", so a host or test that has seen that answer finds the new
      // value.
      values_[code] = blocks_[code];
    }
    return reply(fd, "0");
  }
  // A code with no branch of its own is simply acknowledged.
  return reply(fd, "0");
}

// With three pieces, early 2, drop {1} and repeat {2}, the result is 2, 0, 2, 2. The early copy
// ignores the drop list, and an index named twice in the order goes out twice.
std::vector<std::vector<uint8_t>> PlanAlgoPieces(const std::vector<uint8_t>& image, const AlgoPieceSwitches& sw) {
  namespace bw = ovwire::brisel;
  std::vector<std::vector<uint8_t>> pieces = bw::buildAlgoPieces(image.data(), image.size());
  // Patched before any piece is copied, so an early or repeated piece 0 carries the same announced
  // size.
  if (sw.announce) bw::putLe32(pieces[0].data() + 8, sw.announce);
  auto has = [](const std::vector<int>& v, int i) { return std::find(v.begin(), v.end(), i) != v.end(); };
  std::vector<std::vector<uint8_t>> out;
  if (sw.early >= 0 && sw.early < static_cast<int>(pieces.size())) out.push_back(pieces[sw.early]);
  std::vector<int> order = sw.order;
  if (order.empty())
    for (int i = 0; i < static_cast<int>(pieces.size()); ++i) order.push_back(i);
  for (int i : order) {
    if (i < 0 || i >= static_cast<int>(pieces.size()) || has(sw.drop, i)) continue;
    out.push_back(pieces[i]);
    if (has(sw.repeat, i)) out.push_back(pieces[i]);
  }
  return out;
}

void BriselFake::SetImagePart(int code, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  parts_[code] = bytes;
}
void BriselFake::SetCalibration(int code, const std::vector<double>& values) {
  SetImagePart(code, bw::buildDoubleBlock(values.data(), values.size()));
}
void BriselFake::SetJpegAnnounce(int32_t size) {
  std::lock_guard<std::mutex> g(mu_);
  jpeg_announce_ = size;
}
void BriselFake::SetAlgoImage(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  algo_image_ = bytes;
}
void BriselFake::SetAlgoSwitches(const AlgoPieceSwitches& sw) {
  std::lock_guard<std::mutex> g(mu_);
  algo_switches_ = sw;
}
void BriselFake::StallPull(int code, int ms) {
  std::lock_guard<std::mutex> g(mu_);
  stalls_[code] = ms;
}

namespace {
// Waits up to a second for the host's go-ahead "0" and takes it; anything
// else stays queued for the command loop (the host gave up on the pull).
bool takeGoAhead(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) <= 0) return false;
  uint8_t b = 0;
  // Peeked first, because a byte once taken could not be put back for the command loop. A closed
  // connection also fails here.
  if (::recv(fd, &b, 1, MSG_PEEK) != 1 || b != '0') return false;
  return ::recv(fd, &b, 1, 0) == 1;
}
}  // namespace

bool BriselFake::handleImage(int fd, int code) {
  std::vector<uint8_t> bytes;
  int stall = 0;
  int32_t announce = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = parts_.find(code);
    if (it != parts_.end()) bytes = it->second;
    auto st = stalls_.find(code);
    if (st != stalls_.end()) stall = st->second;
    announce = jpeg_announce_;
  }
  // The stall falls between the go-ahead and the data; the reply delay applies to the answer
  // before it.
  auto slowly = [&](const std::vector<uint8_t>& data) {
    sleepMs(stall);
    return writeAll(fd, data.data(), data.size());
  };
  switch (code) {
    // Calibration is brought to its exact size: 9 doubles are 72 bytes, 12 are 96, and missing
    // values are sent as zeros.
    case 6005:
    case 6006:
    case 6007:
      // Calibration blocks come straight away, without ack or go-ahead.
      bytes.resize(8 * (code == 6007 ? bw::kExtrinsicsCount : bw::kIntrinsicsCount), 0);
      return slowly(bytes);
    case 6001: {
      uint8_t word[4];
      // The size word takes the place of the "0". Only the announcement can differ: with 4000
      // bytes stored and 5000 announced, 4000 are still sent.
      bw::putLe32(word, static_cast<uint32_t>(announce ? announce : static_cast<int32_t>(bytes.size())));
      sleepMs(delay_ms_);
      if (!writeAll(fd, word, 4)) return false;
      // Without a go-ahead the data is left out but the link stays up, so the host can go on with
      // another command.
      if (!takeGoAhead(fd)) return true;
      return slowly(bytes);
    }
    case 6008:
      if (!reply(fd, "0")) return false;
      // Runs in the session thread, so the next command waits until the last piece is out.
      sendAlgoImage(fd);
      return true;
    case 6107:
    case 6108:
    case 6109: {
      bw::ImageInfo info;
      // The record is derived from the trigger count and replaces any stored part: after the third
      // trigger it holds id 3, 1700000003 s and 3000 ns.
      info.frame_id = static_cast<uint32_t>(triggers_.load());
      info.seconds = 1700000000u + info.frame_id;
      info.nanoseconds = 1000u * info.frame_id;
      bytes = bw::buildImageInfo(info);
      break;
    }
    // Other codes send their stored part; with none set, the pull is acknowledged and carries no
    // bytes.
    default: break;
  }
  if (!reply(fd, "0")) return false;
  if (!takeGoAhead(fd)) return true;
  return slowly(bytes);
}

void BriselFake::sendAlgoImage(int fd) {
  sockaddr_in host{};
  socklen_t len = sizeof(host);
  // The pieces go to the address the host connected from; only the port is replaced.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&host), &len) != 0) return;
  host.sin_port = htons(bw::kAlgoPort);
  std::vector<std::vector<uint8_t>> pieces;
  {
    std::lock_guard<std::mutex> g(mu_);
    pieces = PlanAlgoPieces(algo_image_, algo_switches_);
  }
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(u, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_port = htons(bw::kAlgoPort);
  ::inet_pton(AF_INET, options_.address.c_str(), &own.sin_addr);
  // If the port cannot be bound, nothing is sent and algo_sent_ stays as it was.
  if (::bind(u, reinterpret_cast<sockaddr*>(&own), sizeof(own)) == 0) {
    for (size_t i = 0; i < pieces.size(); ++i) {
      ::sendto(u, pieces[i].data(), pieces[i].size(), 0, reinterpret_cast<const sockaddr*>(&host), sizeof(host));
      // A wire paces a burst; loopback does not.
      if (i % 32 == 31) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ++algo_sent_;
  }
  ::close(u);
}

void BriselFake::udpLoop() {
  while (running_) {
    pollfd p{udp_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(udp_fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string ip;
    // Datagrams that are neither a search nor a set request for this camera id get no answer.
    if (bw::isBsGet(buf, static_cast<size_t>(n))) {
      auto answer = bw::buildBsGetAnswer(options_.camera_id, options_.address, options_.mac);
      replyUdp(std::string(answer.begin(), answer.end()), from);
    } else if (bw::matchBsSet(buf, static_cast<size_t>(n), options_.camera_id, ip)) {
      std::string answer;
      {
        std::lock_guard<std::mutex> g(mu_);
        // The requested address is only recorded; the fake keeps using options_.address.
        setip_requests_.push_back(ip);
        answer = setip_answer_;
      }
      replyUdp(answer, from);
    }
  }
}

void BriselFake::replyUdp(const std::string& answer, const sockaddr_in& to) {
  // From the camera's own address, as a real camera answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks one. A separate socket is needed because udp_fd_ is
  // bound to any address and would not fix the source address.
  sockaddr_in own{};
  own.sin_family = AF_INET;
  ::inet_pton(AF_INET, options_.address.c_str(), &own.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof(own)) == 0)
    ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  ::close(fd);
}

}  // namespace ovemu
