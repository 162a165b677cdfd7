// Wiggling calibration: loading, table and offset corrections, kernel host side.
#include "ov_tof_wiggling.h"

#include <nlohmann/json.hpp>

#include "ov_tof_calc.h"
#include "ov_tof_json.h"

// Corrects 16-bit depth samples in place, block by block, with calibration data read from JSON.
// The constructor selects one of two modes: a list of frequencies with offsets, or lookup tables
// stored per frequency key. WigglingParam::calib walks the image as a grid of W x H blocks, one
// row of blocks per entry of the frequency list, and applies an interpolated shift or a table to
// each block. Tables are tried on the GPU first and fall back to a CPU loop over a fully expanded
// table.
extern const char ovcl_tof_wiggling[];

namespace qv {

namespace {

std::string& WigglingProgram() {
  static std::string text(ovcl_tof_wiggling);
  return text;
}

// Returns 0 at once when the GPU is off, so callers can run it before every direct access to the
// pixels.
int MapToHost(const cv::Mat& m) { return IsGpuEnable() == 1 ? CL_CONTEXT::GetInstance()->MapToCPUMem(m) : 0; }

}  // namespace

// Missing keys throw through at(), and valid is set last, after every field has been read.
freqInfo::freqInfo(const nlohmann::json& entry) {
  const nlohmann::json& table = entry.at("lut");
  if (!table.is_array()) throw nlohmann::json::type_error::create(302, "lut is not an array", &table);
  const int n = static_cast<int>(table.size());
  lut.create(n, 1, CV_32SC1);
  for (int i = 0; i < n; ++i) lut.at<int32_t>(i) = JsonInt<int32_t>(table[i]);
  real_T = entry.at("real_T").get<double>();
  freq = JsonInt<int32_t>(entry.at("freq"));
  valid = true;
}

// Expands the list to one result for each of the 65536 possible samples, so the pixel loop needs a
// single index. It is built on the first call and reused; that build has no lock, so it must
// finish before workers start.
const uint16_t* freqInfo::Full() {
  if (full.empty()) {
    full.create(65536, 1, CV_16UC1);
    const int n = lut.rows;
    const int32_t* table = n > 0 ? lut.ptr<int32_t>() : nullptr;
    uint16_t* out = full.ptr<uint16_t>();
    for (int v = 0; v < 65536; ++v) out[v] = WigglingLookup(static_cast<uint16_t>(v), table, n);
  }
  return full.ptr<uint16_t>();
}

WigglingParam::WigglingParam(const char* path) {
  const nlohmann::json js = load_json_safe(path);
  // A wiggling section takes precedence: the constructor returns at the end of this branch and no
  // lookup tables are read.
  if (js.is_object() && js.contains("wiggling") && !js["wiggling"].is_null()) {
    sensor_mode = 2;
    const nlohmann::json& w = js["wiggling"];
    if (w.contains("freqs"))
      for (const auto& f : w["freqs"]) {
        int32_t v = JsonInt<int32_t>(f);
        if (v > 1000) v = static_cast<int32_t>(v / 1000.0);
        freqs.push_back(v);
      }
    if (w.contains("offsets"))
      for (const auto& o : w["offsets"]) offsets.push_back(JsonFloat(o));
    std::string text;
    for (int32_t f : freqs) text += std::to_string(f) + " ";
    std::string otext;
    for (float o : offsets) otext += nlohmann::json(o).dump() + " ";
    LOGD("sensor_mode:", sensor_mode, " freqs:", text, " offsets:", otext);
    status = 0;
    return;
  }
  int32_t result = 0;
  if (js.is_object() && js.contains("high_interg") && !js["high_interg"].is_null()) {
    for (const auto& item : js["high_interg"].items()) {
      freqInfo info(item.value());
      period_by_key[item.key()] = SaturateInt32(info.real_T);
      // The row count is logged before the move, which takes the table out of info.
      LOGI("wiggling ", item.key(), " ", info.lut.rows);
      luts[item.key()].first = std::move(info);
    }
  } else {
    LOGE("not contain high_interg");
    result = -4;
  }
  // These tables are optional, so their absence does not change the status. They are loaded even
  // if high_interg was missing and the status will be -4.
  if (js.is_object() && js.contains("low_interg") && !js["low_interg"].is_null()) {
    for (const auto& item : js["low_interg"].items()) {
      freqInfo info(item.value());
      LOGI("wiggling low_interg ", item.key(), " ", info.lut.rows);
      luts[item.key()].second = std::move(info);
    }
  }
  status = result;
}

// Looks for the closest listed frequency on each side of f and interpolates linearly between their
// offsets. There is no extrapolation: outside the listed range one side stays 0 and the result is
// -4.
int WigglingParam::GetOffset(int32_t f, float& offset) const {
  int64_t below_d = 1000000, above_d = 1000000;
  float below_o = 0.0f, above_o = 0.0f;
  // Frequencies and offsets are paired by index, and surplus entries of the longer list are
  // ignored.
  const size_t n = std::min(freqs.size(), offsets.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t d = static_cast<int64_t>(freqs[i]) - f;
    if (d == 0) {
      // An exact match fills both sides with equal distances, so the formula below returns this
      // same offset.
      below_o = above_o = offsets[i];
      below_d = above_d = 1;
      break;
    }
    if (d > 0 && d < above_d) {
      above_d = d;
      above_o = offsets[i];
    } else if (d < 0 && -d < below_d) {
      below_d = -d;
      below_o = offsets[i];
    }
  }
  if (below_o == 0.0f || above_o == 0.0f) {
    LOGD("not found correct freq:", f);
    offset = 0.0f;
    return -4;
  }
  // Each offset is weighted by the distance to the other side. With 80 -> 10, 100 -> 20 and f =
  // 85, the distances are 5 and 15 and the result is (15 * 10 + 5 * 20) / 20, about 12.5.
  const float num = static_cast<float>(above_d) * below_o + static_cast<float>(below_d) * above_o;
  offset = static_cast<float>(static_cast<double>(num) / (static_cast<double>(above_d) + below_d + 1e-6));
  LOGD("freq:", f, " offset:", offset);
  return 0;
}

cv::Mat WigglingParam::GetLut(int32_t f) const {
  auto it = luts.find(FrequencyKey(f));
  if (it == luts.end()) {
    LOGE("not found freq ", f);
    return cv::Mat();
  }
  // Copying a cv::Mat shares its data, so writing to the returned table would change the stored
  // calibration.
  return it->second.first.lut;
}

int WigglingParam::calib(cv::Mat& image, std::vector<int32_t> freq_list, int32_t W, int32_t H) {
  LOGD("sensor_mode:", sensor_mode);
  if (W <= 0 || H <= 0 || image.empty()) return 0;
  if (image.elemSize() != 2) {
    LOGE("input illegal");
    return -4;
  }
  const int row_blocks = image.rows / H, col_blocks = image.cols / W;
  // Rows of blocks beyond the frequency list, and list entries beyond the image, are ignored.
  for (int r = 0; r < row_blocks && r < static_cast<int>(freq_list.size()); ++r) {
    const int32_t f = freq_list[r];
    if (sensor_mode == 2) {
      float offset = 0.0f;
      // A frequency without a usable offset leaves its row of blocks unchanged and the loop goes
      // on. In table mode an unknown frequency ends the call with -1, with earlier rows already
      // corrected.
      if (GetOffset(f, offset) != 0 || offset == 0.0f) continue;
      // Both frequency scales give the same period: 100 and 100000 each yield 1500.
      const double exact = f > 1000 ? 150000000.0 / f : 150000.0 / f;
      // Periods outside the 16-bit range cannot wrap a 16-bit sample.
      const int32_t period = (exact >= 1.0 && exact < 32768.0) ? static_cast<int32_t>(exact) : 0;
      if (period <= 0) {
        LOGE("period not correct ", period);
        continue;
      }
      if (MapToHost(image) != 0) return -27;
      for (int c = 0; c < col_blocks; ++c) {
        cv::Mat block = image(cv::Rect(c * W, r * H, W, H));
        ParallelRows(H, [&](const cv::Range& rows) {
          for (int y = rows.start; y < rows.end; ++y) {
            uint16_t* p = block.ptr<uint16_t>(y);
            for (int x = 0; x < W; ++x) p[x] = WigglingShift(p[x], offset, period);
          }
        });
      }
      continue;
    }
    auto it = luts.find(FrequencyKey(f));
    if (it == luts.end()) {
      LOGE("not found matched freq ", f);
      return -1;
    }
    for (int c = 0; c < col_blocks; ++c) {
      if (c >= 2) {
        LOGE("image size not correct");
        continue;
      }
      // The second column uses the low_interg table when one was loaded, and otherwise shares the
      // high_interg table with the first.
      freqInfo& info = (c == 1 && it->second.second.valid) ? it->second.second : it->second.first;
      if (!wiggling_cl) wiggling_cl = std::make_shared<Wiggling_CL>();
      // Counted in samples, not bytes. With a step of 480 and 240 x 180 blocks, r = 1 and c = 1
      // give 180 * 480 + 240 = 86640.
      const int offset = r * H * static_cast<int>(image.step1()) + c * W;
      if (wiggling_cl->wiggling(image, info.lut, W, H, offset) == 0) {
        LOGD("OPENCL");
        continue;
      }
      if (MapToHost(image) != 0) return -27;
      // Fetched before the parallel loop, so the workers only read a finished table.
      const uint16_t* table = info.Full();
      cv::Mat block = image(cv::Rect(c * W, r * H, W, H));
      ParallelRows(H, [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
          uint16_t* p = block.ptr<uint16_t>(y);
          for (int x = 0; x < W; ++x) p[x] = table[p[x]];
        }
      });
    }
  }
  return 0;
}

// Runs the table lookup on one block through OpenCL. Returns 0 when done; with any other value
// calib goes on to its CPU path.
int Wiggling_CL::wiggling(cv::Mat& image, cv::Mat& table, int cols, int rows, int offset) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (image.type() != CV_16UC1 || image.data == nullptr || image.total() == 0) {
    LOGE("input illegal");
    return -4;
  }
  const int step = static_cast<int>(image.step1());
  // The block must lie inside the image and the table be a plain int32 list.
  const int64_t last = static_cast<int64_t>(offset) + static_cast<int64_t>(rows - 1) * step + cols;
  // last is one past the final sample of the block, so equality is allowed. A 240 x 180 block at
  // offset 86640 in a 480 x 360 image with step 480 ends at 172800, exactly the limit.
  if (cols <= 0 || rows <= 0 || offset < 0 || last > static_cast<int64_t>(image.rows - 1) * step + image.cols ||
      table.type() != CV_32SC1 || table.total() == 0 || !table.isContinuous()) {
    LOGE("input illegal");
    return -4;
  }
  const int n = static_cast<int>(table.total());
  int ret = Init(WigglingProgram(), "wiggling", "", "ushort");
  const int args[5] = {cols, rows, step, offset, n};
  if (ret == 0) ret = SetInputImage(image, 0, OV_CL_READ_WRITE);
  if (ret == 0) ret = SetInputImage(table, 1, OV_CL_READ_ONLY);
  // The five integers follow the image and the table as arguments 2 to 6, so the order in args
  // must match the kernel's parameters.
  for (int i = 0; ret == 0 && i < 5; ++i) ret = SetKernelArg(2 + i, sizeof(int), &args[i]);
  if (ret == 0) ret = RunKernel(16, 16, cols, rows);
  if (ret != 0) {
    LOGE("ERROR:", ret);
    return ret;
  }
  GetOutputImage(image, 0, OV_CL_READ_WRITE);
  GetOutputImage(table, 1, OV_CL_READ_ONLY);
  // Maps the result back to host memory, so that later CPU code can read the image directly.
  if (IsGpuEnable() == 1 && CL_CONTEXT::GetInstance()->MapToCPUMem(image) != 0) return -27;
  return 0;
}

}  // namespace qv
