// The handle-form skeleton shared by the depth filters and the option text
// of the block kernels.
#include "ov_image_filter_cl.h"
#include "ov_image_filter_priv.h"

std::string FilterTypeOptions(const std::string& type_name, int channels) {
  return "-D T=" + type_name + " -D T1=" + type_name + " -D T4=" + type_name + "4" +
         " -D cn=" + std::to_string(channels);
}

namespace qv {
namespace filt {

int RunOnHandle(const char* what, void* handle, cv::Mat ALGO_PARAMS::*work,
                const std::function<int(OvMat* in, OvMat* out)>& filter) {
  if (handle == nullptr) {
    qv::LogLine(2, "ov_image_filter.cpp", __LINE__, what, "input PARAMS_HANDLE is NULL! ", "handle");
    return -3;
  }
  ALGO_PARAMS* p = static_cast<ALGO_PARAMS*>(handle);
  std::lock_guard<std::recursive_mutex> lk(p->mutex);
  if (Empty(p->cur_depth)) {
    qv::LogLine(2, "ov_image_filter.cpp", __LINE__, what, "image empty");
    return -4;
  }
  cv::Mat& out_mat = p->*work;
  try {
    // The records below need packed rows.
    if (!p->cur_depth.isContinuous()) p->cur_depth = p->cur_depth.clone();
    if (!SameShape(out_mat, p->cur_depth)) {
      if (qv::g_qv_log_level <= -1) qv::LogLine(-1, "ov_image_filter.cpp", __LINE__, what, "new memory");
      out_mat.create(p->cur_depth.rows, p->cur_depth.cols, p->cur_depth.type());
    }
  } catch (const cv::Exception& e) {
    qv::LogLine(2, "ov_image_filter.cpp", __LINE__, what, e.what());
    return OV_E_FUNCTION_CALL_LOGIC_ERROR;
  } catch (...) {
    qv::LogLine(2, "ov_image_filter.cpp", __LINE__, what, "unknow error");
    return OV_ERROR;
  }
  OvMat in = CvMat2OvMat(p->cur_depth, true);
  OvMat out = CvMat2OvMat(out_mat, true);
  int ret = filter(&in, &out);
  if (ret != 0) {
    qv::LogLine(2, "ov_image_filter.cpp", __LINE__, what, "ERROR:", ret);
    return ret;
  }
  // Keep a counted reference wherever possible; the result is in the work
  // image, or in cur_depth itself when the filter worked in place.
  if (out.data == out_mat.data)
    p->cur_depth = out_mat;
  else if (out.data != p->cur_depth.data)
    p->cur_depth = OvMat2CvMat(out);
  return 0;
}

}  // namespace filt
}  // namespace qv
