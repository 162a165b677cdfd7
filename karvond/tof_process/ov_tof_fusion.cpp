// Frequency fusion (two frequencies, three frequencies direct or through the
// projection table) and HDR fusion of the unified images.
#include <opencv2/core/hal/intrin.hpp>

#include "ov_thread_slot.h"
#include "ov_tof_calc.h"
#include "ov_tof_cl.h"

namespace qv {

namespace {

inline const uint16_t* Row(const cv::Mat& m, int r) { return m.ptr<uint16_t>(r); }

}  // namespace

void FuseTwoRuleA(const FreqFusion& f, const cv::Mat& src, cv::Mat& dst, float r1, float r2) {
  const int H = dst.rows, W = dst.cols;
  ParallelRows(H, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const uint16_t* s1 = Row(src, y);
      const uint16_t* s2 = Row(src, y + H);
      uint16_t* out = dst.ptr<uint16_t>(y);
      for (int x = 0; x < W; ++x) {
        const float d1 = s1[x], d2 = s2[x];
        const bool ok1 = d1 < r1, ok2 = d2 < r2;
        if (ok1 && ok2)
          out[x] = StoreDistance(f.work2(d1, d2));
        else if (ok1)
          out[x] = s1[x];
        else if (ok2)
          out[x] = s2[x];
        else
          out[x] = 0;
      }
    }
  });
}

void FuseTwoRuleB(const FreqFusion& f, const cv::Mat& src, cv::Mat& dst, float r1, float r2) {
  const int H = dst.rows, W = dst.cols;
  ParallelRows(H, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const uint16_t* s1 = Row(src, y);
      const uint16_t* s2 = Row(src, y + H);
      uint16_t* out = dst.ptr<uint16_t>(y);
      for (int x = 0; x < W; ++x) {
        const float d1 = s1[x], d2 = s2[x];
        out[x] = (d1 > r1 || d2 > r2) ? 0 : StoreDistance(f.work2(d1, d2));
      }
    }
  });
}

int freq_fusion(TofCalculationParam* param, cv::Mat& src, cv::Mat& dst, cv::Mat& /*amplitude*/) {
  LOGD("fix_period:", param->fix_period ? 1 : 0, " sigma:", param->sigma);
  const int H = dst.rows;
  if (param->freq2 == 0 || param->freq2 == param->freq1) {
    src.rowRange(0, H).copyTo(dst);
    return 0;
  }
  FreqFusion& tables = param->fusion;
  if (!tables.init2(static_cast<float>(param->freq1), static_cast<float>(param->freq2), param->period1,
                    param->period2)) {
    LOGE("init freq_fusion failed!");
    return -4;
  }
  if (param->input_data_format == 7) {
    if (SlotOf(param->freq_fusion_cl).freq_fusion_2(src, &dst, param->period1, param->period2) == 0) {
      LOGD(" OPENCL");
      return 0;
    }
    if (IsGpuEnable() == 1) {
      CL_CONTEXT* ctx = CL_CONTEXT::GetInstance();
      if (ctx->MapToCPUMem(src) != 0 || ctx->MapToCPUMem(dst) != 0) return -27;
    }
    FuseTwoRuleA(tables, src, dst, param->period1, param->period2);
    return 0;
  }
  FuseTwoRuleB(tables, src, dst, param->period1, param->period2);
  return 0;
}

int freq3_fusion(TofCalculationParam* param, cv::Mat& src, cv::Mat& dst) {
  LOGD("fix_period:", param->fix_period ? 1 : 0, " sigma:", param->sigma);
  const int H = dst.rows, W = dst.cols;
  if (param->freq2 == 0 || param->freq3 == 0) {
    LOGI("freq not correct ", param->freq2, " ", param->freq3);
    src.rowRange(0, H).copyTo(dst);
    return 0;
  }
  if (src.rows != 3 * H) {
    LOGE("image size not correct.", "[", src.cols, " x ", src.rows, "]");
    return -11;
  }
  FreqFusion& tables = param->fusion;
  if (tables.use_three_freqs) return freq3_fusion_lut(param, src, dst);
  if (!tables.init2(static_cast<float>(param->freq1), static_cast<float>(param->freq2), param->period1,
                    param->period2)) {
    LOGE("init freq_fusion failed!");
    return -4;
  }
  const float r1 = param->period1, r2 = param->period2, r3 = param->period3;
  ParallelRows(H, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const uint16_t* s1 = Row(src, y);
      const uint16_t* s2 = Row(src, y + H);
      const uint16_t* s3 = Row(src, y + 2 * H);
      uint16_t* out = dst.ptr<uint16_t>(y);
      for (int x = 0; x < W; ++x) {
        const float d1 = s1[x], d2 = s2[x], d3 = s3[x];
        if (d2 <= r2 && d1 <= r1)
          out[x] = StoreDistance(tables.work2(d1, d2));
        else if (d3 <= r3)
          out[x] = s3[x];
        else
          out[x] = 0;
      }
    }
  });
  LOGD("[", W, " x ", H, "]");
  return 0;
}

int freq3_fusion_lut(TofCalculationParam* param, cv::Mat& src, cv::Mat& dst) {
  FreqFusion& tables = param->fusion;
  if (!tables.init3(static_cast<float>(param->freq1), static_cast<float>(param->freq2),
                    static_cast<float>(param->freq3), param->period1, param->period2, param->period3)) {
    LOGE("init threefreqfustion lut failed!");
    return -4;
  }
  const int H = dst.rows, W = dst.cols;
  ParallelRows(H, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const uint16_t* s1 = Row(src, y);
      const uint16_t* s2 = Row(src, y + H);
      const uint16_t* s3 = Row(src, y + 2 * H);
      uint16_t* out = dst.ptr<uint16_t>(y);
      for (int x = 0; x < W; ++x) out[x] = StoreDistance(tables.work3(s1[x], s2[x], s3[x]));
    }
  });
  return 0;
}

int hdr_fusion(TofCalculationParam* param, cv::Mat& amp_in, cv::Mat& depth_in, cv::Mat& amp_out,
               cv::Mat& depth_out, int /*mode*/, float ratio) {
  const int W = param->subframe_width, H = param->subframe_height;
  const bool has_amp = amp_in.data != nullptr && amp_in.total() > 0;
  const int R = depth_out.rows;
  if (param->tof_sensor == 7 && ratio > 0.0f && has_amp) {
    // Rule A: the low exposure where the amplitudes disagree with the exposure ratio.
    cv::parallel_for_(cv::Range(0, R), LambdaParallelLoopBody([&](const cv::Range& rows) {
      for (int i = rows.start; i < rows.end; ++i) {
        const uint16_t* d = Row(depth_in, i);
        const uint16_t* a = Row(amp_in, i);
        uint16_t* dout = depth_out.ptr<uint16_t>(i);
        uint16_t* aout = i < H ? amp_out.ptr<uint16_t>(i) : nullptr;
        for (int j = 0; j < W; ++j) {
          const uint16_t a1 = a[j], a2 = a[W + j];
          const bool low = a2 > 100 && std::fabs(static_cast<float>(a1) / static_cast<float>(a2) - ratio) > 0.5f;
          dout[j] = low ? d[W + j] : d[j];
          if (aout) aout[j] = cv::saturate_cast<uint16_t>(static_cast<int>(a1) + a2);
        }
      }
    }));
    return 0;
  }
  // Rule B: the first exposure unless it is invalid.
  ParallelRows(R, [&](const cv::Range& rows) {
    for (int i = rows.start; i < rows.end; ++i) {
      const uint16_t* d = Row(depth_in, i);
      uint16_t* dout = depth_out.ptr<uint16_t>(i);
      const uint16_t* a = has_amp && i < H ? Row(amp_in, i) : nullptr;
      uint16_t* aout = a ? amp_out.ptr<uint16_t>(i) : nullptr;
      int j = 0;
#if CV_SIMD128
      const cv::v_uint16x8 invalid = cv::v_setall_u16(32767);
      for (; j + 8 <= W; j += 8) {
        const cv::v_uint16x8 d1 = cv::v_load(d + j), d2 = cv::v_load(d + W + j);
        cv::v_store(dout + j, cv::v_select(d1 >= invalid, d2, d1));
        if (aout) cv::v_store(aout + j, cv::v_load(a + j) + cv::v_load(a + W + j));
      }
#endif
      for (; j < W; ++j) {
        dout[j] = d[j] >= 32767 ? d[W + j] : d[j];
        if (aout) aout[j] = cv::saturate_cast<uint16_t>(static_cast<int>(a[j]) + a[W + j]);
      }
    }
  });
  return 0;
}

}  // namespace qv
