// Abstract result of one frame of a pipeline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace algPlatform {

class VirtualResult {
 public:
  virtual ~VirtualResult() = default;
  virtual std::shared_ptr<std::string> toJson() = 0;
  // 0 read, 1 rejected.
  virtual int fromJson(const std::string& text) = 0;

  int64_t frame_value = 0;
  std::chrono::system_clock::time_point time{};
  bool valid = false;
  int32_t ret_code = 0;
  std::string error_str;
};

}  // namespace algPlatform
