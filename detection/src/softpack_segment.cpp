// Soft-pack segmenter: parameters, the pile-state layout test, the smoothness
// schedule and the per-cluster checks.
#include "softpack_segment.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <limits>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "detect_helper.h"
#include "ovapp3d/PipelineDetector.h"
#include "sam3_shared.h"
#include "selvatrix/base_3d.h"
#include "selvatrix/cloud_filters.h"
#include "softpack_common.h"
#include "xlog_stream.h"

namespace {

using json = nlohmann::json;

// Numbers (and booleans as 0/1) as float; anything else is the library's
// type error.
float asFloat(const json& v) { return v.get<float>(); }
// Numbers cut toward zero; booleans 0/1; floats out of int range throw.
int asInt(const json& v) { return sorbanet::jsonInt(v); }
// Stricter than the numeric readers: 0 and 1 are not accepted as booleans.
bool asBool(const json& v) {
  if (!v.is_boolean()) return v.get<json::boolean_t>();  // throws the type error
  return v.get<bool>();
}
// An array of numbers, any length; anything else is the library's type error.
std::vector<float> asList(const json& v) { return v.get<std::vector<float>>(); }

// Parameter groups are all or nothing; if one key is absent, the caller skips the whole group.
bool hasAll(const json& j, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (!j.contains(k)) return false;
  return true;
}

std::string listText(const std::vector<float>& v) {
  std::ostringstream o;
  for (float x : v) o << x << "  ";
  return o.str();
}

// One echoed group: header, "label value" lines, an empty line.
struct Echo {
  // The header is printed on construction and the blank line on destruction. Used as a temporary,
  // one statement prints a complete group before the setter goes on to assign its members.
  explicit Echo(bool on, const char* header) : on_(on) {
    if (on_) std::cout << header << "\n";
  }
  ~Echo() {
    if (on_) std::cout << std::endl;
  }
  template <typename T>
  Echo& line(const char* label, const T& value) {
    if (on_) std::cout << label << value << "\n";
    return *this;
  }
  // Overload resolution prefers this to the template for a bool. Passing on an int reaches the
  // template, so the call does not recurse.
  Echo& line(const char* label, bool value) { return line(label, value ? 1 : 0); }
  // Converts to a string first, which again ends in the template.
  Echo& line(const char* label, const std::vector<float>& value) { return line(label, listText(value)); }
  bool on_;
};

}  // namespace

// The three shared objects are created before the defaults are applied and are never null after
// construction.
SoftPackSegment::SoftPackSegment()
    : segCloud(std::make_shared<Cloud>()),
      regionGrower(std::make_shared<torVan::RegionGrowing>()),
      grow_normals_(std::make_shared<pcl::PointCloud<pcl::Normal>>()) {
  restoreDefault();
  SLOG(0) << "default parameters restored!";
}

SoftPackSegment::~SoftPackSegment() = default;

// Stores just two states: 0 stays 0 and turns the pile layout test on, and any other value becomes
// -1. A prior of 1 is echoed as 1 but stored and returned as -1.
int SoftPackSegment::setPilePrior(int prior) {
  const int stored = prior == 0 ? 0 : -1;
  Echo(printParams, "<setPilePrior>").line("pilePrior : ", prior);
  pilePrior = stored;
  return pilePrior;
}

// Only stores the raw limits. cluster_isOK compares with the separate maxWidthLimit and
// maxHeightLimit, so a change here does not alter its verdict by itself.
void SoftPackSegment::setGeometricConstraints(float min_width, float max_width, float min_height, float max_height) {
  Echo(printParams, "<setGeometricConstraints>")
      .line("minWidth : ", min_width)
      .line("maxWidth : ", max_width)
      .line("minHeight : ", min_height)
      .line("maxHeight : ", max_height);
  minWidth = min_width;
  maxWidth = max_width;
  minHeight = min_height;
  maxHeight = max_height;
}

// Stores the values without checking them. isFindBest later requires `smooth_list` to be strictly
// descending and one entry longer than `steps_`; otherwise it yields no schedule. The grower
// itself receives the angle and curvature when regrowSubset runs.
void SoftPackSegment::setRegionGrowing(int kn_normal_2_, int number_of_neighbours, float radius_, float smoothness,
                                       float curvature, int rgb, float distance_xy, int method,
                                       const std::vector<float>& smooth_list, const std::vector<float>& steps_) {
  Echo(printParams, "<setRegionGrowing>")
      .line("smoothList : ", smooth_list)
      .line("steps : ", steps_)
      .line("kn_normal : ", kn_normal_2_)
      .line("numberOfNeighbours : ", number_of_neighbours)
      .line("radius : ", radius_)
      .line("smoothnessThreshold : ", smoothness)
      .line("curvatureThreshold : ", curvature)
      .line("rgbThreshold : ", rgb)
      .line("distanceThreshold_XY : ", distance_xy)
      .line("method : ", method);
  kn_normal_2 = kn_normal_2_;
  numberOfNeighbours = number_of_neighbours;
  radius = radius_;
  smoothnessThreshold = smoothness;
  curvatureThreshold = curvature;
  rgbThreshold = rgb;
  distanceThreshold_XY = distance_xy;
  method_1 = method;
  smoothList = smooth_list;
  steps = steps_;
}

// Also unchecked here. isJudgePileState requires both lists to have the same length, at least two
// entries, and strictly descending cutoffs.
void SoftPackSegment::setJudgePileState(const std::vector<float>& cutoff_smooth, const std::vector<float>& step_cut,
                                        float iou_t_0, float iou_t_1, float strat, float diff_z_t, float deep_t) {
  Echo(printParams, "<setJudgePileState>")
      .line("cutoffSmooth : ", cutoff_smooth)
      .line("step_cutoff : ", step_cut)
      .line("iou_T_0 : ", iou_t_0)
      .line("iou_T_1 : ", iou_t_1)
      .line("stratification : ", strat)
      .line("diff_z_T : ", diff_z_t)
      .line("deep_T : ", deep_t);
  cutoffSmooth = cutoff_smooth;
  step_cutoff = step_cut;
  iou_T_0 = iou_t_0;
  iou_T_1 = iou_t_1;
  stratification = strat;
  diff_z_T = diff_z_t;
  deep_T = deep_t;
}

// Method 0 grows along the scene axes, method 1 along an oriented box. A negative width or height
// scale asks applyExpand for automatic growth, while zero or more is a fixed fraction per side.
void SoftPackSegment::setExpand(int method, float deep, float width, float height, float angle, float aspect) {
  Echo(printParams, "<setExpand>")
      .line("method_2 : ", method)
      .line("deep_scale : ", deep)
      .line("width_scale : ", width)
      .line("height_scale : ", height)
      .line("angleThreshold : ", angle)
      .line("aspect_T : ", aspect);
  method_2 = method;
  deep_scale = deep;
  width_scale = width;
  height_scale = height;
  angleThreshold_2 = angle;
  aspect_T = aspect;
}

// Sets the tunable values back to their defaults. sampleDistance is not among them and keeps its
// value.
void SoftPackSegment::restoreDefault() {
  minz_cut_1 = 0.f;
  minz_cut_2 = 0.f;
  pilePrior = -1;
  smoothFolds = false;
  nr_k = 50;
  stddev_mult = 3.0f;
  kn_normal_1 = 20;
  angleThreshold = 45.f;
  showCloud = false;
  // Has to come before the setters called below, which would otherwise echo the defaults.
  printParams = false;
  minSize = 400;
  maxSize = 1020;
  tolerance_1 = -1.f;
  length_1 = 760.f;
  length_2 = 460.f;
  scale_short = -1.f;
  minWidth = maxWidth = minHeight = maxHeight = -1.f;
  // The lists make isFindBest run from 5 to 3.5 degrees in steps of 0.5 and then down to 0.5 in
  // steps of 0.15.
  setRegionGrowing(20, 25, -1.0f, 8.0f, 0.2f, 255, 30.0f, 1, {5.0f, 3.5f, 0.5f}, {0.5f, 0.15f});
  tolerance_2 = -1.f;
  percentage_T = 0.85f;
  stepPile = 10.f;
  setJudgePileState({6.0f, 4.0f, 2.0f}, {2.0f, 1.0f, 0.5f}, 0.2f, 0.6f, 65.0f, 200.0f, 180.0f);
  method_2 = 1;
  deep_scale = 0.05f;
  // Zero is a fixed fraction, so by default clusters do not grow in width or height; only a
  // negative value would select automatic growth.
  width_scale = 0.f;
  height_scale = 0.f;
  angleThreshold_2 = 75.f;
  aspect_T = 0.85f;
  SLOG(0) << "Para-reset to default @" << 97;
}

// Applies whichever groups are complete, from top to bottom. Malformed text throws from the
// parser, and JSON that is not an object is ignored. Within a group the values are converted
// before anything is stored, so a type error leaves that group as it was, while groups handled
// earlier keep their new values.
void SoftPackSegment::setParameter(const std::string& text) {
  const json j = json::parse(text);
  if (!j.is_object()) return;
  // Comes first so that the new setting already governs the echo of the groups that follow.
  if (hasAll(j, {"printParams"})) {
    const bool v = asBool(j["printParams"]);
    // Uses the new value, not the member: switching on is echoed at once, and switching off prints
    // nothing.
    Echo e(v, "<setPrintParams>");
    e.line("printParams : ", v);
    printParams = v;
  }
  if (hasAll(j, {"sampleDistance"})) {
    const float v = asFloat(j["sampleDistance"]);
    Echo(printParams, "<setSampleDistance>").line("leafSize : ", v);
    sampleDistance = v;
  }
  if (hasAll(j, {"minSize", "maxSize"})) {
    const int lo = asInt(j["minSize"]), hi = asInt(j["maxSize"]);
    {
      // The extra scope ends the echo, with its blank line, before the values are stored and
      // logged.
      Echo e(printParams, "<setMinMaxSize>");
      if (printParams) std::cout << "(" << lo << ", " << hi << ")\n";
    }
    minSize = lo;
    maxSize = hi;
    SLOG(0) << "min and max size=" << minSize << ", " << maxSize;
  }
  if (hasAll(j, {"length_1", "length_2", "scale_short"})) {
    const float a = asFloat(j["length_1"]), b = asFloat(j["length_2"]), c = asFloat(j["scale_short"]);
    Echo(printParams, "<setSizeReference>").line("length_1 : ", a).line("length_2 : ", b).line("scale_short : ", c);
    length_1 = a;
    length_2 = b;
    scale_short = c;
  }
  if (hasAll(j, {"minz_cut_1", "minz_cut_2"})) {
    const float a = asFloat(j["minz_cut_1"]), b = asFloat(j["minz_cut_2"]);
    Echo(printParams, "<setCurveMaximum>").line("minz_cut_1 : ", a).line("minz_cut_2 : ", b);
    minz_cut_1 = a;
    minz_cut_2 = b;
  }
  // True maps to 0, the value that enables the pile layout test, and false to -1.
  if (hasAll(j, {"usePilePrior"})) setPilePrior(asBool(j["usePilePrior"]) ? 0 : -1);
  if (hasAll(j, {"smoothFolds"})) {
    const bool v = asBool(j["smoothFolds"]);
    Echo(printParams, "<setSmoothFolds>").line("smoothFolds : ", v);
    smoothFolds = v;
  }
  if (hasAll(j, {"showCloud"})) {
    const bool v = asBool(j["showCloud"]);
    Echo(printParams, "<setShowCloud>").line("showCloud : ", v);
    showCloud = v;
  }
  if (hasAll(j, {"nr_k", "stddev_mult"})) {
    const int k = asInt(j["nr_k"]);
    const float m = asFloat(j["stddev_mult"]);
    Echo(printParams, "<setStatisticalOutlierRemoval>").line("nr_k : ", k).line("stddev_mult : ", m);
    nr_k = k;
    stddev_mult = m;
  }
  if (hasAll(j, {"tolerance_1"})) {
    const float v = asFloat(j["tolerance_1"]);
    Echo(printParams, "<setEuclideanCluster>").line("tolerance : ", v);
    tolerance_1 = v;
  }
  if (hasAll(j, {"kn_normal_1", "angleThreshold"})) {
    const int k = asInt(j["kn_normal_1"]);
    const float a = asFloat(j["angleThreshold"]);
    Echo(printParams, "<setNormalFilter>").line("kn_normal : ", k).line("angleThreshold : ", a);
    kn_normal_1 = k;
    angleThreshold = a;
  }
  if (hasAll(j, {"minWidth", "maxWidth", "minHeight", "maxHeight"}))
    setGeometricConstraints(asFloat(j["minWidth"]), asFloat(j["maxWidth"]), asFloat(j["minHeight"]),
                            asFloat(j["maxHeight"]));
  if (hasAll(j, {"kn_normal_2", "numberOfNeighbours", "radius", "smoothnessThreshold", "curvatureThreshold",
                 "rgbThreshold", "distanceThreshold_XY", "method_1", "smoothList", "steps"})) {
    // Scalars and lists are converted in full before the setter runs, so a bad list cannot leave
    // half of the group changed.
    const int kn = asInt(j["kn_normal_2"]), nb = asInt(j["numberOfNeighbours"]);
    const float r = asFloat(j["radius"]), sm = asFloat(j["smoothnessThreshold"]), cu = asFloat(j["curvatureThreshold"]);
    const int rgb = asInt(j["rgbThreshold"]);
    const float dxy = asFloat(j["distanceThreshold_XY"]);
    const int m = asInt(j["method_1"]);
    const std::vector<float> sl = asList(j["smoothList"]), st = asList(j["steps"]);
    setRegionGrowing(kn, nb, r, sm, cu, rgb, dxy, m, sl, st);
  }
  if (hasAll(j, {"tolerance_2", "percentage_T", "stepPile"})) {
    const float t = asFloat(j["tolerance_2"]), p = asFloat(j["percentage_T"]), s = asFloat(j["stepPile"]);
    Echo(printParams, "<setGetPile>").line("tolerance : ", t).line("percentage_T : ", p).line("stepPile : ", s);
    tolerance_2 = t;
    percentage_T = p;
    stepPile = s;
  }
  if (hasAll(j, {"stratification", "iou_T_0", "iou_T_1", "diff_z_T", "deep_T", "cutoffSmooth", "step_cutoff"})) {
    const float strat = asFloat(j["stratification"]), i0 = asFloat(j["iou_T_0"]), i1 = asFloat(j["iou_T_1"]),
                dz = asFloat(j["diff_z_T"]), deep = asFloat(j["deep_T"]);
    const std::vector<float> cs = asList(j["cutoffSmooth"]), sc = asList(j["step_cutoff"]);
    setJudgePileState(cs, sc, i0, i1, strat, dz, deep);
  }
  if (hasAll(j, {"method_2", "deep_scale", "width_scale", "height_scale", "angleThreshold_2", "aspect_T"})) {
    const int m = asInt(j["method_2"]);
    const float d = asFloat(j["deep_scale"]), w = asFloat(j["width_scale"]), h = asFloat(j["height_scale"]),
                a = asFloat(j["angleThreshold_2"]), asp = asFloat(j["aspect_T"]);
    setExpand(m, d, w, h, a, asp);
  }
}

// Prepares a pile-state run and tells whether the settings allow one. The layer records are
// cleared and recording is switched on even when the answer is false, so getMask stores its masks
// from here on.
bool SoftPackSegment::isJudgePileState() {
  layerMasks.clear();
  layerAreas.clear();
  topLayerIds.clear();
  otherLayerIds.clear();
  recordLayers = true;
  if (pilePrior != 0 || cutoffSmooth.size() < 2 || step_cutoff.size() != cutoffSmooth.size()) return false;
  // updateSmooth takes the first cutoff below the angle, which works only on a strictly descending
  // list. The negated test rejects NaN as well.
  for (size_t i = 1; i < cutoffSmooth.size(); ++i)
    if (!(cutoffSmooth[i] < cutoffSmooth[i - 1])) return false;
  return true;
}

// Gives the next, smaller angle by subtracting the step of the first cutoff below s, or -1 when
// none is left. With cutoffs 6, 4, 2 and steps 2, 1, 0.5, a start at 8 runs 6, 5, 4, 3.5, 3, 2.5,
// 2 and then -1.
float SoftPackSegment::updateSmooth(float s) const {
  // The strict comparison matters at a cutoff itself: at s = 6 the entry 6 no longer applies, and
  // the step belonging to 4 is used.
  for (size_t i = 0; i < cutoffSmooth.size() && i < step_cutoff.size(); ++i)
    if (cutoffSmooth[i] < s) return s - step_cutoff[i];
  return -1.0f;
}

// Expands smoothList and steps into the descending list of angles to try, where steps[i] covers
// the stretch from entry i to entry i + 1. An invalid setting returns false with `values` empty,
// because the list is filled only after the checks have passed.
bool SoftPackSegment::isFindBest(std::vector<float>& values) const {
  values.clear();
  const size_t m = smoothList.size();
  if (m < 2 || steps.size() + 1 != m) return false;
  for (size_t i = 0; i < m; ++i) {
    if (!(smoothList[i] > 0.f)) return false;
    if (i > 0 && !(smoothList[i] < smoothList[i - 1])) return false;
  }
  // The schedule is meant to tighten the growth, so it may not start at a wider angle than the
  // configured threshold. NaN fails here too.
  if (!(smoothList[0] <= smoothnessThreshold)) return false;
  for (float s : steps)
    if (!(s > 0.f)) return false;
  // Integers of 1/10000 degree, counted in 64 bits. Angles beyond a full
  // turn, or a schedule of more than 100000 angles, are not a schedule.
  for (float v : smoothList)
    if (!(v <= 360.f)) return false;
  // Whole units keep repeated subtraction exact. In floats, steps of 0.15 would drift and might
  // miss the lower bound or produce near-duplicates.
  const auto units = [](float v) { return static_cast<std::int64_t>(std::llround(static_cast<double>(v) * 10000.0)); };
  std::vector<std::int64_t> grid;
  for (size_t i = 0; i + 1 < m; ++i) {
    const std::int64_t lo = units(smoothList[i + 1]), step = units(steps[i]);
    // A step below half a unit rounds to 0 and would never leave the loop below.
    if (step <= 0 || (units(smoothList[i]) - lo) / step > 100000) return false;
    std::int64_t v = units(smoothList[i]);
    bool any = false;
    std::int64_t last = 0;
    for (; v >= lo; v -= step) {
      grid.push_back(v);
      last = v;
      any = true;
    }
    // Closes a stretch that its step does not divide evenly: 5 to 3.5 by 0.4 gives 5, 4.6, 4.2,
    // 3.8, and 3.5 is then added.
    if (any && last > lo) grid.push_back(lo);
  }
  // The threshold angle is the one regrowSubset already uses, so trying it again would bring
  // nothing new.
  if (!grid.empty() && grid.front() == units(smoothnessThreshold)) grid.erase(grid.begin());
  // A bound shared by two stretches appears twice in a row. With the default lists 3.5 ends the
  // first and starts the second, and 24 angles remain.
  grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
  for (std::int64_t v : grid) values.push_back(static_cast<float>(static_cast<double>(v) / 10000.0));
  if (!values.empty() &&
      std::abs(static_cast<double>(values.front()) - static_cast<double>(smoothnessThreshold)) < 1e-6)
    values.erase(values.begin());
  return true;
}

// Checks upper limits only: number of points, longer side and shorter side, each inclusive. A null
// or empty cluster measures 0 by 0 and so passes whenever the limits are not negative, which is
// why callers test the minimum size themselves. The sizes are written to `width` and `height` even
// when the check fails.
bool SoftPackSegment::cluster_isOK(const std::string& name, const std::shared_ptr<pcl::PointIndices>& cluster,
                                   float& width, float& height) const {
  // A named list, so that the reference below has something to refer to when the cluster is null.
  const std::vector<int> empty;
  const std::vector<int>& idx = cluster ? cluster->indices : empty;
  width = height = 0.f;
  // Any method but 0 measures the smallest rotated rectangle in the XY plane; 0 measures along the
  // scene axes, where a bag lying diagonally looks larger than it is.
  if (method_1 != 0) {
    std::vector<cv::Point2f> xy;
    xy.reserve(idx.size());
    for (int i : idx) {
      const auto& p = segCloud->points.at(static_cast<size_t>(i));
      xy.emplace_back(p.x, p.y);
    }
    if (!xy.empty()) {
      const cv::RotatedRect r = cv::minAreaRect(xy);
      width = r.size.width;
      height = r.size.height;
    }
  } else if (!idx.empty()) {
    Eigen::Vector3f lo, hi;
    torVan::getMinMax3D(*segCloud, lo, hi, idx);
    width = hi.x() - lo.x();
    height = hi.y() - lo.y();
  }
  // Width is the longer side from here on, whatever order the rectangle came in: 460 by 760 is
  // reported as 760 by 460. splitOversized relies on this order.
  if (width < height) std::swap(width, height);
  // The count is cast to a signed type so that a negative maxSize is compared as negative and not
  // as a huge unsigned number.
  const bool ok = static_cast<long long>(idx.size()) <= maxSize && width <= maxWidthLimit && height <= maxHeightLimit;
  if (printParams) {
    // Fixed notation and precision persist on std::cout, so they are saved and put back for later
    // output.
    const auto flags = std::cout.flags();
    const auto prec = std::cout.precision();
    std::cout << std::setw(16) << std::right << name << " ---> "
              << "points : " << std::setw(5) << idx.size() << " , "
              << "width : " << std::setw(8) << std::fixed << std::setprecision(3) << width << " , "
              << "height : " << std::setw(8) << height << " ---> " << (ok ? "ok" : "ng") << "\n";
    std::cout.flags(flags);
    std::cout.precision(prec);
  }
  return ok;
}

// Filters a range of clusters, each judged only by its own points. Ranges may run on several
// threads, which works because an iteration writes nothing but its own cluster and the scene cloud
// is only read.
void SoftPackSegment::statisticalFilterRange(std::vector<pcl::PointIndices>& clusters, const cv::Range& range) const {
  for (int i = range.start; i < range.end; ++i) {
    auto& c = clusters[static_cast<size_t>(i)];
    auto copy = std::make_shared<pcl::PointIndices>(c);
    auto sub = std::make_shared<Cloud>(torVan::extractPointCloud(segCloud, copy, false));
    std::vector<int> kept;
    torVan::parallel_statisticalFilter(sub, nr_k, 3.0f, kept, {});
    std::vector<int> out;
    out.reserve(kept.size());
    // The filter reports positions within the extracted cloud. They are mapped back to scene
    // indices, which relies on the extraction keeping the order of `copy`.
    for (int k : kept) out.push_back(copy->indices.at(static_cast<size_t>(k)));
    c.indices.swap(out);
  }
}

// Returns only when all ranges are done, so callers can use the clusters straight away.
void SoftPackSegment::statisticalFilter(std::vector<pcl::PointIndices>& clusters) {
  if (clusters.empty()) return;
  cv::parallel_for_(cv::Range(0, static_cast<int>(clusters.size())),
                    [&](const cv::Range& r) { statisticalFilterRange(clusters, r); });
}

// Draws the cluster's outer outline, filled, on a canvas that spans the whole pile at one pixel
// per unit, so that masks of different clusters and the layouts share one frame. Returns false
// when there is no outline or the canvas size is out of bounds.
bool SoftPackSegment::getMask(const pcl::PointIndices& cluster, cv::Mat& mask, int& area) {
  mask = cv::Mat();
  area = 0;
  auto copy = std::make_shared<pcl::PointIndices>(cluster);
  torVan::ProjectToPlane projector(1.0f / sampleDistance, maskMargin, 0.0f);
  projector.close_size = 3;
  projector.close_iterations = 1;
  cv::Mat projected;
  projector.project(segCloud, projected, copy);
  std::vector<std::vector<cv::Point>> contours;
  if (!projected.empty()) cv::findContours(projected, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  if (contours.empty()) {
    std::cout << "getMask return false because contoursOuter.empty()" << std::endl;
    return false;
  }
  // Ranked by the number of outline points, not by enclosed area; only the first outline is drawn.
  std::sort(contours.begin(), contours.end(),
            [](const std::vector<cv::Point>& a, const std::vector<cv::Point>& b) { return a.size() > b.size(); });
  const float ox = projector.origin_x, oy = projector.origin_y;
  const float border = static_cast<float>(maskMargin);
  const float minx = pileMin.x, miny = pileMin.y;
  std::vector<cv::Point> moved;
  moved.reserve(contours[0].size());
  for (const auto& p : contours[0]) {
    // Undoes the projection (remove the border, scale, add the origin), then shifts into the pile
    // canvas. With border 4, sampleDistance 5, origin 100 and pile minimum 50, column 14 becomes
    // 10 * 5 + 100 - 50 + 4 = 104.
    const float x = std::fma(static_cast<float>(p.x) - border, sampleDistance, ox) - minx + border;
    const float y = std::fma(static_cast<float>(p.y) - border, sampleDistance, oy) - miny + border;
    moved.emplace_back(sorbanet::toPixel(x), sorbanet::toPixel(y));
  }
  // Rounding outward keeps fractional edges on the canvas: 10.4 to 99.2 with a border of 4 gives
  // 100 - 10 + 8 = 98 rows.
  const int rows = static_cast<int>(std::ceil(pileMax.y) - std::floor(pileMin.y) + 2.f * border);
  const int cols = static_cast<int>(std::ceil(pileMax.x) - std::floor(pileMin.x) + 2.f * border);
  // Stops an unset or runaway pile extent from requesting an empty or enormous image; `mask` then
  // stays empty.
  if (rows <= 0 || cols <= 0 || rows > 65536 || cols > 65536) return false;
  mask = cv::Mat::zeros(rows, cols, CV_8UC1);
  cv::drawContours(mask, std::vector<std::vector<cv::Point>>{moved}, 0, cv::Scalar(maskValue), -1, cv::LINE_8);
  // Counted on the filled drawing, so holes inside the outline are part of the area.
  area = cv::countNonZero(mask);
  if (recordLayers) {
    // cv::Mat shares its pixels, so the stored mask and the caller's are the same image; writing
    // to one changes the other. Mask and area are pushed together to keep their numbering equal.
    layerMasks.push_back(mask);
    layerAreas.push_back(area);
  }
  return true;
}

// Builds an ideal bag layout inside a border of b pixels. Mode 0 has five bags, a row of three and
// a row of two; mode 1 has four bags around a centre. `flag` selects the mirrored arrangement.
// Other modes return -1 with a blank layout and no rectangles.
int SoftPackSegment::getMaskRect(cv::Mat& layout, std::vector<cv::Rect>& rects, int rows, int cols, int b, float ratio,
                                 int mode, int flag) {
  rects.clear();
  layout = cv::Mat::zeros(std::max(rows, 0), std::max(cols, 0), CV_8UC1);
  const int W = cols - 2 * b, H = rows - 2 * b;
  if (mode == 0) {
    const int third = W / 3, half = W / 2;
    // The two rows share the height: H = 1000 with ratio 0.4 gives 400 for the row of two and 600
    // for the row of three. Taking s as the remainder avoids a rounding gap between them.
    const int t = static_cast<int>(static_cast<float>(H) * ratio), s = H - t;
    if (flag == 0)
      rects = {{b, b, third, s},
               {b + third, b, third, s},
               {b + 2 * third, b, third, s},
               {b, b + s, half, t},
               {b + half, b + s, half, t}};
    else
      rects = {{b, b, half, t},
               {b + half, b, half, t},
               {b, b + t, third, s},
               {b + third, b + t, third, s},
               {b + 2 * third, b + t, third, s}};
  } else if (mode == 1) {
    // With W = H = 1000 and ratio 0.4, the bags measure 400 by 600 and 600 by 400 in turn and
    // leave a 200 by 200 gap in the middle.
    const int wr = static_cast<int>(static_cast<float>(W) * ratio), wl = W - wr;
    const int hr = static_cast<int>(static_cast<float>(H) * ratio), hl = H - hr;
    if (flag == 0)
      rects = {{b, b, wr, hl}, {b + wr, b, wl, hr}, {b + wl, b + hr, wr, hl}, {b, b + hl, wl, hr}};
    else
      rects = {{b, b, wl, hr}, {b + wl, b, wr, hl}, {b + wr, b + hl, wl, hr}, {b, b + hr, wr, hl}};
  } else {
    return -1;
  }
  // Each bag gets its own grey value, 30, 40, 50 and so on. getIous depends on the same formula to
  // tell the bags apart.
  for (size_t i = 0; i < rects.size(); ++i)
    if (!layout.empty())
      cv::rectangle(layout, rects[i], cv::Scalar(30 + 10 * static_cast<int>(i)), cv::FILLED, cv::LINE_8);
  return 0;
}

// Scores how well the mask fits each bag of a layout and returns the mean of the scores above
// iou_T_0. The layout is overwritten by the sum of both images, so it needs to be freshly drawn
// for every call.
float SoftPackSegment::getIous(const cv::Mat& mask, const std::vector<cv::Rect>& rects, cv::Mat& layout,
                               std::vector<float>& ious, int area, bool keep_all) const {
  ious.clear();
  // cv::add saturates at 255 on 8-bit images. maskValue plus the highest grey, 70 for five bags,
  // has to stay within that, or different bags would end up with the same value.
  if (mask.size() == layout.size() && mask.type() == layout.type()) cv::add(mask, layout, layout);
  float sum = 0.f;
  int count = 0;
  for (size_t i = 0; i < rects.size(); ++i) {
    const float want = static_cast<float>(30 + 10 * static_cast<int>(i)) + maskValue;
    // Clipped to the image, because OpenCV throws on a region that reaches outside it.
    const cv::Rect r = rects[i] & cv::Rect(0, 0, layout.cols, layout.rows);
    const int c = r.area() > 0 ? cv::countNonZero(layout(r) == want) : 0;
    // Divides by the smaller of the two areas, not the union, so a small mask lying fully inside
    // one bag can still reach 1. Mask 2000, bag 3000 and overlap 1500 give 0.75.
    const int denom = std::min(area, rects[i].width * rects[i].height);
    const float score = denom > 0 ? static_cast<float>(c) / static_cast<float>(denom) : 0.f;
    ious.push_back(score);
    if (score > iou_T_0) {
      ++count;
      sum += score;
    }
  }
  const float mean = count > 0 ? sum / static_cast<float>(count) : 0.f;
  if (keep_all) return mean;
  // A mask that hits every bag of the layout says nothing about the arrangement, so it scores 0
  // unless `keep_all` is set.
  return count < static_cast<int>(rects.size()) ? mean : 0.f;
}

// Compares one cluster with a layout and its mirror image. Returns 0 or 1 for the better fit, and
// -1 when there is no mask or no clear winner. With pilePrior at -1 there are no rectangles, both
// scores are 0 and the result is -1.
int SoftPackSegment::judgePileState_core(const pcl::PointIndices& cluster) {
  cv::Mat mask;
  int area = 0;
  if (!getMask(cluster, mask, area)) return -1;
  cv::Mat la, lb;
  std::vector<cv::Rect> ra, rb;
  // Each arrangement needs its own layout image, since getIous adds the mask into it.
  getMaskRect(la, ra, mask.rows, mask.cols, 4, shortSideRatio, pilePrior, 0);
  getMaskRect(lb, rb, mask.rows, mask.cols, 4, shortSideRatio, pilePrior, 1);
  std::vector<float> sa, sb;
  const float a = getIous(mask, ra, la, sa, area, false);
  const float b = getIous(mask, rb, lb, sb, area, false);
  int state = -1;
  // The winner must beat iou_T_1 and lead by more than 0.15. With iou_T_1 at 0.6, scores of 0.80
  // and 0.50 decide for the first, while 0.80 and 0.70 stay undecided.
  if (a > b && a > iou_T_1 && std::abs(a - b) > 0.15f)
    state = 0;
  else if (b > a && b > iou_T_1 && std::abs(a - b) > 0.15f)
    state = 1;
  const auto flags = std::cout.flags();
  const auto prec = std::cout.precision();
  std::cout << std::fixed << std::setprecision(3) << "iou_final_a : " << a << "\tiou_final_b : " << b
            << "\tpileState : " << state << "\n";
  std::cout.flags(flags);
  std::cout.precision(prec);
  return state;
}
