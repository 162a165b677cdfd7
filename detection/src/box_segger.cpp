/*
 * Finds boxes in a colour image with a matching per-pixel xyz image and turns them into ordered 3D
 * pick poses. The constructor loads the segmentation model, updatePara changes settings, and run
 * performs one cycle: reset, pipeline, optional rotation of the points, detect2D, then undoing
 * that rotation. detect2D gets candidate rectangles from the seed search, lifts them into 3D,
 * sorts them and keeps the top layer. The seed methods at the end forward to a shared SeedCore
 * that works on this detector, so the results pass between the steps through the detector's
 * members.
 */
#include "sorbanet/box_segger.h"

#include <chrono>
#include <cmath>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "box_common.h"
#include "box_seed_core.h"
#include "detect_helper.h"
#include "sam3_shared.h"
#include "selvatrix/base_3d.h"
#include "selvatrix/visualization.h"
#include "xlog_stream.h"

namespace sorbanet {

// The values bind to BoxVariant by position, so reordering its fields would change their meaning
// here. This is the set that core() below hands to the seed search.
const BoxVariant kSeggerVariant{4, 20, 220, 20, {0.65f, true, 0.95f, 0.85f, true}, 3, 4, 4, 80, 21, 219, 0.8, 5};
const BoxVariant kGeneralVariant{12, 41, 419, 40, {0.9f, false, 0.65f, 0.9f, false}, 5, 16, 8, 320, 41, 419, 0.75, 4};

}  // namespace sorbanet

using sorbanet::SeedCore;

namespace {
// Builds a fresh SeedCore for each call, so anything that must survive from one forwarded method
// to the next has to live in the detector.
SeedCore<BoxSegger> core(BoxSegger& d) { return SeedCore<BoxSegger>{d, sorbanet::kSeggerVariant}; }
}  // namespace

BoxSegger::BoxSegger() {
  sam_.model_path_ = weight_path_;
  name_ = "BoxSegger";
  version_ = "v0.1.0@15:15:25Apr 23 2026";
  SLOG(0) << "Start to init SAM-model! __aarch64__";
  sam_.initModel();
  SLOG(0) << "SAM-model Initialized!";
}

BoxSegger::~BoxSegger() = default;

void BoxSegger::updatePara(const std::string& json) {
  PipelineDetector::updatePara(json);
  // JSON that is not an object skips all the key reads, yet the model path is still passed on and
  // the half-box mode still logged.
  const bool obj = para_json_.is_object();
  const auto& j = para_json_;
  // A throw abandons the remaining keys but keeps those already applied. If weight_path is a
  // number, for example, the new seed distance stays, while the model path, angle threshold and
  // later options keep their old values.
  try {
    if (obj) {
      sorbanet::readBoxKeys(j, fill_rate_thr_, min_box_size_, max_box_size_, standard_size_, &layer_threshold_);
      if (j.contains("total_iteration")) total_iteration_ = sorbanet::jsonInt(j.at("total_iteration"));
      seed_distance_ = sorbanet::readSeedDistance(j, seed_distance_);
      if (j.contains("min_seed_count")) min_seed_count_ = sorbanet::jsonInt(j.at("min_seed_count"));
      if (j.contains("weight_path")) weight_path_ = j.at("weight_path").get<std::string>();
    }
    // With a model already loaded, a new path is merely stored: initModel below is skipped and the
    // running model stays.
    sam_.model_path_ = weight_path_;
    if (obj) {
      if (j.contains("angle_threshold")) angle_threshold_ = j.at("angle_threshold").get<float>();
      if (j.contains("halfbox_support")) halfbox_support_ = j.at("halfbox_support").get<bool>();
    }
    SLOG(0) << (halfbox_support_ ? "BoxSegger支持半箱检测" : "BoxSegger不支持半箱检测");
    if (obj) {
      if (j.contains("force_random_seed")) force_random_seed_ = j.at("force_random_seed").get<bool>();
      if (j.contains("use_poisson")) use_poisson_ = j.at("use_poisson").get<bool>();
    }
  } catch (const std::exception&) {  // type errors, ints out of range
    SLOG(3) << "Parse updatePara Error!";
  }
  // A corrected weight folder takes effect without rebuilding the detector.
  if (!sam_.initialized_) sam_.initModel();
}

void BoxSegger::run() {
  result_code_ = -100;
  result_poses_.clear();
  picked_boxes_.clear();
  boxes_.clear();
  remained_mask_ = cv::Mat();
  seeds_.clear();
  // Checked before the pipeline runs, so a detector without a model reports -99 and a drawn
  // message instead of results from the last cycle, which were cleared above.
  if (!sam_.initialized_) {
    result_code_ = -99;
    SLOG(4) << "Model not initialized!";
    sorbanet::drawNotReady(color_image_, result_image_, "Model not initialized!");
    return;
  }
  auto t0 = std::chrono::steady_clock::now();
  sorbanet::logCycleSummary(aoi_rect_, xyz_image_, total_iteration_, seed_distance_, min_box_size_, max_box_size_,
                            false);
  runPipeline();
  // The flag is held for the whole cycle so that correcting and undoing happen together or not at
  // all.
  const bool corrected = sorbanet::correctionActive(rotation_, translation_);
  Eigen::Affine3f T = Eigen::Affine3f::Identity();
  if (corrected) {
    t0 = std::chrono::steady_clock::now();
    T = getTransform();
    sorbanet::correctXyzInPlace(xyz_image_, T);
    SLOG(0) << "XYZ rotate: " << sorbanet::msSince(t0);
  }
  SLOG(1) << "通过深度模型进行预分割";
  detect2D();
  SLOG(2) << " >> 检测运行时间 = " << sorbanet::msSince(t0);
  // Has to follow detect2D, which adds pose axes to the cloud and fills picked_boxes_ while still
  // in the corrected frame.
  if (corrected) sorbanet::undoCorrection(T, result_cloud_.get(), picked_boxes_);
}

void BoxSegger::detect2D() {
  using sorbanet::nearestPixel;
  if (!sorbanet::colourInputToBgr(color_image_)) {
    result_code_ = -10;
    return;
  }
  // Halves once, not repeatedly: 1920x1080 becomes 960x540, and 999 columns stay as they are. Box
  // pixel coordinates from here on refer to the reduced image.
  if (color_image_.cols > 999) {
    const cv::Size half(color_image_.cols / 2, color_image_.rows / 2);
    cv::resize(color_image_, color_image_, half, 0, 0, cv::INTER_LINEAR);
    // Nearest-neighbour keeps real measured points; linear blending would invent points between a
    // box edge and whatever lies behind it. Using the same size as the colour image keeps pixels
    // matched.
    if (!xyz_image_.empty()) cv::resize(xyz_image_, xyz_image_, half, 0, 0, cv::INTER_NEAREST);
  }
  result_image_ = color_image_.clone();
  SLOG(0) << "开始选择最高点-运行SAM分割 --";
  color_work_ = color_image_.clone();
  // Copied after the halving, so the 3D lookups below can use box pixel coordinates directly.
  xyz_work_ = xyz_image_.clone();

  std::vector<BoxBase> found;
  detectByUniformSeeds(found);
  SLOG(1) << "  ## 最终检测箱体数量 " << found.size();
  boxes_.clear();
  if (found.empty()) {
    // Replaces just a success code, so a more specific failure code set earlier survives.
    if (result_code_ == 0) result_code_ = -9;
    SLOG(3) << "Large-Model Not Get Proper Segment!";
    cv::putText(result_image_, cv::format("code: %d", result_code_), label_origin_, cv::FONT_HERSHEY_SIMPLEX, 0.7,
                cv::Scalar(0, 0, 255), 1, cv::LINE_8);
  } else {
    result_code_ = 0;
    result_poses_.clear();
    SLOG(1) << "Possible Bag in 3D: " << found.size();
    const auto at = [this](cv::Point2f p, int r) { return sorbanet::at3D(xyz_work_, p, r); };
    for (auto& b : found) {
      const sorbanet::PickFrame f = sorbanet::pickFrame(b.rect, at);
      b.axis_a = f.axis_a;
      b.axis_b = f.axis_b;
      b.center = f.center;
      cv::arrowedLine(result_image_, nearestPixel(f.c + f.e * 0.4f), nearestPixel(f.c - f.e * 0.4f), getRandColor(7), 2,
                      cv::LINE_8, 0, 0.1);
      const cv::Point3f pc = at(b.center, 5);
      const cv::Point c = nearestPixel(b.center);
      // With AOI depths of 1000 to 2000, a centre passes from 500 to 2000. A rejected box gets a
      // red cross over its arrow and never enters boxes_, so it has no pose or rank.
      if (pc.z < 0.5f * aoi_min_.z || pc.z > aoi_max_.z) {
        SLOG(2) << "Invalid Center Point !!";
        sorbanet::twoLineCross(result_image_, c, 8, cv::Scalar(0, 0, 255), 2);
        continue;
      }
      sorbanet::twoLineCross(result_image_, c, 8, cv::Scalar(192, 192, 192), 1);
      b.pose.setIdentity();
      b.pose.linear() = f.rot;
      b.pose.translation() = Eigen::Vector3f(pc.x, pc.y, pc.z);
      torVan::add_axis(result_cloud_, b.pose, min_box_size_.height);
      boxes_.push_back(b);
    }
  }
  SLOG(1) << "Box Summary: final result " << boxes_.size();
  for (size_t i = 0; i < boxes_.size(); ++i) {
    const auto& b = boxes_[i];
    SLOG(1) << "  Box_" << i << ", size=(" << static_cast<int>(b.length) << ", " << static_cast<int>(b.width)
            << "), pos: " << b.pose.translation().transpose();
  }
  if (!boxes_.empty()) {
    // The tolerance serves both the sort and the layer cut. With a minimum height of 100 it is 60,
    // so if the first box lies at z 1000, one at 1040 is picked and one at 1060 is just labelled.
    const float t = 0.6f * min_box_size_.height;
    sorbanet::toleranceSort(boxes_, [t](const BoxBase& a, const BoxBase& b) {
      return sorbanet::pickBefore(a.pose.translation(), b.pose.translation(), t);
    });
    const float zt = boxes_[0].pose.translation().z();
    SLOG(1) << "Height of the top-box: " << zt;
    for (size_t i = 0; i < boxes_.size(); ++i) {
      auto& b = boxes_[i];
      // The tag becomes the rank after sorting and matches the b_ label in the image. It is set
      // before the copy into picked_boxes_, so the copy carries it too.
      b.tag = static_cast<int>(i);
      if (zt + t > b.pose.translation().z()) {
        result_poses_.push_back(b.pose);
        picked_boxes_.push_back(b);
      } else {
        cv::putText(result_image_, cv::format("b_%d", static_cast<int>(i)),
                    nearestPixel(b.center + cv::Point2f(-10.f, -2.f)), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                    cv::Scalar(192, 192, 192), 1, cv::LINE_8);
      }
    }
  }
  // Code 0 was set as soon as candidates were found, so this catches the case where every centre
  // failed the depth check.
  if (result_code_ == 0 && result_poses_.empty()) {
    result_code_ = -10;
    SLOG(3) << "Re-check! Invalid Center Pick-Points!";
  }
  renderResult();
}

void BoxSegger::renderResult() {
  std::vector<sorbanet::PanelEntry> entries;
  // Poses and picked boxes are pushed in pairs, so one index serves both. The total given to the
  // panel also counts the lower boxes that were not picked.
  for (size_t i = 0; i < result_poses_.size() && i < picked_boxes_.size(); ++i) {
    const BoxBase& b = picked_boxes_[i];
    entries.push_back({b.rect, b.center, result_poses_[i].translation(), b.length, b.width});
  }
  sorbanet::drawBoxPanel(result_image_, result_code_, static_cast<int>(boxes_.size()), entries, sorbanet::kSeggerPanel);
}

void BoxSegger::detectByUniformSeeds(std::vector<BoxBase>& boxes) { core(*this).detectByUniformSeeds(boxes); }

void BoxSegger::checkBySeeds2(std::vector<cv::Point>& seeds, cv::Mat& image, std::vector<BoxBase>& boxes,
                              cv::Mat& out) {
  core(*this).checkBySeeds2(seeds, image, boxes, out);
}

int BoxSegger::checkContourBySeed(std::vector<cv::Point> points, BoxBase& box, std::vector<int> labels, int mode) {
  return core(*this).checkContourBySeed(points, box, std::move(labels), mode);
}

int BoxSegger::checkValidContour(cv::Mat& mask, std::vector<cv::Point>& contour) {
  return core(*this).checkValidContour(mask, contour);
}

int BoxSegger::boxRefine(BoxBase& box, cv::Size image_size, int index, bool relaxed) {
  return core(*this).boxRefine(box, image_size, index, relaxed);
}

void BoxSegger::safeAddBox(std::vector<BoxBase>& boxes, BoxBase& box) {
  // Bypasses core() because no variant values are needed; the tag member and the result image are
  // passed in explicitly.
  sorbanet::safeAddBox(boxes, box, &BoxBase::tag, &result_image_, debug_level);
}
