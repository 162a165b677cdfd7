// The Modbus server loop's refusals of requests no server may serve: they
// are answered with exception 3 at once, what the client sends meanwhile is
// still served, and a refused write never reaches the write hook.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/ModbusServerLoop.h"
#include "rd_net_peer.h"

using namespace result_dispatcher;

namespace {

// Puts the Modbus TCP header before the PDU, high byte first: transaction number, two zero bytes,
// length and unit 1. The length counts the unit byte as well, so a PDU of 5 bytes has length 6 and
// makes 12 bytes in total.
std::string Adu(uint16_t tid, const std::string& pdu) {
  std::string a;
  a.push_back(static_cast<char>(tid >> 8));
  a.push_back(static_cast<char>(tid & 0xFF));
  a.append(2, '\0');
  a.push_back(static_cast<char>((pdu.size() + 1) >> 8));
  a.push_back(static_cast<char>((pdu.size() + 1) & 0xFF));
  a.push_back('\x01');
  return a + pdu;
}

}  // namespace

TEST(ModbusServerLoop, UnservableCountsAreRefusedAtOnceAndLaterRequestsServed) {
  // Modbus allows 1 to 125 registers in a read, so 0 and 126 lie just outside. The last case
  // writes 2 registers but announces 2 data bytes where 4 are needed. The explicit string lengths
  // matter, as a plain literal would end at its first zero byte.
  const struct {
    const char* name;
    std::string pdu;
  } cases[] = {
      {"read of 0 registers", std::string("\x03\x00\x00\x00\x00", 5)},
      {"read of 126 registers", std::string("\x03\x00\x00\x00\x7e", 5)},
      {"write of 0 registers", std::string("\x10\x00\x00\x00\x00\x00", 6)},
      {"byte count not twice the count", std::string("\x10\x00\x00\x00\x02\x02\x00\x07", 8)},
  };
  const std::string read = Adu(2, std::string("\x03\x00\x00\x00\x02", 5));
  // The answer to the valid read: transaction 2, length 7, unit 1, function 3, 4 data bytes, then
  // 0x64 and 0x65, the 100 and 101 that the before_read hook puts in.
  const std::string data("\x00\x02\x00\x00\x00\x07\x01\x03\x04\x00\x64\x00\x65", 13);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = rdtest::FreePort();
    net::ModbusServerLoop loop;
    std::string error;
    ASSERT_TRUE(loop.Open("127.0.0.1", port, 1, 0, 16, &error)) << error;
    // Atomic because the hook runs on the server thread while the test thread reads the count.
    std::atomic<int> writes{0};
    net::ModbusServerLoop::Hooks hooks;
    hooks.before_read = [](uint16_t* regs, int n) {
      for (int i = 0; i < n; ++i) regs[i] = static_cast<uint16_t>(100 + i);
    };
    hooks.on_write = [&writes](const rule::ModbusWriteRequest&) { ++writes; };
    std::atomic<bool> running{true};
    // The thread uses the loop, the hooks and the flag by reference, so it must be joined before
    // they go out of scope. From here on the checks are EXPECT: an ASSERT would return early and
    // destroy a joinable thread, which ends the whole program.
    std::thread server([&] { loop.Serve(running, hooks); });

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_TRUE(rdtest::ConnectLoopback(fd, port));
    const std::string bad = Adu(1, c.pdu);
    EXPECT_EQ(send(fd, bad.data(), bad.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bad.size()));
    // The loop has taken the refused request before the next one arrives.
    EXPECT_TRUE(rdtest::WaitAllRead("sport = :" + std::to_string(port)));
    EXPECT_EQ(send(fd, read.data(), read.size(), MSG_NOSIGNAL), static_cast<ssize_t>(read.size()));
    // Echoes transaction 1 with length 3, then the function code with its top bit set and
    // exception 3: a read's 0x03 comes back as 0x83, a write's 0x10 as 0x90.
    const std::string refusal = std::string("\x00\x01\x00\x00\x00\x03\x01", 7) +
                                static_cast<char>(static_cast<uint8_t>(c.pdu[0]) | 0x80) + '\x03';
    std::string got;
    // A receive gives up after 50 ms, so the loop below gets to check its 10-second limit; the -1
    // of such a timeout is passed over and the read tried again.
    timeval tv{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char b[512];
    while (got.size() < refusal.size() + data.size() && std::chrono::steady_clock::now() < end) {
      const ssize_t n = recv(fd, b, sizeof(b), 0);
      if (n == 0) break;
      if (n > 0) got.append(b, static_cast<size_t>(n));
    }
    close(fd);
    // One comparison covers both the content and the order: the refusal first, then the data on
    // the same connection.
    EXPECT_EQ(got, refusal + data);
    EXPECT_EQ(writes.load(), 0);

    // Cleared before the connection below is made, so that the woken loop already sees it.
    running = false;
    const int poke = socket(AF_INET, SOCK_STREAM, 0);  // wakes the loop to see it should end
    rdtest::ConnectLoopback(poke, port);
    server.join();
    close(poke);
    loop.Close();
  }
}
