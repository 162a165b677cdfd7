// A file download from a GigE-class camera as a host asks for it
// (InterfaceGige::GetFileFromDeviceByTcp, which has the device download it:
// the kind's file type and extension, the file channel to the camera's port
// 9900, the file-channel or the chunked raw-image receive, the map package's
// extraction), against a camera on a loopback address of the process's own
// that says what the input says. A fresh interface, device, connection,
// folder and request id per input.
// Input: byte 0: bits 0-2 the kind (one of the seven the device knows, or 7:
// one it does not), bit 3 the raw-image receive, bit 4 the name already ends
// in the kind's extension; then the camera's turns, each after its 2-byte
// little-endian length. The first two turns go out once the host has taken
// what came before (the host reads them by single receives), the rest at
// once; then the camera closes.
// Checks: a kind the device does not know fails with an invalid file and no
// connection; otherwise the camera was asked for the kind's file type, the
// result is one of the file channel's, and the file (the name with the
// extension once) exists exactly when the download succeeded; a file-channel
// download that succeeded is a file of the length and MD5 (OpenSSL's) the
// camera's header announced.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "device_gige.h"
#include "file_channel_wire.h"
#include "fuzz_md5.h"
#include "fuzz_quiet.h"
#include "fuzz_seeds.h"
#include "fuzz_tcp_camera.h"
#include "fuzz_udp_peer.h"
#include "interface_gige.h"
#include "ov_fuzz_tmp.h"
#include "socket_tcp.h"

namespace ZTAPI {
struct DeviceGigeTestAccess {
  static bool& opened(DeviceGige& d) { return d.is_opened; }
};
}  // namespace ZTAPI

namespace {

namespace fc = ovwire::filechan;

constexpr uint32_t kReqId = 7;  // the request id the seeds answer
constexpr int kFilePort = 9900;

struct Kind {
  int kind;
  int file_type;
  const char* ext;
};
const Kind kKinds[8] = {{15, 15, ".bin"},  {4002, 7, ".zip"},  {4101, 8, ".zip"}, {4102, 6, ".csv"},
                        {4103, 12, ".bin"}, {4105, 13, ".zip"}, {4108, 9, ".bin"}, {4001, -1, ""}};

[[noreturn]] void Fail(const char* what, int rc) {
  std::fprintf(stderr, "%s (result %d)\n", what, rc);
  std::abort();
}

uint32_t le32(const std::string& s, size_t at) { return fc::le32(reinterpret_cast<const uint8_t*>(s.data()) + at); }

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<fuzzcam::Seed> seeds() {
  auto rsp = [](uint32_t type, uint32_t code) {
    uint8_t r[fc::kRspSize];
    fc::buildRsp({kReqId, type, 0, code}, r);
    return std::string(reinterpret_cast<char*>(r), sizeof(r));
  };
  auto head = [](uint32_t file_type, const std::string& content) {
    fc::FileHead h;
    h.reqid = kReqId;
    h.file_type = file_type;
    h.file_length = content.size();
    h.md5 = fuzzcam::Md5Hex(content);
    const std::vector<uint8_t> b = fc::buildFileHead(h);
    return std::string(b.begin(), b.end());
  };
  auto piece = [](const std::string& content) {
    std::string d(fc::kDataHeadSize, '\0');
    for (int i = 0; i < 4; ++i) {
      d[i] = static_cast<char>(kReqId >> (8 * i));
      d[4 + i] = static_cast<char>(fc::kMsgData >> (8 * i));
      d[12 + i] = static_cast<char>(content.size() >> (8 * i));
    }
    return d + content;
  };
  auto download = [&](int choice, const std::string& content) {
    const Kind& k = kKinds[choice];
    return std::string(1, static_cast<char>(choice)) +
           fuzzcam::Framed(rsp(fc::kMsgDownload, 0) + head(k.file_type, content)) + fuzzcam::Framed(piece(content));
  };
  std::vector<fuzzcam::Seed> out;
  for (int choice = 0; choice < 7; ++choice)
    out.push_back({"whole_kind_" + std::to_string(choice), download(choice, "file bytes " + std::to_string(choice))});
  out.push_back({"named_with_extension", std::string(1, char(1 | 16)) + download(1, "zz").substr(1)});
  out.push_back({"unknown_kind", std::string(1, char(7)) + fuzzcam::Framed(rsp(fc::kMsgDownload, 0))});
  out.push_back({"refused", std::string(1, char(0)) + fuzzcam::Framed(rsp(fc::kMsgDownload, 5))});
  out.push_back({"short_file", download(3, "abcdef").substr(0, 40)});
  out.push_back({"raw_header_only", std::string(1, char(8)) + fuzzcam::Framed(std::string("TFP2", 4))});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcam::WriteSeedsIfAsked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (size < 1) return 0;
  const Kind& kind = kKinds[data[0] & 7];
  const bool raw = data[0] & 8;
  const bool named = data[0] & 16;
  const std::vector<std::string> turns = fuzzcam::Turns(data + 1, size - 1);
  static const std::string camera_ip = fuzzcam::OwnLoopback(1);
  static fuzzcam::Listener listener(ntohl(fuzzcam::LoopbackAddress(camera_ip, kFilePort).sin_addr.s_addr), kFilePort);

  const std::string dir = ov_fuzz::FreshDir("download");
  const std::string name = dir + "/file" + (named ? kind.ext : "");
  const std::string target = dir + "/file" + kind.ext;
  ZTAPI::SocketTcp::reqid_ = kReqId;
  int rc;
  std::string asked;
  bool connected;
  {
    ZTAPI::InterfaceGige gige;
    int32_t type = 1005;
    gige.m_device.reset(new ZTAPI::DeviceGige(type, 0));
    gige.m_device->info().ip = camera_ip;
    gige.m_device->info().localip = "127.0.0.1";
    ZTAPI::DeviceGigeTestAccess::opened(*gige.m_device) = true;
    fuzzcam::TurnCamera cam;
    if (!cam.Accept(listener, turns, 2)) Fail("no camera", 0);
    rc = gige.GetFileFromDeviceByTcp(kind.kind, name.c_str(), raw);
    cam.Finish();
    connected = cam.Connected();
    asked = cam.Received();
    ZTAPI::DeviceGigeTestAccess::opened(*gige.m_device) = false;
  }

  const bool have = exists(target);
  if (kind.file_type < 0) {
    if (rc != OV_E_FILE_INVALID || connected || have) Fail("an unknown kind was downloaded", rc);
    return 0;
  }
  if (!connected) Fail("the camera was never asked", rc);
  if (!raw && (asked.size() < fc::kBeginSize || le32(asked, 4) != fc::kMsgDownload ||
               le32(asked, 12) != static_cast<uint32_t>(kind.file_type)))
    Fail("the camera was not asked for the kind's file type", rc);
  static const int kResults[] = {OV_SUCCESS,           OV_E_FILE_INVALID, OV_E_NETWORK_ERROR, OV_E_DEVICE_ERROR,
                                 OV_E_CRC_CHECK_FAILED, OV_ERROR};
  if (std::find(std::begin(kResults), std::end(kResults), rc) == std::end(kResults)) Fail("an unknown result", rc);
  if (have != (rc == OV_SUCCESS)) Fail("the file is there exactly when the download succeeded", rc);
  if (named && exists(target + kind.ext)) Fail("the extension was added twice", rc);
  if (rc != OV_SUCCESS || raw) return 0;
  std::ifstream in(target, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The header is in the first turn after the 16-byte answer.
  fc::FileHead head;
  const std::string& first = turns.at(0);
  if (first.size() < fc::kRspSize || !fc::parseFileHead(reinterpret_cast<const uint8_t*>(first.data()) + fc::kRspSize,
                                                        first.size() - fc::kRspSize, head))
    return 0;  // the header came in pieces: nothing more to compare
  if (bytes.size() != head.file_length || fuzzcam::Md5Hex(bytes) != head.md5) Fail("the file is not the one announced", rc);
  return 0;
}
