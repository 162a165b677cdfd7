/*
 * Turns a colour image and its per-pixel XYZ points into pick poses for boxes. run() clears the
 * outputs, needs an initialized model and calls runPipeline(); detect2D() then cuts a central
 * square out of both images, has the seed core collect boxes in it and gives them poses read from
 * the points. Boxes with a valid centre are sorted, and those near the height of the first one go
 * to result_poses_ and picked_boxes_. The seed and contour members forward to a SeedCore made
 * around the detector for that call. result_code_ carries the outcome from step to step, with 0
 * for success.
 */
#include "sorbanet/general_box.h"

#include <chrono>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "box_common.h"
#include "box_seed_core.h"
#include "detect_helper.h"
#include "sam3_shared.h"
#include "selvatrix/visualization.h"
#include "xlog_stream.h"

namespace sorbanet {
template <>
inline constexpr bool kIsGeneral<GeneralBox> = true;
}  // namespace sorbanet

namespace {
sorbanet::SeedCore<GeneralBox> core(GeneralBox& d) {
  return sorbanet::SeedCore<GeneralBox>{d, sorbanet::kGeneralVariant};
}
}  // namespace

GeneralBox::GeneralBox() {
  // initModel() takes no argument, so the path has to be in place before it runs.
  sam_.model_path_ = weight_path_;
  name_ = "GeneralBox";
  version_ = "v0.0.5@15:15:25Apr 23 2026";
  SLOG(0) << "Start to init SAM-model! __aarch64__";
  sam_.initModel();
  SLOG(0) << "SAM-model Initialized!";
}

GeneralBox::~GeneralBox() = default;

// Keys are applied one after another, and an exception ends the reading: a wrongly typed
// angle_threshold leaves halfbox_support and image_binning at their old values, while a seed
// distance read before it stays changed.
void GeneralBox::updatePara(const std::string& json) {
  PipelineDetector::updatePara(json);
  const bool obj = para_json_.is_object();
  const auto& j = para_json_;
  try {
    if (obj) {
      sorbanet::readBoxKeys(j, fill_rate_thr_, min_box_size_, max_box_size_, standard_size_, &layer_threshold_);
      seed_distance_ = sorbanet::readSeedDistance(j, seed_distance_);
      if (j.contains("weight_path")) weight_path_ = j.at("weight_path").get<std::string>();
    }
    sam_.model_path_ = weight_path_;
    if (obj) {
      if (j.contains("angle_threshold")) angle_threshold_ = j.at("angle_threshold").get<float>();
      if (j.contains("halfbox_support")) halfbox_support_ = j.at("halfbox_support").get<bool>();
    }
    SLOG(0) << (halfbox_support_ ? "GeneralBox支持半箱检测" : "GeneralBox不支持半箱检测");
    if (obj && j.contains("image_binning")) image_binning_ = j.at("image_binning").get<bool>();
  } catch (const std::exception&) {  // type errors, ints out of range
    SLOG(3) << "Parse updatePara Error!";
  }
  // Placed after the try block, so a parse error still leads to a load attempt. A model that is
  // already initialized is not loaded again here, even if weight_path has changed.
  if (!sam_.initialized_) sam_.initModel();
}

void GeneralBox::run() {
  // This code stands until a later step sets another one.
  result_code_ = -100;
  result_poses_.clear();
  picked_boxes_.clear();
  remained_mask_ = cv::Mat();
  if (!sam_.initialized_) {
    result_code_ = -99;
    SLOG(4) << "Model not initialized!";
    sorbanet::drawNotReady(color_image_, result_image_, "Model not initialized!");
    return;
  }
  const auto t0 = std::chrono::steady_clock::now();
  sorbanet::logCycleSummary(aoi_rect_, xyz_image_, -1, seed_distance_, min_box_size_, max_box_size_, false);
  runPipeline();
  // No pose correction: poses and cloud stay in camera coordinates.
  SLOG(1) << "通过深度模型进行预分割";
  detect2D();
  SLOG(2) << " >> 检测运行时间 = " << sorbanet::msSince(t0);
}

void GeneralBox::detect2D() {
  using sorbanet::nearestPixel;
  if (!sorbanet::colourInputToBgr(color_image_)) {
    result_code_ = -10;
    return;
  }
  std::vector<BoxBase> found;
  // Both images are addressed with the same pixel, as three floats in the XYZ case, so size and
  // type must match. On a mismatch found stays empty and the code below still draws the panel with
  // code -1.
  if (xyz_image_.empty() || xyz_image_.size() != color_image_.size() || xyz_image_.type() != CV_32FC3) {
    result_code_ = -1;
    SLOG(3) << "Invalid rgb or xyz image or different size!";
  } else {
    const int side = std::min(color_image_.rows, color_image_.cols);
    // The largest centred square: a 1280 x 720 image has side 720 and starts at x = (1280 - 720) /
    // 2 = 280, y = 0.
    const cv::Rect square = color_image_.cols < color_image_.rows
                                ? cv::Rect(0, (color_image_.rows - color_image_.cols) / 2, side, side)
                                : cv::Rect((color_image_.cols - color_image_.rows) / 2, 0, side, side);
    // clone() gives the crops their own pixels, so work on them leaves the input images alone.
    // Both use the same square, which keeps a pixel and its 3-D point at the same position.
    color_work_ = color_image_(square).clone();
    xyz_work_ = xyz_image_(square).clone();
    SLOG(0) << "开始选择最高点-运行SAM分割 --";
    detectByUniformSeeds(found);
  }
  SLOG(1) << "  ## 最终检测箱体数量 " << found.size();
  std::vector<BoxBase> kept;
  if (found.empty()) {
    // A negative code from an earlier step, such as -1 for mismatched images, is more precise and
    // is kept.
    if (result_code_ == 0) result_code_ = -9;
    SLOG(3) << "Large-Model Not Get Proper Segment!";
    if (!result_image_.empty())
      cv::putText(result_image_, cv::format("code: %d", result_code_), label_origin_, cv::FONT_HERSHEY_SIMPLEX, 0.7,
                  cv::Scalar(0, 0, 255), 1, cv::LINE_8);
  } else {
    result_code_ = 0;
    result_poses_.clear();
    SLOG(1) << "Possible Bag in 3D: " << found.size();
    // The rectangles are in crop coordinates, hence the lookup in xyz_work_ and not in xyz_image_.
    const auto at = [this](cv::Point2f p, int r) { return sorbanet::at3D(xyz_work_, p, r); };
    for (size_t i = 0; i < found.size(); ++i) {
      BoxBase& b = found[i];
      const cv::Scalar colour = getRandColor(static_cast<int>(i) + 5);
      sorbanet::drawRectEdges(result_image_, b.rect, colour, 2, cv::LINE_AA);
      const sorbanet::PickFrame f = sorbanet::pickFrame(b.rect, at);
      b.axis_a = f.axis_a;
      b.axis_b = f.axis_b;
      b.center = f.center;
      cv::arrowedLine(result_image_, nearestPixel(b.axis_a), nearestPixel(b.axis_b), colour, 2, cv::LINE_8, 0, 0.1);
      const cv::Point3f pc = at(b.center, 5);
      const cv::Point c = nearestPixel(b.center);
      // The near limit is half of aoi_min_.z: with a range of 1000 to 2000, a centre at 600 passes
      // and one at 400 is dropped. A dropped box keeps its outline and gets a red cross, but no
      // pose.
      if (pc.z < 0.5f * aoi_min_.z || pc.z > aoi_max_.z) {
        SLOG(2) << "Invalid Center Point !!";
        sorbanet::twoLineCross(result_image_, c, 12, cv::Scalar(0, 0, 255), 2);
        continue;
      }
      torVan::put_cross(result_image_, c, 12, cv::Scalar(192, 192, 192), 2);
      b.pose.setIdentity();
      b.pose.linear() = f.rot;
      b.pose.translation() = Eigen::Vector3f(pc.x, pc.y, pc.z);
      torVan::add_axis(result_cloud_, b.pose, min_box_size_.height);
      kept.push_back(b);
    }
  }
  SLOG(1) << "Box Summary: total result " << kept.size();
  for (size_t i = 0; i < kept.size(); ++i)
    SLOG(1) << "  Box_" << i << ", size=(" << static_cast<int>(kept[i].length) << ", "
            << static_cast<int>(kept[i].width) << "), pos: " << kept[i].pose.translation().transpose();
  if (!kept.empty()) {
    // One tolerance serves both the sort and the choice of the top layer; a minimum height of 100
    // gives 60.
    const float t = 0.6f * min_box_size_.height;
    // A comparison with a tolerance need not be transitive, which std::sort would require, so the
    // two sorts are not interchangeable.
    sorbanet::toleranceSort(kept, [t](const BoxBase& a, const BoxBase& b) {
      return sorbanet::pickBefore(a.pose.translation(), b.pose.translation(), t);
    });
    const float z0 = kept[0].pose.translation().z();
    SLOG(1) << "Height of the top-box: " << z0;
    for (size_t i = 0; i < kept.size(); ++i) {
      BoxBase& b = kept[i];
      b.tag = static_cast<int>(i);
      const cv::Point c = nearestPixel(b.center);
      // With z0 = 1500 and t = 60, a box at 1550 is offered and one at 1570 is only labelled. Both
      // kinds share one numbering, equal to the tag.
      if (b.pose.translation().z() < z0 + t) {
        cv::putText(result_image_, cv::format("b_%d", static_cast<int>(i)), c, cv::FONT_HERSHEY_SIMPLEX, 0.8,
                    cv::Scalar(0, 220, 55), 2, cv::LINE_8);
        result_poses_.push_back(b.pose);
        cv::putText(result_image_, cv::format("(%.0f, %.0f)", b.length, b.width),
                    nearestPixel(b.center + cv::Point2f(-40.f, 28.f)), cv::FONT_HERSHEY_SIMPLEX, 0.7,
                    cv::Scalar(220, 11, 11), 2, cv::LINE_8);
        // Pushed in the same branch as the pose, so equal indices in picked_boxes_ and
        // result_poses_ mean the same box.
        picked_boxes_.push_back(b);
      } else {
        cv::putText(result_image_, cv::format("B_%d", static_cast<int>(i)), c, cv::FONT_HERSHEY_SIMPLEX, 1.0,
                    cv::Scalar(192, 192, 192), 1, cv::LINE_8);
      }
    }
  }
  // Boxes were found but none can be offered, for example because their centres failed the depth
  // test.
  if (result_code_ == 0 && result_poses_.empty()) {
    result_code_ = -10;
    SLOG(3) << "Re-check! Invalid Center Pick-Points!";
  }
  std::vector<sorbanet::PanelEntry> entries;
  // The panel gets positions alone; the rectangle, point and two numbers of an entry are filled
  // with zeros.
  for (const auto& p : result_poses_) entries.push_back({cv::RotatedRect(), cv::Point2f(), p.translation(), 0.f, 0.f});
  sorbanet::drawBoxPanel(result_image_, result_code_, static_cast<int>(kept.size()), entries, sorbanet::kGeneralPanel);
}

void GeneralBox::detectByUniformSeeds(std::vector<BoxBase>& boxes) { core(*this).detectByUniformSeeds(boxes); }

void GeneralBox::checkBySeeds2(std::vector<cv::Point>& seeds, cv::Mat& image, std::vector<BoxBase>& boxes,
                               cv::Mat& out) {
  core(*this).checkBySeeds2(seeds, image, boxes, out);
}

int GeneralBox::checkContourBySeed(std::vector<cv::Point> points, BoxBase& box, std::vector<int> labels, int mode) {
  return core(*this).checkContourBySeed(points, box, std::move(labels), mode);
}

int GeneralBox::checkValidContour(cv::Mat& mask, std::vector<cv::Point>& contour) {
  return core(*this).checkValidContour(mask, contour);
}

int GeneralBox::boxRefine(BoxBase& box, cv::Size image_size, int index, bool relaxed) {
  return core(*this).boxRefine(box, image_size, index, relaxed);
}

void GeneralBox::safeAddBox(std::vector<BoxBase>& boxes, BoxBase& box) {
  sorbanet::safeAddBox(boxes, box, &BoxBase::tag, &result_image_, debug_level);
}
