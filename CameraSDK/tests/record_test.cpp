// Device record: internal id, device text, public 496-byte form, resolver.
#include <cstring>

#include "cam_test_util.h"
#include "device_info.h"

using ZTAPI::DeviceInfo;

// The id is a model prefix, an underscore and the address. A type without a known prefix, such as
// 7777, is written as its number, and the address goes in unchecked, so plain "a" passes.
TEST(DeviceRecord, InternalIdAndDeviceText) {
  struct Case {
    int type;
    std::string ip, expect;
  };
  for (const Case& c : {Case{1005, "192.168.100.82", "Pav8_192.168.100.82"}, Case{7777, "1.2.3.4", "7777_1.2.3.4"},
                        Case{5001, "192.168.1.20", "BS_192.168.1.20"}, Case{2201, "10.0.0.1", "Rin31_10.0.0.1"},
                        Case{1007, "a", "Pav8EliteRev1_1_a"}}) {
    std::string out;
    ZTAPI::getDevIntenalId(c.ip, c.type, out);
    EXPECT_EQ(c.expect, out);
  }
  DeviceInfo d;
  EXPECT_EQ(3956, d.port);
  d.type = 1005;
  d.ip = "192.168.100.82";
  d.handle = 1;
  d.cameraid = "AB";
  EXPECT_EQ("Pav8_192.168.100.82", d.getString());
  // With true, the handle and camera id are appended to the same text.
  EXPECT_EQ("Pav8_192.168.100.82_1_AB", d.getString(true));
  DeviceInfo copy = d;
  copy.ip = "x";
  EXPECT_EQ("Pav8_192.168.100.82", copy.getString());  // built once, copied
}

TEST(DeviceRecord, ConvertDev) {
  DeviceInfo d;
  d.handle = 0x001a2b3c4d5eull;
  d.type = 1005;
  d.ip = "192.168.100.82";
  d.cameraid = "0123456789ABCDEF";
  d.serial_number = std::string(40, 'S');
  d.mac = "00:1a:2b:3c:4d:5e";
  d.firmware_ver = "V1";
  d.algor_version = "A1";
  d.netmask = "255.255.255.0";
  d.gateway = "192.168.100.1";
  d.own_privilege_register = 1;
  OvDeviceInfo o;
  // Filling with 0xCC exposes whatever ConvertDev fails to write: stale bytes would break the
  // reserved check and the string ends.
  std::memset(&o, 0xCC, sizeof(o));
  ZTAPI::ConvertDev(d, o);
  EXPECT_EQ(d.handle, o.handle);
  EXPECT_EQ(1005, o.dev_type);
  // For type 1005 a 16-character id shrinks to 12: characters 0 to 7, then the last four, CDEF.
  EXPECT_STREQ("01234567CDEF", o.id);
  EXPECT_STREQ("192.168.100.82:3956", o.ip);
  // Forty characters are cut to 31, which leaves the terminator its place.
  EXPECT_EQ(std::string(31, 'S'), o.sn);
  EXPECT_STREQ("00:1a:2b:3c:4d:5e", o.mac);
  EXPECT_STREQ("A1", o.algor_ver);
  EXPECT_STREQ("Pav8_192.168.100.82", o.internal_id);
  EXPECT_STREQ("255.255.255.0", o.netmask);
  EXPECT_EQ(1, o.own_privilege_register);
  for (uint8_t b : o.reserved) ASSERT_EQ(0, b);
  // Pins the binary layout that callers of the public struct rely on.
  EXPECT_EQ(0x12Cu, offsetof(OvDeviceInfo, own_privilege_register));
  EXPECT_EQ(0x00Cu, offsetof(OvDeviceInfo, id));

  struct Case {
    std::string ip;
    int port;
    std::string expect;
  };
  // The port is appended up to 24 address characters, not at 25. Port 123456 keeps four digits,
  // and a 40-character address is cut to 31.
  for (const Case& c : {Case{std::string(25, '1'), 3956, std::string(25, '1')},
                        Case{std::string(24, '1'), 3956, std::string(24, '1') + ":3956"},
                        Case{"1.2.3.4", 123456, "1.2.3.4:1234"}, Case{std::string(40, '9'), 1, std::string(31, '9')}}) {
    d.ip = c.ip;
    d.port = c.port;
    d.internal_id.clear();
    ZTAPI::ConvertDev(d, o);
    EXPECT_EQ(c.expect, o.ip);
  }
  d.cameraid = "0123456789ABCDE";  // 15 characters
  ZTAPI::ConvertDev(d, o);
  // Type 1005 yields an empty id for 15 characters, overwriting the earlier one, while type 5001
  // copies them whole.
  EXPECT_STREQ("", o.id);
  d.type = 5001;
  ZTAPI::ConvertDev(d, o);
  EXPECT_STREQ("0123456789ABCDE", o.id);
}

TEST(DeviceRecord, ResolveAddress) {
  uint32_t v = 0;
  EXPECT_TRUE(ZTAPI::get_ip_by_name("10.0.0.1", v));
  // The result is in host byte order, first octet highest.
  EXPECT_EQ(0x0A000001u, v);
  EXPECT_FALSE(ZTAPI::get_ip_by_name("", v));
  EXPECT_TRUE(ZTAPI::get_ip_by_name("localhost", v));
  EXPECT_EQ(0x7F000001u, v);
  // The .invalid domain is reserved, so this lookup has to fail.
  EXPECT_FALSE(ZTAPI::get_ip_by_name("no-such-host.invalid", v));
}
