// Whole files between host and camera: single uploads and downloads over the
// TCP file channel, uploads of file lists by kind, the firmware upgrade, and
// the Nok6 parameter and firmware blocks over UDP.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "config.h"
#include "device_gige.h"
#include "nok6_wire.h"
#include "ov_zip.h"
#include "socket_tcp.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {
constexpr int kFileChannelPort = 9900;
// This register is written with 1 once a kind 4 package has reached the camera, as the last step
// of upload_files.
constexpr uint32_t kAvoidSetRet = 0x10000060;

// The size test has to come first: for an s shorter than tail the subtraction would wrap around
// and compare would throw std::out_of_range.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Directory part of a path: before the last '/', else the last '\', else "./".
std::string dirOf(const std::string& path) {
  size_t p = path.find_last_of('/');
  if (p == std::string::npos) p = path.find_last_of('\\');
  return p == std::string::npos ? std::string("./") : path.substr(0, p);
}
}  // namespace

// Connects the SocketTcp owned by the caller. Each transfer passes a fresh local one, so no two
// transfers share a connection.
bool DeviceGige::open_tcp_file(SocketTcp& tcp) {
  int local_port = 0, remote_port = kFileChannelPort;
  return tcp.InitWithBindConn(device_info.localip, device_info.ip, local_port, remote_port, 3000);
}

// Sends one file under the channel's own type number. A failed connection gives
// OV_E_NETWORK_ERROR, while the outcome of SendFile is translated by file_channel_state.
int DeviceGige::upload_tcp_file(const std::string& path, int file_type, int index) {
  SocketTcp tcp;
  if (!open_tcp_file(tcp)) {
    LOG_E << id() << " init tcp_file_socket error";
    return OV_E_NETWORK_ERROR;
  }
  return file_channel_state(tcp.SendFile(path.c_str(), file_type, index), file_type);
}

// Maps the caller's kind to the channel's file type and the extension of the saved file, then
// receives into that file. An unknown kind is refused before a connection is made.
int DeviceGige::download_file(const char* name, int kind, int index, bool raw) {
  if (name == nullptr) {
    LOG_E << id() << " file_name is NULL";
    return OV_E_INPUT_ILLEGAL;
  }
  int file_type;
  const char* ext;
  switch (kind) {
    case 15: file_type = 15, ext = ".bin"; break;
    case 4002: file_type = 7, ext = ".zip"; break;
    case 4101: file_type = 8, ext = ".zip"; break;
    case 4102: file_type = 6, ext = ".csv"; break;
    case 4103: file_type = 12, ext = ".bin"; break;
    case 4105: file_type = 13, ext = ".zip"; break;
    case 4108: file_type = 9, ext = ".bin"; break;
    default:
      LOG_E << id() << " not support file_type:" << kind << " error when download_file";
      return OV_E_FILE_INVALID;
  }
  std::string target(name);
  // The extension is added only when it is absent: for kind 4102 both "map" and "map.csv" end up
  // as "map.csv". The comparison is case-sensitive, so "map.CSV" becomes "map.CSV.csv".
  if (!endsWith(target, ext)) target += ext;
  SocketTcp tcp;
  if (!open_tcp_file(tcp)) {
    LOG_E << id() << " init tcp_file_socket error, localip:" << device_info.localip << " remoteip:" << device_info.ip;
    return OV_E_NETWORK_ERROR;
  }
  // A raw receive uses neither file_type nor index. The kind then only decides the extension, the
  // error text and the unpacking below.
  int r = raw ? tcp.RecvRawImageV21(target.c_str(), 0, 8000) : tcp.RecvFile(target.c_str(), file_type, index, 8000);
  if (r != 0) {
    // The value -2 is reported as a network error here; other failures go through
    // file_channel_state as they do for uploads.
    if (r == -2) {
      LOG_E << id() << " tcp file transmission recv failed, file_type:" << file_type;
      return OV_E_NETWORK_ERROR;
    }
    return file_channel_state(r, file_type);
  }
  // File type 12 (kind 4103) is saved as .bin but unpacked as a zip archive into the directory
  // that holds it. A failed extraction is logged and the call still returns OV_SUCCESS, so the
  // return value speaks for the transfer alone.
  if (file_type == 12) {
    int z = ovzip::zip_extract(target.c_str(), dirOf(target).c_str());
    if (z != 0) LOG_E << id() << " zip_extract error, ret:" << z;
  }
  return OV_SUCCESS;
}

// Takes the channel's file type directly, without the kind mapping of download_file, and uses the
// path exactly as given. All failures collapse into false.
bool DeviceGige::fetch_files(const std::string& path, int file_type) {
  SocketTcp tcp;
  if (!open_tcp_file(tcp)) {
    LOG_E << id() << " init tcp_file_socket error";
    return false;
  }
  return tcp.RecvFile(path.c_str(), file_type, 0, 8000) == 0;
}

// Picks the transport by device type first: type 4002 is handled completely in its own branch and
// never reaches the TCP check. The remaining devices need support_tcp_file, and their files go up
// either bundled in one zip or one by one.
int DeviceGige::upload_files(const std::vector<std::string>& files, int kind) {
  // Each counter belongs to one message on one thread. The failing and the passing path hand the
  // same counter to OV_REPEAT_FAIL and OV_REPEAT_OK, so a new check needs a counter of its own.
  static thread_local int not_open = 0, empty_list = 0;
  LOG_I << id() << " begin upload_files, type:" << kind;
  if (!is_opened) {
    OV_REPEAT_FAIL(not_open, id() << " upload_files failed, device not open");
    return OV_E_DEVICE_NOT_CONNECTED;
  }
  OV_REPEAT_OK(not_open, id() << " upload_files failed, device not open");
  if (files.empty()) {
    OV_REPEAT_FAIL(empty_list, id() << " upload_files failed, file list is empty");
    return OV_E_FILE_INVALID;
  }
  OV_REPEAT_OK(empty_list, id() << " upload_files failed, file list is empty");
  if (device_info.type == 4002) {
    if (kind == 2) {
      // Stops at the first failure. Files sent before it stay sent, so an error can leave the list
      // partly applied.
      for (const auto& f : files) {
        int r = update_nok6_param_file(f, 1);
        if (r != OV_SUCCESS) return r;
      }
      return OV_SUCCESS;
    }
    if (kind == 3 || kind == 35) {
      // Only the first file is read. Its text goes to operate_camera_intr with 0 for kind 3 and 1
      // for kind 35.
      std::string text, path = files[0];
      // An unreadable file must not become an empty calibration on the device.
      if (Config::getInstance()->OperateFileString(text, path, false) != 0) {
        LOG_E << id() << " read calibration file failed, file:" << path;
        return OV_E_FILE_INVALID;
      }
      return operate_camera_intr(text, kind == 3 ? 0 : 1, false);
    }
    LOG_E << id() << " not support this operator, type:" << kind << " files count:" << files.size();
    return OV_W_NOT_SUPPORT;
  }
  if (!attribute.support_tcp_file) {
    LOG_E << id() << "  please upgrade device firmware version after 20230608";
    return OV_E_DEVICE_NEED_UPDATE;
  }
  if (kind == 11 && files[0].find(".bin") == std::string::npos) {
    LOG_E << id() << " only support upload map file that prefex .bin";
    return OV_E_INPUT_ILLEGAL;
  }
  int result = OV_SUCCESS;
  // These three kinds travel as a single zip, built under ./data/ relative to the working
  // directory. The name is fixed for each kind, so a later upload of that kind uses the same path
  // again. The mkdir result is ignored because the directory may already exist.
  if (kind == 0 || kind == 1 || kind == 4) {
    mkdir("./data/", 0775);
    std::string package = std::string("./data/") + (kind == 0 ? "high.zip" : kind == 1 ? "low.zip" : "obstracle.zip");
    LOG_I << id() << " begin zip_create, type:" << kind << " file_num:" << files.size();
    // The vector holds pointers into the strings of files, which stay valid because the list is
    // not changed before zip_create returns.
    std::vector<const char*> names;
    for (const auto& f : files) names.push_back(f.c_str());
    if (ovzip::zip_create(package.c_str(), names.data(), names.size()) != 0) {
      LOG_E << id() << "  zip_create error before upload file";
      return OV_ERROR;
    }
    LOG_I << id() << " begin upload_tcp_file, type:" << kind << " file_num:" << files.size();
    result = upload_tcp_file(package, kind, 0);
  } else {
    LOG_I << id() << " begin upload_tcp_file, type:" << kind;
    for (const auto& f : files) result = upload_tcp_file(f, kind, 0);
  }
  LOG_I << id() << " after upload_tcp_file, type:" << kind;
  if (result != OV_SUCCESS) return result;
  // The register is written only after the package was accepted, and the result of that write
  // becomes the result of the whole call.
  if (kind == 4) return gvcp->setreg<unsigned int>(kAvoidSetRet, 1, GVCP::request_time_out);
  return OV_SUCCESS;
}

// Mode 1 sends a parameter file, any other mode a firmware file. All datagrams are built before
// the socket is opened, so a file that fails the checks causes no traffic. Then start, pieces and
// end go out in turn, each waiting for its answer.
int DeviceGige::update_nok6_param_file(const std::string& path, int mode) {
  namespace nk = ovwire::nok6;
  // The dot is part of the extension and case matters: "a.bin" gives ".bin" and passes, while
  // "a.BIN" or a name without a dot is refused.
  size_t dot = path.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot);
  if (ext != ".bin" && ext != ".zip" && ext != ".bit" && ext != ".hex") {
    LOG_E << id() << " file format illegal, file_name:" << path;
    return OV_E_FILE_INVALID;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    LOG_E << id() << " file open failed, file_name:" << path;
    return OV_E_FILE_INVALID;
  }
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> bytes;
  nk::Start start;
  if (mode == 1) {
    bytes.assign(raw.begin(), raw.end());
    // A parameter file must begin with the byte 1, and its second byte is the block id, or 0 if
    // the file has only one byte. Both bytes are still sent as part of the data.
    if (bytes.empty() || bytes[0] != 1) {
      LOG_E << id() << " not param file, file_name:" << path;
      return OV_E_FILE_INVALID;
    }
    start.type = nk::kTypeParam;
    start.block_id = bytes.size() > 1 ? bytes[1] : 0;
    LOG_I << id() << " file total size:" << bytes.size() << " buffer[0]:" << int(bytes[0])
          << " blockid:" << start.block_id;
  } else {
    size_t digits = 0;
    // Firmware is hex text and is decoded before sending. The size and checksum below therefore
    // describe the decoded bytes, not the file on disk.
    bytes = nk::hexTextToBytes(raw, digits);
    start.type = nk::kTypeFirmware;
    start.block_id = nk::kFirmwareBlockId;
    OV_LOG_RAW(LOG_INFO) << id() << "file total size:" << bytes.size() << " byteBeenRead:" << digits
                         << " effective_num:" << bytes.size();
  }
  start.size = static_cast<uint32_t>(bytes.size());
  start.checksum = nk::checksum(bytes.data(), bytes.size());
  LOG_I << id() << " file checksum:" << start.checksum;
  std::vector<uint8_t> start_request = nk::buildStart(start);
  std::vector<std::vector<uint8_t>> pieces = nk::splitPieces(bytes.data(), bytes.size());
  std::vector<uint8_t> end_request = nk::buildEnd(mode == 1 ? nk::kEndParam : nk::kEndFirmware);

  SocketUdp udp;
  int local_port = nok6_port, remote_port = nok6_port;
  if (!udp.InitWithBindConn(device_info.localip, device_info.ip, local_port, remote_port, 1000)) {
    LOG_E << id() << " InitWithBindConn failed";
    return OV_E_NETWORK_ERROR;
  }
  // An empty reply becomes -1. The steps below treat a negative code as no usable answer, 0 as
  // accepted and any other value as a refusal.
  auto request = [&](const std::vector<uint8_t>& d, unsigned wait, std::string& reply) {
    reply = udp.DoRequest(d.data(), static_cast<unsigned>(d.size()), wait, 1472);
    return reply.empty() ? -1 : nk::replyCode(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
  };
  // Shared exit for every failure once the socket is connected, so that each of them closes it.
  auto fail = [&]() {
    udp.CloseSock();
    return OV_E_NETWORK_ERROR;
  };
  std::string reply;
  // The start and end requests wait far longer (100000 and 150000) than the pieces (1000).
  int code = request(start_request, 100000, reply);
  if (code < 0) {
    LOG_E << id() << " recv start response timeout";
    return fail();
  }
  if (code != 0) {
    LOG_E << id() << " recv start response code failed, start_rspcode:" << code;
    return fail();
  }
  // Sends all pieces but the last: with three pieces the loop sends 0 and 1, and the request after
  // it sends 2 with its own log texts. Nothing is sent again, so one lost answer ends the
  // transfer.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    code = request(pieces[i], 1000, reply);
    if (code < 0) {
      LOG_E << id() << " recv mid failed, pck_index:" << i;
      return fail();
    }
    if (code != 0) {
      LOG_E << id() << " recv mid response failed, pck_index:" << i;
      return fail();
    }
  }
  code = request(pieces.back(), 1000, reply);
  if (code != 0) {
    if (code < 0)
      LOG_E << id() << " recv remain response failed";
    else
      LOG_E << id() << " recv remain response code failed";
    return fail();
  }
  code = request(end_request, 150000, reply);
  if (code < 0) {
    LOG_E << id() << " recv end response failed";
    return fail();
  }
  if (code != 0) {
    LOG_E << id() << " recv end response code failed, end_response_code:" << code;
    return fail();
  }
  udp.CloseSock();
  LOG_I << id() << " all data and cmd transmission success.";
  // Blocks the calling thread for nok6_settle_s seconds after the last answer, so success is
  // reported only after this pause.
  std::this_thread::sleep_for(std::chrono::seconds(nok6_settle_s));
  if (mode == 1)
    LOG_W << id() << " param file send success";
  else
    LOG_W << id() << " upgrade success";
  return OV_SUCCESS;
}

// Type 4002 takes the UDP path with mode 0. Other devices need two steps: upload the file as type
// 5, then set capability 4003 to 1.
int DeviceGige::firmwareupgrade(const std::string& path) {
  static thread_local int not_open = 0;
  if (!is_opened) {
    OV_REPEAT_FAIL(not_open, id() << " firmwareupgrade failed, device not open");
    return OV_E_DEVICE_NOT_CONNECTED;
  }
  OV_REPEAT_OK(not_open, id() << " firmwareupgrade failed, device not open");
  if (device_info.type == 4002) return update_nok6_param_file(path, 0);
  if (!attribute.support_tcp_file) {
    LOG_E << id() << " please upgrade device firmware version after 20230608 by x64 sdk";
    return OV_E_DEVICE_NEED_UPDATE;
  }
  int r = upload_tcp_file(path, 5, 0);
  if (r != OV_SUCCESS) return r;
  // Runs only after a successful upload. If it fails, the error is returned although the file is
  // already on the device.
  r = enabled_capability(4003, static_cast<uint32_t>(1));
  if (r != OV_SUCCESS)
    LOG_E << id() << " upload file to device success, but set register failed";
  else
    LOG_W << id() << " firmwareupgrade success, OV_STRING_FIRMWARE_NAME:" << path;
  return r;
}

}  // namespace ZTAPI
