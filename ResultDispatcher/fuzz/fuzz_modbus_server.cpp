// The Modbus server loop as a client meets it: the input goes over loopback
// to a freshly opened server, once whole and once in pieces cut where the
// first bytes choose, then the client half-closes. Both deliveries must get
// the same answers and the same writes, and those must be what a Modbus TCP
// server owes for the requests the MBAP length fields cut from the stream:
// holding-register reads within the mapping answered with the registers,
// writes echoed (or refused with exception 1 without a write hook), a PDU of
// the wrong length or a register count no server serves refused with
// exception 3 at once (answers to later requests follow), addresses outside
// the mapping with exception 2 (the write hook still sees such writes), every other function with exception 1, and a length
// field outside 2..254 ending the connection without an answer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_loopback.h"
#include "fuzz_quiet_logs.h"
#include "net/ModbusServerLoop.h"

using namespace result_dispatcher;

namespace {

struct Setup {
  bool writes = false;  // a write hook is installed
  int start = 0;        // first register address
  int count = 0;        // registers in the mapping
};

struct Outcome {
  std::string answers;
  bool turned_away = false;  // the reference only: a length field ended the connection
  std::vector<std::vector<int>> writes;  // function, address, values...
  bool operator==(const Outcome& o) const { return answers == o.answers && writes == o.writes; }
  bool operator!=(const Outcome& o) const { return !(*this == o); }
};

uint16_t Register(int index) { return static_cast<uint16_t>(index * 7919 + 13); }

int Be16(const std::string& s, size_t at) {
  return (static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]);
}

void PutBe16(std::string& s, int v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}

// Transaction id, protocol 0, length of what follows, unit, function.
std::string Basis(const std::string& adu, int function, size_t rest) {
  std::string r = adu.substr(0, 2);
  PutBe16(r, 0);
  PutBe16(r, static_cast<int>(2 + rest));
  r.push_back(adu[6]);
  r.push_back(static_cast<char>(function & 0xFF));
  return r;
}

std::string Exception(const std::string& adu, int code) {
  std::string r = Basis(adu, static_cast<uint8_t>(adu[7]) + 0x80, 1);
  r.push_back(static_cast<char>(code));
  return r;
}

// The answer a Modbus TCP server owes one whole request (MBAP included).
std::string Owed(const std::string& adu, const Setup& s, Outcome* out) {
  const size_t pdu = adu.size() - 7;
  const int fc = static_cast<uint8_t>(adu[7]);
  const bool known = fc == 3 || ((fc == 6 || fc == 16) && s.writes);
  if (!known) return Exception(adu, 1);
  const bool fits = fc == 16 ? pdu >= 6 && pdu == 6u + static_cast<uint8_t>(adu[12]) : pdu == 5;
  if (!fits) return Exception(adu, 3);
  const int at = Be16(adu, 8) - s.start;
  const int n = Be16(adu, 10);
  if (fc != 6 && (n < 1 || n > (fc == 3 ? 125 : 123) || (fc == 16 && static_cast<uint8_t>(adu[12]) != 2 * n)))
    return Exception(adu, 3);
  if (fc == 6) {
    out->writes.push_back({6, Be16(adu, 8), n});
    if (at < 0 || at >= s.count) return Exception(adu, 2);
    return adu;
  }
  if (fc == 16) {
    std::vector<int> w = {16, Be16(adu, 8)};
    for (int i = 0; i < n; ++i) w.push_back(Be16(adu, 13 + 2 * i));
    out->writes.push_back(w);
  }
  if (at < 0 || at + n > s.count) return Exception(adu, 2);
  if (fc == 16) return Basis(adu, 16, 4) + adu.substr(8, 4);
  std::string r = Basis(adu, 3, 1 + 2 * static_cast<size_t>(n));
  r.push_back(static_cast<char>(2 * n));
  for (int i = 0; i < n; ++i) PutBe16(r, Register(at + i));
  return r;
}

Outcome Reference(const std::string& input, const Setup& s) {
  Outcome out;
  for (size_t pos = 0; input.size() - pos >= 7;) {
    const size_t length = static_cast<size_t>(Be16(input, pos + 4));
    if (length < 2 || length > 254) {
      out.turned_away = true;
      break;
    }
    if (input.size() - pos < 6 + length) break;
    out.answers += Owed(input.substr(pos, 6 + length), s, &out);
    pos += 6 + length;
  }
  return out;
}

// One delivery to a server of its own; false when no server could be opened.
bool Deliver(const std::string& input, const std::vector<size_t>& cuts, const Setup& s, Outcome* out) {
  const ovtest::PortReservation reserved;
  const int port = reserved.port();
  net::ModbusServerLoop loop;
  if (!loop.Open("127.0.0.1", port, 1, s.start, s.count, nullptr)) return false;
  net::ModbusServerLoop::Hooks hooks;
  hooks.before_read = [](uint16_t* regs, int n) {
    for (int i = 0; i < n; ++i) regs[i] = Register(i);
  };
  if (s.writes) {
    hooks.on_write = [out](const rule::ModbusWriteRequest& w) {
      std::vector<int> r = {w.function, w.address};
      if (w.function == 16) r.insert(r.end(), w.values.begin(), w.values.end());
      if (w.function == 6) r.push_back(w.values.at(0));
      out->writes.push_back(r);
    };
  }
  std::atomic<bool> running{true};
  std::exception_ptr failed;
  std::thread server([&] {
    try {
      loop.Serve(running, hooks);
    } catch (...) {
      failed = std::current_exception();
    }
  });
  bool closed = false, reached = false;
  out->answers = rdfuzz::Exchange(port, input, cuts, &closed, 5000, &reached);
  running = false;
  const int poke = rdfuzz::Connect(port);  // wakes the loop to see it should end
  server.join();
  loop.Close();
  rdfuzz::Close(poke);
  if (failed) __builtin_trap();
  if (!reached) return false;
  if (!closed) __builtin_trap();  // a client's half-close always ends its connection
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  rdfuzz::QuietLogsInRunDir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 4096) return 0;
  static const int kCounts[] = {1, 2, 8, 16, 64, 125, 200, 1000};
  Setup s;
  s.writes = data[0] & 1;
  s.start = (data[0] & 2) ? 256 : 0;
  s.count = kCounts[(data[0] >> 5) & 7];
  const unsigned pieces = 1 + ((data[0] >> 2) & 7);
  const std::string input(reinterpret_cast<const char*>(data + 3), size - 3);
  Outcome whole, split;
  if (!Deliver(input, {input.size()}, s, &whole)) return 0;  // the port was taken meanwhile
  if (!Deliver(input, rdfuzz::Cuts(pieces, data[1] | (data[2] << 8), input.size()), s, &split)) return 0;
  const Outcome want = Reference(input, s);
  if (want.turned_away) {
    // Closing on unread bytes resets the connection, which may drop answers
    // not yet on their way: only the writes and a prefix are certain.
    for (const Outcome* o : {&whole, &split}) {
      if (o->writes != want.writes || want.answers.compare(0, o->answers.size(), o->answers) != 0) __builtin_trap();
    }
    return 0;
  }
  if (whole != split) __builtin_trap();
  if (whole != want) __builtin_trap();
  return 0;
}
