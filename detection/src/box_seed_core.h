// The seed pipeline of the point-prompted box detectors (BoxSegger and its
// twin GeneralBox): area of interest, seeds, prompting, the 2-D and 3-D mask
// checks and the pass over the area left over. The twins hold like-named
// members; what differs is a table of constants (BoxVariant) and, where one
// twin lacks a member, `kIsGeneral<D>`.
#pragma once
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "box_common.h"
#include "detect_helper.h"
#include "ovapp3d/PipelineDetector.h"
#include "private_rand.h"
#include "sam3_shared.h"
#include "selvatrix/base_3d.h"
#include "selvatrix/cloud_fitting.h"
#include "selvatrix/pose_estimate.h"
#include "selvatrix/segment.h"
#include "xlog_stream.h"

namespace sorbanet {

// True for the twin that works on a square cut (GeneralBox).
template <class D>
inline constexpr bool kIsGeneral = false;

struct BoxVariant {
  int open_kernel;           // opening of a model mask
  int mask_lo, mask_hi;      // mask rectangle sides: lo < side < hi (BoxSegger), lo <= side <= hi (GeneralBox)
  int small_side;            // a side at most this gives check code 2
  SizeRules size;            // 3-D size ranges
  int refine_step;           // grid step inside a contour
  int aoi_erode;             // erosion of the area of interest
  int remain_kernel;         // erosion and dilation of the area left over
  size_t remain_points;      // fewest points of a left-over contour
  int remain_lo, remain_hi;  // its rectangle sides, inclusive
  double view_weight;        // closing blend: seed view x weight + masks / divisor
  int mask_divisor;
};

extern const BoxVariant kSeggerVariant;
extern const BoxVariant kGeneralVariant;

inline cv::Point3f at3D(const cv::Mat& xyz, cv::Point2f p, int r) {
  const Eigen::Vector3f q = getPoint3D(xyz, p, r);
  return cv::Point3f(q.x(), q.y(), q.z());
}

// Tells whether a pixel of a CV_8UC3 mask is not black. A position outside the image, or an empty
// mask, counts as not set, so callers need no bounds check. The same test serves for the work area
// and for areas already taken.
inline bool occupied(const cv::Mat& m, cv::Point p) {
  if (m.empty() || p.x < 0 || p.y < 0 || p.x >= m.cols || p.y >= m.rows) return false;
  const cv::Vec3b& v = m.at<cv::Vec3b>(p.y, p.x);
  return v[0] != 0 || v[1] != 0 || v[2] != 0;
}

inline void twoLineCross(cv::Mat& img, cv::Point c, int half, const cv::Scalar& colour, int thickness) {
  cv::line(img, cv::Point(c.x - half, c.y), cv::Point(c.x + half, c.y), colour, thickness, cv::LINE_8);
  cv::line(img, cv::Point(c.x, c.y - half), cv::Point(c.x, c.y + half), colour, thickness, cv::LINE_8);
}

inline void writeDebug(const std::string& name, const cv::Mat& img) {
  try {
    if (!img.empty()) cv::imwrite(name, img);
  } catch (const cv::Exception&) {
    // A debug image that cannot be written is not a detection failure.
  }
}

inline std::vector<cv::Point> rectPolygon(const cv::RotatedRect& r) {
  cv::Point2f c[4];
  r.points(c);
  std::vector<cv::Point> poly;
  for (const auto& p : c) poly.push_back(nearestPixel(p));
  return poly;
}

inline cv::Mat rectKernel(int k) { return cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k)); }

// Shape test of a rectangle: fill, aspect and side lengths (cut to integers;
// a side a hair short of a whole number, as the rectangle of a pixel outline
// may come out, 219.99997 for 220, counts as that number).
struct ShapeTest {
  float fill = 0.f, ratio = 0.f;
  int lng = 0, sht = 0;
  cv::RotatedRect r;
};
// Measures a contour against its smallest enclosing rectangle. A contour area of 4500 in a
// rectangle of 100 by 50 gives a fill of 0.9 and a ratio of 2.
inline ShapeTest measureShape(const std::vector<cv::Point>& contour) {
  ShapeTest s;
  s.r = cv::minAreaRect(contour);
  const float area = static_cast<float>(cv::contourArea(contour));
  const auto whole = [](float side) { return static_cast<int>(side + 1e-3f); };
  s.lng = whole(std::max(s.r.size.width, s.r.size.height));
  s.sht = whole(std::min(s.r.size.width, s.r.size.height));
  // A contour lying on one line has a short side of 0. The float division then yields infinity or
  // NaN, and the callers' "less than 5.1" test rejects both.
  s.ratio = static_cast<float>(s.lng) / static_cast<float>(s.sht);
  s.fill = area / (s.r.size.width * s.r.size.height);
  SLOG(1) << "hw " << s.ratio << ", size =" << s.r.size << ", fill: " << s.fill;
  return s;
}

// Holds no data of its own beyond two references, so it must not outlive the detector; masks,
// codes and images are kept in the detector. detectByUniformSeeds() is the entry and runs the
// steps in order: work area, grid, top layer, prompting, remainder. Each step depends on masks
// that the one before it wrote.
template <class D>
struct SeedCore {
  D& d;
  const BoxVariant& v;

  cv::Point3f at(cv::Point2f p, int r) const { return at3D(d.xyz_work_, p, r); }

  // Returns 0 for a usable mask, 1 when the contour's mean pixel has no depth, 2 when there is no
  // contour or a side is too small, and 3 for other shape failures.
  int checkValidContour(cv::Mat& mask, std::vector<cv::Point>& contour) {
    if (!largestOuterContour(mask, contour)) return 2;
    if (at(integerMean(contour), 5).z < 0.1f) return 1;
    const ShapeTest s = measureShape(contour);
    // The BoxSegger branch takes its lower limits from the detector's min_mask_size_ and does not
    // read mask_lo here; its limits are also exclusive, whereas the other branch includes them.
    bool sides;
    if constexpr (kIsGeneral<D>)
      sides = v.mask_lo <= s.lng && s.lng <= v.mask_hi && v.mask_lo <= s.sht && s.sht <= v.mask_hi;
    else
      sides =
          s.lng > d.min_mask_size_.width && s.sht > d.min_mask_size_.height && s.lng < v.mask_hi && s.sht < v.mask_hi;
    // A rectangle of 500 by 100 passes the ratio test with 5.0; 520 by 100 fails with 5.2.
    if (s.fill > d.fill_rate_thr_ && s.ratio < 5.1f && sides) return 0;
    SLOG(2) << "Discarded by morph--> " << s.fill;
    return (s.lng <= v.small_side || s.sht <= v.small_side) ? 2 : 3;
  }

  // Prompts the model with the points and takes the mask through both the 2-D and the 3-D check.
  // The image must have been given to the model beforehand with samSetImage(). Label 1 marks a
  // point that belongs to the object, 0 one that does not; without labels all points count as
  // belonging.
  int checkContourBySeed(const std::vector<cv::Point>& points, typename D::BoxBase& box, std::vector<int> labels,
                         int mode) {
    if (points.size() < 2) return 1;
    if (labels.empty()) labels.assign(points.size(), 1);
    cv::Mat mask = d.sam_.samPredictMask(points, labels);
    // An engine that answers nothing leaves the seed rejected.
    if (mask.empty()) return 1;
    // The contour steps need a single 8-bit channel. The conversion does not scale, so a float
    // mask of 0 to 1 is rounded to 0 or 1.
    if (mask.type() != CV_8UC1) {
      cv::Mat grey;
      if (mask.channels() == 3) cv::cvtColor(mask, grey, cv::COLOR_BGR2GRAY), mask = grey;
      mask.convertTo(mask, CV_8U);
    }
    const cv::Mat k = rectKernel(v.open_kernel);
    cv::erode(mask, mask, k, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    cv::dilate(mask, mask, k, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    // All 2-D failures are folded into code 1, so a tag of 2 or 3 seen by checkBySeeds2() comes
    // from boxRefine(), not from the mask check.
    if (checkValidContour(mask, box.contour) != 0) return 1;
    // The offset tells the passes apart in logs and debug files: seed 7 appears as 107 in the
    // first pass and 207 in the second.
    return boxRefine(box, d.color_work_.size(), box.tag + (mode == 0 ? 100 : 200), false);
  }

  // The 3-D check of a contour: 0 accepts it, 1 means no plane or too much tilt, and other codes
  // come from extractTopFace() or sizeRowCode(). The contour must be set by the caller; centre,
  // length, width and rect are filled in on the way.
  int boxRefine(typename D::BoxBase& box, cv::Size image_size, int index, bool relaxed) {
    TopFaceRules rules{45.0f, true, ", tag=2 "};
    rules.min_contour = 200;
    rules.grid_step = v.refine_step;
    rules.work_volume = false;
    TopFace face;
    const int early = extractTopFace(box.contour, image_size, index, d.xyz_work_, d.aoi_min_, d.aoi_max_,
                                     d.min_cluster_size_, *d.segmenter_, d.result_cloud_, rules, box.center, face);
    // A negative value means a face was found; zero or more is already the final code.
    if (early >= 0) return early;
    const float cx = CloudElementary(face.plane, face.top).centroid.x();
    box.length = face.size.width;
    box.width = face.size.height;
    pcl::PointIndices inliers;
    pcl::ModelCoefficients coeffs;
    torVan::extractPlane(face.plane, 20.0f, 100, inliers, coeffs, std::make_shared<pcl::PointIndices>(face.top));
    if (d.debug_level > 1) {
      SLOG(2) << "idx: " << index;
      torVan::XSavePCD("raw_" + std::to_string(index) + ".pcd", *face.region);
      auto in = std::make_shared<pcl::PointIndices>(inliers);
      torVan::XSavePCD("raw_" + std::to_string(index) + "_p.pcd", torVan::extractPointCloud(face.plane, in, false));
    }
    // A top too small or degenerate for a plane cannot be shown to be level.
    if (coeffs.values.size() < 4) {
      SLOG(2) << "idx: " << index << " no plane fits the top, tag=1";
      return 1;
    }
    // Rounding can push the normal's z part just above 1, for which acos() gives NaN. As NaN is
    // not greater than 26.5, the tilt test below would then miss it, hence the clamp.
    const float tilt = std::acos(std::min(1.0f, std::abs(coeffs.values[2]))) * 57.29578f;
    SLOG(1) << "垂直夹角 >>>> " << tilt;
    if (tilt > 26.5f) {
      SLOG(2) << "倾角太大了！ 不是垂直摆放";
      return 1;
    }
    box.rect = cv::minAreaRect(face.pixels);
    bool turned = false;
    if constexpr (!kIsGeneral<D>) {
      const float a = longSideAngle(box.rect);
      std::cout << "box_angle: " << a << std::endl;
      turned = std::abs(a) > 45.f;
    }
    // The relaxed flag is true only for regions from boxesFromRemainder(); prompted masks are
    // measured with it off.
    const SizeLimits l = sizeLimits(v.size, d.standard_size_, d.min_box_size_, box.length, box.width, turned, relaxed,
                                    d.halfbox_support_);
    const SizeRow row = sizeRow(l, box.length, box.width);
    if (row == SizeRow::LengthOut) {
      const float Ls = d.standard_size_.width;
      if constexpr (kIsGeneral<D>) {
        // GeneralBox also accepts a shorter top here: with a standard length of 600, anything
        // above 378 up to len_hi. The other branch only logs its distances to the bars, and its
        // code still comes from sizeRowCode().
        if (Ls * 0.63f < box.length && box.length <= l.len_hi) return 0;
      } else {
        std::cout << "box " << box.rect.size.width << ", " << box.rect.size.height << "; angle: " << box.rect.angle
                  << std::endl;
        const double dl = static_cast<double>(cx) - d.left_bar_.x(), dr = static_cast<double>(d.right_bar_.x()) - cx;
        const bool edge = dl < Ls * 0.55 || Ls * 0.55 > dr;
        SLOG(2) << "12 dist: " << cx - d.left_bar_.x() << ", " << d.right_bar_.x() - cx << "; edge:" << (edge ? 1 : 0)
                << ", V: " << (turned ? 1 : 0);
      }
    }
    return sizeRowCode(row, l, box.length);
  }

  // Records an accepted box in three masks with different uses. The true outline goes into
  // occupied_mask_, which stops further seeds in the first pass; the rectangle goes into
  // occupied_rect_, which screens the rejected seeds, and is blacked out in aoi_mask_, whose
  // remainder is examined last. The colour must not be black, or occupied() would read the area as
  // free.
  void addAccepted(typename D::BoxBase& box, std::vector<std::vector<cv::Point>>& list, const cv::Scalar& colour,
                   cv::Mat& image, std::vector<typename D::BoxBase>& boxes) {
    if (!list.empty()) {
      cv::drawContours(d.occupied_mask_, list, 0, colour, cv::FILLED, cv::LINE_8);
      cv::drawContours(image, list, -1, colour, 1, cv::LINE_AA);
    }
    d.safeAddBox(boxes, box);
    // Replaces the caller's mask contour with the rectangle outline; code that still needs the
    // original must copy it first.
    list.assign(1, rectPolygon(box.rect));
    cv::fillPoly(d.aoi_mask_, list, cv::Scalar(0, 0, 0), cv::LINE_8);
    cv::fillPoly(d.occupied_rect_, list, colour, cv::LINE_8);
  }

  // A seed that failed the first pass, with its check code and any contour found; the code decides
  // how the second prompt is built.
  struct TagSeed {
    cv::Point seed;
    int tag = 0;
    std::vector<std::vector<cv::Point>> contours;
  };

  // Works in two passes over the seeds. The first prompts with each seed alone; the second retries
  // the failures that no accepted box covers, adding a second point chosen by failure code. What
  // is left of the work area is handed back through out.
  void checkBySeeds2(const std::vector<cv::Point>& seeds, cv::Mat& image, std::vector<typename D::BoxBase>& boxes,
                     cv::Mat& out) {
    using Box = typename D::BoxBase;
    std::vector<TagSeed> rejected;
    for (size_t k = 0; k < seeds.size(); ++k) {
      const cv::Point seed = seeds[k];
      // Seeds on an accepted mask are skipped, so the order of the seeds decides which box claims
      // an area first and saves model calls.
      if (occupied(d.occupied_mask_, seed)) continue;
      SLOG(1) << "---> k=" << k + 100;
      const auto t0 = std::chrono::steady_clock::now();
      const cv::Scalar colour = PipelineDetector::getRandColor(static_cast<int>(k));
      // The seed is given twice because checkContourBySeed() refuses fewer than two points.
      const std::vector<cv::Point> points{seed, seed};
      Box box;
      box.tag = static_cast<int>(k);
      const int t = checkContourBySeed(points, box, {1, 1}, 0);
      std::vector<std::vector<cv::Point>> list;
      if (!box.contour.empty()) list.push_back(box.contour);
      // Copied before addAccepted() overwrites list, so that the debug image can still show the
      // model's outline.
      const std::vector<cv::Point> mask_contour = box.contour;
      if (t == 0) {
        if constexpr (kIsGeneral<D>)
          torVan::put_cross(image, seed, 8, cv::Scalar(0, 100, 0), 2);
        else if (d.debug_level != 0)
          twoLineCross(image, seed, 8, cv::Scalar(0, 100, 0), 2);
        SLOG(1) << "seed_" << k << " is valid!";
        addAccepted(box, list, colour, image, boxes);
      } else {
        SLOG(1) << "seed_" << k << " is NOT valid!";
        rejected.push_back({seed, t, list});
      }
      SLOG(0) << "total time of each seed: "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() << " <<\n";
      if (d.debug_level > 0) debugSeedImages(k, t, points, list, mask_contour);
    }

    std::vector<TagSeed> retained;
    for (const auto& r : rejected) {
      // A seed may fail early and then be covered by a box found from a later seed, so this test
      // waits until the first pass is complete.
      const bool keep = !occupied(d.occupied_rect_, r.seed);
      if (keep) retained.push_back(r);
      if (!kIsGeneral<D> && d.debug_level == 0) continue;
      if (keep) {
        if constexpr (kIsGeneral<D>)
          twoLineCross(image, r.seed, 8, cv::Scalar(0, 0, 255), 2);
        else
          twoLineCross(image, r.seed, 4, cv::Scalar(0, 0, 255), 1);
        cv::putText(image, std::to_string(r.tag), cv::Point(r.seed.x + 2, r.seed.y - 6), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                    cv::Scalar(0, 0, 255), 1, cv::LINE_8);
      } else if constexpr (kIsGeneral<D>) {
        twoLineCross(image, r.seed, 8, cv::Scalar(203, 192, 255), 1);
      } else {
        torVan::put_cross(image, r.seed, 8, cv::Scalar(203, 192, 255), 1);
      }
    }
    SLOG(4) << "Start to deal remained, size=" << retained.size() << "/" << rejected.size();
    SLOG(1) << "开启二次处理——";

    bool second = !retained.empty();
    // BoxSegger can switch the retry off with a total_iteration_ below 2; the other twin retries
    // whenever seeds remain.
    if constexpr (!kIsGeneral<D>) second = second && d.total_iteration_ >= 2;
    if (second) {
      const int s = d.seed_distance_;
      for (size_t i = 0; i < retained.size(); ++i) {
        const TagSeed& r = retained[i];
        // Tested again because a box accepted earlier in this loop may now cover the seed.
        if (occupied(d.occupied_rect_, r.seed)) continue;
        std::vector<int> labels{1, 1};
        cv::Point P = r.seed;
        if (r.tag == 3) {
          // The second point is marked as background, to cut the mask back on the side where it
          // reaches furthest.
          labels = {1, 0};
          cv::Point F = r.seed;
          double best = 2.0;
          if (!r.contours.empty())
            for (const auto& q : r.contours[0]) {
              const double dist = std::hypot(double(q.x - r.seed.x), double(q.y - r.seed.y));
              if (dist > best) {
                best = dist;
                F = q;
              }
            }
          // Lies 60 percent of the way from the seed to the farthest contour point F. A seed at
          // (100, 100) with F at (200, 150) gives (160, 130). Without a contour, F stays at the
          // seed.
          P = cv::Point(static_cast<int>(std::lround(0.4 * r.seed.x)) + static_cast<int>(std::lround(0.6 * F.x)),
                        static_cast<int>(std::lround(0.4 * r.seed.y)) + static_cast<int>(std::lround(0.6 * F.y)));
        } else if (r.tag == 2) {
          // The second point lies one seed distance away in the direction of the next retained
          // seed, the last one wrapping round to the first. Both labels stay 1, so the mask is
          // asked to grow that way. From (100, 100) towards (100, 200) with a distance of 50 it is
          // (100, 150).
          const cv::Point N = retained[(i + 1) % retained.size()].seed;
          cv::Point2f dir(static_cast<float>(N.x - r.seed.x), static_cast<float>(N.y - r.seed.y));
          const float len = std::hypot(dir.x, dir.y);
          // The seed's own neighbour (a single retained seed) gives no direction.
          dir = len > 0.f ? dir / len : cv::Point2f(1.f, 0.f);
          P = cv::Point(static_cast<int>(r.seed.x + dir.x * s), static_cast<int>(r.seed.y + dir.y * s));
        } else if (s > 0) {
          const int r1 = privateRand(), r2 = privateRand();
          // A non-negative draw is mapped to -s up to s - 1, so a distance of 50 shifts each
          // coordinate by -50 to 49. The branch condition keeps the modulus from being zero.
          P = r.seed + cv::Point(r1 % (2 * s) - s, r2 % (2 * s) - s);
        }
        Box box;
        box.tag = static_cast<int>(i);
        const int t = checkContourBySeed({r.seed, P}, box, labels, 1);
        std::cout << "tag_===" << t << std::endl;
        const cv::Scalar colour = PipelineDetector::getRandColor(static_cast<int>(i));
        if (t == 0) {
          SLOG(1) << "seed_" << i << " is valid!";
          std::vector<std::vector<cv::Point>> list{box.contour};
          addAccepted(box, list, colour, image, boxes);
        }
      }
    }
    // Taken after both passes, when the rectangles of all boxes accepted so far have been blacked
    // out; this copy is the input of boxesFromRemainder().
    out = d.aoi_mask_.clone();
  }

  void debugSeedImages(size_t k, int t, const std::vector<cv::Point>& points,
                       const std::vector<std::vector<cv::Point>>& list, const std::vector<cv::Point>& mask_contour) {
    cv::Mat shown = d.color_work_.clone();
    if (!list.empty()) cv::drawContours(shown, list, 0, cv::Scalar(0, 0, 255), 1, cv::LINE_AA);
    cv::arrowedLine(shown, points[0], points[1], cv::Scalar(0, 220, 55), 2, cv::LINE_8, 0, 0.1);
    if (!list.empty()) cv::drawContours(shown, list, 0, cv::Scalar(0, 0, 255), 2, cv::LINE_AA);
    const cv::Point mid((points[0].x + points[1].x) / 2, (points[0].y + points[1].y) / 2);
    if constexpr (kIsGeneral<D>)
      cv::putText(shown, std::to_string(t), mid, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(110, 231, 222), 1,
                  cv::LINE_8);
    else
      cv::putText(shown, cv::format("T:%d", t), mid, cv::FONT_HERSHEY_SIMPLEX, 0.75, cv::Scalar(0, 220, 55), 2,
                  cv::LINE_8);
    writeDebug("box_ct_0_" + std::to_string(k + 100) + ".jpg", shown);
    if constexpr (!kIsGeneral<D>) {
      cv::Mat M = cv::Mat::zeros(d.color_work_.size(), CV_8UC3);
      if (!mask_contour.empty())
        cv::drawContours(M, std::vector<std::vector<cv::Point>>{mask_contour}, 0, cv::Scalar(224, 255, 255),
                         cv::FILLED);
      cv::Mat B = d.color_work_ / 2 + M / 2;
      if (!list.empty()) cv::drawContours(B, list, 0, cv::Scalar(1, 1, 1), 2, cv::LINE_AA);
      writeDebug("box_mask_" + std::to_string(k + 100) + ".jpg", B);
    }
  }

  // Keeps a seed's pixel together with its 3-D point, so that sorting by depth or by y does not
  // lose where to prompt.
  struct Point5D {
    int u = 0, v = 0;
    float x = 0.f, y = 0.f, z = 0.f;
  };

  // Steps 12-17: a seed on a flat, reachable top surface.
  bool screenSeed(cv::Point s, Point5D& out) {
    const cv::Point3f P = at(cv::Point2f(s), 3);
    pcl::PointCloud<pcl::PointXYZRGB> nb;
    getNeiborCloud(d.xyz_work_, s, nb, 5);
    // Too few neighbours with depth give no dependable plane, so the seed is dropped before the
    // fit.
    if (nb.size() <= 5) return false;
    auto xyz = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
    xyz->reserve(nb.size());
    for (const auto& p : nb.points) xyz->push_back(pcl::PointXYZ(p.x, p.y, p.z));
    const Eigen::VectorXf c = torVan::planeFitting(xyz, 10.0f, false);
    const float tilt = std::acos(std::min(1.0f, std::abs(c[2])));
    // Written as a negated "less than" so that a NaN tilt is rejected too. The factor turns the
    // threshold from degrees into radians.
    if (!(tilt < d.angle_threshold_ * 0.017453292f)) return false;
    const Eigen::Vector3f& L = d.left_bar_;
    const Eigen::Vector3f& R = d.right_bar_;
    // Drops seeds at or near the side bars unless they lie more than 100 deeper than one of them.
    // With the left bar at x = -500, a seed at -460 is dropped and one at -450 passes on that
    // side.
    if (P.z - L.z() <= 100.f && P.z - R.z() <= 100.f && (P.x < L.x() + 45.f || P.x > R.x() - 45.f)) return false;
    // Looks 36 pixels higher in the image: a depth step of 50 or more there rejects the seed, but
    // only if its own depth is within about 100 of the left bar's.
    const cv::Point3f Q = at(cv::Point2f(static_cast<float>(s.x), static_cast<float>(s.y - 36)), 3);
    if (std::abs(Q.z - P.z) >= 50.f && std::abs(P.z - L.z()) < 100.1f) return false;
    out = Point5D{s.x, s.y, P.x, P.y, P.z};
    return true;
  }

  // Step 1: the work area mask, the points inside the area box after an
  // erosion; false (with -2) when too few are left.
  bool buildAoi() {
    SLOG(1) << "step 1: compute aoi";
    const cv::Size work = d.xyz_work_.size();
    cv::Mat aoi = cv::Mat::zeros(work, CV_8UC3);
    if constexpr (!kIsGeneral<D>)
      std::cout << "image show size: " << d.result_image_.size() << std::endl
                << "cut size: " << d.xyz_work_.size() << std::endl;
    const cv::Point3f lo = d.aoi_min_, hi = d.aoi_max_;
    int count = 0;
    // A border of two pixels is left unset, and clearBelowTopLayer() can therefore skip the same
    // border.
    for (int r = 2; r < work.height - 2; ++r)
      for (int c = 2; c < work.width - 2; ++c) {
        const cv::Vec3f& p = d.xyz_work_.template at<cv::Vec3f>(r, c);
        // Depth limits are inclusive while x and y limits are exclusive. A NaN point fails the
        // comparisons and stays outside.
        if (lo.z <= p[2] && p[2] <= hi.z && lo.y < p[1] && p[1] < hi.y && lo.x < p[0] && p[0] < hi.x) {
          aoi.at<cv::Vec3b>(r, c) = cv::Vec3b(0, 202, 0);
          ++count;
        }
      }
    SLOG(0) << "aoi points: " << count;
    // Shrinks the area so that seeds are not placed right at its rim, and removes thin stray
    // patches. The eroded mask is the one the later steps read and cut down.
    cv::erode(aoi, d.aoi_mask_, rectKernel(v.aoi_erode), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
              cv::morphologyDefaultBorderValue());
    int usable = 0;
    for (int r = 0; r < work.height; ++r)
      for (int c = 0; c < work.width; ++c) usable += occupied(d.aoi_mask_, cv::Point(c, r)) ? 1 : 0;
    if (d.debug_level > 1) writeDebug("mask1.jpg", d.aoi_mask_);
    SLOG(2) << "aoi after erosion: " << usable;
    if (usable < 400) {
      d.result_code_ = -2;
      SLOG(3) << "Too few filtered points in AOI, only " << usable;
      return false;
    }
    return true;
  }

  // Step 2: seed points on a regular (optionally shifted at random) or
  // Poisson-disc grid, kept where the work area mask is set.
  std::vector<cv::Point> sampleSeeds() {
    SLOG(1) << "step 2: Uniform-Sampling ...";
    const cv::Size work = d.xyz_work_.size();
    // The grid step is the seed distance plus a fifth of it in integer arithmetic: 50 gives 60,
    // with the first seed at (30, 30), and 52 gives 62.
    const int s = d.seed_distance_ + d.seed_distance_ / 5;
    int x0 = s / 2, y0 = s / 2;
    bool random = false, poisson = false;
    if constexpr (!kIsGeneral<D>) {
      // The forcing flag sets random_seed_ for good as far as this code goes; clearing the flag
      // later does not reset it here.
      if (d.force_random_seed_) d.random_seed_ = true;
      random = d.random_seed_;
      poisson = d.use_poisson_;
    }
    if (random && s > 0) {
      // The clock value has a resolution of one second, so two frames within the same second start
      // from the same random state.
      privateSrand(static_cast<unsigned>(std::time(nullptr)));
      x0 = privateRand() % s;
      y0 = privateRand() % s;
      SLOG(0) << "Random seed enabled! x0 y0 = " << x0 << ", " << y0;
    } else {
      SLOG(0) << "Random seed disabled!";
    }
    std::vector<cv::Point> grid;
    if (poisson) {
      // The sample distance is slightly wider than the grid step: 63 for a step of 60.
      const auto samples = generatePoissonSamples(work.width, work.height, s * 1.05, 12);
      cv::Mat view = d.color_work_ / 2;
      for (const auto& p : samples) {
        if (occupied(d.aoi_mask_, p)) grid.push_back(p);
        torVan::put_cross(view, p, 4, cv::Scalar(192, 192, 192), 2);
      }
      if (d.debug_level > 0) writeDebug("possion_seed.jpg", view);
    } else if (s > 0) {
      for (int y = y0; y < work.height; y += s)
        for (int x = x0; x < work.width; x += s)
          if (occupied(d.aoi_mask_, cv::Point(x, y))) grid.emplace_back(x, y);
    }
    SLOG(1) << "Uniform-sampling, seed points: " << grid.size();
    return grid;
  }

  // Work area pixels below the top layer (and, on the site variant, behind
  // the front limit or beside the bars) leave the mask.
  void clearBelowTopLayer(float zt, float limit_y) {
    const cv::Size work = d.xyz_work_.size();
    const Eigen::Vector3f& L = d.left_bar_;
    const Eigen::Vector3f& R = d.right_bar_;
    for (int r = 2; r < work.height - 2; ++r)
      for (int c = 2; c < work.width - 2; ++c) {
        if (!occupied(d.aoi_mask_, cv::Point(c, r))) continue;
        const cv::Vec3f& p = d.xyz_work_.template at<cv::Vec3f>(r, c);
        // Larger z is lower. With the top at 1500 and a threshold of 100, pixels from 1600 on are
        // cleared. Whatever stays set can still become a box in boxesFromRemainder(), so lower
        // layers have to go now.
        bool clear = p[2] >= zt + d.layer_threshold_;
        if constexpr (!kIsGeneral<D>)
          clear = clear || p[1] < limit_y ||
                  (std::abs(p[2] - L.z()) <= 125.f && (p[0] < L.x() + 45.f || p[0] > R.x() - 45.f));
        if (clear) d.aoi_mask_.template at<cv::Vec3b>(r, c) = cv::Vec3b(0, 0, 0);
      }
  }

  // Steps 12-17 over the grid: the screened seeds of the top layer, front
  // first; the work area narrowed to that layer.
  std::vector<Point5D> topLayerSeeds(const std::vector<cv::Point>& grid) {
    std::vector<Point5D> top;
    for (const auto& p : grid) {
      Point5D q;
      if (screenSeed(p, q)) top.push_back(q);
    }
    std::vector<Point5D> finals;
    if (top.size() >= 2)
      std::stable_sort(top.begin(), top.end(), [](const Point5D& a, const Point5D& b) { return a.z < b.z; });
    SLOG(1) << "top_samples: " << top.size() << "/" << grid.size() << ", layer dist: " << d.layer_threshold_;
    if (!top.empty()) {
      const float zt = top[0].z;
      SLOG(0) << "top_z: " << zt;
      for (const auto& q : top) {
        if (q.z >= zt + d.layer_threshold_) break;
        finals.push_back(q);
      }
    }
    if (finals.empty()) return finals;
    // Re-sorted with the largest y first, which sets the order in which seeds are prompted and
    // makes finals[0] the front row.
    std::stable_sort(finals.begin(), finals.end(), [](const Point5D& a, const Point5D& b) { return a.y > b.y; });
    float limit_y = -2000.f;
    if constexpr (!kIsGeneral<D>) {
      if (d.limit_y_enabled_ && !finals.empty()) {
        // Keeps a strip of 576 behind the front seed. A front at y = 800 gives a limit of 224, so
        // a seed at 200 is cut. As the list is sorted by falling y, everything after the first
        // such seed can be dropped with it.
        d.limit_y_ = finals[0].y - 576.f;
        SLOG(1) << "top_y: " << finals[0].y << ", limit_y: " << d.limit_y_;
        for (size_t i = 0; i < finals.size(); ++i) {
          std::cout << "y:" << finals[i].y << std::endl;
          if (finals[i].y <= d.limit_y_) {
            finals.resize(i);
            break;
          }
        }
      }
      limit_y = d.limit_y_;
    }
    // Uses top[0] rather than finals[0], because finals is now ordered by y and its first entry
    // need not be the highest seed.
    clearBelowTopLayer(top[0].z, limit_y);
    return finals;
  }

  // Step 3: boxes from what the seeds left of the top layer, each remaining
  // region dilated, screened by shape and refined.
  void boxesFromRemainder(cv::Mat& remained, cv::Mat& view, std::vector<typename D::BoxBase>& boxes) {
    using Box = typename D::BoxBase;
    const cv::Mat rk = rectKernel(v.remain_kernel);
    // Separates regions joined by narrow strips and removes slivers left around the accepted
    // rectangles.
    cv::erode(remained, remained, rk, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    SLOG(1) << "STEP_3: 通过剩余信息处理3D-箱体";
    d.remained_mask_ = remained.clone();
    cv::Mat grey;
    // Converted before the outlines are drawn into remained_mask_, so that they do not turn into
    // regions themselves.
    cv::cvtColor(d.remained_mask_, grey, cv::COLOR_BGR2GRAY);
    std::vector<std::vector<cv::Point>> contours, kept;
    cv::findContours(grey, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    SLOG(2) << "S3_total contours: " << contours.size();
    for (auto& c : contours)
      if (c.size() >= v.remain_points) kept.push_back(c);
    SLOG(2) << "S3_valid contours: " << kept.size();
    cv::drawContours(d.remained_mask_, kept, -1, cv::Scalar(0, 215, 255), 2, cv::LINE_AA);
    for (size_t i = 0; i < kept.size(); ++i) {
      Box b;
      b.tag = static_cast<int>(i) + 100;
      // The contours are already extracted, so the grey image can be reused as a canvas holding
      // one region at a time; neighbours cannot merge when it is dilated.
      grey.setTo(0);
      cv::drawContours(grey, kept, static_cast<int>(i), cv::Scalar(255), cv::FILLED);
      // Three dilations against one erosion make the region larger than it was. With a kernel of
      // 5, the erosion takes 2 pixels off each side and the dilation adds 6.
      cv::dilate(grey, grey, rk, cv::Point(-1, -1), 3, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
      std::vector<std::vector<cv::Point>> again;
      cv::findContours(grey, again, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
      if (!again.empty()) b.contour = again[0];
      if (d.debug_level != 0) writeDebug(cv::format("mask_dilate_%d.jpg", static_cast<int>(i)), grey);
      if (b.contour.size() < 3) continue;
      const ShapeTest st = measureShape(b.contour);
      if (!(st.fill > d.fill_rate_thr_ && st.ratio < 5.1f && v.remain_lo <= st.lng && st.lng <= v.remain_hi &&
            v.remain_lo <= st.sht && st.sht <= v.remain_hi)) {
        SLOG(0) << "3Dbox_" << i << " invalid by morph";
        continue;
      }
      // Sizes are judged with the relaxed limits here. The index starts at 400 for the first
      // region, since the tag already holds 100.
      if (boxRefine(b, d.color_work_.size(), b.tag + 300, true) != 0) {
        SLOG(1) << "3D: box NOT valid";
        continue;
      }
      SLOG(1) << "3D: box valid";
      const std::vector<std::vector<cv::Point>> one{b.contour};
      // Updates the same three masks as addAccepted(), so they stay consistent whichever step
      // found the box.
      cv::drawContours(d.occupied_mask_, one, 0, cv::Scalar(0, 0, 255), cv::FILLED);
      cv::drawContours(view, one, 0, cv::Scalar(0, 215, 255), 1, cv::LINE_AA);
      d.safeAddBox(boxes, b);
      const std::vector<std::vector<cv::Point>> poly{rectPolygon(b.rect)};
      cv::fillPoly(d.aoi_mask_, poly, cv::Scalar(0, 0, 0), cv::LINE_8);
      cv::fillPoly(d.occupied_rect_, poly, cv::Scalar(0, 215, 255), cv::LINE_8);
    }
    if (d.debug_level != 0) writeDebug("remained_s3.jpg", d.remained_mask_);
    SLOG(1) << "END of STEP_3";
  }

  // Runs all steps for one frame and sets the result code: -1 for unusable images, -2 for too
  // small an area or no seeds, -9 for too few seeds or no box, 0 for success. The steps add to
  // boxes, so the caller should pass an empty list if the outcome is to describe this frame alone.
  void detectByUniformSeeds(std::vector<typename D::BoxBase>& boxes) {
    const cv::Mat& colour = d.color_image_;
    const cv::Mat& xyz = d.xyz_image_;
    if (colour.empty() || xyz.empty() || colour.size() != xyz.size() || xyz.type() != CV_32FC3 ||
        d.xyz_work_.type() != CV_32FC3) {
      d.result_code_ = -1;
      SLOG(3) << "Invalid rgb or xyz image or different size!";
      return;
    }
    if constexpr (kIsGeneral<D>) d.result_image_ = colour.clone();
    if (!buildAoi()) return;
    const std::vector<cv::Point> grid = sampleSeeds();
    SLOG(1) << "step 3: iterate all sample points, total: " << grid.size();
    SLOG(1) << "Init sam-model server";
    // Must come before the first samPredictMask() call, as the prompts that follow refer to this
    // image.
    d.sam_.samSetImage(d.color_work_);
    const std::vector<Point5D> finals = topLayerSeeds(grid);
    const size_t n = finals.size();
    bool too_few = n == 0;
    if constexpr (!kIsGeneral<D>) {
      SLOG(4) << "final seeds ---> " << n;
      too_few = static_cast<int>(n) < d.min_seed_count_;
    }
    if (too_few) {
      d.result_code_ = n == 0 ? -2 : -9;
      if constexpr (!kIsGeneral<D>)
        for (const auto& q : finals)
          torVan::put_cross(d.result_image_, cv::Point(q.u, q.v), 8, cv::Scalar(0, 0, 255), 2);
      SLOG(3) << "区域内无有效点";
      return;
    }

    cv::Mat view = d.color_work_.clone();
    d.occupied_mask_ = cv::Mat::zeros(d.color_work_.size(), CV_8UC3);
    d.occupied_rect_ = d.occupied_mask_.clone();
    cv::Mat remained = d.occupied_mask_.clone();
    std::vector<cv::Point> seeds;
    for (const auto& q : finals) seeds.emplace_back(q.u, q.v);
    if constexpr (!kIsGeneral<D>) {
      // New seeds are appended, so seeds already held in seeds_ are prompted ahead of them.
      d.seeds_.insert(d.seeds_.end(), seeds.begin(), seeds.end());
      d.checkBySeeds2(d.seeds_, view, boxes, remained);
    } else {
      d.checkBySeeds2(seeds, view, boxes, remained);
    }
    boxesFromRemainder(remained, view, boxes);
    if (d.debug_level != 0) {
      writeDebug("occupied_mask.jpg", d.occupied_mask_);
      writeDebug("occupied_rect.jpg", d.occupied_rect_ / 2 + d.color_work_ / 2);
    }
    // Closing picture: the seed view is weighted and the filled masks are divided before adding;
    // cv::add() clips sums at 255 instead of wrapping round.
    const cv::Mat faded = view * v.view_weight, masks = d.occupied_mask_ / v.mask_divisor;
    cv::add(faded, masks, d.result_image_);
    if (boxes.empty()) {
      d.result_code_ = -9;
      SLOG(2) << "box top sampels: " << n;
      // Limits the failure drawing: eight seeds joined pairwise already make 28 lines.
      const size_t m = std::min<size_t>(n, 8);
      for (size_t a = 0; a < m; ++a)
        for (size_t b = a + 1; b < m; ++b)
          cv::line(d.result_image_, seeds[a], seeds[b], cv::Scalar(0, 0, 255), 1, cv::LINE_8);
    } else {
      d.result_code_ = 0;
    }
  }
};

}  // namespace sorbanet
