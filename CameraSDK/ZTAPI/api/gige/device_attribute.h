// Firmware capability flags of one opened GigE camera, set by its version check.
#pragma once

namespace ZTAPI {

struct DeviceAttribute {
  bool support_gvcp_retry = false;
  bool support_tcp_file = false;
  bool support_avoidance = false;
  bool support_algor = false;
  bool support_preget_size = false;
  bool need_upgrade = false;
};

}  // namespace ZTAPI
