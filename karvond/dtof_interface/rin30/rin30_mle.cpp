// Rin30 maximum-likelihood peak finder: the operator, its template files and
// the host side of the GPU pass. There is no CPU path.
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ov_common_function.h"
#include "rin30_module.h"

using nlohmann::json;

// Source text for all kernels used here: binning1x3, binning3x1, parse_raw3, match_peak2 and
// postprocess are each selected from it by name.
extern const char ovcl_dtof_rin30_mle[];

namespace {

// The string is built on first use and lives until the program ends, so callers may keep the
// reference.
std::string& mle_cl() {
  static std::string kernels(ovcl_dtof_rin30_mle);
  return kernels;
}

constexpr int kRawBytes = 136;    // 68 words a pixel
constexpr int kPeakBytes = 64;    // two 16-word peak records a pixel
constexpr int kResultBytes = 16;  // one PeakResult a pixel
const std::string kOptions = "-cl-std=CL2.0";

cv::Mat ScaledHalf(const int32_t* v, size_t n) {
  if (n == 0) return cv::Mat();
  int32_t top = v[0];
  for (size_t i = 1; i < n; ++i) top = std::max(top, v[i]);
  // A maximum of 0 or less would make the scale below infinite or negative; the empty image marks
  // this half as missing.
  if (top <= 0) return cv::Mat();
  // Starting from zeros supplies the padding up to 64 samples; a longer half keeps its full
  // length.
  cv::Mat t = cv::Mat::zeros(static_cast<int>(std::max<size_t>(n, 64)), 1, CV_8UC1);
  const double k = 255.0 / top;
  // With a maximum of 510 the scale is 0.5, so 100 becomes 50. Negative samples saturate to 0.
  for (size_t i = 0; i < n; ++i) t.at<uint8_t>(static_cast<int>(i)) = cv::saturate_cast<uint8_t>(std::round(v[i] * k));
  return t;
}

}  // namespace

std::vector<cv::Mat> MleSimpleTemplates(const std::vector<uint8_t>& bytes) {
  // Trailing bytes that do not fill a value are dropped. With an odd count the second half gets
  // the extra one: 5 values split into 2 and 3.
  const size_t n = bytes.size() / 4;
  std::vector<int32_t> v(n);
  if (n) std::memcpy(v.data(), bytes.data(), n * 4);
  // Two entries are returned even for an empty file, which lets init index both without a size
  // check.
  return {ScaledHalf(v.data(), n / 2), ScaledHalf(v.data() + n / 2, n - n / 2)};
}

cv::Mat MleTemplateTable(const std::vector<uint8_t>& bytes) {
  const int n = static_cast<int>(bytes.size() / 36);
  cv::Mat table;
  if (n > 0) {
    // A freshly allocated matrix is continuous, so one copy fills all rows. A stored 6144 becomes
    // 6144 / 4096 = 1.5.
    cv::Mat fixed(n, 9, CV_32SC1);
    std::memcpy(fixed.data, bytes.data(), static_cast<size_t>(n) * 36);
    fixed.convertTo(table, CV_32FC1, 1.0 / 4096.0);
  }
  return table;
}

// ---------------------------------------------------------------------------
// MLE_CL

int find_peak_MLE::MLE_CL::gpu_hist3x3binning(cv::Mat& raw, int rows, int cols, cv::Mat& binning) {
  // The kernel arguments are passed by address and size, so these must stay 16 bits wide as long
  // as the kernels take them that way.
  const int16_t w = static_cast<int16_t>(cols), h = static_cast<int16_t>(rows);
  if (Init(mle_cl(), "binning1x3", kOptions, "") != 0) throw std::runtime_error("opencl compile failed");
  SetInputImage(raw, 0, OV_CL_READ_ONLY);
  SetInputImage(binning, 1, OV_CL_WRITE_ONLY);
  SetKernelArg(2, sizeof(w), &w);
  SetKernelArg(3, sizeof(h), &h);
  RunKernel(8, 1, static_cast<size_t>(rows), 1);
  // The second pass reads what the first wrote and puts the result back into raw, so parse_raw3
  // finds its input in the same buffer with or without binning.
  Init(mle_cl(), "binning3x1", kOptions, "");
  SetInputImage(binning, 0, OV_CL_READ_ONLY);
  SetInputImage(raw, 1, OV_CL_WRITE_ONLY);
  SetKernelArg(2, sizeof(w), &w);
  SetKernelArg(3, sizeof(h), &h);
  return RunKernel(8, 1, static_cast<size_t>(cols), 1);
}

int find_peak_MLE::MLE_CL::work(const void* raw, int bintime1, int peak2_ratio, int enable_binning1,
                                int hardware_binning1, int amb_noise_level, cv::Mat& raw_buffer, int rows, int cols,
                                cv::Mat& binning_buffer, cv::Mat& peak_buffer, cv::Mat& result_buffer,
                                cv::Mat wave_template) {
  // Held for the whole pass, since kernel selection, argument setting and runs form one sequence
  // that two callers must not interleave. It is also released if a failed build throws.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!usable || IsGpuEnable() != 1) return -1;
  CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
  // The buffer has to be mapped before the host copies the frame into it.
  if (ctx->MapToCPUMem(raw_buffer) != 0) return -27;
  const size_t pixels = static_cast<size_t>(rows) * cols;
  // Reads 136 bytes per pixel from raw with no check of its own; the operator's work method
  // compares hist_bytes first.
  std::memcpy(raw_buffer.data, raw, pixels * kRawBytes);
  if (enable_binning1 == 3) gpu_hist3x3binning(raw_buffer, rows, cols, binning_buffer);

  const int n = static_cast<int>(pixels);
  if (Init(mle_cl(), "parse_raw3", kOptions, "") != 0) throw std::runtime_error("opencl compile failed");
  // A negative bin width has no dead time; a negative count would send the
  // kernel's running-sum look-back past the last bin.
  const int16_t deadtimebin = static_cast<int16_t>(bintime1 > 0 ? 25000 / bintime1 : 0);
  const int16_t max_count = hardware_binning1 != 0 ? 4 : 1;
  const int16_t min_peak_width = bintime1 == 500 ? 5 : 4;
  // 64-bit: a ratio near INT_MAX must not overflow.
  const float ratio = static_cast<int64_t>(peak2_ratio) + 2 > 49 ? 0.5f : static_cast<float>((peak2_ratio + 2) / 100.0);
  // Any non-zero setting turns this on, whereas the binning above runs only for the value 3.
  const int32_t row_swap = enable_binning1 != 0 ? 1 : 0;
  const int32_t amb = amb_noise_level;
  SetInputImage(raw_buffer, 0, OV_CL_READ_ONLY);
  SetInputImage(peak_buffer, 1, OV_CL_WRITE_ONLY);
  SetInputImage(result_buffer, 2, OV_CL_WRITE_ONLY);
  // A bin width of 500 gives 25000 / 500 = 50 bins. The largest possible value, 25000 at width 1,
  // still fits 16 bits.
  SetKernelArg(3, sizeof(deadtimebin), &deadtimebin);
  SetKernelArg(4, sizeof(max_count), &max_count);
  SetKernelArg(5, sizeof(min_peak_width), &min_peak_width);
  // The setting plus 2 is taken as a percentage and limited to one half: 28 arrives as 0.3, the
  // default 1000 as 0.5.
  SetKernelArg(6, sizeof(ratio), &ratio);
  SetKernelArg(7, sizeof(row_swap), &row_swap);
  SetKernelArg(8, sizeof(amb), &amb);
  SetKernelArg(9, sizeof(n), &n);
  RunKernel(8, 1, pixels, 1);

  // The three stages depend on this order: parse_raw3 fills the peak and result buffers,
  // match_peak2 updates the peaks in place using the template, and postprocess works on both
  // buffers.
  Init(mle_cl(), "match_peak2", kOptions, "");
  // Each pixel has two peak records, so a row is 2 * cols records long. Weighting is switched off
  // from a bin width of 2000 upwards.
  const int32_t w = cols * 2, use_weight = bintime1 < 2000 ? 1 : 0, nrows = rows;
  SetInputImage(peak_buffer, 0, OV_CL_READ_WRITE);
  SetInputImage(wave_template, 1, OV_CL_READ_ONLY);
  SetKernelArg(2, sizeof(w), &w);
  SetKernelArg(3, sizeof(use_weight), &use_weight);
  SetKernelArg(4, sizeof(nrows), &nrows);
  RunKernel(8, 1, static_cast<size_t>(rows), 1);

  Init(mle_cl(), "postprocess", kOptions, "");
  SetInputImage(peak_buffer, 0, OV_CL_READ_WRITE);
  SetInputImage(result_buffer, 1, OV_CL_READ_WRITE);
  SetKernelArg(2, sizeof(n), &n);
  RunKernel(8, 1, pixels, 1);

  // The blocking map waits for every kernel enqueued before.
  if (ctx->MapToCPUMem(result_buffer) != 0) return -27;
  return 0;
}

// ---------------------------------------------------------------------------
// find_peak_MLE

int find_peak_MLE::init(const json&, std::string dir, const InputInfo& info, void*) {
  if (info.sensor_id != 1 || info.type != RAW_HIST) {
    R30LOG(2, "not supported sensor ID", info.sensor_id, " _InputInfo.type", info.type);
    return -4;
  }
  // rows holds the raw width and cols the raw height; the later calls take them in that sense.
  rows = info.raw_width;
  cols = info.raw_height;
  if (!dtof::WorkmodeText(info, &workmode) ||
      (workmode != "A1B1" && workmode != "A2" && workmode != "A2B1" && workmode != "A1")) {
    R30LOG(2, "work mode not supported");
    return -4;
  }
  // The limit is 15790320 pixels, whose raw size of 2147483520 bytes still fits the int products
  // below. The comparison itself multiplies in 64 bits.
  if (rows <= 0 || cols <= 0 || static_cast<int64_t>(rows) * cols > (int64_t{1} << 31) / kRawBytes) {
    R30LOG(2, "frame size not supported: ", rows, " x ", cols);
    return -4;
  }
  // Other work modes need no GPU buffers, as work turns them away.
  if (IsGpuEnable() == 1 && workmode == "A1B1") {
    try {
      const int pixels = rows * cols;
      raw_buffer = cv::Mat::zeros(pixels * kRawBytes, 1, CV_8UC1);
      binning_buffer = cv::Mat::zeros(pixels * kRawBytes, 1, CV_8UC1);
      peak_buffer = cv::Mat::zeros(pixels * kPeakBytes, 1, CV_8UC1);
      result_buffer = cv::Mat::zeros(pixels * kResultBytes, 1, CV_8UC1);
      std::vector<uint8_t> bytes;
      LoadBinFile(dir + "/wave_template_simple.bin", bytes);
      wave_templates = MleSimpleTemplates(bytes);
      // Clearing the list when both halves are missing lets the final check see that nothing was
      // loaded. With one half present the list stays, and work refuses only the histogram without
      // a template.
      if (wave_templates[0].empty() && wave_templates[1].empty()) wave_templates.clear();
      if (!wave_templates.empty() && !wave_templates[0].empty() && !wave_templates[1].empty())
        R30LOG(0, "load wave_template done. opencl");
      else
        R30LOG(2, "load wave_template failed. opencl");
    } catch (...) {
      R30LOG(2, "init wave error");
      return -1;
    }
  }
  try {
    std::vector<uint8_t> bytes;
    LoadBinFile(dir + "/wave_template.bin", bytes);
    wave_template = MleTemplateTable(bytes);
  } catch (const cv::Exception& e) {
    R30LOG(2, e.what());
    return -26;
  } catch (...) {
    R30LOG(2, "unknow error");
    return -1;
  }
  // Fails only when neither file gave a template, so one of the two is enough to pass init.
  if (wave_templates.empty() && wave_template.empty()) return -16;
  return 0;
}

std::shared_ptr<dtof_operator_param_base> find_peak_MLE::init_param(const json& params) {
  return dtof::MakeParamRecord(*this, params);
}

int find_peak_MLE::update_param(const json& params, std::shared_ptr<dtof_operator_param_base> param) {
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  // A record of another type or a non-object document changes nothing and still returns 0.
  if (!p || !params.is_object()) return 0;
  dtof::ReadInt(params, "enable_binning1", &p->enable_binning1);
  dtof::ReadInt(params, "enable_binning2", &p->enable_binning2);
  dtof::ReadInt(params, "peak2_ratio", &p->peak2_ratio);
  dtof::ReadInt(params, "hardware_binning1", &p->hardware_binning1);
  dtof::ReadInt(params, "hardware_binning2", &p->hardware_binning2);
  dtof::ReadInt(params, "bintime1", &p->bintime1);
  dtof::ReadInt(params, "bintime2", &p->bintime2);
  dtof::ReadInt(params, "amb_noise_level", &p->amb_noise_level);
  return 0;
}

int find_peak_MLE::work(std::vector<PackDataHistogram>& packs, const ProcessParams& pp,
                        std::shared_ptr<dtof_operator_param_base> param, void*) {
  const int k = pp.nhist;
  // The sign is tested before the cast, which would turn a negative index into a huge one.
  if (k < 0 || static_cast<size_t>(k) >= packs.size()) return -4;
  PackDataHistogram& e = packs[static_cast<size_t>(k)];
  // Elements of other types pass through unchanged and count as success.
  if (e.info.type != RAW_HIST) {
    R30LOG(-1, "type!=RAW_HIST skip");
    return 0;
  }
  if (IsGpuEnable() != 1 || workmode != "A1B1") {
    R30LOG(2, "cpu version not available!");
    return -1;
  }
  auto p = std::dynamic_pointer_cast<custom_param>(param);
  if (!p) return -4;
  const size_t pixels = static_cast<size_t>(rows) * cols;
  // The GPU pass copies exactly this many bytes: a 100 x 100 frame needs 1360000.
  if (e.hist_data == nullptr || e.hist_bytes < pixels * kRawBytes) {
    R30LOG(2, "raw frame too short: ", e.hist_bytes, " bytes, ", pixels * kRawBytes, " needed");
    return -4;
  }
  // k selects the template half as well as the pack. An empty raw_buffer means init did not
  // allocate the GPU buffers.
  if (static_cast<size_t>(k) >= wave_templates.size() || wave_templates[static_cast<size_t>(k)].empty() ||
      raw_buffer.empty()) {
    R30LOG(2, "load wave_template failed. opencl");
    return -4;
  }
  // Created on the first frame and kept for later ones. The cast below relies on kernel holding an
  // MLE_CL.
  if (!kernel) kernel = std::make_shared<MLE_CL>();
  auto* cl = static_cast<MLE_CL*>(kernel.get());
  const int r = cl->work(e.hist_data, p->bintime1, p->peak2_ratio, p->enable_binning1, p->hardware_binning1,
                         p->amb_noise_level, raw_buffer, rows, cols, binning_buffer, peak_buffer, result_buffer,
                         wave_templates[static_cast<size_t>(k)]);
  // Records that cannot be mapped back are not readable by the host.
  if (r == -27) return -27;
  // peak_data only borrows the memory of result_buffer, which this operator owns and the next pass
  // overwrites, so the records must be read or copied before then.
  e.peak_data = result_buffer.data;
  e.peak_bytes = pixels * kResultBytes;
  R30LOG(-1, "done.");
  return 0;
}

static AutoRegister reg_find_peak_MLE("find_peak", "MLE", []() { return std::make_shared<find_peak_MLE>(); });
