// Temporal Kalman filter against a reference written from its equations,
// the smoothing filter, the presets and the JSON chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "ov_image_process.h"
#include "test_filter_util.h"

using ftest::Rec;

namespace {

// One pixel of the constant-velocity filter, as the equations read, in the
// engine's single precision (the scaled error is formed in double), so the
// CPU engine must match it exactly.
struct RefPixel {
  // P is the 2 x 2 covariance stored row by row. Its start value of 1e6 means nothing is known
  // yet, so the first gain is close to 1. At z = 1000 and s = 0.01 the first step has P00 =
  // 2000001, ema = 505 and d near 50, which leaves P[0] near 10001, just over the limit, so the
  // raw depth is returned.
  float x0 = 0, x1 = 0, P[4] = {1e6f, 0, 0, 1e6f}, ring[4] = {0, 0, 0, 0}, ema = 10;
  int idx = 0;
  // Advances the state by one frame and returns either the estimate or z itself. The state carries
  // over between calls, so frames must be fed in order, one call per frame.
  float Step(float z, float s) {
    x0 = x0 + x1;
    // The predicted covariance for a step of one frame, with 1 added on the diagonal. All four
    // terms are taken before P is overwritten, because the reset and the update below both write
    // to it. The grouping of the sums fixes the single-precision rounding, so it cannot be
    // rearranged freely.
    const float P00 = P[0] + (((P[1] + P[2]) + P[3]) + 1.0f), P01 = P[1] + P[3], P10 = P[2] + P[3], P11 = P[3] + 1.0f;
    const float y = z - x0;
    // Residuals enter the ring only once the estimate has settled. The large errors of the first
    // frames would otherwise look like a jump.
    if (P00 < 10000.0f) {
      ring[idx] = y;
      idx = (idx + 1) % 4;
      const float sum = ((ring[0] + ring[1]) + ring[2]) + ring[3];
      // A steady drift adds up over four residuals while noise around zero cancels. At z = 1000
      // and s = 0.01 the limit is 30. The reset restores P and clears the ring but leaves x0, x1,
      // ema and idx alone; the large P makes the next gain close to 1, which pulls x0 to the next
      // depth.
      if (std::fabs(sum) > z * s * 3.0f) {
        P[0] = P[3] = 1e6f;
        P[1] = P[2] = 0;
        for (float& r : ring) r = 0;
        return z;
      }
    }
    ema = ema * 0.5f + std::fabs(y) * 0.5f;
    // The smoothed error in units of the tolerated depth change. With z or s at zero the quotient
    // is infinite or not a number, the comparison below is false, and the defaults wR = 0 and wQ =
    // 10000 apply.
    const float d = static_cast<float>(static_cast<double>(std::fabs(ema)) / (static_cast<double>(z) * s) - 0.5);
    float wR = 0, wQ = 10000;
    // The two weights work against each other. At d = 2, wR is 4096 and wQ is 16, so the
    // prediction dominates; at d = 8 they are 16 and 4096, so the measurement does.
    if (d < 10.0f) {
      const float a = 10.0f - d;
      wR = (a * a) * (a * a);
      wQ = (d * d) * (d * d);
    }
    const float S = P00 + wR + 1.0f, k0 = P00 / S, k1 = P10 / S;
    x0 = x0 + k0 * y;
    x1 = x1 + k1 * y;
    // The update reads the predicted copies P00 to P11, not P, so overwriting P[0] first does not
    // disturb the other three terms.
    P[0] = (1.0f - k0) * P00 + wQ;
    P[1] = (1.0f - k0) * P01;
    P[2] = P10 - k1 * P00;
    P[3] = P11 - k1 * P01 + wQ;
    // Raw depth is returned while the covariance is large or when the estimate is more than 5 * s
    // * z away, 50 at z = 1000 and s = 0.01. The state keeps its update even then.
    return (P[0] > 10000.0f || std::fabs(z - x0) > 5.0f * z * s) ? z : x0;
  }
};

}  // namespace

// Runs one RefPixel per image pixel beside the engine, whose own state lives behind the handle
// that starts as null. Both must see the same frames in the same order, since a single skipped
// step would shift the results that follow.
TEST(FilterKalman, FollowsTheEquationsOverFrames) {
  const int rows = 6, cols = 7;
  const float s = 0.01f;
  std::vector<RefPixel> ref(rows * cols);
  void* handle = nullptr;
  cv::RNG rng(5);
  int smoothed = 0;
  for (int frame = 0; frame < 30; ++frame) {
    cv::Mat z(rows, cols, CV_16UC1), out(rows, cols, CV_16UC1);
    for (int i = 0; i < rows * cols; ++i) {
      // The upper bound of uniform is exclusive, so the noise is -4 to 4, well inside the
      // tolerance of about 10 to 26 that s gives these depths.
      int v = 1000 + i * 40 + rng.uniform(-4, 5);
      if (frame >= 20 && i == 3) v += 400;  // a jump
      // A pixel that stays without depth drives the division by zero in the scaled error and must
      // come out as 0.
      if (i == 5) v = 0;
      z.at<uint16_t>(i / cols, i % cols) = static_cast<uint16_t>(v);
    }
    OvMat in = Rec(z), o = Rec(out);
    ASSERT_EQ(0, ApplyKalmanFilter(&in, &o, &handle, s));
    for (int i = 0; i < rows * cols; ++i) {
      const float zv = z.at<uint16_t>(i / cols, i % cols);
      const float want = ref[i].Step(zv, s);
      // Rounds half up, and falls back to the input when the estimate is not positive.
      const int expect = want > 0 ? static_cast<int>(std::floor(want + 0.5f)) : static_cast<int>(zv);
      const int got = out.at<uint16_t>(i / cols, i % cols);
      ASSERT_EQ(expect, got) << "frame " << frame << " pixel " << i;
      // Counted so that the test cannot succeed on frames where raw depth was returned throughout.
      if (got != zv) ++smoothed;
    }
    if (frame == 0) EXPECT_EQ(0, cv::norm(out, z, cv::NORM_INF));  // the first frame passes raw values
  }
  EXPECT_GT(smoothed, 0);
  // The first call must have created the state. The test owns it from here and deletes it through
  // its real type, since a void pointer cannot be deleted.
  ASSERT_NE(nullptr, handle);
  delete static_cast<qv::ALGO_PARAMS*>(handle);
}

// With a rest difference of 0 the scaled error is infinite, so the equations return the raw depth
// on each frame. An output without pixels asks for in-place work and comes back pointing at the
// input.
TEST(FilterKalman, ZeroRestDiffInPlaceAndErrors) {
  ftest::Handle h;
  void* hp = h.h();
  cv::Mat z(4, 4, CV_16UC1, cv::Scalar(1234));
  for (int f = 0; f < 5; ++f) {
    OvMat in = Rec(z), out;
    ASSERT_EQ(0, ApplyKalmanFilter(&in, &out, &hp, 0.0f));
    EXPECT_EQ(out.data, z.data);
    EXPECT_EQ(0, cv::norm(z, cv::Mat(4, 4, CV_16UC1, cv::Scalar(1234)), cv::NORM_INF));
  }
  OvMat none, out;
  EXPECT_EQ(-4, ApplyKalmanFilter(&none, &out, &hp, 0.01f));
  cv::Mat f32(4, 4, CV_32FC1);
  OvMat bad = Rec(f32);
  EXPECT_EQ(-4, ApplyKalmanFilter(&bad, &out, &hp, 0.01f));
  EXPECT_EQ(-3, ApplyKalmanFilter2(nullptr, 0.01f));
  // The handle exists but has no current depth yet, which is -4, while a null handle is -3.
  EXPECT_EQ(-4, ApplyKalmanFilter2(hp, 0.01f));
  h.p->cur_depth = z;
  EXPECT_EQ(0, ApplyKalmanFilter2(hp, 0.01f));
  // The handle form redirects cur_depth to its own work image, so later filters read the result
  // from there.
  EXPECT_EQ(h.p->cur_depth.data, h.p->kalman_out.data);
}

TEST(FilterSmooth, PlaneKeptStepNotCrossedHandleOnlyChecks) {
  const int rows = 40, cols = 48;
  cv::Mat rays(rows, cols, CV_32FC3);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) rays.at<cv::Vec3f>(y, x) = cv::Vec3f((x - 24) / 50.0f, (y - 20) / 50.0f, 1.0f);
  cv::Mat plane(rows, cols, CV_16UC1, cv::Scalar(2000)), out(rows, cols, CV_16UC1);
  ASSERT_EQ(0, ApplySmoothFilter(Rec(plane), Rec(out), Rec(rays)));
  EXPECT_LE(cv::norm(plane, out, cv::NORM_INF), 1);  // a fronto-parallel plane stays
  cv::Mat step = plane.clone();
  // The edge starts at the even column 24, so it falls between half-resolution columns 11 and 12
  // and no 2 x 2 cell mixes the two depths.
  step(cv::Rect(24, 0, 24, rows)).setTo(3000);
  // The other three pixels of this 2 x 2 cell are valid, and only valid pixels are averaged, so
  // the cell still holds 2000.
  step.at<uint16_t>(10, 10) = 0;
  ASSERT_EQ(0, ApplySmoothFilter(Rec(step), Rec(out), Rec(rays)));
  // The 2 x 2 neighbourhoods straddling the edge keep the input; five steps
  // of at most 10 mm move an estimate by at most 50 mm.
  EXPECT_EQ(2000, out.at<uint16_t>(10, 22));
  EXPECT_EQ(2000, out.at<uint16_t>(10, 23));
  EXPECT_NEAR(3000, out.at<uint16_t>(10, 24), 50);
  EXPECT_NEAR(3000, out.at<uint16_t>(10, 40), 1);
  EXPECT_NEAR(2000, out.at<uint16_t>(10, 10), 1);  // a hole inside the estimate gets a value
  // The smoothing filter refuses an output that shares the input's pixels, unlike the Kalman
  // filter above.
  EXPECT_EQ(-4, ApplySmoothFilter(Rec(step), Rec(step), Rec(rays)));
  ftest::Handle h;
  EXPECT_EQ(-3, ApplySmoothFilter2(nullptr));
  EXPECT_EQ(-4, ApplySmoothFilter2(h.h()));
  h.p->cur_depth = step;
  EXPECT_EQ(0, ApplySmoothFilter2(h.h()));
  // Here cur_depth still refers to the same pixels after the call, where the Kalman form switches
  // it to a work image.
  EXPECT_EQ(h.p->cur_depth.data, step.data);
}

namespace {

// The smoothing filter as its steps read: half-resolution metres, median,
// valid-only 5 x 5 mean, five iterations of normals and plane depths, then
// the 3 % write-back to full resolution.
cv::Mat SmoothTranscribed(const cv::Mat& depth, const cv::Mat& rays) {
  // Integer halves drop the last row or column of an odd size: 37 columns give 18 cells. The
  // dropped pixels keep their input because the output starts as a copy of it.
  const int hr = depth.rows / 2, hc = depth.cols / 2;
  cv::Mat Rh, S(hr, hc, CV_32FC1), E, W, A, N, B;
  cv::resize(rays, Rh, cv::Size(hc, hr), 0, 0, cv::INTER_LINEAR);
  for (int j = 0; j < hr; ++j)
    for (int k = 0; k < hc; ++k) {
      float sum = 0.0f;
      int n = 0;
      for (const cv::Point o : {cv::Point(0, 0), cv::Point(1, 0), cv::Point(0, 1), cv::Point(1, 1)}) {
        const float v = depth.at<uint16_t>(2 * j + o.y, 2 * k + o.x);
        // Zero means no depth and stays out of the mean; a cell without any valid pixel becomes 0.
        if (v > 0.00001f) sum += v, ++n;
      }
      S.at<float>(j, k) = n == 0 ? 0.0f : sum / n / 1000.0f;
    }
  cv::medianBlur(S, E, 3);
  // Dividing the mean of the depths by the mean of this 0/1 mask gives the mean over valid cells
  // only. With 20 of 25 cells at 2 m the means are 1.6 and 0.8, and the quotient is 2 again.
  cv::threshold(E, W, 0.00001, 1, cv::THRESH_BINARY);
  cv::boxFilter(W, W, -1, cv::Size(5, 5));
  cv::boxFilter(E, A, -1, cv::Size(5, 5));
  cv::divide(A, W, A, 1);
  auto ray = [&](int j, int k) { return Rh.at<cv::Vec3f>(j, k); };
  for (int it = 0; it < 5; ++it) {
    // Each iteration reads this snapshot and writes E, so the result does not depend on the order
    // in which cells are visited.
    S = E.clone();
    N = cv::Mat::zeros(hr, hc, CV_32FC3);
    for (int j = 1; j <= hr - 2; ++j)
      for (int k = 1; k <= hc - 2; ++k) {
        // A normal needs all four direct neighbours. Cells without them keep the zero vector, and
        // can still receive a direction from the 5 x 5 mean below.
        if (std::min({S.at<float>(j, k - 1), S.at<float>(j, k + 1), S.at<float>(j - 1, k), S.at<float>(j + 1, k)}) <
            0.00000001f)
          continue;
        // The cross product of the horizontal and vertical differences between 3D points is
        // perpendicular to the local surface.
        const cv::Vec3f h = ray(j, k + 1) * S.at<float>(j, k + 1) - ray(j, k - 1) * S.at<float>(j, k - 1);
        const cv::Vec3f v = ray(j + 1, k) * S.at<float>(j + 1, k) - ray(j - 1, k) * S.at<float>(j - 1, k);
        const cv::Vec3f c = h.cross(v);
        N.at<cv::Vec3f>(j, k) = c / static_cast<float>(cv::norm(c));
      }
    cv::boxFilter(N, B, -1, cv::Size(5, 5));
    // A mean of unit vectors is shorter than 1 where they disagree, so it is scaled back to unit
    // length. Where the mean nearly vanishes the cell's own normal stays.
    for (int j = 0; j < hr; ++j)
      for (int k = 0; k < hc; ++k)
        if (cv::norm(B.at<cv::Vec3f>(j, k)) > 0.00001)
          N.at<cv::Vec3f>(j, k) = B.at<cv::Vec3f>(j, k) / static_cast<float>(cv::norm(B.at<cv::Vec3f>(j, k)));
    for (int j = 0; j < hr; ++j)
      for (int k = 0; k < hc; ++k) {
        const float sp = S.at<float>(j, k);
        const cv::Vec3f n = N.at<cv::Vec3f>(j, k);
        const float d = n.dot(ray(j, k));
        // Skips holes and rays that run almost within the plane, where the division by d below
        // would blow up.
        if (sp < 0.00001f || std::fabs(d) < 0.00001f) continue;
        float sum = 0.0f;
        int count = 0;
        for (const cv::Point o : {cv::Point(0, -1), cv::Point(-1, 0), cv::Point(1, 0), cv::Point(0, 1)}) {
          const int qj = j + o.y, qk = k + o.x;
          if (qj < 0 || qk < 0 || qj >= hr || qk >= hc) continue;
          // The first iteration takes its neighbours from the valid-only mean, the later ones from
          // the previous estimate.
          const float z = (it == 0 ? A : S).at<float>(qj, qk);
          if (z < 0.00001f) continue;
          // The depth at which this cell's ray meets the plane through the neighbour's point with
          // normal n. For a frontal plane and rays with z = 1 it is simply the neighbour's depth.
          const float t = std::fabs(z * n.dot(ray(qj, qk)) / d);
          // Each neighbour may pull by at most 10 mm: with sp = 2.000 and t = 3.000 it contributes
          // 2.010.
          sum += sp + std::max(-0.01f, std::min(0.01f, t - sp));
          ++count;
        }
        if (count) E.at<float>(j, k) = sum / count;
      }
  }
  cv::Mat out = depth.clone();
  // The tolerance is 3 % of the larger value: 2.00 and 2.05 are close (0.05 against 0.0615), 2 and
  // 3 are not.
  auto close = [](float x, float y) { return std::fabs(static_cast<double>(x) - y) <= 0.03 * std::max(x, y); };
  // The cast truncates, so 1.9996 m becomes 1999.
  auto mm = [](float m) { return static_cast<uint16_t>(static_cast<unsigned>(m * 1000.0f)); };
  for (int r = 0; r < hr; ++r)
    for (int c = 0; c < hc; ++c) {
      const float a = E.at<float>(r, c);
      // Past the last row or column the missing neighbours repeat the nearest cell, so border
      // blocks are still written.
      float b = c + 1 < hc ? E.at<float>(r, c + 1) : a;
      float g = r + 1 < hr ? E.at<float>(r + 1, c) : a;
      float h = r + 1 < hr && c + 1 < hc ? E.at<float>(r + 1, c + 1) : (r + 1 < hr ? g : a);
      if (r + 1 == hr && c + 1 == hc) b = a;
      // Both horizontal pairs must be valid and close, otherwise the whole 2 x 2 block keeps its
      // input. The left and right columns then pass their own vertical check.
      if (!(a != 0 && b != 0 && g != 0 && h != 0 && close(a, b) && close(g, h))) continue;
      if (close(a, g)) {
        out.at<uint16_t>(2 * r, 2 * c) = mm(a);
        out.at<uint16_t>(2 * r + 1, 2 * c) = mm((a + g) / 2);
      }
      if (close(a + b, g + h)) {
        out.at<uint16_t>(2 * r, 2 * c + 1) = mm((a + b) / 2);
        // Upsampling by averages: cells of 2.00, 2.02, 2.04 and 2.06 m give about 2000 and 2010 in
        // the upper row, 2020 and 2030 in the lower.
        out.at<uint16_t>(2 * r + 1, 2 * c + 1) = mm((a + b + g + h) / 4);
      }
    }
  return out;
}

}  // namespace

TEST(FilterSmooth, TiltedNoisySurfaceFollowsTheTranscription) {
  // A tilted plane with +-15 mm of noise and a few holes, odd sizes included:
  // the iterations pull it towards local planes by up to 10 mm a step.
  for (const cv::Size size : {cv::Size(48, 40), cv::Size(37, 29)}) {
    cv::Mat rays(size, CV_32FC3);
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x)
        rays.at<cv::Vec3f>(y, x) = cv::Vec3f((x - 24) / 60.0f, (y - 20) / 60.0f, 1.0f);
    cv::Mat depth(size, CV_16UC1);
    cv::RNG rng(size.width);
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x)
        depth.at<uint16_t>(y, x) =
            static_cast<uint16_t>(rng.uniform(0, 40) == 0 ? 0 : 1800 + 9 * x + 5 * y + rng.uniform(-15, 16));
    const cv::Mat want = SmoothTranscribed(depth, rays);
    cv::Mat out(size, CV_16UC1);
    ASSERT_EQ(0, ApplySmoothFilter(Rec(depth), Rec(out), Rec(rays)));
    cv::Mat diff;
    cv::absdiff(out, want, diff);
    // Float sums in another order may move a value across a millimetre.
    EXPECT_LE(cv::norm(diff, cv::NORM_INF), 1) << size;
    EXPECT_LE(cv::countNonZero(diff), size.area() / 100) << size;
    // More than half of the pixels must change, so a filter that merely copied its input would
    // fail here.
    EXPECT_GT(cv::countNonZero(out != depth), size.area() / 2) << size;
  }
}

namespace {

// A handle loaded with a frame for one chain run. The handle gets a clone, so src remains the
// untouched input from which expected results are built.
struct Chain {
  ftest::Handle h;
  cv::Mat src;
  explicit Chain(uint64_t seed = 7) {
    src = ftest::Depth(48, 64, seed);
    h.p->cur_depth = src.clone();
    h.p->cur_ampt = cv::Mat(48, 64, CV_16UC1, cv::Scalar(300));
  }
  int Run(const char* json) { return ApplyFilter(h.h(), json, false); }
  cv::Mat Cur() { return h.p->cur_depth; }
};

// Takes the window size, whereas the JSON and the filter take a radius: r = 1 is 3 and r = 2 is 5.
cv::Mat Median(const cv::Mat& m, int k) {
  cv::Mat o;
  cv::medianBlur(m, o, k);
  return o;
}

cv::Mat Fly(const cv::Mat& m, int r, float k1, float k0) {
  cv::Mat in = m.clone(), out(m.size(), CV_16UC1);
  OvMat a = Rec(in), b = Rec(out);
  ApplyRmflypixelFilter(&a, &b, r, k1, k0);
  return out;
}

}  // namespace

// The expected image shows what the parser must do: r = 2.9 is cut to 2, giving a 5 x 5 window,
// the overexposure entry leaves the depth as it is, and the disabled entry needs no parameters.
TEST(FilterChain, CameraFilterJsonRunsInOrder) {
  Chain c;
  const char* json = R"({"filter_mode": 3, "filter_func": [
      {"func_name": "median", "is_enable": true, "func_param": {"r": 2.9}},
      {"func_name": "overexposurefilter", "is_enable": true, "func_param": {}},
      {"func_name": "rmFlyPix", "is_enable": true, "func_param": {"r": 1, "k1": 0.05, "k0": 10}},
      {"func_name": "fillhole", "is_enable": false}]})";
  c.h.p->depth_ratio = 2.0f;
  ASSERT_EQ(0, c.Run(json));
  const cv::Mat want = Fly(Median(c.src, 5), 1, 0.05f, 20.0f);  // k0 x depth_ratio
  EXPECT_EQ(0, cv::norm(c.Cur(), want, cv::NORM_INF));
}

// The text lists "b" first, yet the flood fill under "a" must run before the median.
TEST(FilterChain, ObjectFormRunsValuesInKeyOrder) {
  Chain c;
  const char* json = R"({"filter_func": {
      "b": {"func_name": "median", "is_enable": true, "func_param": {"r": 1}},
      "a": {"func_name": "floodfill_new", "is_enable": true,
            "func_param": {"threshold": 20, "distance_k": 0.02, "distance_b": 10}}}})";
  ASSERT_EQ(0, c.Run(json));
  cv::Mat f = c.src.clone();
  OvMat none;
  ApplyFloodfilledFilter(Rec(f), &none, 20, 0.02f, 10.0f);
  EXPECT_EQ(0, cv::norm(c.Cur(), Median(f, 3), cv::NORM_INF));
}

// Entries with missing or mistyped values are skipped with result 0, while unusable text or a
// failing hole fill gives -4. The fill case also shows that the median after it does not run.
TEST(FilterChain, ResultsOfMalformedAndFailingChains) {
  struct Case {
    const char* json;
    int result;
    bool changed;
  };
  const Case cases[] = {
      {"not json", -4, false},
      {"{\"filter_mode\": 3} // c", -4, false},
      {"{\"filter_mode\": 3}", -4, false},
      {"[1, 2]", -4, false},
      {"{\"filter_mode\": 7}", 0, false},
      {"{\"filter_mode\": \"x\"}", -4, false},
      {R"({"filter_func": [{"func_name": "median", "is_enable": false}]})", 0, false},
      {R"({"filter_func": [{"func_name": "median", "is_enable": true}]})", 0, false},
      {R"({"filter_func": [{"func_name": "median", "is_enable": 1, "func_param": {"r": 1}}]})", 0, false},
      {R"({"filter_func": [{"func_name": "median", "is_enable": true, "func_param": {"r": "1"}}]})", 0, false},
      {R"({"filter_func": null})", 0, false},
      {R"({"filter_func": [{"func_name": "fillhole", "is_enable": true, "func_param": {"r": 4}},
                          {"func_name": "median", "is_enable": true, "func_param": {"r": 1}}]})",
       -4, false},
      {R"({"filter_func": [{"func_name": "bilateral", "is_enable": true, "func_param": {"sigma_a": 9, "sigma_d": 9}},
                          {"func_name": "median", "is_enable": true, "func_param": {"r": true}}]})",
       0, true},
      {R"({"filter_mode": 1, "filter_simple": {}})", 0, false},
      {R"({"filter_mode": 2, "filter_module": {"smooth_level": 1, "noise_level": 0, "time_level": 0}})", 0, true},
  };
  for (const auto& tc : cases) {
    // A new chain for each case, so a change made by one cannot show up in the next.
    Chain c;
    EXPECT_EQ(tc.result, c.Run(tc.json)) << tc.json;
    EXPECT_EQ(tc.changed, cv::norm(c.Cur(), c.src, cv::NORM_INF) != 0) << tc.json;
  }
  Chain c;
  c.h.p->cur_ampt.release();  // a failing bilateral does not stop the list
  ASSERT_EQ(0, c.Run(R"({"filter_func": [{"func_name": "bilateral", "is_enable": true,
      "func_param": {"sigma_a": 9, "sigma_d": 9}}, {"func_name": "median", "is_enable": true, "func_param": {"r": 1}}]})"));
  EXPECT_EQ(0, cv::norm(c.Cur(), Median(c.src, 3), cv::NORM_INF));
  EXPECT_EQ(-3, ApplyFilter(nullptr, "{}", false));
  ftest::Handle empty;
  EXPECT_EQ(-4, ApplyFilter(empty.h(), "{}", false));
  EXPECT_EQ(-4, ApplyFilter(c.h.h(), nullptr, false));
}

TEST(FilterPresets, StepsFollowTheLevels) {
  {
    Chain c;
    ASSERT_EQ(0, ApplyFilterSimple(c.h.h(), 0.0f));
    EXPECT_EQ(0, cv::norm(c.Cur(), c.src, cv::NORM_INF));
  }
  {
    Chain c;
    ASSERT_EQ(0, ApplyFilterSimple(c.h.h(), 0.05f));
    EXPECT_EQ(0, cv::norm(c.Cur(), Median(c.src, 3), cv::NORM_INF));
  }
  {
    Chain c;  // 0.1: median 3x3, fly-pixel r 1, k1 0.048, k0 28
    ASSERT_EQ(0, ApplyFilterSimple(c.h.h(), 0.1f));
    // The slope is formed in double and narrowed afterwards, while the offset stays in single
    // precision. The expected values repeat this so that both sides use the same thresholds.
    const float k1 = static_cast<float>(0.05 - 0.02 * static_cast<double>(0.1f));
    EXPECT_EQ(0, cv::norm(c.Cur(), Fly(Median(c.src, 3), 1, k1, 30.0f - 20.0f * 0.1f), cv::NORM_INF));
  }
  {
    Chain c;
    c.h.p->depth_ratio = 2.0f;
    ASSERT_EQ(0, ApplyFilterModule(c.h.h(), 0, 1, 0));
    EXPECT_EQ(0, cv::norm(c.Cur(), Fly(Median(c.src, 3), 1, 0.05f, 60.0f), cv::NORM_INF));
  }
  {
    Chain c;
    ASSERT_EQ(0, ApplyFilterModule(c.h.h(), 0, 0, 0));
    EXPECT_EQ(0, cv::norm(c.Cur(), c.src, cv::NORM_INF));
  }
  {
    Chain c;
    ASSERT_EQ(0, ApplyFilterModule2(c.h.h(), 0, 2, 0));
    EXPECT_EQ(0, cv::norm(c.Cur(), Fly(Median(c.src, 5), 2, 0.02f, 10.0f), cv::NORM_INF));
  }
  ftest::Handle empty;
  EXPECT_EQ(-3, ApplyFilterModule(nullptr, 1, 1, 1));
  EXPECT_EQ(-4, ApplyFilterModule(empty.h(), 1, 1, 1));
  EXPECT_EQ(-4, ApplyFilterModule2(empty.h(), 1, 1, 1));
  EXPECT_EQ(-4, ApplyFilterSimple(empty.h(), 0.5f));  // the median's own result
  // Level 0 runs no step, so even a null handle is not reported.
  EXPECT_EQ(0, ApplyFilterSimple(nullptr, 0.0f));
}

// A failing stage of ApplyFilterModule2 ends it with that stage's code: a
// frame of six rows is too short for the fill of level 3 (seven rows).
TEST(FilterPresets, AFailingFillEndsModule2WithItsCode) {
  struct Case {
    int smooth, noise, fill, expect, median;  // median: the window applied before the fill, 0 none
  };
  // The first three cases fail in the fill after no median, a 3 x 3 one and a 5 x 5 one. The last
  // asks for level 2, which still fits six rows, so it succeeds.
  const Case cases[] = {{0, 0, 3, -4, 0}, {0, 1, 3, -4, 3}, {2, 3, 5, -4, 5}, {0, 1, 2, 0, -1}};
  for (const Case& c : cases) {
    ftest::Handle h;
    const cv::Mat src = ftest::Depth(6, 64, 3);
    h.p->cur_depth = src.clone();
    EXPECT_EQ(c.expect, ApplyFilterModule2(h.h(), c.smooth, c.noise, c.fill)) << c.noise << " " << c.fill;
    if (c.median < 0) continue;  // the whole preset ran
    const cv::Mat want = c.median == 0 ? src : Median(src, c.median);
    // Nothing after the failing fill ran (the fly-pixel step changes this frame).
    EXPECT_EQ(0, cv::norm(h.p->cur_depth, want, cv::NORM_INF)) << c.noise << " " << c.fill;
  }
  ftest::Handle h;
  h.p->cur_depth = ftest::Depth(6, 64, 3);
  const cv::Mat med = Median(h.p->cur_depth, 3);
  ASSERT_EQ(0, ApplyFilterModule2(h.h(), 0, 1, 0));
  EXPECT_NE(0, cv::norm(h.p->cur_depth, med, cv::NORM_INF));  // the fly-pixel step does change it
}

// A median step that fails ends the preset with its code, also where no
// later step would run to report it.
TEST(FilterPresets, AFailingMedianEndsThePreset) {
  ftest::Handle empty;
  const struct {
    void* h;
    float level;
    int expect;
  } cases[] = {{nullptr, 0.05f, -3}, {empty.h(), 0.05f, -4}, {nullptr, 0.3f, -3}, {empty.h(), 0.9f, -4}};
  for (const auto& c : cases) EXPECT_EQ(c.expect, ApplyFilterSimple(c.h, c.level)) << c.level;
}

// Goes through the public calls from creating the handle to releasing it, where the other chain
// tests set the handle's fields directly.
TEST(FilterChain, RunsOnAFrameHandedOverByTheHandle) {
  void* h = nullptr;
  ASSERT_EQ(0, CreateHandle(&h));
  cv::Mat depth = ftest::Depth(48, 64, 12), amp(48, 64, CV_16UC1, cv::Scalar(300));
  const cv::Mat orig = depth.clone();
  ASSERT_EQ(0, SetSrcImage(h, Rec(depth), Rec(amp), OvMat()));
  const char* json = R"({"filter_func": [
      {"func_name": "median", "is_enable": true, "func_param": {"r": 1}},
      {"func_name": "kalman", "is_enable": true, "func_param": {"rest_diff": 0.01}}]})";
  ASSERT_EQ(0, ApplyFilter(h, json, true));
  OvMat out;
  ASSERT_EQ(0, GetDstImage(h, &out, nullptr, nullptr));
  // The first Kalman frame passes its input: the result is the median.
  EXPECT_EQ(0, cv::norm(OvMat2CvMat(out), Median(orig, 3), cv::NORM_INF));
  EXPECT_EQ(0, cv::norm(depth, orig, cv::NORM_INF));  // the caller's buffer is not written
  EXPECT_EQ(0, ReleaseHandle(&h));
}
