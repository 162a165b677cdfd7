// Steps every box detector shares (the SAM3 one and the point-prompted
// ones): the pick frame of a box rectangle, the size table of the 3-D check,
// adding a box without overlaps, the pick order and the summary panel. What
// differs between the detectors comes in as parameters.
#pragma once
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "sam3_shared.h"
#include "sort_util.h"
#include "xlog_stream.h"

namespace sorbanet {

// 3-D point at a pixel over a window (zero or z <= 0.1: no measurement).
using Lookup3D = std::function<cv::Point3f(cv::Point2f, int)>;

struct PickFrame {
  cv::Point2f c;        // rectangle centre (midpoint of corners 0 and 2)
  cv::Point2f e;        // long edge
  cv::Point2f axis_a;   // c + e / 4
  cv::Point2f axis_b;   // c - e / 4
  cv::Point2f center;   // midpoint of the quarter points
  Eigen::Matrix3f rot;  // columns: long side, cross, depth
};

// Long edge, quarter points and axes of a box rectangle. The long side comes
// from the 3-D quarter points (window 3) when both are measured, else from
// the pixels; its x is made non-negative (its y with `nonneg_y`).
PickFrame pickFrame(const cv::RotatedRect& rect, const Lookup3D& at, bool nonneg_y = false);

// Size ranges of a measured box top.
struct SizeRules {
  float len_lo;              // of the standard length, plain case
  bool turn_rules;           // a turned (0.85) or narrow (0.8) top needs more length
  float relaxed_len;         // factor of the length bound when relaxed
  float strict_wid;          // of the standard width when not relaxed
  bool halfbox_sets_wid_lo;  // half-box support lowers the width bound
};
struct SizeLimits {
  float len_lo, len_hi, wid_lo, wid_hi;
  float half;  // U: a width above half x standard width still fits
};
// Logs "w rate", "min_box_size", "Real size3d" and "half h" as it goes.
SizeLimits sizeLimits(const SizeRules& rules, cv::Size2f standard, cv::Size2f min_box, float len, float wid,
                      bool turned, bool relaxed, bool halfbox);

enum class SizeRow { Fits, WidthBig, WidthHalf, WidthSmall, LengthOut, LengthBig, WidthBigLengthOut, BothSmall };
// First matching row of the size table.
SizeRow sizeRow(const SizeLimits& l, float len, float wid);
// Code and log line of the rows that end the same way in every detector
// (Fits and WidthHalf 0; the others 2 or 3; LengthOut by the length alone).
int sizeRowCode(SizeRow row, const SizeLimits& l, float len);

// Pick order: nearest layer first, then rows by y, then x (tolerance t).
inline bool pickBefore(const Eigen::Vector3f& a, const Eigen::Vector3f& b, float t) {
  if (std::abs(a.z() - b.z()) > t) return a.z() < b.z();
  if (std::abs(a.y() - b.y()) > t) return a.y() < b.y();
  return a.x() < b.x();
}

void drawRectEdges(cv::Mat& image, const cv::RotatedRect& r, const cv::Scalar& colour, int thickness, int line_type);

// Adds `box` unless it overlaps boxes of the list (centres closer than half
// the larger short side): one or two narrower overlapped boxes are replaced
// by it (the second removed), otherwise the list stays. With an image the
// overlaps are drawn on a copy, written as "inter_<tag>.jpg" when debugging.
template <class Box>
void safeAddBox(std::vector<Box>& boxes, const Box& box, int Box::*tag, const cv::Mat* image, int debug_level) {
  cv::Mat drawing;
  const bool draw = image && !image->empty();
  auto mark = [&](const Box& b, const cv::Scalar& colour) {
    drawRectEdges(drawing, b.rect, colour, 2, cv::LINE_AA);
    cv::putText(drawing, std::to_string(b.*tag), nearestPixel(b.rect.center), cv::FONT_HERSHEY_SIMPLEX, 0.8, colour, 2,
                cv::LINE_8);
  };
  if (draw) {
    drawing = image->clone();
    mark(box, cv::Scalar(0, 0, 255));
  }
  int overlaps = 0;
  std::vector<size_t> replace;
  const float s_new = std::min(box.rect.size.width, box.rect.size.height);
  for (size_t k = 0; k < boxes.size(); ++k) {
    const Box& e = boxes[k];
    const float s_e = std::min(e.rect.size.width, e.rect.size.height);
    const float half = static_cast<float>(std::max(s_e, s_new) * 1.01 * 0.5);
    const float dist = static_cast<float>(cv::norm(e.rect.center - box.rect.center));
    std::cout << "info <" << e.*tag << ", " << box.*tag << ">"
              << "half_w: " << half << "dist: " << dist << std::endl;
    if (dist < half) {
      SLOG(4) << "2 Box intersected!";
      if (draw) mark(e, cv::Scalar(220, 11, 11));
      ++overlaps;
      if (s_e <= s_new) replace.push_back(k);
    }
  }
  if (overlaps == 0) {
    boxes.push_back(box);
    return;
  }
  SLOG(4) << "total intersected boxes: " << overlaps;
  if (draw && debug_level > 0) {
    try {
      cv::imwrite("inter_" + std::to_string(box.*tag) + ".jpg", drawing);
    } catch (const cv::Exception&) {
      // A debug image that cannot be written is not a detection failure.
    }
  }
  if (replace.size() == 1) {
    boxes[replace[0]] = box;
  } else if (replace.size() == 2) {
    boxes[replace[0]] = box;
    boxes.erase(boxes.begin() + static_cast<long>(replace[1]));
  }
}

// The summary panel of a box detector's result image.
struct PanelStyle {
  int width;  // darkened band (4, 4, width, line_step * n + base)
  int line_step;
  int base;
  int line_y0;        // first box line
  double head_scale;  // "box: n/m" and "Failed, code=%d"
  bool boxes;         // rectangles, "B%d" labels and "B%d [...], LxW" lines
  double line_scale;
  int line_thickness;
  cv::Scalar stamp_colour;
};
struct PanelEntry {
  cv::RotatedRect rect;
  cv::Point2f label_at;  // where "B%d" goes, before the (-12, -6) shift
  Eigen::Vector3f t;     // the result pose translation
  float length = 0.f, width = 0.f;
};
extern const PanelStyle kSeggerPanel;  // also the SAM3 box detector's
extern const PanelStyle kGeneralPanel;
// The band is clipped to the image.
void drawBoxPanel(cv::Mat& image, int code, int total, const std::vector<PanelEntry>& entries, const PanelStyle& s);

// Local time as "%Y-%m-%d/%H-%M-%S".
std::string timeStamp();

// Json helpers for the size keys of the box detectors: a two-number array
// (any other length ignored); wrong types throw the library's type error.
struct SizeKey {
  const char* key;
  double factor;     // 1 keeps the value
  bool in_double;    // multiply in double precision
  const char* text;  // log text before the stored size
};
bool readSizeKey(const nlohmann::json& j, const SizeKey& k, cv::Size2f& out);

double msSince(std::chrono::steady_clock::time_point t0);

// Brings a detector's colour input to 8-bit BGR (grey is expanded in place);
// false, with the reason logged, when there is no usable colour image.
bool colourInputToBgr(cv::Mat& colour);

// The result image of a cycle that cannot start: a copy of the colour image
// (when there is one) with the reason written large.
void drawNotReady(const cv::Mat& colour, cv::Mat& result, const char* text);

// The level-1 line that opens a box detector's cycle; a negative iteration
// count leaves its field out.
void logCycleSummary(const cv::Rect& aoi, const cv::Mat& xyz, int total_iteration, int seed_distance,
                     cv::Size2f min_box, cv::Size2f max_box, bool labelled_max);

// The keys every box detector reads first, in this order: "fill_rate_thr",
// "min_box_size", "max_box_size", "standard_size", "layer_threshold".
void readBoxKeys(const nlohmann::json& j, float& fill_rate, cv::Size2f& min_box, cv::Size2f& max_box,
                 cv::Size2f& standard, float* layer_threshold);
// A pose correction runs when the angles (degrees) or the translation are
// not negligible.
bool correctionActive(const Eigen::Vector3f& rotation, const Eigen::Vector3f& translation);
// "seed_distance": a spacing of zero or less is ignored (level-2 line).
int readSeedDistance(const nlohmann::json& j, int current);

}  // namespace sorbanet

namespace torVan {
// New cloud of the listed points (or of all others when `negative`).
std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> extractPointCloud(
    const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud, const std::vector<int>& indices, bool negative);
}  // namespace torVan
