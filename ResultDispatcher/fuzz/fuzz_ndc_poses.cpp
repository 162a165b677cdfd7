// The NDC trigger's reads from its vehicle controller: a freshly started
// trigger connects to a controller played here, which sends the input as
// pose messages (whole, or in pieces cut where the first bytes choose) and
// then one known pose. Recognitions answer with a fixed pallet. Either a
// message of the input is no pose (the trigger then closes the connection
// and sends nothing for the known pose), or every message is one and the
// path for the known pose arrives; any path before it is the path for one
// of the input's poses. Both deliveries end the same way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_loopback.h"
#include "fuzz_quiet_logs.h"
#include "ov_wait_by.h"
#include "triggers/NdcTrigger.h"
#include "wire/NdcProtocol.h"

using namespace result_dispatcher;

namespace {

const char* const kDock =
    R"({"valid":true,"ret_code":0,"pallets":[{"ret_code":0,"forklift_pose":{"x":1500,"y":-200,"yaw":0}}]})";

TriggerConfig Config(int port) {
  TriggerConfig c;
  c.name = "fuzz";
  c.type = "ndc";
  c.listen_host = "127.0.0.1";
  c.listen_port = 1;  // mode 0 listens nowhere
  c.timeout_ms = 3000;
  c.default_target = "cam";
  c.options = {{"ndc_host", "127.0.0.1"},
               {"ndc_port", std::to_string(port)},
               {"ndc_control", "0"},
               {"reconnect_ms", "60000"}};
  return c;
}

// A pose message: vehicle at (x, y) mm, heading in 1/100 degree.
std::string PoseMessage(int32_t x, int32_t y, int32_t heading) {
  std::string m(ndc::kPoseMessageBytes, '\0');
  auto u16 = [&m](size_t at, unsigned v) {  // little-endian, as the controller sends
    m[at] = static_cast<char>(v);
    m[at + 1] = static_cast<char>(v >> 8);
  };
  auto i32 = [&m](size_t at, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<char>(u >> (8 * i));
  };
  u16(0, 97);
  u16(2, 36);
  u16(6, 1);
  i32(12, x);
  i32(16, y);
  i32(20, heading);
  return m;
}

// The path the trigger owes a vehicle pose; empty when it cannot make one.
std::string PathFor(const ndc::Pose& vehicle, const ndc::Options& options) {
  TriggerResponse r;
  r.result = kDock;
  ndc::Pose pallet;
  if (!ndc::DecodePalletResult(r, 0, pallet)) __builtin_trap();
  try {
    return ndc::EncodePath(vehicle, pallet, options);
  } catch (const std::exception&) {
    return std::string();
  }
}

enum class End { kSkipped, kClosed, kKnownPath };

// One delivery; the paths received before the end go to *paths.
End Deliver(const std::string& input, const std::vector<size_t>& cuts, const std::string& known,
            const std::string& known_path, std::vector<std::string>* paths) {
  rdfuzz::Listener vehicle;
  if (vehicle.port == 0) return End::kSkipped;
  NdcTrigger trigger;  // fresh per delivery
  if (!trigger.start(Config(vehicle.port),
                     [](const TriggerRequest&) { return TriggerResponse{0, "ok", kDock}; }))
    return End::kSkipped;
  pollfd p{vehicle.fd, POLLIN, 0};
  const int fd = ov_test::PollWithin(&p, 1, 2000) == 1 ? accept(vehicle.fd, nullptr, nullptr) : -1;
  if (fd < 0) {
    trigger.stop();
    return End::kSkipped;
  }
  size_t from = 0;
  for (size_t cut : cuts) {
    if (cut > from) send(fd, input.data() + from, cut - from, MSG_NOSIGNAL);
    from = cut;
    rdfuzz::Pause();
  }
  send(fd, known.data(), known.size(), MSG_NOSIGNAL);
  End end = End::kSkipped;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (end == End::kSkipped && std::chrono::steady_clock::now() < deadline) {
    pollfd r{fd, POLLIN, 0};
    if (poll(&r, 1, 50) != 1) continue;
    char b[512];
    const ssize_t n = recv(fd, b, sizeof(b), 0);
    if (n <= 0) {
      end = End::kClosed;
      break;
    }
    got.append(b, static_cast<size_t>(n));
    for (; got.size() >= ndc::kPathMessageBytes; got.erase(0, ndc::kPathMessageBytes)) {
      paths->push_back(got.substr(0, ndc::kPathMessageBytes));
      if (paths->back() == known_path) end = End::kKnownPath;
    }
  }
  trigger.stop();
  rdfuzz::Close(fd);
  if (end == End::kSkipped) __builtin_trap();  // neither the path nor the close came
  return end;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t messages = (size - 3) / ndc::kPoseMessageBytes;
  if (messages > 16) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 3), messages * ndc::kPoseMessageBytes);
  ndc::Options options;
  std::string error;
  if (!ndc::ParseOptions(Config(1), options, error)) __builtin_trap();

  // What the input's messages allow: all poses, and the paths they may get.
  bool all_poses = true;
  std::set<std::string> allowed;
  for (size_t i = 0; i < messages && all_poses; ++i) {
    ndc::Pose v;
    all_poses = ndc::DecodeRequest(input.substr(i * ndc::kPoseMessageBytes, ndc::kPoseMessageBytes), v);
    if (all_poses) allowed.insert(PathFor(v, options));
  }
  const std::string known = PoseMessage(2000, 300, 4500);
  ndc::Pose known_pose;
  if (!ndc::DecodeRequest(known, known_pose)) __builtin_trap();
  const std::string known_path = PathFor(known_pose, options);
  if (allowed.count(known_path)) return 0;  // the known path would not tell the two ends apart
  allowed.insert(known_path);

  End ends[2];
  const std::vector<size_t> cuts[2] = {
      {input.size()}, rdfuzz::Cuts(1 + (data[0] & 7), data[1] | (data[2] << 8), input.size())};
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> paths;
    ends[i] = Deliver(input, cuts[i], known, known_path, &paths);
    if (ends[i] == End::kSkipped) return 0;
    if (ends[i] != (all_poses ? End::kKnownPath : End::kClosed)) __builtin_trap();
    for (const auto& p : paths) {
      if (!allowed.count(p)) __builtin_trap();
    }
  }
  return 0;
}
