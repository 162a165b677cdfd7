// Soft-pack detector with point prompts: the two prompt passes with their
// mask checks, the bag poses and the rendering.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detect_helper.h"
#include "sam3_shared.h"
#include "selvatrix/cloud.h"
#include "selvatrix/visualization.h"
#include "softpack_common.h"
#include "sorbanet/lvm_softpack.h"
#include "xlog_stream.h"

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

namespace {

// Pixels outside the image count as free.
bool taken(const cv::Mat& occupied, cv::Point p) {
  if (p.x < 0 || p.y < 0 || p.x >= occupied.cols || p.y >= occupied.rows) return false;
  // Accepted bags are filled with their own colour, so any pixel that is not black is taken; a
  // black fill would leave a bag unmarked.
  return occupied.at<cv::Vec3b>(p) != cv::Vec3b(0, 0, 0);
}

// Z of the XYZ image at p; 0 (no depth) outside the image.
float depthAt(const cv::Mat& xyz, cv::Point p) {
  if (p.x < 0 || p.y < 0 || p.x >= xyz.cols || p.y >= xyz.rows) return 0.f;
  return xyz.at<cv::Vec3f>(p)[2];
}

void drawOutline(cv::Mat& image, const std::vector<cv::Point>& outline, const cv::Scalar& colour, int thickness,
                 int line_type) {
  if (image.empty() || outline.empty()) return;
  cv::drawContours(image, std::vector<std::vector<cv::Point>>{outline}, 0, colour, thickness, line_type);
}

void putText(cv::Mat& image, const std::string& text, cv::Point org, double scale, const cv::Scalar& colour,
             int thickness) {
  if (image.empty()) return;
  cv::putText(image, text, org, cv::FONT_HERSHEY_SIMPLEX, scale, colour, thickness, cv::LINE_8);
}

std::string rectText(const cv::RotatedRect& r) {
  std::ostringstream o;
  o << "[" << r.center.x << ", " << r.center.y << "], [" << r.size.width << " x " << r.size.height << "]";
  return o.str();
}

// A panel of the image darkened to 60 %, clipped to the image.
void darken(cv::Mat& image, cv::Rect r) {
  // A negative width, as the second panel has on result images narrower than 566 pixels, ends up
  // as an empty rectangle and returns below.
  r &= cv::Rect(0, 0, image.cols, image.rows);
  if (r.area() <= 0) return;
  cv::Mat roi = image(r);
  // roi shares its pixels with image. Type and size stay the same, so convertTo() writes into them
  // and allocates nothing.
  roi.convertTo(roi, -1, 0.6);
}

}  // namespace

// Smooths the outline by replacing each run of n points with its mean. 20 points with n = 8 form
// runs of 8, 8 and 4 and give 3 points. An outline of n points or fewer comes back unchanged, as
// it would shrink to a single point.
std::vector<cv::Point> LvmSoftPack::contourFilter(const std::vector<cv::Point>& outline, int n) {
  if (n < 1 || outline.size() < static_cast<size_t>(n) + 1) return outline;
  std::vector<cv::Point> out;
  out.reserve(outline.size() / static_cast<size_t>(n) + 1);
  for (size_t i = 0; i < outline.size(); i += static_cast<size_t>(n)) {
    const size_t end = std::min(outline.size(), i + static_cast<size_t>(n));
    std::int64_t sx = 0, sy = 0;
    for (size_t k = i; k < end; ++k) {
      sx += outline[k].x;
      sy += outline[k].y;
    }
    // The last run can be shorter than n, so the divisor is its real length.
    const std::int64_t len = static_cast<std::int64_t>(end - i);
    out.emplace_back(static_cast<int>(sx / len), static_cast<int>(sy / len));
  }
  return out;
}

// Judges one mask and returns 0 or a negative tag: -1 too small, -2 too long, -3 for the other
// reasons. The tag later selects the prompt in secondPrompt(). Image tests come first because they
// spare the 3-D work. An accepted bag is marked in occupied_mask_ and its points join
// result_cloud_, but adding it to bags_ is left to the caller.
int LvmSoftPack::checkBagByContour(BagInfo5D& bag, std::vector<std::vector<cv::Point>>& outlines, cv::Mat& S) {
  // No outline (no mask, or every mask pixel already taken): not a bag.
  if (outlines.empty() || outlines[0].empty()) return -3;
  bag.contour = contourFilter(outlines[0], 8);
  // The caller's outline is replaced as well, so its later drawings show the smoothed shape.
  outlines[0] = bag.contour;
  bag.rect = cv::minAreaRect(bag.contour);
  // A mask centred on an accepted bag counts as a second find of that bag. contour and rect are
  // already set at this point, so a rejected seed still carries its outline.
  if (taken(occupied_mask_, sorbanet::nearestPixel(bag.rect.center))) return -3;
  const double area = cv::contourArea(bag.contour);
  const int w = static_cast<int>(bag.rect.size.width), h = static_cast<int>(bag.rect.size.height);
  const int lng = std::max(w, h), sht = std::min(w, h);
  // Sides are cut to whole pixels, and a side of 0 gives infinity or NaN here, not a trap, because
  // the division is in floating point. A mask of area 27000 in a 300 x 100 rectangle has aspect
  // ratio 3 and fill rate 0.9.
  bag.aspect_ratio = static_cast<float>(lng) / static_cast<float>(sht);
  bag.fill_rate = static_cast<float>(area / (static_cast<double>(lng) * sht));
  bag.center = sorbanet::nearestPixel(bag.rect.center);
  if (lng < min_size_2d_[0] || sht < min_size_2d_[1]) {
    SLOG(0) << "Size too small: " << lng << "x" << sht;
    drawOutline(S, outlines[0], cv::Scalar(192, 192, 192), 2, cv::LINE_AA);
    putText(S, cv::format("size: %d x %d, tag: -1", lng, sht), cv::Point(30, 60), 1.0, cv::Scalar(0, 0, 255), 2);
    return -1;
  }
  SLOG(0) << "fill_rate: " << bag.fill_rate << ", aspect_ratio: " << bag.aspect_ratio;
  const cv::Scalar colour = getRandColor(bag.index);
  auto cloud = std::make_shared<Cloud>();
  // May replace bag.rect; aspect_ratio, fill_rate and center still describe the mask.
  const cv::Vec3i lwh = checkBag3D(bag, cloud);
  bag.length = lwh[0];
  bag.width = lwh[1];
  bag.height = lwh[2];
  const float r3 = static_cast<float>(bag.length) / static_cast<float>(bag.width);
  SLOG(0) << "aspect_ratio2: " << r3;
  drawOutline(S, outlines[0], cv::Scalar(0, 215, 255), 2, cv::LINE_AA);
  putText(S, cv::format("%.2f, aspect: %.2f, as2: %.2f", bag.fill_rate, bag.aspect_ratio, r3), cv::Point(30, 60), 1.0,
          cv::Scalar(0, 0, 255), 2);
  // The 3-D ratio takes over only if it lies within the limits, so one good ratio is enough. With
  // limits 1.2 and 2.5 and an image ratio of 2.8, a 3-D ratio of 2.0 is used and passes, while one
  // of 3.0 is ignored and the 2.8 fails.
  float ratio = bag.aspect_ratio;
  if (ratio_limit_[0] < r3 && r3 < ratio_limit_[1]) ratio = r3;
  int tag = 0;
  // Length is tested first: a bag that is too long gets -2 even with a poor fill rate, and so
  // reaches the prompt for long masks. The size 10 from a failed 3-D check ends here too if the
  // minimum length is above 10.
  if (bag.length < length_range_[0]) {
    SLOG(2) << "length too small: " << bag.length << " < " << length_range_[0];
    tag = -1;
  } else if (bag.length > length_range_[1]) {
    SLOG(2) << "length too big: " << bag.length << " > " << length_range_[1];
    tag = -2;
  } else if (bag.fill_rate < fill_limit_ || ratio > ratio_limit_[1] || ratio < ratio_limit_[0]) {
    tag = -3;
  }
  if (tag != 0) {
    SLOG(0) << "Invalid Size, aspect or fill rate, fill_limit: " << fill_limit_ << ", aspect: " << ratio_limit_[0]
            << " " << ratio_limit_[1];
    drawOutline(S, outlines[0], cv::Scalar(192, 192, 192), 2, cv::LINE_AA);
    putText(S, cv::format("tag: %d", tag), cv::Point(30, 120), 1.0, cv::Scalar(203, 192, 255), 2);
    return tag;
  }
  bag.tag = 0;
  // Claims the area. Later seeds inside it are skipped, and later masks centred in it are refused.
  cv::drawContours(occupied_mask_, std::vector<std::vector<cv::Point>>{outlines[0]}, 0, colour, cv::FILLED, cv::LINE_8);
  if (!S.empty()) drawRotatedRect(S, bag.rect, colour, 2);
  *result_cloud_ += *cloud;
  return 0;
}

namespace {

// The colour image must be 8-bit (grey is widened) and the same size as the
// points; wide images are halved for the prompts, small ones doubled for the
// panel. False with the result code set otherwise.
bool prepareImages(LvmSoftPack& d) {
  if (d.color_image_.empty()) {
    d.result_code_ = -10;
    d.result_image_ = cv::Mat(600, 800, CV_8UC3, cv::Scalar(100, 100, 100));
    SLOG(3) << "输入无RGB图像";
    return false;
  }
  if (d.color_image_.type() == CV_8UC1) cv::cvtColor(d.color_image_, d.color_image_, cv::COLOR_GRAY2BGR);
  if (d.color_image_.type() != CV_8UC3) {
    d.result_code_ = -10;
    d.result_image_ = cv::Mat(600, 800, CV_8UC3, cv::Scalar(100, 100, 100));
    SLOG(3) << "输入无RGB图像 (unsupported colour image type " << d.color_image_.type() << ")";
    return false;
  }
  // Set before the size check, so a mismatch still leaves a picture to draw on.
  d.result_image_ = d.color_image_.clone();
  if (d.color_image_.size() != d.xyz_image_.size() || d.xyz_image_.type() != CV_32FC3) {
    d.result_code_ = -11;
    SLOG(3) << "RGB和XYZ图像尺寸不匹配";
    return false;
  }
  // Either way the result image is about twice the working size, which the factors of 2 in the
  // drawing code rely on. 1920 x 1080 is worked on at 960 x 540; 640 x 480 keeps its size and gets
  // a 1280 x 960 result.
  if (d.color_image_.cols > 1000) {
    d.result_image_ = d.color_image_.clone();
    const cv::Size half(d.color_image_.cols / 2, d.color_image_.rows / 2);
    cv::resize(d.color_image_, d.color_image_, half, 0, 0, cv::INTER_LINEAR);
    // Nearest neighbour keeps measured points; interpolation would mix depths across edges and
    // blend in pixels without depth.
    cv::resize(d.xyz_image_, d.xyz_image_, half, 0, 0, cv::INTER_NEAREST);
  } else {
    cv::resize(d.color_image_, d.result_image_, cv::Size(d.color_image_.cols * 2, d.color_image_.rows * 2), 0, 0,
               cv::INTER_LINEAR);
  }
  return true;
}

// First pass: one positive prompt per free seed; accepted bags are kept, the
// rejected seeds returned with their tags and outlines.
std::vector<SeedPoint> firstPromptPass(LvmSoftPack& d, const std::vector<SeedPoint>& seeds, const cv::Mat& view) {
  std::vector<SeedPoint> failed;
  for (size_t k = 0; k < seeds.size(); ++k) {
    const SeedPoint& seed = seeds[k];
    // Seeds come nearest first, so a bag accepted earlier in this loop may already cover this one.
    if (taken(d.occupied_mask_, seed.pt)) {
      SLOG(0) << ">>>> k=" << k << " Occupied, pt=[" << seed.pt.x << ", " << seed.pt.y << "]";
      continue;
    }
    SLOG(1) << ">>>> k=" << k << ", pt=[" << seed.pt.x << ", " << seed.pt.y << "]";
    // The seed is sent twice as a positive point. This pass also hands over occupied_mask_, while
    // the second one sends an empty image.
    std::vector<std::vector<cv::Point>> outlines =
        d.sam_wrapper_.samPredict({seed.pt, seed.pt}, {1, 1}, d.occupied_mask_);
    // A fresh copy per seed keeps the drawings of one attempt out of the next.
    cv::Mat S = view.clone();
    BagInfo5D bag;
    bag.index = static_cast<int>(k);
    bag.seed = seed.pt;
    const int tag = d.checkBagByContour(bag, outlines, S);
    bag.tag = tag;
    std::cout << "rect 2: " << rectText(bag.rect) << std::endl;
    std::cout << "final tag: " << tag << std::endl;
    SeedPoint s = seed;
    s.tag = tag;
    if (tag != 0) {
      SLOG(0) << "Invalid aspect or fill rate, fill_limit: " << d.fill_limit_ << ", aspect: " << d.ratio_limit_[0]
              << " " << d.ratio_limit_[1];
      if (!outlines.empty()) drawOutline(S, outlines[0], cv::Scalar(0, 0, 255), 2, cv::LINE_8);
      // Kept for the second pass, which derives the axis of a too-long mask from it. It is empty
      // if there was no outline.
      s.contour = bag.contour;
      failed.push_back(s);
    } else {
      d.bags_.push_back(bag);
    }
    putText(S, cv::format("tag: %d", tag), cv::Point(30, 120), 1.0, cv::Scalar(0, 220, 55), 2);
    if (d.debug_level != 0) {
      torVan::put_cross(S, seed.pt, 8, cv::Scalar(0, 165, 255), 1);
      cv::imwrite("ct_" + std::to_string(k + 1000) + ".jpg", S);
    }
    SLOG(0) << "final size: " << bag.length << "x" << bag.width << " <<<\n";
  }
  if (d.debug_level != 0) cv::imwrite("occupied_mask.jpg", d.occupied_mask_);
  return failed;
}

// The rejected seeds that no accepted bag covers.
std::vector<SeedPoint> untakenSeeds(const LvmSoftPack& d, const std::vector<SeedPoint>& failed) {
  cv::Mat V2 = d.color_image_.clone();
  std::vector<SeedPoint> remaining;
  for (size_t i = 0; i < failed.size(); ++i) {
    torVan::put_cross(V2, failed[i].pt, 8, cv::Scalar(0, 0, 255), 1);
    // A seed rejected early may lie in a bag that a later seed produced, so the test is repeated
    // once the first pass is over.
    if (!taken(d.occupied_mask_, failed[i].pt)) {
      putText(V2, cv::format("id:_%d", static_cast<int>(i)), failed[i].pt, 0.6, cv::Scalar(42, 42, 165), 2);
      remaining.push_back(failed[i]);
    }
  }
  SLOG(1) << "R2_remained seeds: " << remaining.size();
  if (d.debug_level != 0) cv::imwrite("seeds2.jpg", V2);
  return remaining;
}

// points and labels run in parallel, with 1 for a positive and 0 for a negative point. A and B are
// the two points shown in the debug picture.
struct Prompt {
  cv::Point A, B;
  std::vector<cv::Point> points;
  std::vector<int> labels;
};

// Second-pass prompt by the first mask's tag: a too-small mask gets a second
// point towards the next seed, a too-long one two points along its axis and a
// negative one at its far end, any other a random second point.
Prompt secondPrompt(const LvmSoftPack& d, const std::vector<SeedPoint>& remaining, size_t k, cv::RNG& rng,
                    cv::Mat& S) {
  const SeedPoint& seed = remaining[k];
  // At least 1, since the random branch takes a remainder by 2 * sd.
  const int sd = std::max(1, d.seed_distance_);
  Prompt p;
  p.A = seed.pt;
  // The index wraps, so the last seed is paired with the first. A lone seed is paired with itself;
  // the inequality below then avoids a division by a zero distance and leads to the random branch.
  const cv::Point next = remaining[(k + 1) % remaining.size()].pt;
  if (seed.tag == -1 && next != seed.pt) {
    const cv::Point2f dir(static_cast<float>(next.x - seed.pt.x), static_cast<float>(next.y - seed.pt.y));
    const cv::Point2f u = dir * (1.f / static_cast<float>(cv::norm(dir)));
    // The step depends on the grid spacing and not on the distance to the next seed. For a spacing
    // of 40 and a neighbour at (+30, +40), the direction is (0.6, 0.8), the step 48 and the
    // rounded offset (29, 38).
    const cv::Point2f b = cv::Point2f(seed.pt) + u * (1.2f * static_cast<float>(sd));
    p.B = cv::Point(cvRound(b.x), cvRound(b.y));
    p.points = {seed.pt, p.B};
    p.labels = {1, 1};
  } else if (seed.tag == -2 && !seed.contour.empty()) {
    const cv::RotatedRect R = cv::minAreaRect(seed.contour);
    const float L = std::max(R.size.width, R.size.height);
    // The angle of a RotatedRect belongs to its width side, so 90 degrees are added if the height
    // is the longer one.
    const float theta = R.angle + (R.size.width < R.size.height ? 90.f : 0.f);
    drawRotatedRect(S, R, cv::Scalar(110, 231, 222), 2);
    torVan::put_cross(S, seed.pt, 12, cv::Scalar(0, 0, 255), 1);
    // Measured from the centre, 0.5 would be the very end of the mask, so both points stay inside
    // it: a length of 200 with f = 0.4 puts them 80 pixels from the centre.
    const float f = rng.uniform(0.35f, 0.45f);
    const float rad = theta * static_cast<float>(CV_PI) / 180.f;
    const cv::Point2f dv(std::cos(rad) * L * f, std::sin(rad) * L * f);
    const cv::Point P1 = sorbanet::nearestPixel(R.center + dv), P2 = sorbanet::nearestPixel(R.center - dv);
    p.A = P2;
    p.B = P1;
    // B starts as the nearer end, or as P1 if the depths differ by 20 or less; the next step
    // decides which role it gets.
    if (depthAt(d.xyz_image_, P2) + 20.f < depthAt(d.xyz_image_, P1)) {
      p.A = P1;
      p.B = P2;
    }
    // A free B becomes the positive end. With P1 at 1000, P2 at 1050 and nothing taken, B is P1
    // and is swapped, so the nearer end is prompted and P2 is excluded. If B is already taken it
    // stays the negative point.
    if (!taken(d.occupied_mask_, p.B)) std::swap(p.A, p.B);
    // M lies 40 percent of the way from A to B, short of the centre, so both positive points are
    // on the same half: 100 and 200 give 60 + 80 = 140.
    const cv::Point M(cvRound(0.6 * p.A.x) + cvRound(0.4 * p.B.x), cvRound(0.6 * p.A.y) + cvRound(0.4 * p.B.y));
    cv::line(S, p.A, p.B, cv::Scalar(0, 220, 55), 2, cv::LINE_8);
    cv::line(S, p.A, M, cv::Scalar(0, 165, 255), 2, cv::LINE_8);
    p.points = {p.A, M, p.B};
    p.labels = {1, 1, 0};
  } else {
    const int r1 = std::rand(), r2 = std::rand();
    // With sd = 40 the remainder is 0 to 79, so each offset runs from -40 to 39.
    p.B = cv::Point(seed.pt.x + r1 % (2 * sd) - sd, seed.pt.y + r2 % (2 * sd) - sd);
    p.points = {seed.pt, p.B};
    p.labels = {1, 1};
  }
  return p;
}

// Second pass over the remaining seeds with the richer prompts.
void secondPromptPass(LvmSoftPack& d, const std::vector<SeedPoint>& remaining, const cv::Mat& view) {
  // Seeded from the clock, so the point positions for long masks differ between cycles even for
  // the same image.
  cv::RNG rng(static_cast<std::uint64_t>(cv::getTickCount()));
  for (size_t k = 0; k < remaining.size(); ++k) {
    const SeedPoint& seed = remaining[k];
    // Checked again because this pass also adds bags to the mask.
    if (taken(d.occupied_mask_, seed.pt)) continue;
    SLOG(1) << ">> k=" << seed.id << ", pt=[" << seed.pt.x << ", " << seed.pt.y << "], t=" << seed.tag;
    cv::Mat S = view.clone();
    const Prompt p = secondPrompt(d, remaining, k, rng, S);
    // No mask is passed here; overlap with accepted bags is caught by the centre test in
    // checkBagByContour().
    std::vector<std::vector<cv::Point>> outlines = d.sam_wrapper_.samPredict(p.points, p.labels, cv::Mat());
    if (!outlines.empty()) drawOutline(S, outlines[0], cv::Scalar(192, 192, 192), 2, cv::LINE_AA);
    BagInfo5D bag;
    // Counts from 0 again in this pass, so the index is not unique within bags_.
    bag.index = static_cast<int>(k);
    bag.seed = seed.pt;
    const int tag = d.checkBagByContour(bag, outlines, S);
    bag.tag = tag;
    std::cout << "final tag: " << tag << std::endl;
    if (tag == 0) d.bags_.push_back(bag);
    if (d.debug_level != 0) {
      putText(S, cv::format("(%d,%d), (%d, %d)", p.A.x, p.A.y, p.B.x, p.B.y), d.label_origin_ * 2, 1.0,
              cv::Scalar(220, 11, 11), 1);
      torVan::put_cross(S, p.A, 8, cv::Scalar(0, 0, 255), 1);
      torVan::put_cross(S, p.B, 8, cv::Scalar(0, 165, 255), 2);
      cv::imwrite("dt_" + std::to_string(seed.id + 1000) + ".jpg", S);
    }
  }
  if (d.debug_level != 0) cv::imwrite("occupied_mask2.jpg", d.occupied_mask_);
}

}  // namespace

// The later steps also run if detect2D() returns early, and then work on an empty bags_.
// renderResult() has to come last and once per cycle, because it doubles coordinates inside bags_
// and sets the final result code.
void LvmSoftPack::run() {
  result_code_ = -100;
  bags_.clear();
  result_poses_.clear();
  result_cloud_ = std::make_shared<Cloud>();
  detect2D();
  computeBagPose(bags_);
  renderResult();
}

void LvmSoftPack::detect2D() {
  if (!prepareImages(*this)) return;
  // Backgrounds of the texts; small images get the parts that fit.
  darken(result_image_, cv::Rect(2, 2, 560, result_image_.rows - 4));
  darken(result_image_, cv::Rect(562, 2, result_image_.cols - 566, 3 * label_origin_.y));

  result_cloud_ = std::make_shared<Cloud>();
  // This coarser cloud is for display; seeds and bag sizes are read from xyz_image_.
  if (scene_cloud_ && !scene_cloud_->empty()) torVan::voxelFilter(scene_cloud_, *result_cloud_, 2.f * resolution_);
  torVan::addBoxToCloud(result_cloud_, Eigen::Vector3f(aoi_min_.x, aoi_min_.y, aoi_min_.z),
                        Eigen::Vector3f(aoi_max_.x, aoi_max_.y, aoi_max_.z), 10.f);

  SLOG(0) << "开始选择最高点-运行SAM分割 --";
  const auto t0 = std::chrono::steady_clock::now();
  // Needed once before the prompts. The image is the resized one, so prompt points and outlines
  // are in its pixels.
  sam_wrapper_.samSetImage(color_image_);
  SLOG(1) << "initing time: "
          << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

  cv::Mat view;
  color_image_.convertTo(view, -1, 0.9);
  // One mask serves both passes. It must have the working size, which is fixed by now, and the
  // three-channel type that taken() reads.
  occupied_mask_ = cv::Mat::zeros(color_image_.size(), CV_8UC3);

  // Must precede both passes, since the shifted image centre is used for every bag they measure.
  const std::vector<SeedPoint> seeds = getSeedPoints();
  SLOG(1) << "R1_total inlier samples: " << seeds.size();
  const std::vector<SeedPoint> failed = firstPromptPass(*this, seeds, view);
  secondPromptPass(*this, untakenSeeds(*this, failed), view);
}

// Derives each pose from a few points around the rectangle's centre, sorts the bags from the top
// down and offers those of the top layer. It works in working-image pixels, so it must run before
// renderResult() scales the bags.
void LvmSoftPack::computeBagPose(std::vector<BagInfo5D>& bags) {
  SLOG(1) << "start to compute bag pose. total: " << bags.size();
  const auto at = [this](cv::Point2f p) { return getPoint3D(xyz_image_, p, 4); };
  for (auto& bag : bags) {
    const cv::Point c = sorbanet::nearestPixel(bag.rect.center);
    bag.center = c;
    cv::Point2f p[4];
    bag.rect.points(p);
    const cv::Point2f e1 = p[0] - p[1], e2 = p[2] - p[1];
    // p[1] is a corner shared by two adjacent sides; comparing squared lengths finds the longer
    // one without a square root.
    const cv::Point2f e = e1.dot(e1) > e2.dot(e2) ? e1 : e2;
    // The two points lie a quarter of the length from the centre, 50 pixels each way for a side of
    // 200, and so keep away from the bag's rims.
    bag.end_a = sorbanet::nearestPixel(cv::Point2f(c) + e * 0.25f);
    bag.end_b = sorbanet::nearestPixel(cv::Point2f(c) - e * 0.25f);
    bag.pose.setIdentity();
    // Lasts only if the axis points have no depth; the bag then still has a position to be sorted
    // by.
    bag.pose.translation() = at(cv::Point2f(c));
    const Eigen::Vector3f Pa = at(cv::Point2f(bag.end_a)), Pb = at(cv::Point2f(bag.end_b));
    // A length near zero means that no 3-D point was read. The tag -10 keeps the bag out of
    // result_poses_ and has it drawn as invalid.
    if (Pb.norm() <= 0.1f || Pa.norm() <= 0.1f) {
      SLOG(2) << "Bag-pose compute error ...";
      bag.tag = -10;
      continue;
    }
    bag.pose.translation() = (Pa + Pb) * 0.5f;
    Eigen::Vector3f X = (Pb - Pa).normalized();
    // The rectangle gives an axis without a direction; fixing the sign stops equal bags from
    // getting poses half a turn apart.
    if (X.x() < 0.f) X = -X;
    // First a frame with a level y axis, used if the points across the bag have no depth. X = (1,
    // 0, 0) gives Y = (0, 1, 0) and Z = (0, 0, 1).
    Eigen::Vector3f Y = Eigen::Vector3f::UnitZ().cross(X).normalized();
    Eigen::Vector3f Z = X.cross(Y).normalized();
    const cv::Point2f n(-e.y, e.x);
    // n is the long side turned by 90 degrees and keeps its length, so 0.15 refers to the long
    // side: 200 pixels give 30 to either side.
    const Eigen::Vector3f P1 = at(cv::Point2f(c) + 0.15f * n), P2 = at(cv::Point2f(c) - 0.15f * n);
    if (P1.norm() > 0.1f && P2.norm() > 0.1f) {
      // The cross product of the long axis with the direction across the bag is the surface
      // normal, so the pose follows a sideways tilt. Its sign depends on the order of P1 and P2,
      // hence the flip to positive z.
      Eigen::Vector3f Zr = X.cross(P2 - P1).normalized();
      if (Zr.z() < 0.f) Zr = -Zr;
      const Eigen::Vector3f Yr = Zr.cross(X).normalized();
      X = Yr.cross(Zr).normalized();
      Y = Yr;
      Z = Zr;
    }
    bag.pose.linear().col(0) = X;
    bag.pose.linear().col(1) = Y;
    bag.pose.linear().col(2) = Z;
    if (!result_image_.empty())
      cv::arrowedLine(result_image_, bag.end_a * 2, bag.end_b * 2, cv::Scalar(0, 220, 55), 3, cv::LINE_8, 0, 0.1);
  }
  SLOG(1) << "Sort from up to down ---> ";
  result_poses_.clear();
  // This order is final: renderResult() numbers the bags by it, and the first one sets the top
  // height.
  std::sort(bags.begin(), bags.end(),
            [](const BagInfo5D& a, const BagInfo5D& b) { return a.pose.translation().z() < b.pose.translation().z(); });
  int pick = 0, below = 0;
  if (!bags.empty()) {
    const float top = bags.front().pose.translation().z();
    SLOG(1) << "top_z: " << top + layer_threshold_ << " | " << layer_threshold_;
    for (auto& bag : bags) {
      const float z = bag.pose.translation().z();
      SLOG(1) << "curr z: " << z;
      // With the top at 1000 and a threshold of 100, a bag at 1090 is offered and one at 1100
      // counts as below.
      if (z < top + layer_threshold_) {
        bag.below = 0;
        // A bag without a pose keeps its place in the order but is not offered.
        if (bag.tag != -10) {
          result_poses_.push_back(bag.pose);
          ++pick;
        }
      } else {
        bag.below = 1;
        ++below;
      }
    }
  }
  SLOG(1) << "pick layer: " << pick << ", below: " << below;
  SLOG(0) << "total pick poses: " << result_poses_.size() << "/" << bags.size();
}

void LvmSoftPack::renderResult() {
  SLOG(1) << "rendering: " << bags_.size();
  // A plain grey picture stands in if nothing has set a result image.
  if (result_image_.empty()) result_image_ = cv::Mat(600, 800, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Mat& img = result_image_;
  putText(img, name_ + "_" + version_, cv::Point(img.cols / 2, img.rows - 12), 0.8, cv::Scalar(192, 192, 192), 1);
  const std::time_t now = std::time(nullptr);
  std::tm tmv{};
  localtime_r(&now, &tmv);
  char stamp[64];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d/%H-%M-%S", &tmv);
  putText(img, stamp, cv::Point(12, img.rows - 12), 0.8, cv::Scalar(192, 192, 192), 1);
  const cv::Point anchor = label_origin_ * 2;
  if (bags_.empty()) {
    result_code_ = -1;
    putText(img, cv::format("No bag detected! code=%d, seeds %d", -1, static_cast<int>(seeds_.size())), anchor, 1.5,
            cv::Scalar(110, 231, 222), 2);
    // Shows the seeds as they were before the layer cut, scaled from the working image to the
    // result image.
    for (const auto& s : seeds_) {
      const cv::Point c = s.pt * 2;
      cv::line(img, cv::Point(c.x - 8, c.y), cv::Point(c.x + 8, c.y), cv::Scalar(0, 0, 255), 2, cv::LINE_8);
      cv::line(img, cv::Point(c.x, c.y - 8), cv::Point(c.x, c.y + 8), cv::Scalar(0, 0, 255), 2, cv::LINE_8);
    }
    return;
  }
  // Only an offered pose makes a result.
  result_code_ = result_poses_.empty() ? -1 : 0;
  putText(img, cv::format("Bags:%d, top:%d", static_cast<int>(bags_.size()), static_cast<int>(result_poses_.size())),
          anchor, 1.0, cv::Scalar(0, 220, 55), 2);
  if (!occupied_mask_.empty()) {
    cv::Mat small;
    cv::resize(occupied_mask_, small, cv::Size(), 0.5, 0.5, cv::INTER_LINEAR);
    // Leaves out an eighth on either side. A 960 x 540 mask becomes 480 x 270, and the crop is 360
    // wide starting at column 60.
    cv::Mat crop = small(cv::Rect(small.cols / 8, 0, small.cols * 6 / 8, small.rows));
    const cv::Rect corner =
        cv::Rect(img.cols - crop.cols, img.rows - crop.rows, crop.cols, crop.rows) & cv::Rect(0, 0, img.cols, img.rows);
    if (corner.area() > 0) {
      cv::Mat dst = img(corner);
      // If the preview is larger than the picture, its bottom right part is used, so both operands
      // of the blend have the same size.
      const cv::Mat src =
          crop(cv::Rect(crop.cols - corner.width, crop.rows - corner.height, corner.width, corner.height));
      // dst shares its pixels with the result image, so the blend appears there directly.
      cv::addWeighted(dst, 0.3, src, 0.7, 0.0, dst);
    }
  }
  int shown = 0;
  for (size_t i = 0; i < bags_.size(); ++i) {
    BagInfo5D& bag = bags_[i];
    const cv::Scalar colour = getRandColor(static_cast<int>(i));
    // Doubles the outline stored in bags_, not a copy, so afterwards it is in result-image pixels.
    for (auto& p : bag.contour) p *= 2;
    bag.seed *= 2;
    drawOutline(img, bag.contour, colour, 2, cv::LINE_AA);
    if (bag.tag != 0) {
      // The centre of such a bag is still in working-image pixels and is scaled here; a valid one
      // gets its scaled centre stored below.
      putText(img, cv::format("Invalid_%d", static_cast<int>(i)), bag.center * 2, 1.2, cv::Scalar(1, 1, 1), 2);
      continue;
    }
    const cv::RotatedRect R2(bag.rect.center * 2.f, bag.rect.size * 2.f, bag.rect.angle);
    bag.center = sorbanet::nearestPixel(R2.center);
    drawRotatedRect(img, R2, cv::Scalar(0, 220, 55), 2);
    Eigen::Affine3f pose = bag.pose;
    // Lower bags get a thin grey line over the green one and a short axis, but no pose text, and
    // they leave shown as it is.
    if (bag.below == 1) {
      drawRotatedRect(img, R2, cv::Scalar(110, 110, 110), 1);
      torVan::add_axis(result_cloud_, pose, 50.f);
      continue;
    }
    putText(img, cv::format("B_%d", static_cast<int>(i)), bag.center, 1.0, cv::Scalar(42, 42, 165), 3);
    putText(img, cv::format("(%d, %d)", bag.tag, bag.index), bag.center + cv::Point(0, 20), 0.6,
            cv::Scalar(110, 231, 222), 2);
    const Eigen::Vector3f X = pose.linear().col(0);
    float yaw = 0.f;
    if (X.norm() >= 1e-6f) {
      yaw = std::atan2(X.y(), X.x()) * 180.f / static_cast<float>(CV_PI);
      // Folds the angle into -90 to 90, since a bag turned by half a turn looks the same: 135
      // becomes -45.
      if (yaw > 90.f) yaw -= 180.f;
      if (yaw < -90.f) yaw += 180.f;
    }
    const Eigen::Vector3f t = pose.translation();
    // shown advances just for offered bags, so the number matches the index in result_poses_. Rows
    // are 42 pixels apart; the third one sits 44 + 84 = 128 below the anchor.
    putText(img,
            cv::format("%d: (%d, %d, %d) yaw=%.1f", shown, static_cast<int>(t.x()), static_cast<int>(t.y()),
                       static_cast<int>(t.z()), yaw),
            cv::Point(anchor.x, anchor.y + 44 + 42 * shown), 0.9, cv::Scalar(110, 231, 222), 2);
    torVan::add_axis(result_cloud_, pose, 150.f);
    ++shown;
  }
}
