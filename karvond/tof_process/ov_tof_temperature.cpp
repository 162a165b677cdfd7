// Temperature calibration: loading, offset table, CPU loops and kernel host side.
#include "ov_tof_temperature.h"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "ov_tof_json.h"
#include "ov_tof_simd.h"

// Loads a temperature calibration from JSON and adds the resulting distance offset to a 16-bit
// image in place. calib picks the path by type: types 3 and 4 use one linear offset, tried on the
// GPU first and then on the CPU, while the other types go through an offset table that
// updateTemperature keeps between calls. The wiggling_applied flag decides at which stage a type
// acts. Constructing from JSON must have ended with status 0 before calib does anything.
extern const char ovcl_tof_temperature[];

namespace qv {

namespace {

inline float Quadratic(const float* abc, float t) { return abc[0] * t * t + abc[1] * t + abc[2]; }

// One row of the table loop: every non-zero sample plus its offset.
void AddRow(uint16_t* p, const float* o, int cols) {
  int c = 0;
#if CV_SIMD128
  // Eight samples are widened to float, shifted and narrowed again with the same truncation and
  // saturation as TemperatureAdd, so the scalar tail gives matching results.
  for (; c + 8 <= cols; c += 8) {
    const cv::v_uint16x8 v = cv::v_load(p + c);
    cv::v_float32x4 a, b;
    WidenU16(v, a, b);
    cv::v_store(p + c, StoreNonZero(v, a + cv::v_load(o + c), b + cv::v_load(o + c + 4)));
  }
#endif
  for (; c < cols; ++c)
    if (p[c] != 0) p[c] = TemperatureAdd(p[c], o[c]);
}

}  // namespace

std::string& TempCalibParam::TEMPERATURE_CL::src_code() {
  static std::string text(ovcl_tof_temperature);
  return text;
}

TempCalibParam::TempCalibParam(const char* source, bool from_text) {
  const nlohmann::json js = ReadCalibrationJson(source, from_text, "tempcalib_param", "temp");
  if (js.is_null()) {
    LOGE("not contain tempcalib_param");
    status = -4;
    return;
  }
  // The key is checked first because operator[] on a const json object must not be used with a
  // missing key. A missing t0 is different: at() throws.
  if (!js.is_object() || !js.contains("type")) {
    LOGE("not contain type");
    status = -4;
    return;
  }
  type = JsonInt<int32_t>(js["type"]);
  t0 = JsonFloat(js.at("t0"));
  // empty() is also true for null, so a null or empty params ends with status -4, while a
  // non-empty value that is not an array throws below.
  if (!js.contains("params") || js["params"].empty()) {
    LOGE("params empty");
    status = -4;
    return;
  }
  const nlohmann::json& p = js["params"];
  if (!p.is_array()) throw nlohmann::json::type_error::create(302, "params is not an array", &p);
  params.resize(p.size());
  for (size_t i = 0; i < p.size(); ++i) params[i] = JsonFloat(p[i]);
  status = 0;
}

// Linear offset around t0: with params[0] = 2 and t0 = 25, a temperature of 30 gives 10.
float TempCalibParam::getDelta(float temperature) const {
  if (params.empty()) return 0.0f;
  return params[0] * (temperature - t0);
}

void TempCalibParam::updateTemperature(float t, int rows, int cols) {
  // The comparison is with the temperature of the last refresh, not of the last call, so slow
  // drift adds up. After a table made at 25.0, 25.1 keeps it and 25.25 refreshes it.
  if (!offset_table.empty() && std::fabs(t - last_temperature) < 0.2f) return;
  if (offset_table.rows != rows || offset_table.cols != cols) offset_table = cv::Mat::zeros(rows, cols, CV_32FC1);
  const size_t n = params.size();
  if (type == 0) {
    if (cols > 0 && n == 3 * static_cast<size_t>(cols))
      for (int c = 0; c < cols; ++c) {
        const float v = Quadratic(&params[3 * c], t);
        for (int r = 0; r < rows; ++r) offset_table.at<float>(r, c) = v;
      }
  } else if (type == 1) {
    if (rows > 0 && n == 3 * static_cast<size_t>(rows))
      for (int r = 0; r < rows; ++r) offset_table.row(r).setTo(Quadratic(&params[3 * r], t));
  } else if (type == 2) {
    // Integer division counts whole tiles only. An image of 20 columns and 17 rows has 2 x 2 tiles
    // and needs 12 coefficients.
    const int tiles_x = cols / 8, tiles_y = rows / 8;
    const int expected = 3 * tiles_x * tiles_y;
    if (static_cast<float>(n) == static_cast<float>(expected)) {
      // Only whole tiles have a triple; the cut tiles at the right and
      // bottom edges keep 0.
      for (int ty = 0; ty < tiles_y; ++ty)
        for (int tx = 0; tx < tiles_x; ++tx)
          offset_table(cv::Rect(tx * 8, ty * 8, 8, 8)).setTo(Quadratic(&params[3 * (ty * tiles_x + tx)], t));
    } else {
      LOGE(n, " != ", expected);
    }
  }
  last_temperature = t;
}

int TempCalibParam::calib(cv::Mat& image, float t, bool wiggling_applied) {
  // A rejected calibration has nothing to apply.
  if (status != 0 || params.empty()) return -1;
  if (image.empty() || image.type() != CV_16UC1) {
    LOGE("input illegal");
    return -1;
  }
  float offset = 0.0f;
  uint16_t skip = 0;
  if (type == 4) {
    // Type 4 acts only before the wiggling correction and the other types only after it. A call at
    // the wrong stage returns -1 and leaves the image untouched.
    if (wiggling_applied) return -1;
    offset = params[0] * (t - t0);
    // For type 4 only 32767 is left alone, so zero samples are shifted too; type 3 keeps both 0
    // and 32767.
    skip = 32767;
  } else {
    if (!wiggling_applied) return -1;
    if (type != 3) {
      updateTemperature(t, image.rows, image.cols);
      if (offset_table.rows != image.rows || offset_table.cols != image.cols) {
        LOGE("image size not match");
        return -1;
      }
      if (IsGpuEnable() == 1 && CL_CONTEXT::GetInstance()->MapToCPUMem(image) != 0) return -27;
      ParallelRows(image.rows, [&](const cv::Range& rows) {
        for (int r = rows.start; r < rows.end; ++r) {
          AddRow(image.ptr<uint16_t>(r), offset_table.ptr<float>(r), image.cols);
        }
      });
      return 0;
    }
    offset = params[0] * (t - t0);
    skip = 0;
  }
  LOGD("delta:", offset);
  if (!temperature_cl) temperature_cl = std::make_shared<TEMPERATURE_CL>();
  // Any non-zero result means the CPU loop below does the work instead, after the image is mapped
  // to host memory.
  if (temperature_cl->temperate(image, offset, skip) == 0) {
    LOGD("OPENCL");
    return 0;
  }
  if (IsGpuEnable() == 1 && CL_CONTEXT::GetInstance()->MapToCPUMem(image) != 0) return -27;
  ParallelRows(image.rows, [&](const cv::Range& rows) {
    for (int r = rows.start; r < rows.end; ++r) {
      uint16_t* p = image.ptr<uint16_t>(r);
      // With offset -12.5 a sample of 1000 becomes 987 and one of 10 becomes 0.
      for (int c = 0; c < image.cols; ++c)
        if (p[c] != skip && p[c] != 32767) p[c] = TemperatureAdd(p[c], offset);
    }
  });
  return 0;
}

int TempCalibParam::TEMPERATURE_CL::temperate(cv::Mat& image, float offset, uint16_t skip) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (image.channels() > 1 || image.data == nullptr || image.total() == 0) {
    LOGE("input illegal");
    return -4;
  }
  // The kernel gets a sample count but no row step, so an image with gaps between its rows is left
  // to the CPU loop.
  if (GetCvTypeName(image.type()) != "ushort" || !image.isContinuous()) return -1;
  const int count = static_cast<int>(image.total());
  int ret = Init(src_code(), "temprate", "", "ushort");
  // Image, count, offset and skip take arguments 0 to 3. The first failing call stops the chain
  // and its code is returned.
  if (ret == 0) ret = SetInputImage(image, 0, OV_CL_READ_WRITE);
  if (ret == 0) ret = SetKernelArg(1, sizeof(int), &count);
  if (ret == 0) ret = SetKernelArg(2, sizeof(float), &offset);
  if (ret == 0) ret = SetKernelArg(3, sizeof(uint16_t), &skip);
  if (ret == 0) ret = RunKernel(16, 0, count, 0);
  if (ret != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  GetOutputImage(image, 0, OV_CL_READ_WRITE);
  return 0;
}

}  // namespace qv
