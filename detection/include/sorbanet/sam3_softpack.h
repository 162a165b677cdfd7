// Soft-pack (bag) detector over the SAM3 segmentation service.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ovapp3d/PipelineDetector.h"
#include "sorbanet/downsampling.h"

// Declares a bag detector that owns a client for a segmentation service, a connection thread and
// the bags it finds. The detection, robot and render steps take no arguments, so they hand their
// bags on through the member lists. Both service classes are only declared here, which spares
// includers the client's headers.
class SAM3ThriftClient;
class SAM3Result;

class SORBANET_API Sam3Softpack : public PipelineDetector {
 public:
  struct BagBase {
    // Eigen leaves a new transform uninitialised, so the identity default keeps a bag without a
    // pose well defined.
    Eigen::Affine3f pose = Eigen::Affine3f::Identity();
    cv::Size2f size{0.f, 0.f};  // length, width (mm)
    float fill_rate = 0.f;
    cv::RotatedRect rect{cv::Point2f(0.f, 0.f), cv::Size2f(0.f, 0.f), 0.f};
    cv::Point2f center{0.f, 0.f};
    cv::Point2f axis_point1{0.f, 0.f};
    cv::Point2f axis_point2{0.f, 0.f};
    std::vector<cv::Point> contour;
    int index = 0;
  };

  Sam3Softpack();
  ~Sam3Softpack();

  void updatePara(const std::string& json) override;
  void run() override;
  void connectToServer(std::string host, int port);

  void detect_2D();
  void processMaskByScore(std::vector<BagBase>& bags, std::vector<SAM3Result> results);
  int checkValidContour(const cv::Mat& mask, std::vector<cv::Point>& contour, float& fill_rate);
  static cv::Point3f getPoint3D1(const cv::Mat& xyz, cv::Point2f p, int radius);
  static double calcRotatedRectIOU(const cv::RotatedRect& a, const cv::RotatedRect& b);
  int bagRefine(BagBase& bag, cv::Size image_size, int id);
  void processRobots();
  bool runSaftyCheck();
  void renderResult();

  // A shared_ptr fixes its deleter when the object is created, so the forward declaration is
  // enough here.
  std::shared_ptr<SAM3ThriftClient> thrift_client_;
  std::string host_ = "localhost";
  // Atomic flags can be read and written while connect_thread_ runs, without a lock.
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_connect_{false};
  // Destroying or assigning over a std::thread that is still joinable ends the program, so join it
  // first.
  std::thread connect_thread_;
  std::string prompt_words_ = "bag";
  float max_size_ratio_ = 0.81f;
  float min_size_ratio_ = 0.52f;
  float fill_rate_thr_ = 0.8f;
  cv::Vec2f length_limit_{480.f, 720.f};
  cv::Vec2f width_limit_{320.f, 480.f};
  int sort_method_ = 0;
  bool output_all_ = false;
  bool show_irregular_ = true;
  Eigen::Matrix4f transf_matrix_ = Eigen::Matrix4f::Identity();
  Eigen::Matrix4f tool_matrix_ = Eigen::Matrix4f::Identity();
  bool multi_outputs_ = true;
  bool only_rz_ = false;
  float level_height_ = 101.0f;
  int safe_distance_ = 65;
  bool detect_occlusion_ = true;
  std::vector<BagBase> bags_;
  std::vector<BagBase> below_bags_;
  std::vector<BagBase> irregular_clusters_;
  int bag_total_ = 0;
};
