// Same-job anchors of the dToF filters: each rule written as whole-image
// OpenCV calls, plainly, with its work images kept between calls. The
// benchmarks time them beside the operators; the tests check that both give
// the same words.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "rin30_module.h"
#include "rin31_module.h"

namespace cv_anchor {

// The zero-aware 3 x 3 median over the inner pixels: the nine shifted views
// sorted by a 25-comparator network of cv::min and cv::max (zeros sort
// first), the zeros counted, the value at ascending index 8 - (9 - zeros) / 2
// picked, and pixels among zero_count or more zeros cleared.
struct ZeroAwareMedian {
  cv::Mat v[9], lo, zeros, is_zero, idx, pick, med;
  void Run(cv::Mat& d, int zero_count) {
    if (d.rows < 3 || d.cols < 3) return;
    static const int net[25][2] = {{0, 1}, {3, 4}, {6, 7}, {1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7},
                                   {0, 3}, {3, 6}, {0, 3}, {1, 4}, {4, 7}, {1, 4}, {2, 5}, {5, 8}, {2, 5},
                                   {1, 3}, {5, 7}, {2, 6}, {4, 6}, {2, 4}, {2, 3}, {5, 6}};
    const cv::Size inner(d.cols - 2, d.rows - 2);
    zeros.create(inner, CV_8UC1);
    zeros.setTo(0);
    for (int k = 0; k < 9; ++k) {
      d(cv::Rect(k % 3, k / 3, inner.width, inner.height)).copyTo(v[k]);
      cv::compare(v[k], 0, is_zero, cv::CMP_EQ);
      cv::add(zeros, 1, zeros, is_zero);
    }
    for (const auto& e : net) {
      cv::min(v[e[0]], v[e[1]], lo);
      cv::max(v[e[0]], v[e[1]], v[e[1]]);
      std::swap(v[e[0]], lo);
    }
    cv::subtract(cv::Scalar(9), zeros, idx);
    idx.convertTo(idx, CV_8U, 0.5, -0.25);  // floor of a half of 0 .. 9
    cv::subtract(cv::Scalar(8), idx, idx);
    med.create(inner, CV_16UC1);
    med.setTo(0);
    for (int k = 0; k < 9; ++k) {
      cv::compare(idx, k, pick, cv::CMP_EQ);
      v[k].copyTo(med, pick);
    }
    cv::compare(zeros, zero_count, pick, cv::CMP_GE);
    med.setTo(0, pick);
    med.copyTo(d(cv::Rect(1, 1, inner.width, inner.height)));
  }
};

// out = a x b + c rounded once, as std::fma rounds it (a, c: CV_32F). The
// product of two floats is exact in double; the double sum is checked with
// Knuth's two-sum and the pixels where it was not exact are redone one by one.
struct FusedMultiplyAdd {
  cv::Mat p, c64, s, yy, e1, e2, inexact;
  std::vector<cv::Point> redo;
  void Run(const cv::Mat& a, float b, const cv::Mat& c, cv::Mat& out) {
    a.convertTo(p, CV_64F, static_cast<double>(b));
    c.convertTo(c64, CV_64F);
    cv::add(p, c64, s);
    cv::subtract(s, p, yy);
    cv::subtract(s, yy, e1);
    cv::subtract(p, e1, e1);
    cv::subtract(c64, yy, e2);
    cv::add(e1, e2, e1);
    cv::compare(e1, 0, inexact, cv::CMP_NE);
    redo.clear();
    if (cv::countNonZero(inexact) > 0) cv::findNonZero(inexact, redo);
    s.convertTo(out, CV_32F);  // out may be c: c64 keeps c
    for (const cv::Point& q : redo)
      out.at<float>(q) = std::fma(a.at<float>(q), b, static_cast<float>(c64.at<double>(q)));
  }
};

// Rin31 calibration then selection over one frame of peak records: the
// records split into their eight word planes, each step a few whole-plane
// calls, the words merged back. Calibrated distances stay below 2^31 mm
// (the 32-bit integer conversion that truncates them).
struct CalibSelectRin31 {
  std::vector<cv::Mat> w = std::vector<cv::Mat>(8);
  cv::Mat z, bad, bad2, o, d32, a32, t, a2, a3, a4, a5, s, r, rf, over, pos, valid, invalid, m1, m2, first, width;
  FusedMultiplyAdd fma;

  void Calibrate(calib_peak_rin31& op, const calib_peak_rin31::custom_param& p, const ProcessParams& pp, int rows,
                 int cols) {
    const float scale = static_cast<float>(p.bin_time1 * 1e-12 * 149896232960.0 * 0.015625);
    const float c = op.spad_temp_comp(pp.tof_temp) + op.laser_temp_comp(pp.laser_temp);
    if (op.zero_offset.empty()) {
      o.create(rows, cols, CV_32F);
      o.setTo(static_cast<float>(op.offset_value) + -c);
    } else {
      const cv::Mat zin(rows, cols, CV_32F, op.zero_offset.data());
      cv::compare(zin, static_cast<double>(-65534.0f), bad, cv::CMP_LT);
      cv::compare(zin, static_cast<double>(-1.1920929e-7f), bad2, cv::CMP_GT);
      cv::bitwise_or(bad, bad2, bad);
      zin.copyTo(z);
      z.setTo(op.zero_offset[static_cast<size_t>(rows) * cols / 2 - cols / 2], bad);
      cv::subtract(z, cv::Scalar(c), o);
      cv::add(o, cv::Scalar(static_cast<float>(op.offset_value)), o);
    }
    for (int peak = 0; peak < 2; ++peak) {
      cv::Mat& A = w[3 * peak];
      cv::Mat& D = w[3 * peak + 2];
      D.convertTo(d32, CV_32F);
      fma.Run(d32, scale, o, t);
      if (!op.amp_param.empty()) {
        float k[6] = {0, 0, 0, 0, 0, 0};
        for (size_t i = 1; i < 6 && i < op.amp_param.size(); ++i) k[i] = op.amp_param[i];
        A.convertTo(a32, CV_32F);
        cv::multiply(a32, a32, a2);
        cv::multiply(a2, a32, a3);
        cv::multiply(a3, a32, a4);
        cv::multiply(a4, a32, a5);
        cv::multiply(a32, cv::Scalar(k[1]), s);
        fma.Run(a2, k[2], s, s);
        fma.Run(a3, k[3], s, s);
        fma.Run(a4, k[4], s, s);
        fma.Run(a5, k[5], s, s);
        cv::add(t, s, t);
      }
      // The word is the distance truncated toward zero, low 16 bits.
      t.convertTo(r, CV_32S);
      r.convertTo(rf, CV_32F);
      cv::compare(rf, t, over, cv::CMP_GT);
      cv::subtract(r, 1, r, over);
      cv::bitwise_and(r, cv::Scalar(0xFFFF), r);
      r.convertTo(pos, CV_16U);
      cv::compare(A, 0, valid, cv::CMP_GT);
      cv::compare(t, 0, m1, cv::CMP_GT);
      cv::bitwise_and(valid, m1, valid);
      cv::bitwise_not(valid, invalid);
      pos.setTo(0, invalid);
      pos.copyTo(D);
      A.setTo(0, invalid);
      if (p.enable_remove_high_amp == 1) {
        cv::compare(A, 9206, m1, cv::CMP_GT);
        A.setTo(0, m1);
        D.setTo(0, m1);
      }
    }
  }

  void Select(const select_peak_rin31::custom_param& p, cv::Mat& depth, cv::Mat& amplitude) {
    const double md = std::min(std::max(p.remove_min_dep, -1), 65536);
    const double ma = std::min(std::max(p.remove_min_dep_amp, -1), 65536);
    const double ma3 = std::min(std::max(3.0 * p.remove_min_dep_amp, -1.0), 65536.0);
    for (int peak = 0; peak < 2; ++peak) {
      cv::Mat& A = w[3 * peak];
      cv::Mat& D = w[3 * peak + 2];
      cv::compare(D, md, m1, cv::CMP_LT);
      cv::compare(A, ma, m2, cv::CMP_LT);
      cv::bitwise_and(m1, m2, invalid);
      cv::compare(D, 30, m1, cv::CMP_LT);
      cv::compare(A, ma3, m2, cv::CMP_LT);
      cv::bitwise_and(m1, m2, m1);
      cv::bitwise_or(invalid, m1, invalid);
      A.setTo(0, invalid);
      D.setTo(0, invalid);
    }
    if (p.enable_strong_peak != 0) {
      cv::compare(w[3], w[0], first, cv::CMP_LT);
    } else {
      cv::compare(w[0], 0, first, cv::CMP_NE);
      cv::compare(w[2], 0, m1, cv::CMP_NE);
      cv::bitwise_and(first, m1, first);
    }
    w[5].copyTo(depth);
    w[2].copyTo(depth, first);
    w[4].copyTo(width);
    w[1].copyTo(width, first);
    w[6].copyTo(amplitude);
    if (p.enable_peakwidth != 0) {
      cv::compare(width, static_cast<double>(std::min(std::max(p.peakw, -1), 65536)), m1, cv::CMP_GT);
      depth.setTo(0, m1);
      amplitude.setTo(0, m1);
    }
  }

  void Run(calib_peak_rin31& calib, const calib_peak_rin31::custom_param& cp, const select_peak_rin31::custom_param& sp,
           const ProcessParams& pp, PeakResult* recs, int rows, int cols, cv::Mat& depth, cv::Mat& amplitude) {
    cv::Mat words(rows, cols, CV_16UC(8), recs);
    cv::split(words, w);
    Calibrate(calib, cp, pp, rows, cols);
    Select(sp, depth, amplitude);
    cv::merge(w, words);
  }
};

// The Rin30 calibration of one pack: per ROI the zero offsets plus the
// group offset (saturating 16-bit add), d x s + t in double (exact) rounded
// to float, the amplitude polynomial added in float, rounded and saturated to
// 16 bits by convertTo, invalid peaks cleared by masks; the pixels after the
// last whole group of eight one by one.
struct CalibPeakRin30 {
  cv::Mat t16, t64, p64, v32, a32, power, term, sum, n16, valid, m;

  static int16_t Low16(float v) {
    const float t = std::trunc(v);
    const int64_t i = t == t ? static_cast<int64_t>(std::max(-9.2e18f, std::min(9.2e18f, t))) : 0;
    return static_cast<int16_t>(static_cast<uint16_t>(i & 0xFFFF));
  }

  void Polynomial(const std::vector<float>& amp, int ploy_fit, const cv::Mat& a) {
    a.convertTo(a32, CV_32F);
    sum = cv::Mat::zeros(a.size(), CV_32F);
    a32.copyTo(power);
    for (int k = 1; k < ploy_fit; ++k) {
      if (static_cast<size_t>(k) < amp.size()) {
        cv::multiply(power, cv::Scalar(amp[static_cast<size_t>(k)]), term);
        cv::add(sum, term, sum);
      }
      cv::multiply(power, a32, power);
    }
  }

  void Histogram(const calib_peak_rin30& op, const calib_peak_rin30::distance_coeff& r, float s,
                 std::vector<cv::Mat>& planes, size_t h, const float* roi_comp, int n) {
    const int whole = n / 8 * 8;
    const bool poly = !r.amp_param.empty() && op.ploy_fit >= 2;
    cv::Mat a[2] = {planes[8 * h + 0].reshape(1, 1), planes[8 * h + 3].reshape(1, 1)};
    cv::Mat d[2] = {planes[8 * h + 2].reshape(1, 1), planes[8 * h + 5].reshape(1, 1)};
    const cv::Mat flag = planes[8 * h + 7].reshape(1, 1);
    const cv::Mat zero(1, n, CV_16S, const_cast<int16_t*>(r.zero_offset.data()));
    if (whole > 0) {
      t16.create(1, whole, CV_16S);
      for (int roi = 0; roi * 3600 < whole; ++roi) {
        const cv::Range span(roi * 3600, roi == 11 ? whole : std::min(whole, roi * 3600 + 3600));
        const float comp = roi_comp[std::min(roi, 11)];
        const int16_t o = Low16(r.global_delay - static_cast<float>(Low16(comp)));
        cv::Mat part = t16.colRange(span);
        cv::add(zero.colRange(span), cv::Scalar(o), part);
        if (roi == 11) break;
      }
      t16.convertTo(t64, CV_64F);
      for (int k = 0; k < 2; ++k) {
        cv::Mat A = a[k].colRange(0, whole), D = d[k].colRange(0, whole);
        D.convertTo(p64, CV_64F, static_cast<double>(s));
        cv::add(p64, t64, p64);
        p64.convertTo(v32, CV_32F);
        if (poly) {
          Polynomial(r.amp_param, op.ploy_fit, A);
          cv::add(v32, sum, v32);
        }
        v32.convertTo(n16, CV_16U);
        cv::compare(n16, 0, valid, cv::CMP_GT);
        cv::compare(A, 0, m, cv::CMP_GT);
        cv::bitwise_and(valid, m, valid);
        cv::compare(flag.colRange(0, whole), 0xFFFF, m, cv::CMP_NE);
        cv::bitwise_and(valid, m, valid);
        cv::bitwise_not(valid, m);
        n16.setTo(0, m);
        n16.copyTo(D);
        A.setTo(0, m);
      }
    }
    for (int j = whole; j < n; ++j) {
      uint16_t* a1 = a[0].ptr<uint16_t>() + j;
      uint16_t* a2 = a[1].ptr<uint16_t>() + j;
      uint16_t* d1 = d[0].ptr<uint16_t>() + j;
      uint16_t* d2 = d[1].ptr<uint16_t>() + j;
      if (flag.ptr<uint16_t>()[j] == 0xFFFF) {
        *a1 = *a2 = *d1 = *d2 = 0;
        continue;
      }
      const float off = static_cast<float>(r.zero_offset[static_cast<size_t>(j)]) + r.global_delay -
                        roi_comp[std::min(j / 3600, 11)];
      for (int k = 0; k < 2; ++k) {
        uint16_t* ap = k == 0 ? a1 : a2;
        uint16_t* dp = k == 0 ? d1 : d2;
        if (*ap == 0) continue;
        float v = static_cast<float>(*dp) * s + off;
        if (poly) {
          float acc = 0.0f, pw = *ap;
          for (int q = 1; q < op.ploy_fit; ++q) {
            if (static_cast<size_t>(q) < r.amp_param.size()) acc += r.amp_param[static_cast<size_t>(q)] * pw;
            pw *= static_cast<float>(*ap);
          }
          v += acc;
        }
        *dp = v > 50.0f ? PeakWord(v) : 50;
      }
    }
  }

  void Run(calib_peak_rin30& op, const calib_peak_rin30::custom_param& p, const ProcessParams& pp,
           PackDataHistogram& e) {
    const bool first = pp.nhist == 0;
    const std::vector<float>& laser = first ? op.laser_coeff : op.laser_coeff1;
    float roi_comp[12];
    for (unsigned i = 0; i < 12; ++i) {
      const float L = i < laser.size() ? (pp.laser_temp - op.reference_laser_temp) * laser[i] : 0.0f;
      roi_comp[i] = L + (first ? op.roi_spad_temp_comp(pp.tof_temp, i) : op.roi_spad_temp_comp1(pp.tof_temp, i));
    }
    auto scale = [](int bin_time) { return static_cast<float>(bin_time * 1e-12 * 149896232960.0 * 0.015625); };
    const int n = op.rows * op.cols;
    const size_t rec0 = first ? 0 : static_cast<size_t>(1 + op.extra_hist_a);
    Histogram(op, op.hist_coeffs[rec0], scale(p.bin_time1), e.planes, 0, roi_comp, n);
    if (first ? op.extra_hist_a == 1 : op.extra_hist_b == 1)
      Histogram(op, op.hist_coeffs[rec0 + 1], scale(p.bin_time2), e.planes, 1, roi_comp, n);
  }
};

// The Rin31 glare removal: the records split into word planes; maxima,
// reflectivities, the 5 x 5 means of non-zero maxima, the exponentials of
// the quotients and the final floors as whole-image calls; the block sums
// (sequential fused sums in the rule's pixel order) and the per-tile surfaces
// and windows as plain loops, which no OpenCV call reproduces.
struct RemoveGlareRin31 {
  static constexpr int kBlock = 8, kTile = 2;
  std::vector<cv::Mat> w = std::vector<cv::Mat>(8);
  cv::Mat amax, ref[2], f32, nonzero, sum, count, q, mean, meanf, over, rel, low, m, q64, bits, big;

  // d x ((a x 10^-6) x d) in float.
  static void Reflectivity(const cv::Mat& a, const cv::Mat& d, cv::Mat& f, cv::Mat& out) {
    a.convertTo(out, CV_32F);
    cv::multiply(out, cv::Scalar(0.000001f), out);
    d.convertTo(f, CV_32F);
    cv::multiply(out, f, out);
    cv::multiply(out, f, out);
  }

  // floor(num / den) of non-negative integers held in double images.
  void FloorQuotient(const cv::Mat& num, const cv::Mat& den, cv::Mat& out) {
    cv::divide(num, den, q);
    q.convertTo(out, CV_32S);
    out.convertTo(meanf, CV_64F);
    cv::compare(meanf, q, over, cv::CMP_GT);
    cv::subtract(out, 1, out, over);
  }

  void LowContrast() {
    cv::boxFilter(amax, sum, CV_64F, cv::Size(5, 5), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
    cv::min(amax, 1, nonzero);
    cv::boxFilter(nonzero, count, CV_64F, cv::Size(5, 5), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
    FloorQuotient(sum, count, mean);
    cv::compare(count, 0, m, cv::CMP_EQ);
    mean.setTo(0, m);
    amax.convertTo(f32, CV_32F);
    mean.convertTo(meanf, CV_32F);
    cv::divide(f32, meanf, rel);
    cv::compare(rel, static_cast<double>(0.2f), low, cv::CMP_LT);
    cv::compare(mean, 0, m, cv::CMP_EQ);
    cv::bitwise_or(low, m, low);
  }

  // e^(amax / highlight_scale) from the exponent bits of the truncated
  // quotient q: (int)(q x 12102203.0) + 0x3F800000, the largest float for
  // q above 88 and 0 for q below -88.
  void Exponentials(int highlight_scale, cv::Mat& g) {
    const int hs = highlight_scale;
    if (hs == 0 || hs >= 65536 || hs <= -65536) {
      q64 = cv::Mat::zeros(amax.size(), CV_64F);
    } else {
      amax.convertTo(sum, CV_64F);
      count.create(amax.size(), CV_64F);
      count.setTo(std::abs(hs));
      FloorQuotient(sum, count, mean);
      mean.convertTo(q64, CV_64F, hs < 0 ? -1.0 : 1.0);
    }
    q64.convertTo(bits, CV_32S, 12102203.0);
    cv::add(bits, cv::Scalar(0x3F800000), bits);
    g = cv::Mat(bits.size(), CV_32F, bits.data);
    cv::compare(q64, 88, big, cv::CMP_GT);
    g.setTo(FLT_MAX, big);
    cv::compare(q64, -88, big, cv::CMP_LT);
    g.setTo(0.0f, big);
  }

  void Run(PeakResult* rec, int rows, int cols, const remove_glare_rin31::custom_param& p) {
    cv::Mat words(rows, cols, CV_16UC(8), rec);
    cv::split(words, w);
    cv::max(w[0], w[3], amax);
    Reflectivity(w[0], w[2], f32, ref[0]);
    Reflectivity(w[3], w[5], f32, ref[1]);
    LowContrast();
    cv::Mat g;
    Exponentials(p.highlight_scale, g);
    const std::vector<glare_block> blocks = Blocks(g);
    Tiles(blocks, p);
    const float floor = static_cast<float>(p.min_reflectivity);
    for (int k = 0; k < 2; ++k) {
      cv::compare(ref[k], static_cast<double>(floor), m, cv::CMP_LT);
      cv::bitwise_or(m, low, m);
      w[3 * k].setTo(0, m);
      w[3 * k + 2].setTo(0, m);
    }
    cv::merge(w, words);
  }

  std::vector<glare_block> Blocks(const cv::Mat& g) const {
    const int bx = amax.cols / kBlock, by = amax.rows / kBlock;
    std::vector<glare_block> blocks(static_cast<size_t>(bx) * by);
    for (int bi = 0; bi < by; ++bi) {
      for (int bj = 0; bj < bx; ++bj) {
        float energy = 0.0f, a_sum = 1.0f, col_sum = 0.0f, row_sum = 0.0f, best = 0.0f;
        cv::Point best_at(0, 0);
        for (int y = bi * kBlock; y < bi * kBlock + kBlock; ++y) {
          for (int x = bj * kBlock; x < bj * kBlock + kBlock; ++x) {
            const int a = amax.at<uint16_t>(y, x);
            const float v = static_cast<float>(a);
            const double dc = x - 119.5;
            const float f = static_cast<float>(std::fma(static_cast<double>(0.0001f), dc * dc, 1.0));
            energy = std::fma(f, g.at<float>(y, x), energy);
            a_sum += v;
            col_sum += static_cast<float>(x * a);
            row_sum += static_cast<float>(y * a);
            if (v > best) best = v, best_at = cv::Point(x, y);
          }
        }
        glare_block& b = blocks[static_cast<size_t>(bi) * bx + bj];
        b.depth = static_cast<float>(w[0].at<uint16_t>(best_at)) == best ? w[2].at<uint16_t>(best_at)
                                                                          : w[5].at<uint16_t>(best_at);
        b.energy = static_cast<float>(energy / 40 * 1.2 * 0.25);
        b.centre_x = col_sum / a_sum;
        b.centre_y = row_sum / a_sum;
      }
    }
    return blocks;
  }

  // The glare the bright blocks of the block rows around the tile's cast at
  // distance t.
  static uint16_t Glare(const std::vector<glare_block>& blocks, int bx, int by, const remove_glare_rin31::custom_param& p,
                        int t, int x0, int y0) {
    const int dep_low = p.dep_thr1 > 0 ? -p.dep_thr1 : p.dep_thr1;
    const int xc = x0 + 1, yc = y0 + 1, b_row = (y0 + 1) / kBlock;
    float sum = 0.0f;
    for (int bi = std::max(b_row - 1, 0); bi < std::min(b_row + 2, by); ++bi) {
      for (int bj = 0; bj < bx; ++bj) {
        const glare_block& b = blocks[static_cast<size_t>(bi) * bx + bj];
        const int rel = t - b.depth;
        if (!(dep_low < rel && rel < p.dep_thr2 && b.energy > 20.0f)) continue;
        const int dx = static_cast<int>(std::fabs(b.centre_x - static_cast<float>(xc)));
        const int dy = static_cast<int>(std::fabs(b.centre_y - static_cast<float>(yc)));
        const float r = static_cast<float>(0.9604 * std::max(dx, dy) + 0.3978 * std::min(dx, dy));
        const float w0 = 1.0f / (r + 1.0f) + static_cast<float>(p.xishu) / (r * r + 1.0f);
        double wd = static_cast<double>(w0) + 0.05 / static_cast<double>(static_cast<float>(std::abs(dx - 120)) + 2.0f);
        if (yc >= 40 && yc <= 64) {
          const float ed = std::fabs(b.centre_x + static_cast<float>(xc) - 240.0f);
          wd += static_cast<double>(4.5f / (ed * ed + 15.0f));
        }
        float c = b.energy * std::min(static_cast<float>(wd), 0.5f);
        if (bi != b_row) c *= p.ratio;
        sum += c;
      }
    }
    return dtof_glare::GlareLevel(sum);
  }

  // Every tile's surfaces and glare first, then the windows of each tile and
  // the removal of its returns inside them.
  void Tiles(const std::vector<glare_block>& blocks, const remove_glare_rin31::custom_param& p) {
    const int rows = amax.rows, cols = amax.cols, bx = cols / kBlock, by = rows / kBlock;
    const int tiles_x = static_cast<int>(std::ceil(cols * 0.5f));
    const int tiles_y = static_cast<int>(std::ceil(rows * 0.5f));
    std::vector<glare_tile> tiles(static_cast<size_t>(tiles_x) * tiles_y);
    std::vector<std::pair<int, int>> pairs;
    std::vector<glare_window> windows;
    for (int pass = 0; pass < 2; ++pass)
      for (int ty = 0; ty < tiles_y; ++ty)
        for (int tx = 0; tx < tiles_x; ++tx) {
          const int y0 = ty * kTile, x0 = tx * kTile;
          glare_tile& tile = tiles[static_cast<size_t>(ty) * tiles_x + tx];
          pairs.clear();
          if (pass == 0) {
            for (int y = y0; y < std::min(y0 + kTile, rows); ++y)
              for (int x = x0; x < std::min(x0 + kTile, cols); ++x)
                for (int k = 0; k < 2; ++k)
                  if (w[3 * k + 2].at<uint16_t>(y, x))
                    pairs.push_back({w[3 * k].at<uint16_t>(y, x), w[3 * k + 2].at<uint16_t>(y, x)});
            tile = dtof_glare::MakeTile(
                100, [&](int t) { return Glare(blocks, bx, by, p, t, x0, y0); }, pairs);
            continue;
          }
          dtof_glare::AddTilePairs(tile, &pairs);
          if (pairs.empty()) continue;
          dtof_glare::BuildWindows(pairs, 100, &windows);
          for (int y = y0; y < std::min(y0 + kTile, rows); ++y)
            for (int x = x0; x < std::min(x0 + kTile, cols); ++x)
              for (int k = 0; k < 2; ++k)
                dtof_glare::RemoveInWindows(windows, &w[3 * k].at<uint16_t>(y, x), &w[3 * k + 2].at<uint16_t>(y, x),
                                            5000);
        }
  }
};

}  // namespace cv_anchor
