/*
 * Exposes the model through free functions on an opaque handle and writes results as LabelMe JSON.
 * zorvuInit creates the handle; the other entry points turn it back into a ZorvuModel through
 * model(), which rejects null, and the model does its own locking. Saving picks an image size,
 * turns each result into polygons or a rectangle clamped to that size, and writes one file per
 * head at outputDir/head/name.json. Errors are reported as exceptions.
 */
#include "zorvu_v3/ZorvuV3API.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "LabelMe.h"
#include "ZorvuModel.h"

namespace fs = std::filesystem;
using zorvu::v3::internal::ZorvuModel;

namespace ZORVU_API_V3 {
namespace {
constexpr const char* kVersion = "3.0.0-yolo26";
}

// The cast cannot check the type: the handle must come from zorvuInit, and anything else is
// undefined behaviour. The raw pointer is valid only while the handle lives.
ZorvuModel* model(const std::shared_ptr<void>& handle) {
  if (!handle) throw std::invalid_argument("ZorvuV3 handle is null");
  return static_cast<ZorvuModel*>(handle.get());
}

// The reference points into the model's package, so it must not outlive the handle.
const std::string& headName(const std::shared_ptr<void>& handle) { return model(handle)->packageInfo().name; }

}  // namespace ZORVU_API_V3

using ZORVU_API_V3::model;

// The shared_ptr<void> still remembers how to destroy a ZorvuModel, so dropping the last copy
// frees the model. Failures are logged and then rethrown unchanged.
std::shared_ptr<void> zorvuInit(const std::string& modelPath, std::shared_ptr<spdlog::logger> logger) {
  if (logger) logger->info("ZorvuV3 initialization started: {}", modelPath);
  try {
    return std::make_shared<ZorvuModel>(modelPath, logger);
  } catch (const std::exception& e) {
    if (logger) logger->error("ZorvuV3 initialization failed for {}: {}", modelPath, e.what());
    throw;
  }
}

std::shared_ptr<ZORVU_V3::ResultMap> zorvuInference(const std::shared_ptr<void>& handle, const cv::Mat& image) {
  return model(handle)->inference(image);
}

// The single flag says whether to run the model. When it is false the image is not looked at, and
// the map holds the head name with an empty list, the same form as an inference that found
// nothing.
std::shared_ptr<ZORVU_V3::ResultMap> zorvuInferenceWithFlags(const std::shared_ptr<void>& handle, const cv::Mat& image,
                                                             const std::vector<bool>& flags) {
  if (flags.size() != 1)
    throw std::invalid_argument("ZorvuV3 YOLO26 has one model; inference_flags must contain one value");
  if (flags[0]) return zorvuInference(handle, image);
  auto map = std::make_shared<ZORVU_V3::ResultMap>();
  (*map)[ZORVU_API_V3::headName(handle)];
  return map;
}

std::shared_ptr<std::vector<std::string>> zorvuGetHeads(const std::shared_ptr<void>& handle) {
  return std::make_shared<std::vector<std::string>>(1, ZORVU_API_V3::headName(handle));
}

std::shared_ptr<ZORVU_V3::ClassMap> zorvuGetClasses(const std::shared_ptr<void>& handle) {
  const auto& pkg = model(handle)->packageInfo();
  auto map = std::make_shared<ZORVU_V3::ClassMap>();
  auto& inner = (*map)[pkg.name];
  // The class index is the label's position in the package.
  for (size_t i = 0; i < pkg.labels.size(); ++i) inner[static_cast<int>(i)] = pkg.labels[i];
  return map;
}

void zorvuSetMaxThread(const std::shared_ptr<void>& handle, int threads) { model(handle)->setThreads(threads); }

std::shared_ptr<std::string> zorvuGetHeadInfoForLog(const std::shared_ptr<void>& handle) {
  ZorvuModel* m = model(handle);
  return std::make_shared<std::string>(m->packageInfo().name + " backend=" + m->backendName());
}

std::shared_ptr<ZORVU_V3::WeightIdMap> zorvuGetWeightIDs(const std::shared_ptr<void>& handle) {
  const auto& pkg = model(handle)->packageInfo();
  auto map = std::make_shared<ZORVU_V3::WeightIdMap>();
  (*map)[pkg.name] = pkg.weightId;
  return map;
}

void zorvuSaveResult(const std::shared_ptr<void>& handle, const ZORVU_V3::ResultMap& results,
                     const std::string& outputDir, const std::string& name) {
  // The empty image path makes the callee search for the source image by name.
  zorvuSaveResultWithImage(handle, results, outputDir, name, std::string());
}

std::shared_ptr<ZORVU_V3::ConfMap> zorvuGetConf(const std::shared_ptr<void>& handle) {
  ZorvuModel* m = model(handle);
  auto map = std::make_shared<ZORVU_V3::ConfMap>();
  auto& inner = (*map)[m->packageInfo().name];
  // These two keys are the ones zorvuSetConf reads, so the returned map can be edited and passed
  // back.
  inner["default"] = m->confidence();
  inner["iou"] = m->iou();
  return map;
}

// The map must contain this model's head. Within it, a missing "default" or "iou" leaves that
// threshold as it is, and other keys are ignored.
void zorvuSetConf(const std::shared_ptr<void>& handle, const ZORVU_V3::ConfMap& conf) {
  ZorvuModel* m = model(handle);
  const std::string& head = m->packageInfo().name;
  auto it = conf.find(head);
  if (it == conf.end()) throw std::invalid_argument("confidence map has no " + head + " head");
  auto def = it->second.find("default");
  auto iou = it->second.find("iou");
  // Both values are checked before either is applied, so a bad pair never
  // leaves the model half-updated.
  auto unit = [](float v) { return v >= 0.0f && v <= 1.0f; };
  if (def != it->second.end() && !unit(def->second)) throw std::invalid_argument("confidence must be in [0, 1]");
  if (iou != it->second.end() && !unit(iou->second)) throw std::invalid_argument("iou must be in [0, 1]");
  if (def != it->second.end()) m->setConfidence(def->second);
  if (iou != it->second.end()) m->setIou(iou->second);
}

std::shared_ptr<std::string> zorvuGetVersion(const std::shared_ptr<void>& handle) {
  // Called only to reject a null handle; the version does not depend on the model.
  model(handle);
  return std::make_shared<std::string>(ZORVU_API_V3::kVersion);
}

void zorvuSetDebugFlag(const std::shared_ptr<void>& handle, bool debug) { model(handle)->setDebug(debug); }

std::shared_ptr<std::pair<int, int>> zorvuGetFixedResolution(const std::shared_ptr<void>& handle) {
  const auto& pkg = model(handle)->packageInfo();
  return std::make_shared<std::pair<int, int>>(pkg.inputWidth, pkg.inputHeight);
}

// ---------------------------------------------------------------- LabelMe

namespace zorvu::v3::internal {
namespace {

// Moves a point to the nearest pixel inside the image: with width 640, x = 652.3 becomes 639 and x
// = -3 becomes 0. A dimension below 1 means unknown size and leaves that axis alone. NaN passes
// through, since its comparisons are false, and is caught when the file is written.
void clampPoint(cv::Point2f& p, int width, int height) {
  if (width >= 1) {
    if (p.x < 0) p.x = 0;
    if (p.x > width - 1) p.x = static_cast<float>(width - 1);
  }
  if (height >= 1) {
    if (p.y < 0) p.y = 0;
    if (p.y > height - 1) p.y = static_cast<float>(height - 1);
  }
}

// Eight significant digits, as the annotation tool writes them; a value that
// is not finite is null.
nlohmann::ordered_json labelMeNumber(float v) {
  if (!std::isfinite(v)) return nullptr;
  char buf[32];
  // The trip through text drops float noise: 0.1f widened to double is 0.10000000149, but prints
  // as 0.1 and is read back as 0.1.
  std::snprintf(buf, sizeof(buf), "%.8g", static_cast<double>(v));
  return std::strtod(buf, nullptr);
}

bool singleComponent(const std::string& name) { return !name.empty() && fs::path(name).filename() == fs::path(name); }

}  // namespace

// Head names come from model packages ("v1.2", "rot seg", non-ASCII names):
// only what could leave the output folder or break a path is refused.
bool safeHeadName(const std::string& head) {
  if (head.empty() || head == "." || head == "..") return false;
  // The bytes are taken as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and get
  // refused as control characters.
  for (unsigned char ch : head)
    if (ch == '/' || ch == '\\' || ch < 0x20 || ch == 0x7f) return false;
  return true;
}

// Escapes text for use inside a JSON string; the surrounding quotes are left to the caller. Bytes
// from 0x80 up are copied unchanged, so UTF-8 input stays UTF-8.
std::string escapeJson(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    switch (ch) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (ch < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", ch);
          out += buf;
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  return out;
}

// Traces the outer outlines of the mask's non-zero regions, largest first; holes are lost. Points
// stay in the mask's own pixel coordinates and are clamped but not scaled, so the mask must have
// the size of the image that width and height describe. The result is empty when no outline is big
// enough.
std::vector<std::vector<cv::Point2f>> maskPolygons(const cv::Mat& mask, int width, int height) {
  cv::Mat gray;
  if (mask.channels() == 1) {
    if (mask.type() == CV_8UC1)
      gray = mask;
    else
      mask.convertTo(gray, CV_8U, 1, 0);
  } else {
    cv::cvtColor(mask, gray, cv::COLOR_BGR2GRAY);
  }
  cv::Mat bin;
  // Any value above 0 counts as foreground, so 0/1 and 0/255 masks give the same outlines.
  cv::threshold(gray, bin, 0, 255, cv::THRESH_BINARY);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bin, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  std::sort(contours.begin(), contours.end(), [](const std::vector<cv::Point>& a, const std::vector<cv::Point>& b) {
    return cv::contourArea(a) > cv::contourArea(b);
  });
  std::vector<std::vector<cv::Point2f>> polys;
  for (const auto& c : contours) {
    // Drops specks and lines: a one-pixel-wide run of any length encloses no area.
    if (c.size() < 3 || cv::contourArea(c) < 1.0) continue;
    std::vector<cv::Point> approx;
    // The tolerance is 0.2% of the perimeter but at least one pixel: a 400-pixel outline would get
    // 0.8 and uses 1, while a 2000-pixel one uses 4. Simplifying may leave fewer than three
    // points, hence the second check.
    cv::approxPolyDP(c, approx, std::max(0.002 * cv::arcLength(c, true), 1.0), true);
    if (approx.size() < 3) continue;
    std::vector<cv::Point2f> poly;
    for (const auto& p : approx) {
      cv::Point2f q(static_cast<float>(p.x), static_cast<float>(p.y));
      clampPoint(q, width, height);
      poly.push_back(q);
    }
    polys.push_back(std::move(poly));
  }
  return polys;
}

// Uses the mask's polygons when there are any, otherwise the box, so a detection with an empty
// mask is still written. One result can yield several shapes, all with the same label, score and
// id.
std::vector<LabelMeShape> makeLabelMeShapes(const std::vector<std::shared_ptr<ZORVU_V3::VirtualResultE>>& results,
                                            int width, int height) {
  std::vector<LabelMeShape> shapes;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto* box = dynamic_cast<const ZORVU_V3::BBoxResultE*>(results[i].get());
    // Also skips null entries, because dynamic_cast of a null pointer gives null.
    if (box == nullptr) continue;
    LabelMeShape base;
    base.label = box->className;
    base.classId = box->classIndex;
    base.score = box->score;
    base.id = box->ID;
    const cv::Mat* mask = nullptr;
    if (const auto* is = dynamic_cast<const ZORVU_V3::InstanceSegmentationResultE*>(box))
      mask = &is->segmat;
    else if (const auto* ris = dynamic_cast<const ZORVU_V3::RotatedInstanceSegmentationResultE*>(box))
      mask = &ris->segmat;
    if (mask != nullptr && mask->data != nullptr && mask->total() != 0) {
      auto polys = maskPolygons(*mask, width, height);
      if (!polys.empty()) {
        for (auto& poly : polys) {
          LabelMeShape s = base;
          s.shapeType = "polygon";
          s.points = std::move(poly);
          // The index in the list ties together the separate pieces of one instance.
          s.groupId = static_cast<int32_t>(i);
          shapes.push_back(std::move(s));
        }
        continue;
      }
    }
    LabelMeShape s = base;
    // A negative group marks an ungrouped shape and is written as null.
    s.groupId = -1;
    if (const auto* rb = dynamic_cast<const ZORVU_V3::RBBoxResultE*>(box)) {
      // RotatedRect takes degrees while the result holds radians: 0.5 becomes about 28.65.
      cv::RotatedRect rr(cv::Point2f(rb->cx, rb->cy), cv::Size2f(rb->width, rb->height), rb->angle * 57.29578f);
      cv::Point2f pts[4];
      rr.points(pts);
      for (auto& p : pts) {
        clampPoint(p, width, height);
        s.points.push_back(p);
      }
      s.shapeType = "polygon";
    } else {
      // The result stores centre and size; a LabelMe rectangle needs two opposite corners. Centre
      // 100 and width 40 give x from 80 to 120.
      cv::Point2f a(box->cx - box->width * 0.5f, box->cy - box->height * 0.5f);
      cv::Point2f b(box->cx + box->width * 0.5f, box->cy + box->height * 0.5f);
      clampPoint(a, width, height);
      clampPoint(b, width, height);
      s.points = {a, b};
      s.shapeType = "rectangle";
    }
    shapes.push_back(std::move(s));
  }
  return shapes;
}

// Tries each extension in turn, first in the "images" folder beside outputDir and then in
// outputDir itself, so a .jpg in either place wins over a .png. Returns an absolute path, or an
// empty one when nothing matches.
fs::path locateSourceImage(const fs::path& outputDir, const std::string& name) {
  static const std::vector<std::string> kExtensions = {".jpg", ".jpeg", ".png", ".bmp", ".tif", ".tiff", ".webp"};
  for (const auto& ext : kExtensions) {
    for (const fs::path& candidate : {outputDir.parent_path() / "images" / (name + ext), outputDir / (name + ext)}) {
      // With an error code, an unreadable folder counts as no match instead of throwing.
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return fs::absolute(candidate).lexically_normal();
    }
  }
  return {};
}

}  // namespace zorvu::v3::internal

// A given imagePath must exist, whereas a failed search by name is accepted and the size is taken
// from elsewhere.
void zorvuSaveResultWithImage(const std::shared_ptr<void>& handle, const ZORVU_V3::ResultMap& results,
                              const std::string& outputDir, const std::string& name, const std::string& imagePath) {
  using namespace zorvu::v3::internal;
  ZorvuModel* m = model(handle);
  // A name with a directory part, such as "a/b", differs from its own filename and is refused.
  if (name.empty() || fs::path(name).filename() != fs::path(name))
    throw std::invalid_argument("LabelMe result name must be a file stem");
  const fs::path out(outputDir);
  fs::create_directories(out);

  fs::path image;
  if (!imagePath.empty()) {
    image = fs::absolute(imagePath).lexically_normal();
    std::error_code ec;
    if (!fs::is_regular_file(image, ec)) throw std::runtime_error("source image does not exist: " + image.string());
  } else {
    image = locateSourceImage(out, name);
  }

  int width = 0, height = 0;
  if (!image.empty()) {
    // Decoded only for its dimensions, which are the stored ones because IMREAD_UNCHANGED ignores
    // EXIF rotation.
    cv::Mat img = cv::imread(image.string(), cv::IMREAD_UNCHANGED);
    if (img.empty()) throw std::runtime_error("cannot read source image: " + image.string());
    width = img.cols;
    height = img.rows;
  } else {
    bool found = false;
    // Without an image, the first box with a positive raw size supplies the dimensions for all
    // heads; failing that, the network's input size is used.
    for (const auto& [head, list] : results) {
      for (const auto& r : list) {
        const auto* b = dynamic_cast<const ZORVU_V3::BBoxResultE*>(r.get());
        if (b && b->raw_width > 0 && b->raw_height > 0) {
          width = b->raw_width;
          height = b->raw_height;
          found = true;
          break;
        }
      }
      if (found) break;
    }
    if (!found) {
      width = m->packageInfo().inputWidth;
      height = m->packageInfo().inputHeight;
    }
  }
  // An empty map writes no file, but the folder has been created and the image checked by now. A
  // head with an empty list does get a file, with no shapes.
  if (results.empty()) return;

  for (const auto& [head, list] : results) {
    if (!safeHeadName(head)) throw std::invalid_argument("ZorvuV3 head name is not a safe directory name: " + head);
    const fs::path headDir = out / head;
    fs::create_directories(headDir);
    const auto shapes = makeLabelMeShapes(list, width, height);
    // The extension is appended, not substituted, so "frame.01" becomes "frame.01.json". An
    // existing file is overwritten.
    std::ofstream f(headDir / (name + ".json"), std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot create LabelMe result file");
    std::string imageText, fileText;
    if (!image.empty()) {
      std::error_code ec;
      // LabelMe looks for the image relative to the JSON file: for /d/images/a.jpg and the head
      // folder /d/labels/seg this gives ../../images/a.jpg. If no relative path can be formed, the
      // absolute one is written.
      fs::path rel = fs::relative(image, fs::absolute(headDir), ec);
      imageText = ec ? image.generic_string() : rel.generic_string();
      fileText = image.filename().string();
    } else {
      imageText = name + ".jpg";
      fileText = name + ".jpg";
    }
    // Written through the JSON library so the file is always JSON: numbers
    // that are not finite cannot appear, bytes that are not UTF-8 become
    // U+FFFD, and a shape whose points are not finite is skipped.
    nlohmann::ordered_json doc;
    doc["version"] = "5.2.0";
    doc["flags"] = nlohmann::ordered_json::object();
    doc["shapes"] = nlohmann::ordered_json::array();
    for (const LabelMeShape& sh : shapes) {
      nlohmann::ordered_json points = nlohmann::ordered_json::array();
      bool finite = true;
      for (const auto& p : sh.points) {
        finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
        points.push_back({labelMeNumber(p.x), labelMeNumber(p.y)});
      }
      if (!finite) {
        if (m->log()) m->log()->warn("LabelMe: shape {} of head {} has non-finite points, not written", sh.id, head);
        continue;
      }
      nlohmann::ordered_json shape;
      shape["label"] = sh.label;
      shape["points"] = std::move(points);
      shape["group_id"] = sh.groupId >= 0 ? nlohmann::ordered_json(sh.groupId) : nlohmann::ordered_json(nullptr);
      shape["description"] = "";
      shape["shape_type"] = sh.shapeType;
      shape["flags"] = nlohmann::ordered_json::object();
      shape["score"] = labelMeNumber(sh.score);
      shape["class_id"] = sh.classId;
      shape["id"] = sh.id;
      doc["shapes"].push_back(std::move(shape));
    }
    doc["imagePath"] = imageText;
    doc["imageData"] = nullptr;
    doc["imageHeight"] = height;
    doc["imageWidth"] = width;
    doc["filename"] = fileText;
    // A list of pairs that each start with a string becomes a JSON object, not an array.
    doc["size"] = {{"depth", 3}, {"width", width}, {"height", height}};
    f << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    if (!f) throw std::runtime_error("cannot create LabelMe result file");
  }
}
