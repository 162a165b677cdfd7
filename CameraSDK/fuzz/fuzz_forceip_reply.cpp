// FORCEIP acknowledgements through the broadcast's receive callback
// (DeviceManager::onRecvMessage, as the receive of BroadCastForceIp calls
// it), against up to three broadcasts in progress, each with its own
// request id, refilled per input.
// Input: the number of records (1 + byte 0 % 3), per record its request id
// (u16 big-endian, 0: never asked), then a byte choosing the sender (its low
// two bits: record 0's old address, its new address, another host, none)
// and the broadcast's context (bits 2-4: a row of kContexts), then the
// datagram. Checks: the acknowledgement is taken (true, and only that
// broadcast marked) exactly when it is a successful FORCEIP_ACK (read here from its
// published layout) whose id is a broadcast's, sent from its camera's old
// or new address, under a context of port 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "device_manager.h"
#include "fuzz_quiet.h"

namespace ZTAPI {
struct DeviceManagerTestAccess {
  using Pending = DeviceManager::ForceIpPending;
  static std::map<uint16_t, Pending*>& pending(DeviceManager& m) { return m.m_forceIpPending; }
  static std::mutex& mutex(DeviceManager& m) { return m.m_listMutex; }
};
}  // namespace ZTAPI

namespace {

struct Context {
  const char* text;  // null: no context
  bool taken;
};
const Context kContexts[] = {
    {"127.0.0.1#255.255.0.0@0", true}, {"127.0.0.1#255.255.0.0@1", false}, {"127.0.0.1@0", false},
    {"127.0.0.1#255.255.0.0", false},  {"#@", true},                        {"#@00", true},
    {nullptr, false},                  {"127.0.0.1#255.255.0.0@-3", false},
};

std::string OldIp(size_t i) { return "10.0.0." + std::to_string(10 + i); }
std::string NewIp(size_t i) { return "10.0.1." + std::to_string(10 + i); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcam::Silence();
  if (size < 1) return 0;
  const size_t records = 1 + data[0] % 3;
  if (size < 1 + 2 * records + 1) return 0;
  ZTAPI::DeviceManager& m = ZTAPI::DeviceManager::Instance();
  using Access = ZTAPI::DeviceManagerTestAccess;
  uint16_t ids[3] = {};
  Access::Pending broadcasts[3];
  {
    std::lock_guard<std::mutex> g(Access::mutex(m));
    auto& pending = Access::pending(m);
    pending.clear();
    for (size_t i = 0; i < records; ++i) {
      ids[i] = static_cast<uint16_t>((data[1 + 2 * i] << 8) | data[2 + 2 * i]);
      broadcasts[i] = Access::Pending{OldIp(i), NewIp(i), false};
      if (ids[i] != 0) pending.emplace(ids[i], &broadcasts[i]);  // the first with an id keeps it
    }
  }
  const uint8_t choice = data[1 + 2 * records];
  const int sender = choice & 3;
  const Context& ctx = kContexts[(choice >> 2) & 7];
  const std::string from = sender == 0 ? OldIp(0) : sender == 1 ? NewIp(0) : "10.0.2.1";
  std::string context = ctx.text ? ctx.text : "";
  const size_t at = 2 + 2 * records;
  const size_t n = size - at;
  // Exactly the datagram, so a read past it is caught.
  std::unique_ptr<char[]> datagram(new char[n ? n : 1]);
  if (n) std::memcpy(datagram.get(), data + at, n);
  int length = static_cast<int>(n);
  const bool taken = m.onRecvMessage(sender == 3 ? nullptr : from.c_str(), datagram.get(), length, nullptr,
                                     ctx.text ? &context : nullptr);

  const auto* d = data + at;
  const bool ack = n >= 8 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0x05;
  const uint16_t ack_id = ack ? static_cast<uint16_t>((d[6] << 8) | d[7]) : 0;
  // The first broadcast asking with that id decides.
  int match = -1;
  for (size_t i = 0; i < records && match < 0; ++i)
    if (ack && ids[i] != 0 && ids[i] == ack_id) match = static_cast<int>(i);
  const bool expect = ctx.taken && sender != 3 && match >= 0 &&
                      (from == OldIp(static_cast<size_t>(match)) || from == NewIp(static_cast<size_t>(match)));
  if (taken != expect) std::abort();
  std::lock_guard<std::mutex> g(Access::mutex(m));
  for (size_t i = 0; i < records; ++i)
    if (broadcasts[i].acked != (expect && static_cast<int>(i) == match)) std::abort();
  Access::pending(m).clear();
  return 0;
}
