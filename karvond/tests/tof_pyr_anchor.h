// The two raw pyramid-down reductions written plainly in whole-image OpenCV
// calls: the yardstick of their benchmarks and a second opinion in their
// tests. Work images are kept between calls (no fresh pages per call), as the
// library keeps its levels.
#pragma once

#include <opencv2/core.hpp>

namespace tofanchor {

// 570 samples: decode (offset removed, saturating; minus 4096 above 2048),
// wrap-around means of the horizontal then the vertical pairs, and blocks
// holding the saturation code 2048 set to it.
class PyrDown570 {
 public:
  void Run(const cv::Mat& src, cv::Mat& dst, int dcs_offset) {
    const int rows = src.rows / 2, cols = src.cols / 2;
    const cv::Mat in = src(cv::Rect(0, 0, 2 * cols, 2 * rows));
    cv::subtract(in, cv::Scalar(dcs_offset), dec_, cv::noArray(), CV_16S);
    cv::compare(dec_, 2048, mask_, cv::CMP_GT);
    cv::subtract(dec_, cv::Scalar(4096), dec_, mask_);
    for (int r = 0; r < 2; ++r) {
      // Raw rows 2i + r seen as pairs (even, odd sample) of the block row i.
      cv::split(RowPairs(dec_, r, CV_16SC2), pair_);
      Mean(pair_[0], pair_[1], half_[r]);
    }
    Mean(half_[0], half_[1], dst);
    cv::compare(dec_, 2048, mask_, cv::CMP_EQ);
    cv::split(RowPairs(mask_, 0, CV_8UC2), top_);
    cv::split(RowPairs(mask_, 1, CV_8UC2), bottom_);
    cv::bitwise_or(top_[0], top_[1], any_);
    cv::bitwise_or(any_, bottom_[0], any_);
    cv::bitwise_or(any_, bottom_[1], any_);
    dst.setTo(2048, any_);
  }

 private:
  static cv::Mat RowPairs(const cv::Mat& m, int r, int type) {
    return cv::Mat(m.rows / 2, m.cols / 2, type, const_cast<uchar*>(m.ptr(r)), m.step[0] * 2);
  }

  // dst = wrap-around mean of x and y: the floor half of x + y, plus 2048
  // where they are 2048 or more apart, minus 4096 at 2048 and above.
  void Mean(const cv::Mat& x, const cv::Mat& y, cv::Mat& dst) {
    cv::add(x, y, sum_, cv::noArray(), CV_32S);
    sum_.convertTo(dst, CV_16S, 0.5, -0.25);  // floor of an integer's half
    cv::absdiff(x, y, diff_);                 // saturates, stays >= 2048
    cv::compare(diff_, 2048, far_, cv::CMP_GE);
    cv::add(dst, cv::Scalar(2048), dst, far_);
    cv::compare(dst, 2048, wrap_, cv::CMP_GE);
    cv::subtract(dst, cv::Scalar(4096), dst, wrap_);
  }

  cv::Mat dec_, mask_, pair_[2], half_[2], top_[2], bottom_[2], any_, sum_, diff_, far_, wrap_;
};

// gtof raw: pixels of three taps; each destination tap is the 2 x 2 block's
// sum by saturating 16-bit pair sums (horizontal pairs, then vertical), and
// all three taps of a block become the limit where any of its twelve samples
// is at or above it.
class PyrDownGPixel {
 public:
  void Run(const cv::Mat& src, cv::Mat& dst, int limit) {
    const int rows = src.rows / 2, px = (src.cols / 3) / 2;
    for (int r = 0; r < 2; ++r)  // six planes: taps of the even, then the odd pixel
      cv::split(cv::Mat(rows, px, CV_16SC(6), const_cast<uchar*>(src.ptr(r)), src.step[0] * 2), planes_[r]);
    hit_.create(rows, px, CV_8UC1);
    hit_.setTo(0);
    for (int t = 0; t < 3; ++t) {
      cv::add(planes_[0][t], planes_[0][t + 3], top_);
      cv::add(planes_[1][t], planes_[1][t + 3], bottom_);
      cv::add(top_, bottom_, sum_[t]);
      cv::max(planes_[0][t], planes_[0][t + 3], high_);
      cv::max(high_, planes_[1][t], high_);
      cv::max(high_, planes_[1][t + 3], high_);
      cv::compare(high_, limit, over_, cv::CMP_GE);
      hit_ |= over_;
    }
    const cv::Scalar at_limit = cv::Scalar::all(cv::saturate_cast<int16_t>(limit));
    for (int t = 0; t < 3; ++t) sum_[t].setTo(at_limit, hit_);
    dst.create(rows, 3 * px, CV_16SC1);
    cv::Mat pixels(rows, px, CV_16SC3, dst.data, dst.step[0]);
    cv::merge(sum_, 3, pixels);
  }

 private:
  cv::Mat planes_[2][6], sum_[3], top_, bottom_, high_, over_, hit_;
};

}  // namespace tofanchor
