/*
 * Turns a box's image rectangle into a pick frame, rates its measured top against size ranges, and
 * logs or draws the outcome. The size check runs in three steps: sizeLimits builds the ranges,
 * sizeRow picks a row and sizeRowCode turns it into a code, so the last two need the same limits.
 * The functions keep no state between calls; results go back by value or through reference
 * arguments. The remaining helpers read settings and prepare the colour image.
 */
#include "box_common.h"

#include <cmath>
#include <ctime>

#include "detect_helper.h"
#include "selvatrix/base_3d.h"

namespace sorbanet {

// Works from corner 1, where two neighbouring edges meet, and takes the longer one as the long
// side. For a 400 x 200 pixel rectangle the quarter points lie 100 pixels either side of the
// centre, well inside the box, where depth is more likely to belong to its top than at the rim.
PickFrame pickFrame(const cv::RotatedRect& rect, const Lookup3D& at, bool nonneg_y) {
  PickFrame f;
  cv::Point2f p[4];
  rect.points(p);
  const cv::Point2f d21 = p[2] - p[1], d01 = p[0] - p[1];
  f.e = (d21.dot(d21) >= d01.dot(d01)) ? d21 : d01;
  f.c = (p[0] + p[2]) * 0.5f;
  f.axis_a = f.c + f.e * 0.25f;
  f.axis_b = f.c - f.e * 0.25f;
  f.center = (f.axis_a + f.axis_b) * 0.5f;
  const cv::Point2f dp = f.axis_b - f.axis_a;
  Eigen::Vector3f d(dp.x, dp.y, 0.f);
  const cv::Point3f q1 = at(f.axis_a, 3), q2 = at(f.axis_b, 3);
  // A lookup without depth gives a zero point. Unless both ends are measured, the pixel direction
  // stays, with no tilt in z.
  if (cv::norm(q1) > 0.1 && cv::norm(q2) > 0.1) d = Eigen::Vector3f(q2.x - q1.x, q2.y - q1.y, q2.z - q1.z);
  // The sign of a rectangle edge is arbitrary, so opposite directions are folded into one half
  // turn.
  if (nonneg_y ? d.y() < 0.f : d.x() < 0.f) d = -d;
  if (d.squaredNorm() > 0.f) d.normalize();
  // Perpendicular to d by construction and always level (z is 0), even when the long side tilts.
  // The cross product below then has a z part of at least 0: d = (1, 0, 0) gives y = (0, 1, 0) and
  // z = (0, 0, 1).
  Eigen::Vector3f y(-d.y(), d.x(), 0.f);
  if (y.squaredNorm() > 0.f) y.normalize();
  Eigen::Vector3f z = d.cross(y);
  if (z.squaredNorm() > 0.f) z.normalize();
  f.rot.col(0) = d;
  f.rot.col(1) = y;
  f.rot.col(2) = z;
  return f;
}

// In the standard size, width holds the length and height the width. A 480 x 300 standard gives
// upper bounds of 528 and 345. The lower length bound is set first by the rule table, then by the
// turn rules, and only then scaled when relaxed.
SizeLimits sizeLimits(const SizeRules& r, cv::Size2f standard, cv::Size2f min_box, float len, float wid, bool turned,
                      bool relaxed, bool halfbox) {
  const float Ls = standard.width, Ws = standard.height;
  SizeLimits l{};
  l.len_lo = Ls * r.len_lo;
  if (r.turn_rules) {
    if (turned) l.len_lo = Ls * 0.85f;
    // Tested after the turned case so that it wins: a width of 180 against 300 is 0.6, and the
    // bound becomes 384 instead of 408.
    if (static_cast<double>(wid / Ws) < 0.61) {
      l.len_lo = Ls * 0.8f;
      SLOG(0) << "w rate: " << wid / Ws << ", half box need more len: " << l.len_lo;
    }
  }
  l.len_hi = Ls * 1.1f;
  l.wid_hi = Ws * 1.15f;
  if (relaxed) {
    l.len_lo = l.len_lo * r.relaxed_len;
    // The relaxed width bound comes from the configured minimum box, not from the standard size.
    l.wid_lo = min_box.height * 0.4f;
    SLOG(1) << "min_box_size: " << min_box << ", wid_limit0=" << l.wid_lo;
  } else {
    l.wid_lo = Ws * r.strict_wid;
  }
  SLOG(0) << "Real size3d: " << len << "x" << wid << "\n len range{" << l.len_lo << ", " << l.len_hi << "}"
          << "\n wid range{" << l.wid_lo << ", " << l.wid_hi << "}";
  if (halfbox) {
    // Still a ratio here; it becomes a length only at the end of the function, so the lines in
    // between multiply by Ws themselves.
    l.half = relaxed ? 0.4f : 0.35f;
    SLOG(0) << "half h: " << l.half * Ws;
    if (r.halfbox_sets_wid_lo) l.wid_lo = l.half * Ws;
  } else {
    l.half = relaxed ? 0.4f : 0.86f;
  }
  l.half *= Ws;
  return l;
}

// All bounds are exclusive, so a length equal to len_lo does not fit. The order of the tests
// matters, since later rows rely on the earlier ones having failed.
SizeRow sizeRow(const SizeLimits& l, float len, float wid) {
  const bool len_ok = l.len_lo < len && len < l.len_hi;
  const bool wid_ok = l.wid_lo < wid && wid < l.wid_hi;
  if (len_ok) {
    if (wid_ok) return SizeRow::Fits;
    if (wid >= l.wid_hi) return SizeRow::WidthBig;
    // Reached only with a width at or below wid_lo, so this row needs half to be smaller. With
    // wid_lo 200 and half 105, a width of 150 lands here; when half-box support sets wid_lo to
    // half, nothing does.
    if (wid > l.half) return SizeRow::WidthHalf;
    return SizeRow::WidthSmall;
  }
  // Covers both too short and too long; the rows below therefore have a width out of range as
  // well.
  if (wid_ok) return SizeRow::LengthOut;
  if (len >= l.len_hi) return SizeRow::LengthBig;
  if (wid >= l.wid_hi) return SizeRow::WidthBigLengthOut;
  return SizeRow::BothSmall;
}

int sizeRowCode(SizeRow row, const SizeLimits& l, float len) {
  switch (row) {
    case SizeRow::Fits:
    case SizeRow::WidthHalf: return 0;
    case SizeRow::WidthBig:
    case SizeRow::WidthBigLengthOut: SLOG(0) << "width 2 big tag=3"; return 3;
    case SizeRow::WidthSmall: SLOG(0) << "width 2 small tag=2"; return 2;
    // The row does not tell short from long, so the length decides the code.
    case SizeRow::LengthOut:
      if (len > l.len_hi) {
        SLOG(0) << "length 2 big tag=3";
        return 3;
      }
      SLOG(0) << "width 2 small tag=2";
      return 2;
    case SizeRow::LengthBig: SLOG(0) << "length 2 big tag=3"; return 3;
    // Leaves the switch for the shared ending below. Without a default label, compilers can warn
    // about a row that is not handled.
    case SizeRow::BothSmall: break;
  }
  SLOG(0) << "width-len 2 small tag=2";
  return 2;
}

void drawRectEdges(cv::Mat& image, const cv::RotatedRect& r, const cv::Scalar& colour, int thickness, int line_type) {
  if (image.empty()) return;
  cv::Point2f c[4];
  r.points(c);
  // Corners come in order around the rectangle, and the modulo closes the outline from corner 3 to
  // corner 0.
  for (int k = 0; k < 4; ++k)
    cv::line(image, nearestPixel(c[k]), nearestPixel(c[(k + 1) % 4]), colour, thickness, line_type);
}

// Values are matched to PanelStyle by position, so reordering its fields means reordering both
// lines.
const PanelStyle kSeggerPanel{350, 24, 60, 62, 0.8, true, 0.5, 1, cv::Scalar(192, 192, 192)};
const PanelStyle kGeneralPanel{240, 30, 72, 72, 1.0, false, 0.6, 2, cv::Scalar(1, 1, 1)};

std::string timeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tmv{};
  // Fills the local tm instead of the static buffer of localtime, so threads do not overwrite each
  // other.
  localtime_r(&now, &tmv);
  char stamp[64];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%d/%H-%M-%S", &tmv);
  return stamp;
}

void drawBoxPanel(cv::Mat& image, int code, int total, const std::vector<PanelEntry>& entries, const PanelStyle& s) {
  if (image.empty()) return;
  const int n = static_cast<int>(entries.size());
  // Cutting out a region beyond the image would throw, hence the clipping. Three entries in the
  // segger style ask for 24 * 3 + 60 = 132 rows.
  const cv::Rect band = cv::Rect(4, 4, s.width, s.line_step * n + s.base) & cv::Rect(0, 0, image.cols, image.rows);
  if (band.area() > 0) {
    cv::Mat roi = image(band);
    // The region shares its pixels with the image, and type and size stay the same, so halving the
    // brightness happens in place.
    roi.convertTo(roi, -1, 0.5);
  }
  char text[200];
  // A failure shows only its code; entries are not drawn, though they still count towards the band
  // height.
  if (code != 0) {
    std::snprintf(text, sizeof(text), "Failed, code=%d", code);
    cv::putText(image, text, cv::Point(12, 36), cv::FONT_HERSHEY_SIMPLEX, s.head_scale, cv::Scalar(0, 0, 255), 2,
                cv::LINE_8);
  } else {
    std::snprintf(text, sizeof(text), "box: %d/%d", n, total);
    cv::putText(image, text, cv::Point(12, 36), cv::FONT_HERSHEY_SIMPLEX, s.head_scale, cv::Scalar(0, 215, 255), 2,
                cv::LINE_8);
    for (int i = 0; i < n; ++i) {
      const PanelEntry& e = entries[static_cast<size_t>(i)];
      if (s.boxes) {
        drawRectEdges(image, e.rect, cv::Scalar(192, 192, 192), 2, cv::LINE_AA);
        std::snprintf(text, sizeof(text), "B%d", i);
        cv::putText(image, text, nearestPixel(e.label_at + cv::Point2f(-12.f, -6.f)), cv::FONT_HERSHEY_SIMPLEX, 0.6,
                    cv::Scalar(42, 42, 165), 2, cv::LINE_8);
        std::snprintf(text, sizeof(text), "B%d [%.0f, %0.f, %.0f], %.0fx%.0f", i, e.t.x(), e.t.y(), e.t.z(), e.length,
                      e.width);
      } else {
        std::snprintf(text, sizeof(text), "%d [%.0f, %0.f, %.0f]", i, e.t.x(), e.t.y(), e.t.z());
      }
      cv::putText(image, text, cv::Point(12, s.line_y0 + s.line_step * i), cv::FONT_HERSHEY_SIMPLEX, s.line_scale,
                  cv::Scalar(192, 192, 192), s.line_thickness, cv::LINE_8);
    }
  }
  cv::putText(image, timeStamp(), cv::Point(12, image.rows - 12), cv::FONT_HERSHEY_SIMPLEX, 0.4, s.stamp_colour, 1,
              cv::LINE_8);
}

// Returns false and leaves `out` alone when the key is missing or the count is wrong.
bool readSizeKey(const nlohmann::json& j, const SizeKey& k, cv::Size2f& out) {
  if (!j.contains(k.key)) return false;
  if (k.in_double) {
    const auto v = j.at(k.key).get<std::vector<double>>();
    if (v.size() != 2) return false;
    out = cv::Size2f(static_cast<float>(v[0] * k.factor), static_cast<float>(v[1] * k.factor));
  } else {
    const auto v = j.at(k.key).get<std::vector<float>>();
    if (v.size() != 2) return false;
    const float f = static_cast<float>(k.factor);
    out = cv::Size2f(v[0] * f, v[1] * f);
  }
  SLOG(1) << k.text << out;
  return true;
}

void drawNotReady(const cv::Mat& colour, cv::Mat& result, const char* text) {
  if (colour.empty()) return;
  // Cloned so that the text does not end up in the input image.
  result = colour.clone();
  cv::putText(result, text, cv::Point(20, 200), cv::FONT_HERSHEY_SIMPLEX, 3.0, cv::Scalar(0, 0, 255), 2, cv::LINE_8);
}

void logCycleSummary(const cv::Rect& aoi, const cv::Mat& xyz, int total_iteration, int seed_distance,
                     cv::Size2f min_box, cv::Size2f max_box, bool labelled_max) {
  LogLine line(1);
  line << "aoi_rect_="
       << "[" << aoi.width << " x " << aoi.height << " from (" << aoi.x << ", " << aoi.y << ")]"
       << "; xyz="
       << "[" << xyz.cols << " x " << xyz.rows << "]";
  if (total_iteration >= 0) line << "\n total_iteration=" << total_iteration;
  line << "\n seed_distance=" << seed_distance << "\n min_box_size=" << min_box
       << (labelled_max ? "\n max_box_size=" : "") << max_box;
}

// Each key is stored as soon as it is read, so a type error in a later key leaves the earlier ones
// updated.
void readBoxKeys(const nlohmann::json& j, float& fill_rate, cv::Size2f& min_box, cv::Size2f& max_box,
                 cv::Size2f& standard, float* layer_threshold) {
  if (j.contains("fill_rate_thr")) fill_rate = j.at("fill_rate_thr").get<float>();
  // The factors widen the range slightly: a minimum of 240 x 145 is stored as 235.2 x 142.1, and a
  // maximum of 800 x 720 as 808 x 727.2.
  readSizeKey(j, {"min_box_size", 0.98, false, "Min size updated to: (0.8) "}, min_box);
  readSizeKey(j, {"max_box_size", 1.01, true, "Max size updated to:  "}, max_box);
  readSizeKey(j, {"standard_size", 1.0, false, "standard_size_ updated to:  "}, standard);
  if (layer_threshold && j.contains("layer_threshold")) *layer_threshold = j.at("layer_threshold").get<float>();
}

double msSince(std::chrono::steady_clock::time_point t0) {
  // The steady clock is not moved by changes of the system time.
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

bool correctionActive(const Eigen::Vector3f& rotation, const Eigen::Vector3f& translation) {
  return rotation.cast<double>().norm() > 0.01 || translation.norm() > 0.01f;
}

int readSeedDistance(const nlohmann::json& j, int current) {
  if (!j.contains("seed_distance")) return current;
  const int v = jsonInt(j.at("seed_distance"));
  if (v > 0) return v;
  // A spacing of zero or less lays no seed grid; the old spacing stays.
  SLOG(2) << "seed_distance must be positive, ignored: " << v;
  return current;
}

bool colourInputToBgr(cv::Mat& colour) {
  if (colour.empty()) {
    SLOG(3) << "输入无RGB图像";
    return false;
  }
  // Must come before the type test, which accepts three channels only. Four-channel and 16-bit
  // images are refused.
  if (colour.type() == CV_8UC1) cv::cvtColor(colour, colour, cv::COLOR_GRAY2BGR);
  if (colour.type() != CV_8UC3) {
    SLOG(3) << "输入无RGB图像 (unsupported colour image type " << colour.type() << ")";
    return false;
  }
  return true;
}

}  // namespace sorbanet

namespace torVan {
std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> extractPointCloud(
    const std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>& cloud, const std::vector<int>& indices, bool negative) {
  auto idx = std::make_shared<pcl::PointIndices>();
  idx->indices = indices;
  // The PointIndices pointer selects another overload, so this call does not recurse.
  return std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>(torVan::extractPointCloud(cloud, idx, negative));
}
}  // namespace torVan
