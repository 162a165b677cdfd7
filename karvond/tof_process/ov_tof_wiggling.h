// The wiggling calibration as the calculation state sees it: the calibrated
// period of each frequency, keyed by frequency key.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ov_common_inside.h"

namespace qv {

class WigglingParam : public param_handle_base {
 public:
  ~WigglingParam() override = default;
  std::map<std::string, int32_t> period_by_key;
};

}  // namespace qv
