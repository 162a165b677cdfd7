// Pure 3-D segmenter of a pile of soft packs: one cluster of point indices
// per bag. Lengths are millimetres, angles degrees, sizes point counts.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <opencv2/core.hpp>

namespace torVan {
class RegionGrowing;
struct OBB;
}  // namespace torVan

// The pile as a whole: box centre and size, the angle of its minimum-area
// rectangle folded into [-45, 45], and the arrangement state of its first
// layer (0 or 1, -1 undecided, -2 deep pile given up).
struct Pile {
  float centerX = 0.f;
  float centerY = 0.f;
  float sizeX = 0.f;
  float sizeY = 0.f;
  int state = -1;
  float angle = 0.f;
};

class SoftPackSegment {
 public:
  using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
  using CloudPtr = std::shared_ptr<Cloud>;

  SoftPackSegment();
  ~SoftPackSegment();

  // Applies the JSON parameter text group by group. Syntax and type errors
  // leave as the JSON library's exceptions (groups before the failing one
  // stay applied).
  void setParameter(const std::string& json);
  int setPilePrior(int prior);
  void setGeometricConstraints(float min_width, float max_width, float min_height, float max_height);
  void setRegionGrowing(int kn_normal_2, int number_of_neighbours, float radius, float smoothness_threshold,
                        float curvature_threshold, int rgb_threshold, float distance_threshold_xy, int method_1,
                        const std::vector<float>& smooth_list, const std::vector<float>& steps);
  void setJudgePileState(const std::vector<float>& cutoff_smooth, const std::vector<float>& step_cutoff, float iou_t_0,
                         float iou_t_1, float stratification, float diff_z_t, float deep_t);
  void setExpand(int method_2, float deep_scale, float width_scale, float height_scale, float angle_threshold_2,
                 float aspect_t);
  // Every parameter but sampleDistance back to its default.
  void restoreDefault();

  // The frame's segmentation: 0, or -1 (no input), -3 (too few points after
  // clustering), -4 (too few upright normals), -5 (no region).
  int coarseSegment(const CloudPtr& scene, Cloud& out_cloud, std::vector<pcl::PointIndices>& clusters, Pile& pile);
  // Splits every cluster into its Euclidean parts (tolerance 2.5 x
  // sampleDistance, at least minSize points), smallest first.
  void euclideanCluster(std::vector<pcl::PointIndices>& clusters);
  // Statistical outlier removal inside every cluster, in parallel.
  void statisticalFilter(std::vector<pcl::PointIndices>& clusters);
  void statisticalFilterRange(std::vector<pcl::PointIndices>& clusters, const cv::Range& range) const;
  Pile getPile(const std::vector<pcl::PointIndices>& clusters);
  void segmentWithPrior(std::vector<pcl::PointIndices>& clusters, Pile& pile);
  int judgePileState(const std::vector<pcl::PointIndices>& clusters);

  // Refinement of the region clusters into bag clusters (appended to
  // `clusters`); `clusters_rg` serves as the work queue.
  void iterativeOptimization(const std::vector<float>& smoothValues, int state,
                             std::vector<pcl::PointIndices>& clusters_rg, std::vector<pcl::PointIndices>& clusters);
  // Depth (mm, negative below the line) of the middle of the height profile
  // of the points, binned along y after turning them by `angle` degrees
  // about z; FLT_MAX when the profile has no defined middle minimum.
  float discreteCurve(const std::shared_ptr<pcl::PointIndices>& indices, float angle);
  void cutX_h(const pcl::PointIndices& cluster, std::vector<pcl::PointIndices>& out);
  void cutX_v(const pcl::PointIndices& cluster, std::vector<pcl::PointIndices>& out, const std::vector<float>& scores,
              int row);
  void fusion(std::vector<pcl::PointIndices>& clusters, int state, int band);
  void updateClusters_rg(std::vector<pcl::PointIndices>& clusters, int state);
  void modify_V(const std::vector<pcl::PointIndices>& in, std::vector<pcl::PointIndices>& out, float depth, int state);
  void applyExpand(std::vector<pcl::PointIndices>& clusters);
  std::vector<int> applyExpandAABB(const CloudPtr& cloud, const Eigen::Vector3f& min_pt, const Eigen::Vector3f& max_pt,
                                   int min_size, int max_size, float tolerance, float fx, float fy, float fz,
                                   const std::shared_ptr<pcl::PointIndices>& subset) const;
  std::vector<int> applyExpandOBB(const CloudPtr& cloud, const torVan::OBB& box, int min_size, int max_size,
                                  float tolerance, float fx, float fy, float fz,
                                  const std::shared_ptr<pcl::PointIndices>& subset) const;
  // Trims the cluster to its smoothed footprint outline; the dropped
  // positions, ascending.
  std::vector<int> smothContour(pcl::PointIndices& cluster);
  void deleteMisidentification(std::vector<pcl::PointIndices>& clusters);

  bool isJudgePileState();
  float updateSmooth(float s) const;
  bool isFindBest(std::vector<float>& values) const;
  bool cluster_isOK(const std::string& name, const std::shared_ptr<pcl::PointIndices>& cluster, float& width,
                    float& height) const;
  int judgePileState_core(const pcl::PointIndices& cluster);
  bool getMask(const pcl::PointIndices& cluster, cv::Mat& mask, int& area);
  static int getMaskRect(cv::Mat& layout, std::vector<cv::Rect>& rects, int rows, int cols, int border, float ratio,
                         int mode, int flag);
  float getIous(const cv::Mat& mask, const std::vector<cv::Rect>& rects, cv::Mat& layout, std::vector<float>& ious,
                int area, bool keep_all) const;

  // Parameters (JSON keys of the same names; `usePilePrior` sets pilePrior).
  bool printParams = false;
  float sampleDistance = 20.f;
  int minSize = 400;
  int maxSize = 1020;
  float length_1 = 760.f;
  float length_2 = 460.f;
  float scale_short = -1.f;
  float minz_cut_1 = 0.f;
  float minz_cut_2 = 0.f;
  int pilePrior = -1;
  bool smoothFolds = false;
  bool showCloud = false;
  int nr_k = 50;
  float stddev_mult = 3.0f;
  float tolerance_1 = -1.f;
  int kn_normal_1 = 20;
  float angleThreshold = 45.f;
  float minWidth = -1.f;
  float maxWidth = -1.f;
  float minHeight = -1.f;
  float maxHeight = -1.f;
  int kn_normal_2 = 20;
  int numberOfNeighbours = 25;
  float radius = -1.f;
  float smoothnessThreshold = 8.f;
  float curvatureThreshold = 0.2f;
  int rgbThreshold = 255;
  float distanceThreshold_XY = 30.f;
  int method_1 = 1;
  std::vector<float> smoothList{5.f, 3.5f, 0.5f};
  std::vector<float> steps{0.5f, 0.15f};
  float tolerance_2 = -1.f;
  float percentage_T = 0.85f;
  float stepPile = 10.f;
  float stratification = 65.f;
  float iou_T_0 = 0.2f;
  float iou_T_1 = 0.6f;
  float diff_z_T = 200.f;
  float deep_T = 180.f;
  std::vector<float> cutoffSmooth{6.f, 4.f, 2.f};
  std::vector<float> step_cutoff{2.f, 1.f, 0.5f};
  int method_2 = 1;
  float deep_scale = 0.05f;
  float width_scale = 0.f;
  float height_scale = 0.f;
  float angleThreshold_2 = 75.f;
  float aspect_T = 0.85f;

  // Working state shared by the stages.
  CloudPtr segCloud;
  pcl::PointXYZRGB pileMin;
  pcl::PointXYZRGB pileMax;
  float diff_z = 0.f;
  float pileTolerance = 0.f;
  float shortSideRatio = 0.f;
  float maxWidthLimit = 0.f;
  float minWidthLimit = 0.f;
  float maxHeightLimit = 0.f;
  float minHeightLimit = 0.f;
  float expandAngle = 0.f;
  float cutTolerance = 24.f;
  float maskValue = 100.f;
  int maskMargin = 4;
  bool recordLayers = false;
  std::vector<cv::Mat> layerMasks;
  std::vector<int> layerAreas;
  std::vector<int> topLayerIds;
  std::vector<int> otherLayerIds;
  std::shared_ptr<torVan::RegionGrowing> regionGrower;
  float grow_smooth_ = 8.f;  // smoothness angle of the last region growing

 private:
  // Region growing on segCloud with the stored normals and the current
  // grower settings.
  std::vector<pcl::PointIndices> growRegions();
  // Region growing on an index subset with the first growing's settings.
  std::vector<pcl::PointIndices> regrowSubset(const std::vector<int>& subset, int min_size);
  // An oversized cluster grown again at the given angles until a piece of it
  // fits; fitting pieces join clusters, the rest is grown again into
  // clusters_rg.
  void splitOversized(const std::vector<float>& smoothValues, const std::shared_ptr<pcl::PointIndices>& current,
                      std::vector<pcl::PointIndices>& clusters_rg, std::vector<pcl::PointIndices>& clusters, float& w,
                      float& h);
  // The scene thinned, filtered and clustered into work; segCloud is work
  // (one point per x-y cell with smoothFolds). 0, or -3 when too few remain.
  int prepareSegCloud(const CloudPtr& scene, const CloudPtr& work);
  // Limits derived from the bag sizes where their own values are unset.
  void deriveLimits();
  // segCloud's upright points grown into regions; back_map maps their
  // indices to the points before the upright filter. 0, -4 or -5.
  int growUprightRegions(std::vector<int>& back_map, std::vector<pcl::PointIndices>& regions);
  // Cluster indices back onto work's points.
  void mapClustersToWork(std::vector<pcl::PointIndices>& clusters, const std::vector<int>& back_map,
                         const CloudPtr& work);
  // Points near no cluster's centre but one join that cluster.
  void attachNearCentres(const std::vector<int>& all, std::vector<pcl::PointIndices>& clusters_rg,
                         std::vector<pcl::PointIndices>& clusters);
  std::shared_ptr<pcl::PointCloud<pcl::Normal>> grow_normals_;
};
