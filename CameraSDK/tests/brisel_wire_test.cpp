// Brisel wire formats: command bytes, reply states, set-IP and search texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisel_wire.h"

namespace bw = ovwire::brisel;

TEST(BriselWire, CommandBytesForATableOfCodes) {
  struct Case {
    int code;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {0, {0x30}},             // keep-alive "0"
      {7, {0x37}},             // GET_PARAM_CAPABILITY "7"
      {10, {0x3A}},            // CLOSE ":"
      {34, {0x52}},            // GET_TEMP "R"
      {44, {0x5C}},            // last protocol command
      {65, {0x71}},            //
      {255, {0x2F}},           // 0x30 + 255 cut to 8 bits
      {256, {0x00, 0x01}},     // first feature code keeps its zero low byte
      {1001, {0xE9, 0x03}},    // set of a feature
      {4003, {0xA3, 0x0F}},    // firmware
      {11001, {0xF9, 0x2A}},   // get of feature 1001
      {0x2D00, {0x00, 0x2D}},  // low byte zero: still two bytes
      {5001, {0x89, 0x13}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bw::encodeCommand(c.code), c.bytes) << c.code;
    int back = -1;
    ASSERT_TRUE(bw::decodeCommand(c.bytes.data(), c.bytes.size(), back));
    // The device sees the same code back (the low 16 bits of a long code).
    EXPECT_EQ(back, c.code < 256 ? static_cast<int>(static_cast<uint8_t>(0x30 + c.code)) - 0x30 : c.code & 0xFFFF);
  }
  uint8_t three[3] = {1, 2, 3};
  int code = 0;
  EXPECT_FALSE(bw::decodeCommand(three, 3, code));
  EXPECT_FALSE(bw::decodeCommand(three, 0, code));
}

TEST(BriselWire, OnlyExactlyZeroIsSuccess) {
  struct Case {
    std::string bytes;
    bool ok;
    std::string text;
  } cases[] = {
      {"0", true, "0"},
      {std::string("0\0junk", 6), true, "0"},  // the text ends at its zero byte
      {"00", false, "00"},
      {"0\n", false, "0\n"},
      {"exposure locked", false, "exposure locked"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(bw::parseReplyState(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), text), c.ok)
        << c.bytes;
    EXPECT_EQ(text, c.text);
  }
}

TEST(BriselWire, SetIpRequestLayout) {
  struct Case {
    std::string id, ip, wire;
  } cases[] = {
      {"ABCDEFGHIJKLMNOP", "192.168.1.10", "BSSETABCDEFGHIJK192.168.1.10"},  // 16-char id cut to 11: 28 bytes
      {"", "10.0.0.2", "BSSET10.0.0.2"},
      {"BS1", "1.2.3.4", "BSSETBS11.2.3.4"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = bw::buildBsSet(c.id, c.ip);
    EXPECT_EQ(std::string(d.begin(), d.end()), c.wire);
    std::string ip;
    ASSERT_TRUE(bw::matchBsSet(d.data(), d.size(), c.id, ip)) << c.wire;
    EXPECT_EQ(ip, c.ip);
    EXPECT_FALSE(bw::matchBsSet(d.data(), d.size(), "ZZZ", ip)) << c.wire;
  }
  EXPECT_EQ(bw::buildBsSet("ABCDEFGHIJKLMNOP", "192.168.1.10").size(), 28u);
  const uint8_t bad[] = {'B', 'S', 'G', 'E', 'T', 0};
  std::string ip;
  EXPECT_FALSE(bw::matchBsSet(bad, sizeof(bad), "", ip));
}

TEST(BriselWire, SearchRequestAndAnswer) {
  std::vector<uint8_t> req = bw::buildBsGet();
  EXPECT_EQ(req, (std::vector<uint8_t>{'B', 'S', 'G', 'E', 'T', 0}));
  EXPECT_TRUE(bw::isBsGet(req.data(), req.size()));
  const uint8_t other[] = {'B', 'S', 'S', 'E', 'T'};
  EXPECT_FALSE(bw::isBsGet(other, sizeof(other)));
  std::vector<uint8_t> a = bw::buildBsGetAnswer("BS123", "10.1.2.3", "02:00:00:00:01:23");
  EXPECT_EQ(std::string(a.begin(), a.end()), "BS12300000010.1.2.3#02:00:00:00:01:23");
  a = bw::buildBsGetAnswer("BS000000123XYZ", "10.1.2.3", "");
  EXPECT_EQ(std::string(a.begin(), a.end()), "BS00000012310.1.2.3");
}
