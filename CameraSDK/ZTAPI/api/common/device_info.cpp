/*
 * Names camera records, turns host names into IPv4 numbers and flattens a DeviceInfo into the
 * fixed-size OvDeviceInfo. The name is built from model and address when getString or ConvertDev
 * first needs it and is then kept in internal_id, so both give the same text. ConvertDev zeroes
 * its target before filling it, and its later steps rely on those zeros as string ends.
 */
#include "device_info.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <cstring>

namespace ZTAPI {

DeviceInfo::DeviceInfo() = default;

std::string& DeviceInfo::text(int index) {
  return const_cast<std::string&>(static_cast<const DeviceInfo*>(this)->text(index));
}

// An index outside 0..14, negative ones included, gives gateway, so a wrong index yields a valid
// but unrelated text. The non-const overload forwards here, which keeps the order in one place.
const std::string& DeviceInfo::text(int index) const {
  switch (index) {
    case 0: return mac;
    case 1: return ip;
    case 2: return localip;
    case 3: return cameraid;
    case 4: return serial_number;
    case 5: return firmware_ver;
    case 6: return id_fragment;
    case 7: return algor_version;
    case 8: return intr_json;
    case 9: return intr_json_2;
    case 10: return json_conf_path;
    case 11: return text_11;
    case 12: return text_12;
    case 13: return internal_id;
    case 14: return netmask;
    default: return gateway;
  }
}

std::string getModelShortName(int type) {
  switch (type) {
    case 1001: return "Pav6";
    case 1002: return "Pav7";
    case 1003: return "Pav8Elite";
    case 1004: return "Pav8Grand";
    case 1005: return "Pav8";
    case 1006: return "Pav8Rev1_1";
    case 1007: return "Pav8EliteRev1_1";
    case 2001: return "Rin5";
    case 2002: return "Rin6";
    case 2003: return "Rin6WideRev1";
    case 2004: return "Rin6WideRev2";
    case 2005: return "Rin6WideRev1_1";
    case 2101: return "Rin7";
    case 2108: return "Rin30";
    case 2109: return "Rin30Elite";
    case 2110: return "Rin30Apex";
    case 2201: return "Rin31";
    case 3001: return "Jel5";
    case 3002: return "Jel6";
    case 4001: return "Nok5";
    case 4002: return "Nok6";
    case 5001: return "BS";
    case 5002: return "Gud8";
    case 6001: return "Yat5Elite";
    case 6002: return "Yat6Elite";
    default: return std::to_string(type);
  }
}

void getDevIntenalId(const std::string& ip, int type, std::string& out) { out = getModelShortName(type) + "_" + ip; }

std::string DeviceInfo::getString(bool with_handle) {
  // A name already present is not rebuilt, so changing ip or type later leaves the old name until
  // internal_id is cleared.
  if (internal_id.empty()) getDevIntenalId(ip, type, internal_id);
  if (!with_handle) return internal_id;
  return internal_id + "_" + std::to_string(handle) + "_" + cameraid;
}

bool get_ip_by_name(const std::string& name, uint32_t& out) {
  if (name.empty()) return false;
  in_addr a{};
  if (inet_pton(AF_INET, name.c_str(), &a) == 1) {
    out = ntohl(a.s_addr);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool ok = false;
  if (res->ai_family == AF_INET && res->ai_addr != nullptr) {
    out = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
    ok = true;
  }
  freeaddrinfo(res);
  return ok;
}

static void copyField(char (&dst)[32], const std::string& src) {
  // At most 31 characters are kept, leaving the last byte for the terminator; longer texts are cut
  // silently.
  size_t n = src.size() < 31 ? src.size() : 31;
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

void ConvertDev(DeviceInfo& in, OvDeviceInfo& out) {
  std::memset(&out, 0, sizeof(out));
  out.handle = in.handle;
  out.dev_type = in.type;
  if (in.ip.size() > 30) {
    copyField(out.ip, in.ip);
  } else {
    std::memcpy(out.ip, in.ip.data(), in.ip.size());
    // With 24 characters of address the suffix ends at byte 30 of 32, terminator included.
    // Addresses of 25 to 30 characters go without a port and end at the zeros from memset.
    if (in.ip.size() <= 24) {
      // ":" and at most four port digits.
      std::snprintf(out.ip + in.ip.size(), 6, ":%d", in.port);
    }
  }
  // Drops characters 8 to 11, so "ABCDEFGH0000WXYZ" becomes "ABCDEFGHWXYZ". With another length
  // the id stays empty, unless the type 5001 case below stores the whole text.
  if (in.cameraid.size() == 16) {
    std::string id = in.cameraid.substr(0, 8) + in.cameraid.substr(12, 4);
    copyField(out.id, id);
  }
  if (in.type == 5001 && in.cameraid.size() <= 31) copyField(out.id, in.cameraid);
  copyField(out.sn, in.serial_number);
  copyField(out.mac, in.mac);
  copyField(out.firmware_ver, in.firmware_ver);
  copyField(out.algor_ver, in.algor_version);
  if (in.internal_id.empty()) getDevIntenalId(in.ip, in.type, in.internal_id);
  copyField(out.internal_id, in.internal_id);
  copyField(out.netmask, in.netmask);
  copyField(out.gateway, in.gateway);
  out.own_privilege_register = in.own_privilege_register;
}

}  // namespace ZTAPI
