#pragma once

#include <string>

#include "quorl_harbent/QuorlHarbentResult.h"

namespace algPlatform_QH {
// The pretty-printed "quorl-harbent-result-v3" document of a result.
std::string resultJsonText(const QuorlHarbentResult& result);
}  // namespace algPlatform_QH
