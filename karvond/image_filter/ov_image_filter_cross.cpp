// Cross-window filters: a consistency test on float depth (NaN invalid) and
// a two-pass edge-preserving smoothing of 16-bit depth (0 invalid).
#include <cmath>
#include <limits>

#include "cl_params.h"
#include "ov_image_filter_cl.h"
#include "ov_image_filter_priv.h"
#include "ov_thread_slot.h"

extern const char ovcl_cross_filter[];

using qv::filt::Empty;

namespace {

// (1 - level) * 4 in single precision, the offset added in double, rounded
// half away from zero.
int Reach(float level, double offset) {
  // A lower level looks further: with offset 6.5, level 1 gives 7, level 0.3 gives 9 (9.3 rounded)
  // and level 0 gives 11.
  return static_cast<int>(std::lround(static_cast<double>((1.0f - level) * 4.0f) + offset));
}

// Levels 0, 0.5 and 1 give 2, 3 and 4. CrossCpu counts pixels in pairs, so a minimum of 3 needs
// two pairs, just as 4 does.
int MinCount(float level) { return static_cast<int>(std::lround((level + 1.0f) * 2.0f)); }

// From each valid pixel the walk goes outward in opposite pairs, first along the row and then
// along the column, and averages the pairs that agree with the centre. Pixels that are NaN in the
// input are not written, so out must start as a copy of in. The two need separate memory, since
// rows are worked on in parallel while their neighbours are read.
void CrossCpu(const cv::Mat& in, cv::Mat& out, float level) {
  const float A = 2.0f - level;
  const int reach_h = Reach(level, 6.5), reach_v = Reach(level, 3.5);
  // F is 7 at level 0, 5 at 0.5 and 3 at 1. It limits the disagreeing pairs in one direction: with
  // F = 3 four are passed over and the fifth ends the walk. The count is not reset by a pair that
  // agrees.
  const int F = 2 * static_cast<int>(std::lround(static_cast<double>((1.0f - level) * 2.0f) + 0.5)) + 1;
  const int M = MinCount(level);
  const int rows = in.rows, cols = in.cols;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  qv::ParallelRows(rows, [&](cv::Range range) {
    for (int i = range.start; i < range.end; ++i)
      for (int j = 0; j < cols; ++j) {
        const float c = in.at<float>(i, j);
        if (std::isnan(c)) continue;
        float t = c;
        int m = 0, v = 0;
        auto walk = [&](bool horizontal, int reach, int& count) {
          float p1 = c, p2 = c;
          int skipped = 0;
          for (int d = 1; d <= reach; ++d) {
            const float a = horizontal ? in.at<float>(i, j - d) : in.at<float>(i - d, j);
            const float b = horizontal ? in.at<float>(i, j + d) : in.at<float>(i + d, j);
            // Along the row the tolerance to the centre widens with distance: with A = 1.5 it is
            // 2.4 at d = 1 and 4.8 at d = 3. Along the column it stays at 1.5, and the step
            // between neighbours is held to 1.2.
            const double near_tol = horizontal ? (d + 1) * 0.8 * A : A;
            const double cont_tol = horizontal ? A : 0.8 * A;
            const bool agree = !std::isnan(a) && !std::isnan(b) && std::fabs(static_cast<double>(a) - c) <= near_tol &&
                               std::fabs(static_cast<double>(b) - c) <= near_tol &&
                               std::fabs(static_cast<double>(a) - p1) <= cont_tol &&
                               std::fabs(static_cast<double>(b) - p2) <= cont_tol;
            if (agree) {
              t += a + b;
              count += 2;
            } else if (skipped > F) {
              break;
            } else {
              ++skipped;
            }
            // The previous pair moves on even when it was rejected. Comparisons with NaN are
            // false, so a hole at d = 2 also rejects the pair at d = 3, and d = 4 can agree again.
            p1 = a;
            p2 = b;
          }
        };
        // The reach is cut on both sides to the distance of the nearer edge, so the walk needs no
        // bounds checks. In column 2 it is at most 2.
        walk(true, std::min({reach_h, j, cols - 1 - j}), m);
        walk(false, std::min({reach_v, i, rows - 1 - i}), v);
        // Only the row count decides here; the column pairs just add to the mean. A pixel in
        // column 0 has no row pairs, so with levels from 0 to 1 it becomes NaN.
        if (m < M) {
          out.at<float>(i, j) = nan;
          continue;
        }
        // The extra 1 is the centre pixel, which t started with.
        const float mean = t / static_cast<float>(m + v + 1);
        out.at<float>(i, j) = std::fabs(mean - c) <= 1.5f ? mean : nan;
      }
  });
}

}  // namespace

std::string& CrossFilter_CL::crossfilter() {
  // The string is built from the program text on the first call and then shared by all instances.
  static std::string kernels(ovcl_cross_filter);
  return kernels;
}

int CrossFilter_CL::run(cv::Mat& in, cv::Mat* out, float level) {
  if (!usable || IsGpuEnable() != 1) return -1;
  if (in.channels() != 1 || Empty(in)) {
    FLOG_E("input illegal");
    return -4;
  }
  const std::string tn = GetCvTypeName(in.type());
  // Sizes must be multiples of 4 because the global work size below is cols / 4 by rows / 4, which
  // would drop a remainder. A refusal here is no error for ApplyCrossFilter, which then takes the
  // CPU path.
  if ((tn != "float" && tn != "ushort") || in.cols % 4 != 0 || in.rows % 4 != 0 || !in.isContinuous() ||
      out == nullptr || !qv::filt::SameShape(in, *out) || !out->isContinuous() || out->data == in.data)
    return -1;
  const int M = MinCount(level);
  std::string name;
  float param;
  int min_count;
  if (static_cast<double>(level) > 0.3) {
    name = "cross_filter_line";
    param = 2.0f - level;
    min_count = M;
  } else {
    name = "cross_filter_window";
    param = 3.0f - level;
    // The window kernel gets a higher minimum, cut to a whole number: level 0.25 has M = 3 and
    // passes 7.
    min_count = static_cast<int>(M * 2.5);
  }
  if (tn == "ushort") name = "cross_filter_line_ushort";
  int ret = Init(crossfilter(), name, "", tn);
  if (ret != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  const int cols = in.cols, rows = in.rows;
  // The chain stops at the first call that fails and leaves its code in ret, so the kernel runs
  // only with all six arguments set.
  if ((ret = SetInputImage(in, 0, OV_CL_READ_ONLY)) != 0 || (ret = SetInputImage(*out, 1, OV_CL_WRITE_ONLY)) != 0 ||
      (ret = SetKernelArg(2, sizeof(int), &cols)) != 0 || (ret = SetKernelArg(3, sizeof(int), &rows)) != 0 ||
      (ret = SetKernelArg(4, sizeof(float), &param)) != 0 || (ret = SetKernelArg(5, sizeof(int), &min_count)) != 0 ||
      (ret = RunKernel(16, 16, cols / 4, rows / 4)) != 0) {
    FLOG_E("ERROR:", ret);
    return ret;
  }
  GetOutputImage(in, 0, OV_CL_READ_ONLY);
  GetOutputImage(*out, 1, OV_CL_WRITE_ONLY);
  return 0;
}

extern "C" OV_EXPORT int ApplyCrossFilter(OvMat in, OvMat* out, float level) {
  FLOG_T("");
  OvTime timer;
  cv::Mat src = OvMat2CvMat(in);
  if (out != nullptr && Empty(src)) return qv::filt::ClearForEmptyInput(*out);
  if (out == nullptr || (src.type() != CV_32FC1 && src.type() != CV_16UC1)) {
    FLOG_E("input illegal");
    return -4;
  }
  cv::Mat dst = OvMat2CvMat(*out);
  // The rule reads the input while it writes the output.
  if (!qv::filt::SameShape(src, dst) || dst.data == src.data) {
    FLOG_E("input illegal");
    return -4;
  }
  CrossFilter_CL& kernel = qv::SlotOf(CL_PARAMS::GetInstance()->cross_cl);
  if (kernel.run(src, &dst, level) == 0) {
    *out = CvMat2OvMat(dst, true);
    FLOG_D("level:", level, " ", timer.GetTotalTime(), "ms OPENCL");
    return 0;
  }
  if (qv::filt::MapForCpu({&src, &dst}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  if (src.type() == CV_32FC1) {
    // CrossCpu skips NaN pixels, and this copy is what puts NaN in the output for them.
    src.copyTo(dst);
    CrossCpu(src, dst, level);
  } else {
    // 16-bit depth runs in float units of 1/64 and comes back with 0 for invalid.
    cv::Mat f, r;
    // In these units a difference of 1.5 in CrossCpu stands for 96 steps of the 16-bit depth.
    src.convertTo(f, CV_32F, 0.015625);
    r = f.clone();
    CrossCpu(f, r, level);
    // Only NaN differs from itself. It has to become 0 before the conversion, because NaN has no
    // integer value.
    r.setTo(0, r != r);
    r.convertTo(dst, CV_16U, 64.0);
  }
  FLOG_D("level:", level, " ", timer.GetTotalTime(), "ms cpu");
  return 0;
}

extern "C" OV_EXPORT int ApplyCrossFilterDepth(OvMat depth, float level) {
  FLOG_T("");
  OvTime timer;
  cv::Mat D = OvMat2CvMat(depth);
  if (Empty(D)) return 0;
  if (D.type() != CV_16UC1) {
    FLOG_E("input illegal");
    return -4;
  }
  if (qv::filt::MapForCpu({&D}) != 0) return OV_E_IPAPPDR_UNREACHABLE_ERROR;
  cv::Mat T = D.clone();
  // At level 0.5 this gives 7 pixels along the row and 5 along the column.
  const int reach_h = Reach(level, 4.5), reach_v = Reach(level, 2.5);
  auto pass = [&](const cv::Mat& src, cv::Mat& dst, bool horizontal) {
    const int rows = src.rows, cols = src.cols;
    qv::ParallelRows(rows, [&](cv::Range range) {
      for (int i = range.start; i < range.end; ++i)
        for (int j = 0; j < cols; ++j) {
          const uint16_t c16 = src.at<uint16_t>(i, j);
          if (c16 == 0) continue;
          const float c = c16;
          // The tolerance is 2 percent of the depth times the level: depth 1000 at level 0.5
          // allows 10. At level 0 only equal values pass.
          const float tol = static_cast<float>(static_cast<double>(c * level) * 0.02);
          const int reach = horizontal ? std::min({reach_h, j, cols - 1 - j}) : std::min({reach_v, i, rows - 1 - i});
          float h = c, w = 0.0f, u = 0.9f, p1 = c, p2 = c;
          for (int d = 1; d <= reach; ++d) {
            const float P = horizontal ? src.at<uint16_t>(i, j - d) : src.at<uint16_t>(i - d, j);
            const float Q = horizontal ? src.at<uint16_t>(i, j + d) : src.at<uint16_t>(i + d, j);
            const double lim = (d + 1) * 0.5 * tol;
            // Unlike in CrossCpu, the first zero or disagreeing pair ends the walk, so smoothing
            // does not cross an edge or a hole.
            if (P == 0.0f || Q == 0.0f || std::fabs(static_cast<double>(P) - c) > lim ||
                std::fabs(static_cast<double>(Q) - c) > lim || std::fabs(static_cast<double>(P) - p1) > tol ||
                std::fabs(static_cast<double>(Q) - p2) > tol)
              break;
            h += u * (P + Q);
            w += 2.0f * u;
            // Squaring makes the weights fall quickly with distance: 0.9, 0.81, then about 0.656.
            u = u * u;
            p1 = P;
            p2 = Q;
          }
          // One pair gives a weight of 1.8, so at least two are needed (3.42); otherwise the pixel
          // keeps the value already in dst. The 1 added below is the centre's weight. Centre 1000
          // with pairs 1002, 1004 and 1000, 1004 gives 4428.64 / 4.42, stored as 1001.
          if (w < 2.0f) continue;
          dst.at<uint16_t>(i, j) = static_cast<uint16_t>(h / (w + 1.0f));
        }
    });
  };
  pass(D, T, true);
  // The column pass reads T and writes D, so D must first hold the row result for the pixels that
  // pass leaves alone.
  T.copyTo(D);
  pass(T, D, false);
  FLOG_D("level:", level, " ", timer.GetTotalTime(), "ms cpu");
  return 0;
}
