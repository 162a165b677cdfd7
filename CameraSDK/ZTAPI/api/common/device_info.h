// Internal description of one camera: what discovery learned, what opening
// read from its registers, and the local side of the connection.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "OvDeviceInfo.h"

namespace ZTAPI {

class DeviceInfo {
 public:
  DeviceInfo();

  // Device text used as log prefix; builds internal_id on first use.
  std::string getString(bool with_handle = false);
  // Texts by their index 0..15 (see the member order below).
  std::string& text(int index);
  const std::string& text(int index) const;

  bool reachable = false;
  // Travels from the device list to the interface's open; no search sets it.
  bool open_flag = false;
  // The last force-IP sent to this record: its request id and the address
  // it moves to.
  uint32_t forceip_req_id = 0;
  std::string forceip_new_ip;
  int32_t type = 0;
  int32_t port = 3956;
  uint64_t handle = 0;
  int32_t recv_stream_port = 0;
  int32_t recv_stream_port_2 = 0;
  int32_t recv_stream_port_3 = 0;
  int32_t recv_stream_port_4 = 0;
  int32_t recv_stream_port_5 = 0;
  // Calibration of camera units 0 and 1.
  float intr_tof[18] = {};
  float intr_rgb[18] = {};
  float rd_to_rgb[12] = {};
  float intr_tof_2[18] = {};
  float intr_rgb_2[18] = {};
  float rd_to_rgb_2[12] = {};
  float rd_to_virtual_tof[12] = {};
  float rd_to_virtual_tof_2[12] = {};
  float dist_coeffs[19] = {};
  float dist_coeffs_2[19] = {};
  uint16_t mac_high = 0;
  uint32_t mac_low = 0;
  uint32_t rgb_encode_type = 0;
  uint32_t rotate = 0;
  int32_t own_privilege_register = 0;
  int32_t param_count = 0;
  int32_t param_bytes_count = 0;
  uint8_t info_tail[24] = {};
  // 168-byte information block of the Pav-series record, kept as sent.
  uint8_t info_block[168] = {};
  int32_t status_words[32] = {};
  // The sixteen texts, in index order.
  std::string mac;             // [0]
  std::string ip;              // [1]
  std::string localip;         // [2]
  std::string cameraid;        // [3]
  std::string serial_number;   // [4]
  std::string firmware_ver;    // [5]
  std::string id_fragment;     // [6]
  std::string algor_version;   // [7]
  std::string intr_json;       // [8]
  std::string intr_json_2;     // [9]
  std::string json_conf_path;  // [10]
  std::string text_11;         // [11]
  std::string text_12;         // [12]
  std::string internal_id;     // [13]
  std::string netmask;         // [14]
  std::string gateway;         // [15]
  std::vector<int16_t> params;
  std::vector<uint32_t> param_list;
  std::vector<uint8_t> param_bytes;
};

// Model short name ("Pav8", "BS", ...) or the code in decimal.
std::string getModelShortName(int type);
// Short name, "_" and the address.
void getDevIntenalId(const std::string& ip, int type, std::string& out);
// Host name or dotted text to an IPv4 number in host order (first octet high).
bool get_ip_by_name(const std::string& name, uint32_t& out);
void ConvertDev(DeviceInfo& in, OvDeviceInfo& out);

}  // namespace ZTAPI
