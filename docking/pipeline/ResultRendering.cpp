// A frame result drawn as an annotated image and as a coloured point cloud.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "QuorlHarbent.h"
#include "VoxelThinning.h"
#include "quorl_harbent/QuorlHarbentResult.h"
#include "selvatrix/cloud.h"

namespace algPlatform_QH {

namespace {
// Turns one frame result into two views: an annotated BGR picture and a coloured, thinned point
// cloud. Both entry points first compare the given result with lastResult, because the pictures,
// clouds and detections stored on the pipeline object belong to that result alone. The picture
// path picks a canvas, writes text, and for a prepared P3D frame goes on to mark legs, add a top
// view and fit the colour image's size. The cloud path picks XYZ and colour sources, assigns
// pixels to instances and passes them through renderThinner, which is kept between calls, so calls
// on one object must not overlap.
const cv::Scalar kCyan(20, 255, 255);

// Guards both a null pointer and an allocated but empty image, so callers may dereference after
// it.
bool present(const std::shared_ptr<cv::Mat>& m) { return m && !m->empty(); }

// The arguments go through C varargs, so each must match its specifier exactly; that is why
// callers cast floats to double and use %zu for instance ids.
template <typename... A>
std::string format(const char* f, A... a) {
  char buf[256];
  // snprintf terminates the buffer and cuts the text at 255 characters instead of overrunning it.
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

void text(cv::Mat& img, const std::string& s, cv::Point at, const cv::Scalar& colour, double scale = 0.4) {
  cv::putText(img, s, at, cv::FONT_HERSHEY_SIMPLEX, scale, colour, 1, cv::LINE_8);
}

void cross(cv::Mat& img, cv::Point at, const cv::Scalar& colour, int size) {
  cv::drawMarker(img, at, colour, cv::MARKER_CROSS, size, 1, cv::LINE_8);
}

std::string forkliftLine(const ForkliftPose& f) {
  // The fourth element is converted from radians to degrees by 180/pi: 0.5 prints as 28.6.
  return format("R: (%.0f, %.0f, %.0f), %.1f", static_cast<double>(f[0]), static_cast<double>(f[1]),
                static_cast<double>(f[2]), static_cast<double>(f[3] * 57.29578f));
}

// Instance colours of the cloud (red, green, blue), by position modulo 8.
const uint8_t kPalette[8][3] = {{255, 80, 80},  {80, 220, 80},  {80, 140, 255}, {255, 200, 40},
                                {220, 80, 220}, {40, 220, 220}, {255, 130, 40}, {160, 100, 255}};

// What a rendering may draw on: the result is the current one, a P3D frame
// was prepared (display), or the AI pipeline drew the frame.
struct Modes {
  // Set once per call in drawResultCVImage; display needs a non-empty p3dDisplay and aiMode an
  // empty one, so the two are never true together. All three are false for a result other than the
  // last one.
  bool current, display, aiMode;
};

// A private copy of the picture to draw on, as BGR.
cv::Mat chooseCanvas(const QuorlHarbent& o, const algPlatform::ImageFrame& f, const Modes& m) {
  // Fallback of 320 wide by 240 high, so a frame without a usable image still yields a picture
  // that carries the text.
  const cv::Mat blank(240, 320, CV_8UC3, cv::Scalar(10, 10, 10));
  cv::Mat canvas;
  // The order matters: the prepared display wins over the AI picture, which wins over the input
  // image. Each branch clones because a cv::Mat copy shares pixels, and drawing would otherwise
  // alter the stored or incoming image.
  if (m.display)
    canvas = o.p3dDisplay.clone();
  else if (m.current && o.alg_type == 0 && present(o.resultImage))
    canvas = o.resultImage->clone();
  else if (present(f.color_image))
    canvas = f.color_image->clone();
  else
    canvas = blank.clone();
  // Later code writes pixels as cv::Vec3b, so the canvas must leave here as CV_8UC3 whatever came
  // in.
  if (canvas.type() == CV_8UC1) {
    cv::cvtColor(canvas, canvas, cv::COLOR_GRAY2BGR);
  } else if (canvas.type() == CV_8UC4) {
    cv::cvtColor(canvas, canvas, cv::COLOR_BGRA2BGR);
  } else if (canvas.type() != CV_8UC3) {
    o.logger->warn("结果图类型不受支持：{}，改用空白图", canvas.type());
    canvas = blank.clone();
  }
  return canvas;
}

// The summary lines of a valid result; in display mode one line per pallet too.
void drawValidTexts(cv::Mat& canvas, const QuorlHarbentResult& res, const Modes& m) {
  // Only entries with code 0 count as found; the same test decides which pallets are listed,
  // marked and drawn in the inset.
  int okCount = 0;
  for (const auto& e : res.pallets) okCount += e.code == 0 ? 1 : 0;
  if (!m.display) {
    text(canvas,
         format("OK pallets=%d (%.0f, %.0f), %.1f", okCount, static_cast<double>(res.pose.x),
                static_cast<double>(res.pose.z), static_cast<double>(res.pose.yaw)),
         {2, 16}, m.aiMode ? cv::Scalar(255, 255, 20) : kCyan);
    text(canvas, forkliftLine(res.forklift_pose), {2, 32}, cv::Scalar(230, 20, 230));
    return;
  }
  text(canvas, format("OK pallets=%d", okCount), {2, 16}, kCyan);
  text(canvas, forkliftLine(res.forklift_pose), {2, 32}, cv::Scalar(230, 20, 230));
  // Counts printed lines rather than list positions, so failed pallets leave no gap: the first
  // found pallet is written at y = 48, the second at 64, below the two summary lines.
  int c = 0;
  for (const auto& e : res.pallets) {
    if (e.code != 0) continue;
    text(canvas,
         format("#%zu C(%.0f,%.0f,%.0f)", e.instance_id + 1, static_cast<double>(e.pose.x),
                static_cast<double>(e.pose.y), static_cast<double>(e.pose.z)),
         {2, 16 * (c + 3)}, kCyan);
    ++c;
  }
}

// Height of the slice whose leg pixels are marked; later rules override earlier ones.
float sliceHeight(const QuorlHarbent& o, const QuorlHarbentResult& res, const PalletPose& P) {
  // With heightMethod set and groundY 600 the slice starts at 545; otherwise it lies 65 mm past
  // the pallet's own y.
  float s = o.heightMethod != 0 ? static_cast<float>(o.groundY - 55) : P.y + 65.0f;
  if (P.leg_count == 2) s = static_cast<float>(o.groundY - 55);
  if (res.ground_estimation.used_y_mm) s = *res.ground_estimation.used_y_mm - static_cast<float>(o.cuttingHeight);
  // Comes last so that with multiLevel set the height depends on the pallet's own y and not on a
  // ground height, even when a ground estimate exists.
  if (o.multiLevel != 0) s = P.leg_count == 4 ? P.y + 100.0f - static_cast<float>(o.cuttingHeight) : P.y + 65.0f;
  return s;
}

// Leg pixels of the slice, per found pallet, and their boxes.
void markLegs(const QuorlHarbent& o, cv::Mat& canvas, const QuorlHarbentResult& res) {
  const cv::Mat& X = o.p3dXYZ;
  // XYZ and canvas are indexed with the same row and column, so legs can be marked only while both
  // have the same size.
  if (X.empty() || X.size() != canvas.size()) return;
  // The band has a minimum: a thickness of 10 gives 25.1 mm on either side of the slice, and 40
  // gives 40.1.
  const float halfBand = static_cast<float>(std::max(o.thickness, 25)) + 0.1f;
  for (const auto& e : res.pallets) {
    if (e.code != 0) continue;
    const PalletPose& P = e.pose;
    const float s = sliceHeight(o, res, P);
    // Bounds the leg count to the four pixel lists and to the four shades used below.
    const int n = std::min(std::max(P.leg_count, 0), 4);
    std::vector<cv::Point> pixels[4];
    for (int r = 2; r <= X.rows - 1; ++r) {
      const cv::Vec3f* row = X.ptr<cv::Vec3f>(r);
      cv::Vec3b* out = canvas.ptr<cv::Vec3b>(r);
      for (int col = 2; col <= X.cols - 3; ++col) {
        const cv::Vec3f& q = row[col];
        // Written as negated comparisons so that NaN depth or height fails them and the pixel is
        // skipped.
        if (!(q[2] >= 0.1f) || !(std::fabs(q[1] - s) < halfBand)) continue;
        for (int k = 0; k < n; ++k) {
          const Point3f& lc = P.leg_centers[static_cast<size_t>(k)];
          const float W = P.leg_widths[static_cast<size_t>(k)];
          // The tolerance across is about half the leg width, capped: a width of 100 allows 52 mm
          // from the centre, while 300 would give 156 and is held at 110.1. Along z it is fixed at
          // 62 mm.
          if (std::fabs(q[2] - lc.z) < 62.0f && std::fabs(q[0] - lc.x) < std::min(0.52f * W, 110.1f)) {
            // Red rises with the leg index, from 120 for leg 0 to 240 for leg 3. A pixel near two
            // legs joins both lists and keeps the later leg's shade.
            out[col] = cv::Vec3b(2, 2, static_cast<uchar>(120 + 40 * k));
            pixels[k].emplace_back(col, r);
          }
        }
      }
    }
    for (int k = 0; k < n; ++k) {
      // Fewer than four pixels are taken as too little for a box; their colouring stays.
      if (pixels[k].size() < 4) continue;
      const cv::Rect box = cv::boundingRect(pixels[k]);
      cv::rectangle(canvas, box, cv::Scalar(0, 255, 0), 1, cv::LINE_8);
      cross(canvas, {box.x + box.width / 2, box.y + box.height / 2}, cv::Scalar(255, 0, 0), 12);
      // One label per pallet, at its first leg. The lower limit of 12 keeps the text on the
      // picture when the box touches the top edge.
      if (k == 0)
        text(canvas, "#" + std::to_string(e.instance_id + 1), {box.x, std::max(box.y - 3, 12)},
             cv::Scalar(0, 255, 255), 0.45);
    }
  }
}

// Top view of the cutting line and the work area, 25 mm per pixel, in the top-right corner.
void drawTopInset(const QuorlHarbent& o, cv::Mat& canvas, const QuorlHarbentResult& res) {
  // The size test also guarantees that the 112 x 98 corner region at the end lies inside the
  // canvas.
  if (o.showProjected == 0 || canvas.cols < 112 || canvas.rows < 98) return;
  cv::Mat inset(98, 112, CV_8UC3, cv::Scalar(102, 102, 102));
  cv::rectangle(inset, cv::Rect(1, 1, 110, 96), cv::Scalar(128, 128, 128), 1, cv::LINE_8);
  cross(inset, {56, 49}, cv::Scalar(200, 200, 200), 3);
  // The inset is centred on x = 0 and the middle of the z range, with larger z further up. For
  // minZ 1000 and maxZ 3000, the point x = 250, z = 2250 lands at column 66, row 39.
  const float zc = static_cast<float>(o.minZ + o.maxZ) * 0.5f;
  const auto map = [zc](float x, float z) {
    return cv::Point(static_cast<int>(std::nearbyint(x / 25.0f + 56.0f)),
                     static_cast<int>(std::nearbyint(49.0f - (z - zc) / 25.0f)));
  };
  if (o.p3dLineCloud)
    for (const auto& p : *o.p3dLineCloud) {
      const cv::Point m = map(p.x, p.z);
      // Leaves room for the neighbours to the right and below that are written with each point: at
      // most column 110 and row 96.
      if (m.x < 3 || m.x > 109 || m.y < 3 || m.y > 95) continue;
      const cv::Vec3b colour(p.b, p.g, p.r);
      inset.at<cv::Vec3b>(m.y, m.x) = colour;
      inset.at<cv::Vec3b>(m.y, m.x + 1) = colour;
      inset.at<cv::Vec3b>(m.y + 1, m.x) = colour;
    }
  cv::arrowedLine(inset, {4, 94}, {36, 94}, cv::Scalar(0, 0, 255), 1, cv::LINE_8, 0, 0.1);
  cv::arrowedLine(inset, {4, 94}, {4, 62}, cv::Scalar(255, 0, 0), 1, cv::LINE_8, 0, 0.1);
  // maxZ pairs with minX because z grows upwards in the inset, which makes this the top-left
  // corner.
  cv::rectangle(inset, map(static_cast<float>(o.minX), static_cast<float>(o.maxZ)),
                map(static_cast<float>(o.maxX), static_cast<float>(o.minZ)), cv::Scalar(192, 192, 192), 1, cv::LINE_8);
  if (res.valid)
    for (const auto& e : res.pallets) {
      if (e.code != 0) continue;
      const int legs = std::min(std::max(e.pose.leg_count, 0), 4);
      for (int k = 0; k < legs; ++k) {
        const Point3f& lc = e.pose.leg_centers[static_cast<size_t>(k)];
        cross(inset, map(lc.x, lc.z), cv::Scalar(0, 255, 0), 8);
      }
    }
  inset.copyTo(canvas(cv::Rect(canvas.cols - 112, 0, 112, 98)));
}

// The display picture scaled into the colour image's frame, centred on black.
cv::Mat fitIntoColour(const cv::Mat& canvas, const cv::Mat& colour) {
  const double fx = static_cast<double>(colour.cols) / canvas.cols, fy = static_cast<double>(colour.rows) / canvas.rows;
  // The smaller ratio keeps the aspect: a 640 x 480 canvas in a 1280 x 720 frame scales by 1.5 to
  // 960 x 720, with 160 black columns on each side.
  const double k = std::min(fx, fy);
  const auto fit = [k](int size, int limit) {
    const long v = std::lround(size * k);
    // Rounding may reach zero for a very thin picture or pass the frame by a pixel; both would
    // make the region below invalid.
    return v <= 0 ? 1 : static_cast<int>(std::min<long>(v, limit));
  };
  const int w = fit(canvas.cols, colour.cols), h = fit(canvas.rows, colour.rows);
  cv::Mat placed = cv::Mat::zeros(colour.rows, colour.cols, canvas.type());
  cv::Mat inside = placed(cv::Rect((colour.cols - w) / 2, (colour.rows - h) / 2, w, h));
  // The target already has the requested size and type, so resize writes through it into placed
  // instead of allocating a new image.
  cv::resize(canvas, inside, cv::Size(w, h), 0, 0, k < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  return placed;
}

// Where the cloud's points and colours come from.
struct CloudSources {
  std::shared_ptr<cv::Mat> xyz, colour;
  // True only for the current AI result; without it no masks are read and the whole cloud is group
  // 0.
  bool instances = false;
};

// The mask of each valid instance, in order; null where it cannot be used.
std::vector<const cv::Mat*> instanceMasks(const QuorlHarbent& o, cv::Size size) {
  std::vector<const cv::Mat*> masks;
  for (size_t p : o.aiValidInstances) {
    // An unusable mask still takes its place as null, so later instances keep their group number
    // and colour. The pointers borrow from aiDetections, which must stay unchanged while they are
    // in use.
    const cv::Mat* m = nullptr;
    if (p < o.aiDetections.size()) {
      const auto& mask = o.aiDetections[p].mask;
      if (mask && !mask->empty() && mask->type() == CV_8UC1 && mask->size() == size) m = mask.get();
    }
    masks.push_back(m);
  }
  return masks;
}

// Every measured pixel into the thinner: group 0 the rest, group i + 1 instance i.
void feedPixels(VoxelThinner& thin, const cv::Mat& X, const cv::Mat* colour,
                const std::vector<const cv::Mat*>& masks) {
  std::vector<const uchar*> maskRows(masks.size());
  for (int r = 0; r < X.rows; ++r) {
    const cv::Vec3f* row = X.ptr<cv::Vec3f>(r);
    const cv::Vec3b* rgb = colour ? colour->ptr<cv::Vec3b>(r) : nullptr;
    for (size_t i = 0; i < masks.size(); ++i) maskRows[i] = masks[i] ? masks[i]->ptr<uchar>(r) : nullptr;
    for (int c = 0; c < X.cols; ++c) {
      const cv::Vec3f& q = row[c];
      // The thinner turns coordinates into integer cells, so NaN and infinite values must be
      // dropped before they reach it.
      if (!(q[2] > 0.1f) || !std::isfinite(q[0]) || !std::isfinite(q[1]) || !std::isfinite(q[2])) continue;
      uint32_t owner = 0;
      // Where masks overlap, the first instance in the list owns the pixel.
      for (size_t i = 0; i < maskRows.size(); ++i)
        if (maskRows[i] && maskRows[i][c] != 0) {
          owner = static_cast<uint32_t>(i + 1);
          break;
        }
      if (owner > 0) {
        // Colours repeat after eight instances: owner 9 gets the same one as owner 1.
        const uint8_t* pal = kPalette[(owner - 1) % 8];
        thin.add(owner, q[0], q[1], q[2], pal[0], pal[1], pal[2]);
      } else if (rgb) {
        // Channel bytes as they come: byte 0 to red.
        thin.add(0, q[0], q[1], q[2], rgb[c][0], rgb[c][1], rgb[c][2]);
      } else {
        // Without a colour image depth sets the shade: 1500 gives 150, and anything from 2550 up
        // stays at 255.
        const auto zc = static_cast<uint8_t>(cvRound(std::min(std::max(q[2] / 10.0f, 0.0f), 255.0f)));
        thin.add(0, q[0], q[1], q[2], 2, zc, zc);
      }
    }
  }
}
}  // namespace

std::shared_ptr<cv::Mat> QuorlHarbent::drawResultCVImage(const algPlatform::ImageFrame& f,
                                                         const std::shared_ptr<algPlatform::VirtualResult>& result) {
  const auto* res = dynamic_cast<const QuorlHarbentResult*>(result.get());
  // A null result ends here as well, since the cast of a null pointer gives null.
  if (!res) {
    logger->error("result is not QuorlHarbentResult");
    return nullptr;
  }
  Modes m;
  // Compares pointers, not contents: an equal copy of the last result does not count as current.
  m.current = result == lastResult;
  m.display = m.current && !p3dDisplay.empty();
  m.aiMode = m.current && p3dDisplay.empty() && alg_type == 0;
  cv::Mat canvas = chooseCanvas(*this, f, m);

  if (res->valid) {
    drawValidTexts(canvas, *res, m);
    if (!m.display) return std::make_shared<cv::Mat>(canvas);
    markLegs(*this, canvas, *res);
  } else {
    text(canvas, "Failed: err=" + std::to_string(res->ret_code), {4, 16},
         m.aiMode ? cv::Scalar(255, 0, 0) : cv::Scalar(0, 0, 255));
    if (!m.display) return std::make_shared<cv::Mat>(canvas);
  }
  drawTopInset(*this, canvas, *res);
  // Must follow all drawing, because markLegs needs the canvas at the size of the XYZ image.
  if (present(f.color_image) && f.color_image->size() != canvas.size()) canvas = fitIntoColour(canvas, *f.color_image);
  return std::make_shared<cv::Mat>(canvas);
}

std::shared_ptr<algPlatform::CloudXYZRGB> QuorlHarbent::drawResultPointCloud(
    const algPlatform::ImageFrame& f, const std::shared_ptr<algPlatform::VirtualResult>& result) {
  auto out = std::make_shared<algPlatform::CloudXYZRGB>();
  const auto* res = dynamic_cast<const QuorlHarbentResult*>(result.get());
  if (!res) {
    logger->error("result is not QuorlHarbentResult");
    return out;
  }
  const bool current = result == lastResult;
  CloudSources src{f.xyz_image, f.color_image, false};
  // A current AI or alg_type 1 result gets its cloud even when it failed; in the remaining cases
  // an invalid result returns an empty cloud.
  if (current && alg_type == 0) {
    src.instances = true;
    // Points and colours are replaced together so that they stay aligned. If aiOrientedRgb is
    // unusable, the cloud falls back to depth shading.
    if (aiOrientedXyz && !aiOrientedXyz->empty() && aiOrientedXyz->type() == CV_32FC3) {
      src.xyz = aiOrientedXyz;
      src.colour = aiOrientedRgb;
    }
  } else if (!(current && alg_type == 1) && !res->valid) {
    return out;
  }
  if (!present(src.xyz) || src.xyz->type() != CV_32FC3) {
    logger->warn("Cannot build result point cloud without CV_32FC3 XYZ input");
    return out;
  }
  const cv::Mat& X = *src.xyz;
  // feedPixels reads colour at the XYZ pixel's own row and column as three bytes, hence the type
  // and size tests.
  const bool useColour = present(src.colour) && src.colour->type() == CV_8UC3 && src.colour->size() == X.size();
  const std::vector<const cv::Mat*> masks = src.instances ? instanceMasks(*this, X.size()) : std::vector<const cv::Mat*>();

  // Thinned by 10 mm cells per sub-cloud, the rest first; the cell table is kept between frames.
  renderThinner.begin();
  feedPixels(renderThinner, X, useColour ? src.colour.get() : nullptr, masks);
  renderThinner.emit(*out);
  out->width = static_cast<uint32_t>(out->size());
  out->height = 1;
  out->is_dense = false;
  return out;
}

}  // namespace algPlatform_QH
