// Brisel set-IP broadcast, file upload over the file channel, firmware
// streaming on the command channel and the quality-sign memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "brisel_wire.h"
#include "common.h"
#include "feature_ids.h"
#include "interface_brisel.h"
#include "socket_tcp.h"
#include "spdlog_stream.h"

namespace ZTAPI {

using namespace feature;

namespace {
// Half a second, used as both the send and the receive timeout of the set-IP socket, so its wait
// loop wakes often enough to check its own deadline.
constexpr int kTimeoutFindUs = 500000;
constexpr uint16_t kFilePort = 9900;
constexpr size_t kFirmwarePiece = 4096;

// Network-order address of a dotted text; false when it is not one.
bool parseIpv4(const std::string& text, uint32_t& out) {
  // `out` is written only on success, so a caller that starts it at 0 still has 0 after a text
  // that does not parse.
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out = a.s_addr;
  return true;
}
}  // namespace

// Broadcasts the new address and then listens for about two seconds. Only a reply other than "0"
// from the device fails the call; silence counts as success. The four unnamed strings are ignored,
// and `dev_info.ip` keeps the old address. The feature mutex is held for the whole wait, so other
// threads that need it block that long.
int InterfaceBrisel::SetCameraInfo(std::string new_ip, std::string, std::string, std::string, std::string,
                                   std::string camera_id) {
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  if (!CheckIP(new_ip.c_str())) {
    setError("Invalid Input IP.");
    LOG_E << m_log_prefix << "Invalid Input IP.";
    return OV_E_INPUT_ILLEGAL;
  }
  // An open camera keeps its id and local address. A closed one takes the given id and the first
  // local address found, even when the call then returns early because the IP is unchanged.
  if (!IsOpened()) {
    dev_info.cameraid = camera_id;
    std::vector<std::string> locals;
    getLocalIpList(locals);
    if (!locals.empty()) dev_info.localip = locals.front();
  }
  if (dev_info.ip == new_ip) return OV_SUCCESS;
  LOG_W << m_log_prefix << "will set new ip " << new_ip;
  touch();
  std::vector<uint8_t> datagram = ovwire::brisel::buildBsSet(dev_info.cameraid, new_ip);

  const char* label = "Socket Descriptor: ";
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  timeval tv{0, kTimeoutFindUs};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  uint32_t local_addr = 0;
  // The port stays 0, so the system picks one. A local address that does not parse binds to all
  // interfaces instead.
  local.sin_addr.s_addr = parseIpv4(dev_info.localip, local_addr) ? local_addr : htonl(INADDR_ANY);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(ovwire::brisel::kPort);
  // The limited broadcast address reaches devices on the local link whatever their subnet; sending
  // to it is refused unless SO_BROADCAST is set, as done below.
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  bool ok = fd >= 0;
  // The comma operator sets `label` before each call, and a cleared `ok` skips the later steps, so
  // on failure `label` names the step that failed and `errno` is still the one it left.
  if (ok && (label = "Set Reuse: ", ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)) ok = false;
  if (ok && (label = "Set Socket: ", ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0 ||
                                         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0 ||
                                         ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0))
    ok = false;
  if (ok && (label = "Bind ip: ", ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)) ok = false;
  if (ok && (label = "Send Broadcast: ",
             ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0))
    ok = false;
  if (!ok) {
    setErrnoText(label, errno);
    LOG_E << m_log_prefix << errorText();
    failPause();
    if (fd >= 0) ::close(fd);
    return OV_E_NETWORK_ERROR;
  }
  LOG_I << m_log_prefix << "send " << std::string(datagram.begin(), datagram.end()) << " from " << fd;

  // Only the device itself, at its old or its new address, may answer.
  uint32_t old_addr = 0, new_addr = 0;
  bool has_old = parseIpv4(dev_info.ip, old_addr);
  parseIpv4(new_ip, new_addr);
  const int64_t sent_at = nowNs();
  // The limit is tested only between receives: one begun at 1.9 s with no data ends near 2.4 s.
  // Timeouts and receive errors both just go round again.
  while (nowNs() - sent_at <= 1999999999) {
    char buf[1025] = {};
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    // At most 1024 of the 1025 zeroed bytes are filled, so the text below is terminated.
    ssize_t n = ::recvfrom(fd, buf, 1024, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    if (!(from.sin_addr.s_addr == new_addr || (has_old && from.sin_addr.s_addr == old_addr))) {
      LOG_W << m_log_prefix << "ignore set-ip reply from " << inet_ntoa(from.sin_addr);
      continue;
    }
    std::string text(buf);
    LOG_I << m_log_prefix << "receive " << text << " from " << dev_info.localip;
    // "0" does not end the wait: a different reply arriving later in the window still fails the
    // call.
    if (text == "0") continue;
    setError(text);
    LOG_E << m_log_prefix << "Device SetIp receive response: " << text;
    failPause();
    ::close(fd);
    return OV_E_DEVICE_ERROR;
  }
  LOG_W << m_log_prefix << "Set IP Success, new ip:" << new_ip;
  ::close(fd);
  return OV_SUCCESS;
}

int InterfaceBrisel::UpLoadFiles(const std::vector<std::string>& files, OV_UPLOAD_FILE_TYPE type) {
  if (type != 3 && type != 35) return OV_E_NOT_SUPPORT;
  if (dev_info.internal_id.empty()) getDevIntenalId(dev_info.ip, dev_info.type, dev_info.internal_id);
  LOG_I << dev_info.internal_id << " begin upload_tcp_file, type:" << type;
  for (const std::string& path : files) upload_tcp_file(path, type, 0);
  return OV_SUCCESS;
}

// Opens a separate TCP connection for each file, apart from the command channel, and turns the
// result of SendFile into an API code through the table. For example, -5 logs the md5sum text and
// returns OV_E_CRC_CHECK_FAILED; a value not listed gives OV_ERROR with no log line.
int InterfaceBrisel::upload_tcp_file(const std::string& path, int file_type, int argument) {
  SocketTcp socket;
  int local_port = 0, remote_port = kFilePort;
  if (!socket.InitWithBindConn(dev_info.localip, dev_info.ip, local_port, remote_port, 3000)) {
    LOG_E << dev_info.internal_id << " init tcp_file_socket error";
    return OV_E_NETWORK_ERROR;
  }
  int rc = socket.SendFile(path.c_str(), file_type, argument);
  static const struct {
    int result;
    const char* text;
    int code;
  } table[] = {{-1, " tcp file transmission input param illegal, file_type:", OV_E_FILE_INVALID},
               {-2, " tcp file transmission send failed, file_type:", OV_E_NETWORK_ERROR},
               {-3, " tcp file transmission receive rsp network error, file_type:", OV_E_NETWORK_ERROR},
               {-4, " tcp file transmission receive rsp msg not match, file_type:", OV_E_DEVICE_ERROR},
               {-5, " tcp file transmission md5sum error, file_type:", OV_E_CRC_CHECK_FAILED},
               {-6, " tcp file transmission socket has not connected, file_type:", OV_ERROR},
               {-7, " tcp file format error or can't open, file_type:", OV_E_FILE_INVALID}};
  if (rc == 0) return OV_SUCCESS;
  for (const auto& t : table) {
    if (t.result != rc) continue;
    LOG_E << dev_info.internal_id << t.text << file_type;
    return t.code;
  }
  return OV_ERROR;
}

// The exchange runs in a fixed order: command, reply, four-byte file size, reply, file bytes,
// final reply. `exchange` lives until the method returns, so it spans the whole transfer. The file
// is checked and opened before the command goes out, so a bad path leaves the device untouched.
int InterfaceBrisel::FirmwareUpgrade(const std::string& path) {
  CommandLock exchange;
  int rc = check(0, true, exchange);
  if (rc != OV_SUCCESS) {
    failPause();
    return rc;
  }
  // The extension runs from the last dot and is compared in lower case: "FW.ZIP" gives ".zip" and
  // passes, while a path without a dot gives an empty text and is refused.
  size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != ".bin" && ext != ".zip") {
    setError("File Format Error");
    LOG_E << m_log_prefix << "File Format Error";
    return OV_E_FILE_INVALID;
  }
  // Only messages use this copy; the file is opened by the path as given.
  std::string shown = path;
  std::replace(shown.begin(), shown.end(), '\\', '/');
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    setError("Open File " + shown + " Error");
    LOG_E << m_log_prefix << errorText();
    return OV_E_FILE_INVALID;
  }
  LOG_W << m_log_prefix << "Load Update File " << shown;
  uint8_t length[4];
  ovwire::brisel::putLe32(length, static_cast<uint32_t>(getFileSize(file)));
  if ((rc = SendCmd(OV_STRING_FIRMWARE_NAME)) != OV_SUCCESS || (rc = RevCmd()) != OV_SUCCESS) return rc;
  if ((rc = SendData(length, 4)) != OV_SUCCESS) {
    failPause();
    return rc;
  }
  if ((rc = RevCmd()) != OV_SUCCESS) return rc;
  std::vector<char> piece(kFirmwarePiece);
  // A short read ends the loop after its bytes are sent: 10000 bytes go out as 4096, 4096 and
  // 1808. With an exact multiple of 4096, the last read yields 0 bytes and sends nothing.
  while (file) {
    file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    size_t n = static_cast<size_t>(file.gcount());
    size_t sent = 0;
    while (sent < n) {
      // send() may accept only part of the piece, so `sent` marks where the next call resumes.
      // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE that
      // would end the process.
      ssize_t s = ::send(sock_fd.load(), piece.data() + sent, n - sent, MSG_NOSIGNAL);
      if (s > 0) {
        sent += static_cast<size_t>(s);
        continue;
      }
      int err = errno;
      setErrnoText("Send File: ", err);
      // Nothing was accepted in these cases, so the same bytes are tried again.
      if (s < 0 && (err == EAGAIN || err == EINTR)) {
        LOG_I << m_log_prefix << errorText();
        continue;
      }
      LOG_E << m_log_prefix << errorText();
      link_error = true;
      return OV_E_NETWORK_ERROR;
    }
    touch();
  }
  file.close();
  if ((rc = RevCmd()) != OV_SUCCESS) return rc;
  LOG_W << m_log_prefix << "File Transfer Finished! Wait Reconnect...";
  // The device restarts; the heartbeat finds the link gone and reconnects.
  int fd = sock_fd.exchange(-1);
  // The atomic exchange hands the descriptor to one taker only, which prevents a double close; -1
  // means it was already taken.
  if (fd != -1) ::close(fd);
  LOG_W << m_log_prefix << "Update Done";
  return OV_SUCCESS;
}

// Mode 0 points `*data` into the text kept by GetStringValue, without a copy, so the caller must
// not free it. Any other mode reads the block, overlays `length` bytes at `offset` and writes it
// all back: offset 10 with length 4 changes bytes 10 to 13 only.
int InterfaceBrisel::OperCustomMem(int mode, unsigned offset, unsigned char** data, unsigned& length, bool) {
  // The sum is formed in 64 bits because in 32 bits offset 0xFFFFFFFF plus length 2 would wrap to
  // 1 and pass.
  if (static_cast<uint64_t>(offset) + length > ovwire::brisel::kTextBlock) return OV_ERROR;
  if (data == nullptr) return OV_E_INPUT_ILLEGAL;
  char* kept = nullptr;
  int rc = GetStringValue(OV_STRING_QUALITY_SIGN, &kept);
  if (mode == 0) {
    if (rc == OV_SUCCESS) *data = reinterpret_cast<unsigned char*>(kept) + offset;
    return rc;
  }
  if (rc != OV_SUCCESS) return rc;
  if (length > 0 && *data == nullptr) return OV_E_INPUT_ILLEGAL;
  char block[ovwire::brisel::kTextBlock + 1] = {};
  // The last byte of the block is not copied and stays zero unless the caller's data covers it.
  std::memcpy(block, kept, ovwire::brisel::kTextBlock - 1);
  if (length > 0) std::memcpy(block + offset, *data, length);
  // The whole block goes out, zero bytes included.
  std::lock_guard<std::recursive_mutex> g(feature_mutex);
  // Taken after the feature mutex, the same order as in Stop(); reversing it in one place could
  // deadlock the two.
  CommandLock exchange;
  rc = check(OV_STRING_QUALITY_SIGN, true, exchange);
  if (rc != OV_SUCCESS) {
    failPause();
    return rc;
  }
  return setExchange(OV_STRING_QUALITY_SIGN, block, ovwire::brisel::kTextBlock);
}

}  // namespace ZTAPI
