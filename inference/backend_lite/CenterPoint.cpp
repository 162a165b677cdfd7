/*
 * Turns a class heat map and an offset map into scored points. process() first reduces the classes
 * to one plane of best values, then getLocalMaximun() pads each plane with zeros and lets
 * planePeaks() mark the strict peaks. process() then drops peaks below the threshold of their
 * class and scales the rest by the stride. The class tables used for names and thresholds come
 * from initBaseConfig(), which the constructor runs before it reads the stride.
 */
#include "CenterPoint.h"

#include <limits>

#include <nlohmann/json.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "OS.h"
#include "ShadowTensorXarray.h"

namespace ZORVU_LITE {

using json = nlohmann::json;

CenterPoint::CenterPoint(const json& cfg) {
  initBaseConfig(cfg);
  stride = 16;
  modelType = "PDCN";
  // errorMessage() throws, so the lookup below finds its key; operator[] on a const JSON object
  // must not be given a missing one. A head_cfg that is no object, or has no stride, leaves the
  // stride at 16.
  if (!cfg.contains("head_cfg")) OS::errorMessage("Cannot find head_cfg!");
  const json& headCfg = cfg["head_cfg"];
  if (headCfg.is_object() && headCfg.contains("stride")) stride = headCfg["stride"].get<int32_t>();
}

namespace {

// Mask of one plane from its zero-padded copy (rows h + 2, row length pw).
void planePeaks(const float* pad, int h, int w, int pw, bool* out) {
  static_assert(sizeof(bool) == 1, "bool masks are stored as bytes");
  for (int i = 0; i < h; ++i) {
    // Output cell (i, j) sits at mid[j + 1] because of the border. With w = 4 and pw = 6, cell (0,
    // 0) is pad[7] and its neighbours are pad[0..2], pad[6], pad[8] and pad[12..14].
    const float* up = pad + size_t(i) * pw;
    const float* mid = up + pw;
    const float* down = mid + pw;
    uint8_t* o = reinterpret_cast<uint8_t*>(out) + size_t(i) * w;
    int j = 0;
#if CV_SIMD
    const int lanes = cv::v_float32::nlanes;
    auto peak = [&](int x) {
      const cv::v_float32 c = cv::vx_load(mid + x + 1);
      cv::v_float32 m = (c > cv::vx_load(up + x)) & (c > cv::vx_load(up + x + 1));
      m = m & (c > cv::vx_load(up + x + 2)) & (c > cv::vx_load(mid + x));
      m = m & (c > cv::vx_load(mid + x + 2)) & (c > cv::vx_load(down + x));
      m = m & (c > cv::vx_load(down + x + 1)) & (c > cv::vx_load(down + x + 2));
      return cv::v_reinterpret_as_u32(m);
    };
    const cv::v_uint8 one = cv::vx_setall_u8(1);
    // Four registers of 32-bit masks pack into one register of bytes. With 4 lanes a step covers
    // 16 cells, so a row of 40 takes two steps and leaves 8 cells to the scalar loop.
    for (; j + 4 * lanes <= w; j += 4 * lanes) {
      const cv::v_uint8 b = cv::v_pack_b(peak(j), peak(j + lanes), peak(j + 2 * lanes), peak(j + 3 * lanes));
      // A true lane packs to 0xFF; masking with 1 leaves the byte value that a bool must hold.
      cv::v_store(o + j, b & one);
    }
#endif
    // Must apply the same strict test as peak(), or the mask would depend on the register width. A
    // NaN cell fails each comparison and is no peak.
    for (; j < w; ++j) {
      const float c = mid[j + 1];
      o[j] = c > up[j] && c > up[j + 1] && c > up[j + 2] && c > mid[j] && c > mid[j + 2] && c > down[j] &&
             c > down[j + 1] && c > down[j + 2];
    }
  }
}

}  // namespace

std::shared_ptr<xt::xarray<bool>> CenterPoint::getLocalMaximun(const xt::xarray<float>& peaks) {
  auto mask = std::make_shared<xt::xarray<bool>>(peaks.shape(), false);
  if (peaks.dimension() != 4) return mask;
  const size_t planes = peaks.shape()[0] * peaks.shape()[1];
  const int h = static_cast<int>(peaks.shape()[2]), w = static_cast<int>(peaks.shape()[3]);
  const int pw = w + 2;
  // One buffer serves all planes: each copy overwrites just the inner cells, so the zero border
  // stays intact.
  std::vector<float> pad(size_t(h + 2) * pw, 0.0f);
  for (size_t p = 0; p < planes; ++p) {
    const float* src = peaks.data() + p * size_t(h) * w;
    for (int i = 0; i < h; ++i) std::copy(src + size_t(i) * w, src + size_t(i + 1) * w, &pad[size_t(i + 1) * pw + 1]);
    planePeaks(pad.data(), h, w, pw, mask->data() + p * size_t(h) * w);
  }
  return mask;
}

std::shared_ptr<ResultList> CenterPoint::process(const std::vector<ShadowTensor<float>>& outputs) {
  if (outputs.size() < 2) OS::errorMessage("CenterPoint head needs a heat map and an offset map");
  const auto heat = ShadowTensorToXarray(outputs[0]);
  const auto offset = ShadowTensorToXarray(outputs[1]);
  const size_t N = heat->shape()[0], K = heat->shape()[1], H = heat->shape()[2], W = heat->shape()[3];
  const auto& os = offset->shape();
  if (os[0] != N || os[1] < 2 || os[2] != H || os[3] != W)
    OS::errorMessage("CenterPoint offset map does not match the heat map");

  // Best class value and its lowest class index per cell.
  const size_t cells = H * W;
  xt::xarray<float> peak = xt::xarray<float>::from_shape({N, 1, H, W});
  std::vector<int32_t> cls(N * cells, 0);
  for (size_t b = 0; b < N; ++b) {
    float* best = peak.data() + b * cells;
    // Starting at the lowest float lets a cell with only negative values still find its best
    // class.
    std::fill(best, best + cells, std::numeric_limits<float>::lowest());
    int32_t* c = cls.data() + b * cells;
    for (size_t k = 0; k < K; ++k) {
      const float* plane = heat->data() + (b * K + k) * cells;
      for (size_t p = 0; p < cells; ++p)
        if (plane[p] > best[p]) {  // strict: the lowest class index wins ties
          best[p] = plane[p];
          c[p] = static_cast<int32_t>(k);
        }
    }
  }
  // Peaks are sought after merging the classes, so a cell yields at most one point and a stronger
  // class next door suppresses a weaker one.
  const auto mask = getLocalMaximun(peak);

  auto results = std::make_shared<ResultList>();
  const float s = static_cast<float>(stride);
  for (size_t b = 0; b < N; ++b)
    for (size_t i = 0; i < H; ++i)
      for (size_t j = 0; j < W; ++j) {
        if (!(*mask)(b, 0, i, j)) continue;
        const int32_t c = cls[b * cells + i * W + j];
        // Both lookups run before the score test, so the class of even a weak peak must be named
        // in class_names; at() throws std::out_of_range otherwise.
        const std::string& name = classIndexToName.at(c);
        const float threshold = classConfThresh.at(name);
        const float score = (*heat)(b, c, i, j);
        // A score equal to the threshold is kept.
        if (threshold > score) continue;
        auto r = std::make_shared<PointResultE>();
        // Channel 0 shifts x and channel 1 shifts y, in cells. With stride 16, column 5 and offset
        // 0.25 the result is 5.25 * 16 = 84.
        r->x0 = (static_cast<float>(j) + (*offset)(b, 0, i, j)) * s;
        r->y0 = (static_cast<float>(i) + (*offset)(b, 1, i, j)) * s;
        r->raw_width = stride * static_cast<int32_t>(W);
        r->raw_height = stride * static_cast<int32_t>(H);
        r->score = score;
        r->className = name;
        r->classIndex = c;
        results->push_back(r);
      }
  return results;
}

}  // namespace ZORVU_LITE
