// The Nok6 block exchange over UDP as the uploads drive it: a parameter file
// through DeviceGige::upload_files (kind 2), a firmware text through
// firmwareupgrade, of an opened Nok6 camera whose block port is answered by
// a camera peer on a loopback address of this process's own. A fresh device
// and file per input.
// Input: byte 0: bit 0 firmware (else parameters); bytes 1-2 the file's
// length (little-endian, cut at the input's end), the file; then the
// camera's answers (fuzz_udp_peer.h datagrams, each cut to 2048 bytes), one
// per request in turn, an empty one (no answer) once they are used up.
// Checks: the result is what a reading of the answers here says (each
// request needs an answer of at least 6 bytes whose bytes 4-5 are zero; a
// parameter file must start with byte 1), and the camera received exactly
// the requests up to the first that failed: the start request (type, size,
// block id, the checksum by its definition), the data in 960-byte pieces
// numbered from 0 (the last one short, possibly empty), the end request.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device_gige.h"
#include "fuzz_answer_camera.h"
#include "fuzz_quiet.h"
#include "fuzz_seeds.h"
#include "nok6_wire.h"
#include "ov_fuzz_tmp.h"

namespace ZTAPI {
struct DeviceGigeTestAccess {
  static bool& opened(DeviceGige& d) { return d.is_opened; }
};
}  // namespace ZTAPI

namespace {

namespace nk = ovwire::nok6;
constexpr size_t kAnswerMost = 2048;

// Hexadecimal digits of a firmware text, two to a byte (an odd last one
// the high half of a byte); everything else is skipped.
std::vector<uint8_t> hexBytes(const std::string& text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) out.push_back(static_cast<uint8_t>(high << 4));
  return out;
}

void putBe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The requests of an upload of `data`, in order.
std::vector<std::vector<uint8_t>> expectedRequests(const std::vector<uint8_t>& data, bool firmware) {
  std::vector<uint8_t> start = {0xEF, 0xEF, 0xFE, firmware ? nk::kTypeFirmware : nk::kTypeParam};
  putBe(start, static_cast<uint32_t>(data.size()), 4);
  putBe(start, firmware ? nk::kFirmwareBlockId : data.size() > 1 ? data[1] : 0, 2);
  putBe(start, nk::checksumBytewise(data.data(), data.size()), 4);
  std::vector<std::vector<uint8_t>> out{start};
  for (size_t at = 0, i = 0;; at += nk::kPieceData, ++i) {
    std::vector<uint8_t> piece;
    putBe(piece, static_cast<uint32_t>(i), 2);
    const size_t n = std::min(nk::kPieceData, data.size() - at);
    piece.insert(piece.end(), data.begin() + at, data.begin() + at + n);
    out.push_back(piece);
    if (n < nk::kPieceData) break;
  }
  out.push_back({0xEF, 0xEF, 0xFE, firmware ? nk::kEndFirmware : nk::kEndParam});
  return out;
}

std::vector<fuzzcam::Seed> seeds() {
  auto answers = [](size_t n, size_t refused_at = 99, uint16_t code = 5) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += fuzzcam::Framed(nk::buildReply(i == refused_at ? code : 0));
    return s;
  };
  auto file = [](bool firmware, const std::string& bytes) {
    return std::string{char(firmware), char(bytes.size() & 0xFF), char(bytes.size() >> 8)} + bytes;
  };
  std::string param(1920, '\x07');
  param[0] = 1;
  param[1] = 0x22;
  return {
      {"param_three_pieces", file(false, param) + answers(5)},
      {"param_short", file(false, std::string("\x01\x05xyz", 5)) + answers(3)},
      {"param_one_byte", file(false, std::string("\x01", 1)) + answers(3)},
      {"param_not_param", file(false, std::string("\x02\x05", 2)) + answers(3)},
      {"param_start_refused", file(false, std::string("\x01\x05", 2)) + answers(3, 0)},
      {"param_last_refused", file(false, param) + answers(5, 3, 0x100)},
      {"param_end_unanswered", file(false, std::string("\x01\x05", 2)) + answers(2)},
      {"firmware", file(true, "a1 B2 c\n") + answers(3)},
      {"firmware_end_refused", file(true, "0123456789abcdef") + answers(3, 2, 9)},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcam::WriteSeedsIfAsked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (size < 3) return 0;
  const bool firmware = data[0] & 1;
  const size_t length = std::min<size_t>(data[1] | (data[2] << 8), size - 3);
  const std::string text(reinterpret_cast<const char*>(data + 3), length);
  std::vector<std::vector<uint8_t>> answers;
  for (fuzzcam::Datagram& d : fuzzcam::SplitDatagrams(data + 3 + length, size - 3 - length, 64)) {
    if (d.bytes.size() > kAnswerMost) d.bytes.resize(kAnswerMost);
    answers.push_back(std::move(d.bytes));
  }

  static const std::string host_ip = fuzzcam::OwnLoopback(1), camera_ip = fuzzcam::OwnLoopback(2);
  static fuzzcam::AnswerCamera camera(camera_ip, 0, fuzzcam::OwnLoopback(3));
  const std::string path = ov_fuzz::FreshDir("nok6") + (firmware ? "/fw.hex" : "/param.bin");
  std::ofstream(path, std::ios::binary) << text;

  int32_t type = 1005;
  auto dev = std::make_unique<ZTAPI::DeviceGige>(type, 0);
  dev->info().type = 4002;
  dev->info().ip = camera_ip;
  dev->info().localip = host_ip;
  dev->nok6_port = static_cast<uint16_t>(camera.Port());
  dev->nok6_settle_s = 0;
  ZTAPI::DeviceGigeTestAccess::opened(*dev) = true;
  camera.Start(answers);
  const int r = firmware ? dev->firmwareupgrade(path) : dev->upload_files({path}, 2);
  camera.Stop();
  ZTAPI::DeviceGigeTestAccess::opened(*dev) = false;
  dev.reset();
  std::remove(path.c_str());

  // The reference: each request takes the next answer.
  const std::vector<uint8_t> bytes = firmware ? hexBytes(text) : std::vector<uint8_t>(text.begin(), text.end());
  int expect = OV_SUCCESS;
  std::vector<std::vector<uint8_t>> want;
  if (!firmware && (bytes.empty() || bytes[0] != 1)) {
    expect = OV_E_FILE_INVALID;
  } else {
    const std::vector<std::vector<uint8_t>> requests = expectedRequests(bytes, firmware);
    for (size_t i = 0; i < requests.size(); ++i) {
      want.push_back(requests[i]);
      const std::vector<uint8_t> a = i < answers.size() ? answers[i] : std::vector<uint8_t>();
      if (a.size() < 6 || a[4] != 0 || a[5] != 0) {
        expect = OV_E_NETWORK_ERROR;
        break;
      }
    }
  }
  camera.Expect(r, expect, want);
  return 0;
}
