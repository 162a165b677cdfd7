// GVCP datagram builders and parsers: exact bytes, tshark's dissector on the
// built datagrams, and refusal of short or foreign input.
#include <gtest/gtest.h>

#include <cstring>

#include "gvcp_wire.h"
#include "pcap_file.h"

using namespace ovwire::gvcp;
using Bytes = std::vector<uint8_t>;

// Pins the byte layout that the builders produce and the parsers accept. Builders are compared
// with literal datagrams, parsers are fed built datagrams that are then shortened or altered, and
// a discovery ack goes through both directions. The last test writes built datagrams to a capture
// file and compares tshark's decoding with the arguments, so a mistake shared by builder and
// parser still shows. The tests share no state and can run in any order.
TEST(GvcpWire, CommandsHaveTheExpectedBytes) {
  // In the readreg row, 0x42 and flags 0x01 are followed by command 0x0080, length 0x0008 for two
  // four-byte addresses, and id 0x1234, all big-endian. An ack starts with a 16-bit status
  // instead, so its command is again at offset 2.
  struct Case {
    const char* name;
    Bytes built;
    Bytes expected;
  } cases[] = {
      {"readreg",
       buildReadRegCmd(0x1234, {0x10002004, 0x10002008}),
       {0x42, 0x01, 0x00, 0x80, 0x00, 0x08, 0x12, 0x34, 0x10, 0x00, 0x20, 0x04, 0x10, 0x00, 0x20, 0x08}},
      {"writereg",
       buildWriteRegCmd(7, {{0x0A00, 2}}),
       {0x42, 0x01, 0x00, 0x82, 0x00, 0x08, 0x00, 0x07, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x02}},
      {"readmem",
       buildReadMemCmd(0xBEEF, 0x10008128, 3072),
       {0x42, 0x01, 0x00, 0x84, 0x00, 0x08, 0xBE, 0xEF, 0x10, 0x00, 0x81, 0x28, 0x00, 0x00, 0x0C, 0x00}},
      {"writemem",
       buildWriteMemCmd(1, 0x200, reinterpret_cast<const uint8_t*>("ab"), 2),
       {0x42, 0x01, 0x00, 0x86, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 'a', 'b'}},
      {"discovery",
       buildDiscoveryCmd(0x224E, kFlagAck | kFlagBroadcastAck),
       {0x42, 0x11, 0x00, 0x02, 0x00, 0x00, 0x22, 0x4E}},
      {"ack",
       buildAck(ACCESS_DENIED, WRITEREG_ACK, 9, 4),
       {0x80, 0x06, 0x00, 0x83, 0x00, 0x04, 0x00, 0x09, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.built) << c.name;

  // Padding keeps the length field at the pairs' size.
  Bytes padded = buildWriteRegCmd(3, {{1, 2}, {3, 4}}, 544);
  ASSERT_EQ(544u, padded.size());
  // Two address/value pairs make 16 bytes, although the datagram is 544 long.
  EXPECT_EQ(16, ovwire::be16(&padded[4]));
  // Offset 24 is the first padding byte: 8 of header plus 16 of pairs.
  EXPECT_EQ(0, padded[24]);
}

TEST(GvcpWire, ParsersRefuseShortOrForeignInput) {
  CommandHeader c;
  AckHeader a;
  DiscoveryAck d;
  Bytes cmd = buildReadRegCmd(5, {0x0A00});
  EXPECT_TRUE(parseCommandHeader(cmd.data(), cmd.size(), c));
  EXPECT_EQ(READREG_CMD, c.command);
  // The length leaves out the eight-byte header: one register address is 4.
  EXPECT_EQ(4, c.length);
  EXPECT_EQ(5, c.req_id);
  EXPECT_EQ(kFlagAck, c.flags);
  // One byte less than a header.
  EXPECT_FALSE(parseCommandHeader(cmd.data(), 7, c));
  // Only the first byte changes, so the refusal below comes from it and not from the size.
  cmd[0] = 0x43;
  EXPECT_FALSE(parseCommandHeader(cmd.data(), cmd.size(), c));
  EXPECT_FALSE(parseCommandHeader(nullptr, 8, c));
  EXPECT_FALSE(parseAckHeader(cmd.data(), 7, a));

  Bytes disc = buildDiscoveryAck(1, DiscoveryAck());
  // Even with empty texts the ack has its full size, since each text has a fixed width.
  ASSERT_EQ(kDiscoveryAckSize, disc.size());
  EXPECT_TRUE(parseDiscoveryAck(disc.data(), disc.size(), d));
  EXPECT_FALSE(parseDiscoveryAck(disc.data(), disc.size() - 1, d));
}

TEST(GvcpWire, ReadMemAckDataStopsAtTheDatagramEnd) {
  struct Case {
    // `said` goes into the length field, `held` is the data really present. The result is the
    // smaller of `said` - 4 and `held`: 104 said with 8 held gives 8, and 6 said gives 2. A length
    // below the four address bytes gives 0 and must not wrap around.
    uint16_t said;
    size_t held;
    size_t expect;
  } cases[] = {{4 + 8, 8, 8}, {4 + 100, 8, 8}, {4 + 2, 8, 2}, {0, 8, 0}, {3, 0, 0}};
  for (const auto& c : cases) {
    Bytes r = buildAck(SUCCESS, READMEM_ACK, 1, 4 + c.held);
    ovwire::put16(&r[4], c.said);
    ovwire::put32(&r[8], 0x10008000);
    uint32_t address = 0;
    const uint8_t* data = nullptr;
    // A start value no case expects, so a count left unwritten fails.
    size_t n = 99;
    ASSERT_TRUE(readMemAckData(r.data(), r.size(), address, data, n));
    EXPECT_EQ(0x10008000u, address);
    EXPECT_EQ(c.expect, n) << c.said << " " << c.held;
    // The data pointer points into the datagram, after 8 header and 4 address bytes, so it is
    // valid only as long as the buffer.
    EXPECT_EQ(r.data() + 12, data);
  }
  // One byte short of header plus address.
  Bytes shorter(11, 0);
  uint32_t address;
  const uint8_t* data;
  size_t n;
  EXPECT_FALSE(readMemAckData(shorter.data(), shorter.size(), address, data, n));
}

TEST(GvcpWire, DiscoveryAckRoundTripCutsLongTexts) {
  DiscoveryAck in;
  const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::copy(mac, mac + 6, in.mac);
  in.device_kind = 30;
  in.rgb_encode_type = 2;
  in.ip = 0x7F000002;
  in.netmask = 0xFF000000;
  in.gateway = 0x7F000001;
  in.manufacturer = "VESKO";
  in.model = "Pav8";
  in.version = "V1.2.3";
  // Longer than its 48-byte field; the serial below has 19 characters for 16. Both must come back
  // cut, without spilling into the next field.
  in.manufacturer_info = std::string(60, 'i');
  in.serial = "0123456789abcdefXYZ";
  in.user_name = "cam";
  Bytes b = buildDiscoveryAck(0x1127, in);
  DiscoveryAck out;
  ASSERT_TRUE(parseDiscoveryAck(b.data(), b.size(), out));
  EXPECT_EQ(0, std::memcmp(mac, out.mac, 6));
  EXPECT_EQ(30u, out.device_kind);
  EXPECT_EQ(2u, out.rgb_encode_type);
  EXPECT_EQ(in.ip, out.ip);
  EXPECT_EQ(in.netmask, out.netmask);
  EXPECT_EQ(in.gateway, out.gateway);
  EXPECT_EQ("VESKO", out.manufacturer);
  EXPECT_EQ("Pav8", out.model);
  EXPECT_EQ(std::string(48, 'i'), out.manufacturer_info);
  EXPECT_EQ("0123456789abcdef", out.serial);
  EXPECT_EQ("cam", out.user_name);
}

TEST(GvcpWire, TsharkReadsTheBuiltDatagrams) {
  if (std::system("command -v tshark >/dev/null") != 0) GTEST_SKIP() << "tshark missing";
  const std::string file = camtest::OwnFile("gvcp.pcap");
  {
    // The inner scope ends the writer's life before tshark opens the file.
    camtest::PcapFile pcap(file);
    ASSERT_TRUE(pcap.ok());
    pcap.Udp(buildReadRegCmd(0x0101, {0x10002004}), 40000, kPort);
    pcap.Udp(buildWriteRegCmd(0x0102, {{0x0938, 3000}}), 40000, kPort);
    pcap.Udp(buildReadMemCmd(0x0103, 0x10008000, 32), 40000, kPort);
    const uint8_t data[4] = {1, 2, 3, 4};
    pcap.Udp(buildWriteMemCmd(0x0104, 0x10008000, data, 4), 40000, kPort);
    pcap.Udp(buildDiscoveryCmd(0x0105), 40000, kPort);
    DiscoveryAck a;
    a.mac[5] = 0x5e;
    a.ip = 0x7F000002;
    a.netmask = 0xFF000000;
    a.manufacturer = "VESKO";
    a.model = "Pav8";
    a.serial = "sn0001";
    // The ack travels the other way, so the ports are swapped.
    pcap.Udp(buildDiscoveryAck(0x0105, a), kPort, 40000, "127.0.0.2", "127.0.0.1");
  }
  // The order of these names sets the column numbers passed to `field` below.
  auto lines = camtest::TsharkFields(
      file,
      {"gvcp.cmd.command", "gvcp.cmd.req_id", "gvcp.cmd.payloadlength", "gvcp.bootstrap.custom.register.write",
       "gvcp.cmd.readmem.count", "gvcp.bootstrap.heartbeattimeout", "gvcp.bootstrap.modelname",
       "gvcp.bootstrap.serialnumber", "gvcp.bootstrap.currentip", "gvcp.cmd.flag.acq_required"});
  // One line per datagram, in the order written.
  ASSERT_EQ(6u, lines.size());
  auto field = [&](size_t line, size_t i) {
    // The added separator ends the last column too. For column 2 of "a|b|c|", `start` moves from 0
    // to 2 to 4 and "c" is returned.
    std::string l = lines[line] + "|";
    size_t start = 0;
    for (size_t k = 0; k < i; ++k) start = l.find('|', start) + 1;
    return l.substr(start, l.find('|', start) - start);
  };
  EXPECT_EQ("0x0080", field(0, 0));
  EXPECT_EQ("0x0101", field(0, 1));
  EXPECT_EQ("0x0004", field(0, 2));
  EXPECT_EQ("0x10002004", field(0, 3));
  EXPECT_EQ("0x0082", field(1, 0));
  EXPECT_EQ("0x0008", field(1, 2));
  // tshark knows register 0x0938 as the heartbeat timeout, so the value appears in that column.
  EXPECT_EQ("3000", field(1, 5));
  EXPECT_EQ("0x0084", field(2, 0));
  EXPECT_EQ("0x10008000", field(2, 3));
  EXPECT_EQ("0x0020", field(2, 4));
  EXPECT_EQ("0x0086", field(3, 0));
  // Four address bytes plus four data bytes.
  EXPECT_EQ("0x0008", field(3, 2));
  EXPECT_EQ("0x0002", field(4, 0));
  // The command was built without a flags argument, so the default must ask for an ack.
  EXPECT_EQ("1", field(4, 9));
  EXPECT_EQ("Pav8", field(5, 6));
  EXPECT_EQ("sn0001", field(5, 7));
  EXPECT_EQ("127.0.0.2", field(5, 8));
}
