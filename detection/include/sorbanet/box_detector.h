// Box detector over the SAM3 segmentation service.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ovapp3d/PipelineDetector.h"
#include "sorbanet/downsampling.h"

// Declares a detector that gets masks from a segmentation service through a Thrift client and
// turns them into boxes with a pose, a size and an image outline. The mask steps pass a caller's
// box list along by reference, while images, limits and connection state are shared through the
// object's fields. The client and result types are only forward declared, so including this header
// does not pull in the Thrift ones.
class SAM3ThriftClient;
class SAM3Result;

class SORBANET_API BoxDetector : public PipelineDetector {
 public:
  struct BoxBase {
    Eigen::Affine3f pose = Eigen::Affine3f::Identity();
    cv::Size2f size{0.f, 0.f};
    cv::RotatedRect rect{cv::Point2f(0.f, 0.f), cv::Size2f(0.f, 0.f), 0.f};
    cv::Point2f center{0.f, 0.f};
    cv::Point2f axis_point1{0.f, 0.f};
    cv::Point2f axis_point2{0.f, 0.f};
    std::vector<cv::Point> contour;
    int index = 0;
    float top_z = 0.f;
  };
  // Copies share the points through cloud, so a change made through one copy shows in the others.
  struct HalfCloud {
    std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> cloud;
    Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
    cv::RotatedRect rect;
    cv::Size2f size;
    int id = 0;
  };

  BoxDetector();
  BoxDetector(const std::string& venv_path, const std::string& checkpoint_path);
  ~BoxDetector();

  void updatePara(const std::string& json) override;
  void run() override;

  void initModel(const std::string& venv_path, const std::string& checkpoint_path);
  void connectToServer();

  void detect2DWithSam3();
  // Takes its own copy of the results; a caller needs the full SAM3Result definition to pass them.
  void processMaskByScore(std::vector<BoxBase>& boxes, std::vector<SAM3Result> results);
  int checkValidContour(const cv::Mat& mask, std::vector<cv::Point>& contour);
  static cv::Point3f getPoint3D1(const cv::Mat& xyz, cv::Point2f p, int r);
  bool runSaftyCheck();
  void renderResult();
  int boxRefine(BoxBase& box, cv::Size image_size, int idx, bool relaxed);
  void safeAddBox(std::vector<BoxBase>& boxes, BoxBase& box);
  void filterHalfBox(std::vector<BoxBase>& boxes, std::vector<HalfCloud>& halves);
  void mergeGroup(const std::vector<HalfCloud>& group, std::vector<BoxBase>& boxes, bool horizontal, float expected,
                  float tolerance);
  void mergeHalfBox(std::vector<BoxBase>& boxes);
  void mergeHalfBox2(std::vector<BoxBase>& boxes);

  std::vector<BoxBase> boxes_;
  // Halves of the default standard size, 240 by 300 or 480 by 150, still reach this minimum.
  cv::Size2f min_box_size_{240.f, 145.f};
  cv::Size2f max_box_size_{800.f, 720.f};
  cv::Size2f standard_size_{480.f, 300.f};
  float layer_threshold_ = 125.0f;
  int seed_distance_ = 40;
  int total_iteration_ = 1;
  float angle_threshold_ = 30.0f;
  bool halfbox_support_ = true;
  int min_seed_count_ = 3;
  float left_edge_x_ = -9999.f;
  float right_edge_x_ = 9999.f;
  bool use_poisson_ = false;
  bool force_random_seed_ = false;
  float fill_rate_thr_ = 0.75f;
  // The mask steps can run without run() once this and xyz_copy_ are set, as the mask fuzz target
  // does with two images of equal size.
  cv::Mat color_copy_;
  cv::Mat xyz_copy_;
  std::vector<BoxBase> picked_boxes_;
  std::string key_words_ = "box or package or package box or whole box or complete box or box of the same size";
  std::string host_ = "localhost";
  std::string venv_path_ = "/usr/local/lib/runtime";
  std::string checkpoint_path_ = "/usr/local/lib/runtime/sam3_weight/sam3.pt";
  std::vector<HalfCloud> half_clouds_;
  std::shared_ptr<SAM3ThriftClient> thrift_client_;
  // Atomic, so connect_thread_ and the thread using the detector can share these flags without a
  // lock.
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_connect_{false};
  // Must be joined or detached before destruction, since destroying a joinable std::thread ends
  // the process.
  std::thread connect_thread_;
  bool output_all_ = true;
  int safe_distance_ = 65;
  bool detect_occlusion_ = true;
  // Set when a detection request lost the connection; the next run makes one
  // bounded attempt to connect again.
  bool service_lost_ = false;
  int reconnect_timeout_ms_ = 3000;

 private:
  bool reconnect();
  void initDefaults();
};
