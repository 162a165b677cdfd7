// Helpers shared by the camera-model sources only.
#pragma once

#include <sstream>
#include <string>

#include "load_cv_func.h"
#include "ov_common_function.h"
#include "ov_common_inside.h"
#include "ov_image_process_impl.h"

namespace qv {
namespace geom {

// "[width x height]"
inline std::string SizeText(int w, int h) {
  std::ostringstream s;
  s << "[" << w << " x " << h << "]";
  return s.str();
}
inline std::string SizeText(const cv::Mat& m) { return SizeText(m.cols, m.rows); }

inline bool IsEmptyImage(const cv::Mat& m) { return m.data == nullptr || m.total() == 0 || m.dims == 0; }

// Hands a matrix that may live in shared memory back to the host: 0 or the map code.
inline int MapToHost(const cv::Mat& m) { return CL_CONTEXT::GetInstance()->MapToCPUMem(m); }

}  // namespace geom
}  // namespace qv
