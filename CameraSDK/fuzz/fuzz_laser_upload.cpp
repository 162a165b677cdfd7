// The laser-scan upload (DeviceGige::send_laser_info, as the host's
// ZtSendLaserInfo reaches it) of an opened camera whose laser port is
// answered by a camera peer on a loopback address of this process's own. A
// fresh device per input.
// Input: the 40 bytes of the scan record before its pointer (header, angles,
// scan bytes, range count), then the camera's answers (fuzz_udp_peer.h
// datagrams, each cut to 2048 bytes), one per datagram the host sends, an
// empty one (no answer) once they are used up. The range values are the
// count's floats 0, 1, 2, ...; a count of more than 20,000 is not run.
// Checks: the result is what a reading here says: a record with an angle
// step not above 0, or a count (from the angles when below 1) that is not
// finite, below 1 or above 16 MiB of values is refused with nothing sent;
// the header needs an answer of at least 16 bytes whose bytes 8-15 are
// zero, then the values go out whole (when they fit one datagram) and an
// answer to that ends the upload as it says; without one they go again in
// 1472-byte pieces, each needing such an answer. The camera received
// exactly the datagrams up to the first that failed: the 40 record bytes
// with the count used and 8 zero bytes, the values whole, the pieces.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device_gige.h"
#include "fuzz_answer_camera.h"
#include "fuzz_quiet.h"
#include "fuzz_seeds.h"
#include "laser_wire.h"

namespace ZTAPI {
struct DeviceGigeTestAccess {
  static bool& opened(DeviceGige& d) { return d.is_opened; }
};
}  // namespace ZTAPI

namespace {

constexpr size_t kRecord = 40;  // record bytes before the pointer
constexpr size_t kAnswerMost = 2048;
constexpr size_t kMostValues = 20000;
constexpr size_t kPiece = 1472;
constexpr size_t kDatagramMost = 65507;  // UDP payload over IPv4

// An answer that says the datagram was taken.
bool takes(const std::vector<uint8_t>& a) {
  if (a.size() < 16) return false;
  for (size_t i = 8; i < 16; ++i)
    if (a[i] != 0) return false;
  return true;
}

std::vector<fuzzcam::Seed> seeds() {
  namespace lw = ovwire::laser;
  auto record = [](float count, float increment) {
    OvLaser l{};
    for (int i = 0; i < 12; ++i) l.header[i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < 12; ++i) l.scan[i] = static_cast<uint8_t>(0xB0 + i);
    l.angle_min = 0.f;
    l.angle_max = 3.14f;
    l.angle_increment = increment;
    l.range_count = count;
    return std::string(reinterpret_cast<const char*>(&l), kRecord);
  };
  auto answer = [](uint64_t result) { return fuzzcam::Framed(lw::buildReply(result)); };
  const std::string none("\x00\x00", 2);
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
  };
  return {
      {"whole", record(500.f, 0.01f) + answer(0) + answer(0)},
      {"whole_refused", record(500.f, 0.01f) + answer(0) + answer(3)},
      {"head_refused", record(500.f, 0.01f) + answer(1)},
      {"pieces", record(500.f, 0.01f) + answer(0) + none + answer(0) + answer(0)},
      {"pieces_from_angles", record(0.f, 0.01f) + answer(0) + none + answer(0)},
      {"pieces_end_refused", record(400.f, 0.01f) + answer(0) + none + answer(0) + answer(2)},
      {"too_big_for_one", record(17000.f, 0.01f) + answer(0) + repeat(answer(0), 47)},
      {"bad_step", record(500.f, 0.f) + answer(0)},
      {"no_count", record(0.f, 1e-30f) + answer(0)},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcam::WriteSeedsIfAsked(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (size < kRecord) return 0;
  OvLaser scan{};
  std::memcpy(&scan, data, kRecord);
  // The count the host uses: the record's, or from the angles below 1.
  float count = scan.range_count;
  if (!(count >= 1.0f)) count = (scan.angle_max - scan.angle_min) / scan.angle_increment + 1.0f;
  const bool refused = !(scan.angle_increment > 0) || !std::isfinite(count) || count < 1.0f || count >= 4194305.0f;
  const size_t values = refused ? 0 : static_cast<size_t>(count);
  if (values > kMostValues) return 0;
  std::vector<float> ranges(values ? values : 1);
  for (size_t i = 0; i < ranges.size(); ++i) ranges[i] = static_cast<float>(i);
  scan.ranges = ranges.data();
  std::vector<std::vector<uint8_t>> answers;
  for (fuzzcam::Datagram& d : fuzzcam::SplitDatagrams(data + kRecord, size - kRecord, 128)) {
    if (d.bytes.size() > kAnswerMost) d.bytes.resize(kAnswerMost);
    answers.push_back(std::move(d.bytes));
  }

  static const std::string host_ip = fuzzcam::OwnLoopback(1), camera_ip = fuzzcam::OwnLoopback(2);
  static fuzzcam::AnswerCamera camera(camera_ip, ovwire::laser::kLaserPort, fuzzcam::OwnLoopback(3));
  int32_t type = 1005;
  auto dev = std::make_unique<ZTAPI::DeviceGige>(type, 0);
  dev->info().ip = camera_ip;
  dev->info().localip = host_ip;
  ZTAPI::DeviceGigeTestAccess::opened(*dev) = true;
  camera.Start(answers);
  OvLaser sent = scan;
  const int r = dev->send_laser_info(&sent, 0);
  camera.Stop();
  ZTAPI::DeviceGigeTestAccess::opened(*dev) = false;
  dev.reset();

  // The reference: each datagram sent takes the next answer.
  int expect = OV_SUCCESS;
  std::vector<std::vector<uint8_t>> want;
  size_t next = 0;
  auto exchange = [&](std::vector<uint8_t> d, bool& answered) {
    want.push_back(std::move(d));
    const std::vector<uint8_t> a = next < answers.size() ? answers[next] : std::vector<uint8_t>();
    ++next;
    answered = !a.empty();
    return answered && takes(a);
  };
  if (refused) {
    expect = OV_E_INPUT_ILLEGAL;
  } else {
    scan.range_count = count;
    std::vector<uint8_t> header(reinterpret_cast<const uint8_t*>(&scan),
                                reinterpret_cast<const uint8_t*>(&scan) + kRecord);
    header.resize(ovwire::laser::kHeaderSize, 0);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(ranges.data());
    const size_t total = values * 4;
    bool answered = false;
    if (!exchange(header, answered)) {
      expect = OV_E_NETWORK_ERROR;
    } else {
      bool ok = false;
      if (total <= kDatagramMost) ok = exchange(std::vector<uint8_t>(bytes, bytes + total), answered);
      if (total <= kDatagramMost && answered) {
        if (!ok) expect = OV_E_NETWORK_ERROR;
      } else {
        for (size_t at = 0; at < total; at += kPiece) {
          if (!exchange(std::vector<uint8_t>(bytes + at, bytes + std::min(total, at + kPiece)), answered)) {
            expect = OV_E_NETWORK_ERROR;
            break;
          }
        }
      }
    }
  }
  camera.Expect(r, expect, want);
  return 0;
}
