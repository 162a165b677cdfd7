#pragma once

namespace algPlatform_QH {
// The built-in default configuration document.
extern const char kDefaultConfigJson[];
}  // namespace algPlatform_QH
