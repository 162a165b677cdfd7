// Detection speed beside anchors doing the same job:
//   downsampling (1 and 4 workers)  vs pcl::VoxelGrid
//   boxRefine of a 480 x 300 face    vs NormalEstimationOMP + EuclideanClusterExtraction + SACSegmentation (LMEDS)
//   bagRefine of a 760 x 460 dome     vs the same PCL chain on its points
//   checkBag3D of the same dome       vs VoxelGrid + NormalEstimationOMP + EuclideanClusterExtraction
//   getSeedPoints, 960 x 540, spacing 60 vs a pcl::SACSegmentation RANSAC plane per seed window
//   1920 x 1080 pose correction      vs cv::transform
//   loopback detect (20 masks)       vs the same bytes over a TCP loopback connection to the same peer
//   BoxSegger seed screening, 960 x 540, pitch 48 vs a pcl::SACSegmentation plane per seed on the same points
//                                         (RANSAC, and the same job: LMedS with refined coefficients)
//   BoxSegger::boxRefine of the 480 x 300 face  vs the PCL chain above
//   DwoBoxSegment bar search on a bay  vs CropBox + StatisticalOutlierRemoval + NormalEstimationOMP +
//                                         EuclideanClusterExtraction on the same cloud
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <thread>

#include <pcl/features/normal_3d_omp.h>
#include <pcl/filters/crop_box.h>
#include <pcl/filters/statistical_outlier_removal.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/sample_consensus/method_types.h>
#include <pcl/sample_consensus/model_types.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>
#include <pcl/segmentation/sac_segmentation.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <opencv2/imgproc.hpp>

#include "box_seed_core.h"
#include "detect_helper.h"
#include "sam3_client.h"
#include "sam3_shared.h"
#include "scene_synth/scene_synth.h"
#include "sorbanet/box_detector.h"
#include "sorbanet/box_segger.h"
#include "sorbanet/dwo_box_segment.h"
#include "sorbanet/lvm_softpack.h"
#include "sorbanet/sam3_softpack.h"
#include "torvan_util/xlog.h"

namespace {

// The fixed seed gives the same points in each run, and both downsampling benchmarks share the one
// cloud. With a leaf of 10 the volume has 200 x 200 x 40 = 1.6 million cells for 300000 points, so
// most cells are empty and little is merged.
std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> cloud300k() {
  static auto c = [] {
    auto p = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> xy(-1000, 1000), z(1000, 1400);
    for (int i = 0; i < 300000; ++i) p->push_back(pcl::PointXYZ(xy(rng), xy(rng), z(rng)));
    return p;
  }();
  return c;
}

// The benchmark argument is the worker count. The cloud is fetched before the loop, so generating
// it is not timed.
void BM_Downsampling(benchmark::State& st) {
  auto in = cloud300k();
  auto out = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
  for (auto _ : st) {
    downsampling(in, out, 10.f, 10.f, 10.f, static_cast<int>(st.range(0)));
    // Using the result keeps the compiler from dropping the work; the other benchmarks do the
    // same.
    benchmark::DoNotOptimize(out->size());
  }
}
// Wall-clock time is reported because work done on other threads would be missing from the calling
// thread's CPU time. This holds for the OpenMP normals further down as well.
BENCHMARK(BM_Downsampling)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PclVoxelGrid(benchmark::State& st) {
  auto in = cloud300k();
  pcl::PointCloud<pcl::PointXYZ> out;
  pcl::VoxelGrid<pcl::PointXYZ> vg;
  // The same leaf size as the downsampling call above, so both thin the cloud on cells of equal
  // size.
  vg.setLeafSize(10.f, 10.f, 10.f);
  for (auto _ : st) {
    vg.setInputCloud(in);
    vg.filter(out);
    benchmark::DoNotOptimize(out.size());
  }
}
BENCHMARK(BM_PclVoxelGrid)->Unit(benchmark::kMillisecond)->UseRealTime();

// A rendered frame with the pixel outline of its one object. The detectors take both; the PCL
// anchors turn them into a cloud.
struct Face {
  scene_synth::Frame frame;
  std::vector<cv::Point> contour;
};
// Renders one object with its top at z 1500 and slight noise, then traces it from the label image
// instead of from a detector, so the outline does not depend on the code being measured.
Face makeFace(scene_synth::Kind kind, double length, double width, double height) {
  Face r;
  scene_synth::Scene s;
  scene_synth::Object o;
  o.kind = kind;
  o.length = length;
  o.width = width;
  o.height = height;
  o.top_z = 1500;
  o.label = 1;
  s.objects.push_back(o);
  s.noise_sigma = 0.5;
  r.frame = scene_synth::render(s);
  std::vector<std::vector<cv::Point>> cs;
  // Comparing with label 1 gives the 8-bit mask findContours needs. Only the outer outline is
  // kept, with each of its border pixels.
  cv::findContours(r.frame.labels == 1, cs, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  // at() throws if the object left no pixels, so no benchmark runs on an empty contour.
  r.contour = cs.at(0);
  return r;
}
// Rendered on first use and then shared. Callers touch it before their timed loop, which keeps the
// rendering out of the measurement.
const Face& face() {
  static Face f = makeFace(scene_synth::Kind::Cuboid, 480, 300, 200);
  return f;
}
// The same arrangement for a bag-shaped object, used by the bagRefine and checkBag3D comparisons.
const Face& dome() {
  static Face f = makeFace(scene_synth::Kind::Bag, 760, 460, 150);
  return f;
}

// The face's pixels on the grid of the given step, as a cloud.
std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>> gridCloud(const cv::Mat& xyz, const std::vector<cv::Point>& contour,
                                                          int step) {
  auto cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
  for (const auto& p : getPointsInsideContour(xyz.size(), contour, step)) {
    const cv::Vec3f v = xyz.at<cv::Vec3f>(p);
    // Pixels with z at or near zero carry no usable point and would form a false cluster at the
    // origin.
    if (v[2] > 0.1f) cloud->push_back(pcl::PointXYZ(v[0], v[1], v[2]));
  }
  return cloud;
}

// Normals, Euclidean clusters and (with plane) an LMEDS plane, as PCL does them.
size_t pclChain(const std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>>& cloud, float tolerance, int min_size,
                bool plane) {
  // The normals are not passed on to the clustering or the plane fit; they add the cost of that
  // stage to the chain.
  pcl::NormalEstimationOMP<pcl::PointXYZ, pcl::Normal> ne;
  pcl::PointCloud<pcl::Normal> normals;
  ne.setInputCloud(cloud);
  ne.setKSearch(24);
  ne.compute(normals);
  auto tree = std::make_shared<pcl::search::KdTree<pcl::PointXYZ>>();
  tree->setInputCloud(cloud);
  std::vector<pcl::PointIndices> clusters;
  pcl::EuclideanClusterExtraction<pcl::PointXYZ> ec;
  ec.setClusterTolerance(tolerance);
  ec.setMinClusterSize(min_size);
  // The cloud size as upper limit means no cluster is dropped for being too large.
  ec.setMaxClusterSize(static_cast<int>(cloud->size()));
  ec.setSearchMethod(tree);
  ec.setInputCloud(cloud);
  ec.extract(clusters);
  // The returned number only gives the caller something to keep alive: the cluster count here, or
  // below the number of plane coefficients, four when a plane was found.
  if (!plane) return clusters.size();
  pcl::SACSegmentation<pcl::PointXYZ> seg;
  seg.setOptimizeCoefficients(true);
  seg.setModelType(pcl::SACMODEL_PLANE);
  seg.setMethodType(pcl::SAC_LMEDS);
  seg.setDistanceThreshold(20.0);
  seg.setMaxIterations(100);
  seg.setInputCloud(cloud);
  pcl::PointIndices inl;
  pcl::ModelCoefficients coef;
  seg.segment(inl, coef);
  return coef.values.size();
}

// Sets the work volume directly, without a parameter file. Its z range of 500 to 2400 leaves ample
// room around the face at 1500, so the limits do not cut points away.
struct QuietDetector : BoxDetector {
  QuietDetector() : BoxDetector("", "") {
    aoi_min_ = cv::Point3f(-3000, -3000, 500);
    aoi_max_ = cv::Point3f(3000, 3000, 2400);
  }
};

void BM_BoxRefine(benchmark::State& st) {
  torvan_util::SetLogLevel(5);
  QuietDetector d;
  // Assigning a cv::Mat shares its pixels with the static frame, so a refinement that wrote to
  // them would change the input of the PCL anchor too.
  d.xyz_copy_ = face().frame.xyz;
  for (auto _ : st) {
    // A fresh box with its own copy of the contour in each iteration, so nothing a former
    // refinement stored in it is reused. The copy is part of the measured time.
    BoxDetector::BoxBase b;
    b.contour = face().contour;
    // Emptied each time; otherwise points added by earlier iterations could pile up and slow the
    // later ones.
    d.result_cloud_->clear();
    d.half_clouds_.clear();
    benchmark::DoNotOptimize(d.boxRefine(b, d.xyz_copy_.size(), 100, false));
  }
}
BENCHMARK(BM_BoxRefine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PclRefineChain(benchmark::State& st) {
  // The same points: the face's pixels on the 3-pixel grid.
  const auto cloud = gridCloud(face().frame.xyz, face().contour, 3);
  // The cloud is gathered before the loop, so this anchor pays only for the PCL stages, while
  // boxRefine starts from the image and the contour.
  for (auto _ : st) benchmark::DoNotOptimize(pclChain(cloud, 25.f, 50, true));
}
BENCHMARK(BM_PclRefineChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// Gives the bag detector its volume and image by hand. Calling dome() here renders the scene
// during construction, before timing starts.
struct QuietSoftpack : Sam3Softpack {
  QuietSoftpack() {
    aoi_min_ = cv::Point3f(-3000, -3000, 500);
    aoi_max_ = cv::Point3f(3000, 3000, 2400);
    xyz_image_ = dome().frame.xyz;
  }
};

void BM_BagRefine(benchmark::State& st) {
  torvan_util::SetLogLevel(5);
  QuietSoftpack d;
  for (auto _ : st) {
    // As in the box benchmark, the record is new and the result cloud emptied for each call, so
    // all iterations do the same job.
    Sam3Softpack::BagBase b;
    b.contour = dome().contour;
    d.result_cloud_->clear();
    benchmark::DoNotOptimize(d.bagRefine(b, d.xyz_image_.size(), 100));
  }
}
BENCHMARK(BM_BagRefine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PclRefineChainBag(benchmark::State& st) {
  // Takes the same 3-pixel grid, tolerance and cluster limits as the box anchor, so the two PCL
  // times differ only through the shape and size of the object.
  const auto cloud = gridCloud(dome().frame.xyz, dome().contour, 3);
  for (auto _ : st) benchmark::DoNotOptimize(pclChain(cloud, 25.f, 50, true));
}
BENCHMARK(BM_PclRefineChainBag)->Unit(benchmark::kMillisecond)->UseRealTime();

// The point-prompt detector at its working resolution (half of the frame).
struct WorkingLvm : LvmSoftPack {
  // Stands in for the detector's own image loading: color and coordinates are halved to one common
  // size, so a pixel means the same place in both.
  explicit WorkingLvm(const scene_synth::Frame& f) {
    aoi_min_ = cv::Point3f(-3000, -3000, 500);
    aoi_max_ = cv::Point3f(3000, 3000, 2000);
    resolution_ = 4.f;
    cv::resize(f.bgr, color_image_, cv::Size(f.bgr.cols / 2, f.bgr.rows / 2), 0, 0, cv::INTER_LINEAR);
    // Nearest-neighbour sampling keeps measured points. Linear interpolation would average
    // coordinates across an object's edge into points lying on no surface.
    cv::resize(f.xyz, xyz_image_, color_image_.size(), 0, 0, cv::INTER_NEAREST);
    // The benchmarks clear this cloud through its pointer, so it has to exist from the start.
    result_cloud_ = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
  }
};

std::vector<cv::Point> halfContour(const Face& f) {
  std::vector<std::vector<cv::Point>> cs;
  cv::Mat label;
  // The mask is halved to the size of the working coordinate image, so the contour's pixels index
  // that image directly. Nearest-neighbour sampling keeps it purely black and white.
  cv::resize(f.frame.labels == 1, label, cv::Size(f.frame.labels.cols / 2, f.frame.labels.rows / 2), 0, 0,
             cv::INTER_NEAREST);
  cv::findContours(label, cs, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  return LvmSoftPack::contourFilter(cs.at(0), 8);
}

void BM_CheckBag3D(benchmark::State& st) {
  torvan_util::SetLogLevel(5);
  WorkingLvm d(dome().frame);
  // Prepared once before the loop; each iteration copies it into a new record.
  const std::vector<cv::Point> contour = halfContour(dome());
  for (auto _ : st) {
    BagInfo5D b;
    b.contour = contour;
    // The output cloud is new in each iteration, so its allocation counts towards the measured
    // time.
    auto cloud = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
    benchmark::DoNotOptimize(d.checkBag3D(b, cloud));
  }
}
BENCHMARK(BM_CheckBag3D)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PclVoxelNormalCluster(benchmark::State& st) {
  // The same mask: its working pixels on the 2-pixel grid.
  WorkingLvm d(dome().frame);
  // Taken from the halved image with the halved contour; mixing full and half resolution would
  // pick the wrong pixels.
  const auto cloud = gridCloud(d.xyz_image_, halfContour(dome()), 2);
  for (auto _ : st) {
    // The thinned cloud and the filter are created inside the loop, so their setup is timed just
    // as checkBag3D's output allocation is.
    auto thin = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
    pcl::VoxelGrid<pcl::PointXYZ> vg;
    vg.setInputCloud(cloud);
    vg.setLeafSize(4.f, 4.f, 4.f);
    vg.filter(*thin);
    // Normals and clusters only, without the plane. The tolerance of 8 is twice the leaf size, so
    // neighbouring thinned points still connect.
    benchmark::DoNotOptimize(pclChain(thin, 8.f, 80, false));
  }
}
BENCHMARK(BM_PclVoxelNormalCluster)->Unit(benchmark::kMillisecond)->UseRealTime();

const scene_synth::Frame& pile() {
  static scene_synth::Frame f = [] {
    scene_synth::Scene s;
    // Three bags in one row and two in the next, shifted by half a pitch. Centres are 780 apart
    // for a length of 760, and rows 480 apart for a width of 460, which leaves gaps of 20 between
    // unrotated bags.
    const double xs[] = {-780, 0, 780, -390, 390}, ys[] = {-240, -240, -240, 240, 240};
    for (int i = 0; i < 5; ++i) {
      scene_synth::Object o;
      o.kind = scene_synth::Kind::Bag;
      o.x = xs[i];
      o.y = ys[i];
      o.top_z = 1500;
      o.length = 760;
      o.width = 460;
      o.height = 150;
      // Labels start at 1, so each bag can be told from the others in the label image.
      o.label = i + 1;
      s.objects.push_back(o);
    }
    s.noise_sigma = 0.5;
    return scene_synth::render(s);
  }();
  return f;
}

void BM_GetSeedPoints(benchmark::State& st) {
  torvan_util::SetLogLevel(5);
  WorkingLvm d(pile());
  // Kept aside and put back before each call, so every iteration starts from the same intrinsics
  // even if getSeedPoints changes them.
  const cv::Vec4f intric = d.aligned_intric_;
  for (auto _ : st) {
    d.aligned_intric_ = intric;
    d.result_cloud_->clear();
    benchmark::DoNotOptimize(d.getSeedPoints().size());
  }
}
BENCHMARK(BM_GetSeedPoints)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PclSeedWindowPlanes(benchmark::State& st) {
  // One RANSAC plane per grid point inside the work volume, over the same
  // 13 x 13 window (every second pixel).
  WorkingLvm d(pile());
  // The windows are collected before timing; the loop below measures the plane fits alone.
  std::vector<std::shared_ptr<pcl::PointCloud<pcl::PointXYZ>>> windows;
  // Starts half a spacing from the border. At 960 x 540 this gives 15 columns and 8 rows, so at
  // most 120 windows.
  for (int y = 30; y < d.xyz_image_.rows - 30; y += 60)
    for (int x = 30; x < d.xyz_image_.cols - 30; x += 60) {
      const cv::Vec3f c = d.xyz_image_.at<cv::Vec3f>(y, x);
      // Written as a negation so that a NaN depth, for which both comparisons are false, is
      // skipped too.
      if (!(c[2] > 500.f && c[2] < 2000.f)) continue;
      auto w = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
      // Offsets -6 to 6 in steps of 2 are seven per axis, so a full window has 49 points. The
      // 30-pixel margin keeps the window inside the image.
      for (int v = y - 6; v <= y + 6; v += 2)
        for (int u = x - 6; u <= x + 6; u += 2) {
          const cv::Vec3f p = d.xyz_image_.at<cv::Vec3f>(v, u);
          if (p[2] >= 0.1f) w->push_back(pcl::PointXYZ(p[0], p[1], p[2]));
        }
      windows.push_back(w);
    }
  for (auto _ : st) {
    for (const auto& w : windows) {
      // A new segmentation object for each window, so its setup is counted once per seed.
      pcl::SACSegmentation<pcl::PointXYZ> seg;
      seg.setOptimizeCoefficients(true);
      seg.setModelType(pcl::SACMODEL_PLANE);
      seg.setMethodType(pcl::SAC_RANSAC);
      seg.setDistanceThreshold(100.1);
      seg.setInputCloud(w);
      pcl::PointIndices inl;
      pcl::ModelCoefficients coef;
      seg.segment(inl, coef);
      benchmark::DoNotOptimize(coef.values.size());
    }
  }
  // Reports how many planes one iteration fits, which is needed to turn the time into a cost per
  // seed.
  st.counters["windows"] = static_cast<double>(windows.size());
}
BENCHMARK(BM_PclSeedWindowPlanes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Random coordinates in a full-size image. All depths are at least 500, so none of the pixels
// looks like a missing measurement.
cv::Mat xyzFrame() {
  cv::Mat m(1080, 1920, CV_32FC3);
  cv::randu(m, cv::Scalar(-1000, -1000, 500), cv::Scalar(1000, 1000, 2500));
  return m;
}

// One transform shared by both benchmarks: a small rotation about all three axes plus a shift.
Eigen::Affine3f correction() {
  Eigen::Affine3f T = Eigen::Affine3f::Identity();
  T.linear() = torVan::fromEulers(0.02f, -0.01f, 0.17f);
  T.translation() = Eigen::Vector3f(100, 50, -20);
  return T;
}

void BM_PoseCorrection(benchmark::State& st) {
  const cv::Mat src = xyzFrame();
  // The transform is applied in place, so each iteration moves the output of the one before. A
  // rotation keeps lengths and the shift adds at most about 114 each time, so values stay far
  // within float range.
  cv::Mat work = src.clone();
  const Eigen::Affine3f T = correction();
  for (auto _ : st) {
    sorbanet::correctXyzInPlace(work, T);
    // Marks memory as observed, so the writes to the image cannot be optimized away.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PoseCorrection)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CvTransform(benchmark::State& st) {
  const cv::Mat src = xyzFrame();
  cv::Mat work = src.clone();
  const Eigen::Affine3f T = correction();
  // cv::transform takes a 3 x 4 matrix as a linear part in the first three columns and a shift in
  // the fourth, so one call does the same rotation and translation.
  cv::Mat m(3, 4, CV_32F);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m.at<float>(r, c) = T.linear()(r, c);
    m.at<float>(r, 3) = T.translation()[r];
  }
  for (auto _ : st) {
    // Source and destination are the same image, matching the in-place correction it is compared
    // with.
    cv::transform(work, work, m);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CvTransform)->Unit(benchmark::kMillisecond)->UseRealTime();

// 20 image-sized masks, prepared once.
const std::vector<SAM3Result>& twentyMasks() {
  static std::vector<SAM3Result> r = [] {
    std::vector<SAM3Result> v(20);
    for (int i = 0; i < 20; ++i) {
      v[i].score = 0.9;
      v[i].mask.width = 1920;
      v[i].mask.height = 1080;
      v[i].mask.channels = 1;
      // One byte per pixel makes 2073600 bytes a mask and about 41.5 million for all twenty, which
      // dominates the reply. Each mask is filled with its own index.
      v[i].mask.data.assign(1920u * 1080u, static_cast<char>(i));
    }
    return v;
  }();
  return r;
}

// send may accept only part of the data, so the loop continues until every byte is handed over. An
// error or a closed connection returns false.
bool sendAll(int fd, const char* p, size_t n) {
  while (n) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error return; otherwise SIGPIPE
    // would end the process.
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads exactly n bytes, however the stream splits them. It returns false once the other end
// closes, which is how the peer notices that a client is done.
bool recvAll(int fd, char* p, size_t n) {
  while (n) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A TCP peer on 127.0.0.1 answering every request of a known byte count
// with the same prepared reply bytes: the service side costs the same for
// the detector's client and for the anchor.
class ReplyPeer {
 public:
  // The request size must be exact: the peer answers only after that many bytes and does not parse
  // them, so a shorter request would leave both sides waiting.
  ReplyPeer(size_t requestBytes, std::string reply) : requestBytes_(requestBytes), reply_(std::move(reply)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is left at 0, so the system picks a free one and getsockname reads it back.
    // Parallel runs therefore do not collide.
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("peer socket");
    port_ = ntohs(a.sin_port);
    // Started only once the socket is listening, so a client may connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // On Linux, shutting down the listening socket makes the blocked accept fail and ends the
  // thread. The descriptor is closed only after the join, since the thread still uses it. Clients
  // must have disconnected first, or the join waits on their open connection.
  ~ReplyPeer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    std::vector<char> in(requestBytes_);
    // Serves one connection at a time, for as many requests as it sends; the next accept comes
    // after that client has left.
    for (int fd; (fd = ::accept(listen_, nullptr, nullptr)) >= 0; ::close(fd))
      while (recvAll(fd, in.data(), in.size()) && sendAll(fd, reply_.data(), reply_.size())) {}
  }
  size_t requestBytes_;
  std::string reply_;
  int listen_ = -1, port_ = 0;
  std::thread thread_;
};

// A 1920 x 1080 image, the request the client sends for it and the reply of 20 masks.
struct RoundTrip {
  cv::Mat image{1080, 1920, CV_8UC3, cv::Scalar('x', 'x', 'x')};
  std::string request, reply;
  RoundTrip() {
    using namespace apache::thrift;
    ImageData img;
    img.width = image.cols;
    img.height = image.rows;
    img.channels = 3;
    img.data.assign(reinterpret_cast<const char*>(image.data), image.total() * 3);
    auto out = std::make_shared<transport::TMemoryBuffer>();
    auto prot = std::make_shared<protocol::TBinaryProtocol>(out);
    // Only writes the call into the memory buffer and waits for no answer. Image size, prompt and
    // flag decide the byte count, so they have to match what the real client sends later.
    SAM3ServiceClient(prot).send_detect(img, "box", false);
    request = out->getBufferAsString();
    // Emptied so that the reply holds only its own bytes and not the request before them.
    out->resetBuffer();
    SAM3Service_detect_result result;
    result.success = twentyMasks();
    // Thrift writes the result field only when it is marked as set; without this the reply would
    // carry no masks.
    result.__isset.success = true;
    // The message header is written by hand, as a server would send it, with the method name and
    // sequence id 0.
    prot->writeMessageBegin("detect", protocol::T_REPLY, 0);
    result.write(prot.get());
    prot->writeMessageEnd();
    reply = out->getBufferAsString();
  }
};
// Built once and shared, so both loopback benchmarks move identical bytes.
const RoundTrip& roundTrip() {
  static const RoundTrip r;
  return r;
}

// One detection's round trip through the detectors' client: the image into
// the kept request, the masks decoded. Arg 1 gives the masks' storage back
// for the next detection, as the detectors do; arg 0 decodes into fresh memory.
void BM_LoopbackDetect(benchmark::State& st) {
  const RoundTrip& rt = roundTrip();
  ReplyPeer peer(rt.request.size(), rt.reply);
  // Declared after the peer and so destroyed before it: the peer's destructor joins a thread that
  // stays with a connection until the client closes it.
  SAM3ThriftClient holder("127.0.0.1", peer.port());
  std::vector<SAM3Result> out;
  if (st.range(0)) {  // a detector past its first detection
    sorbanet::requestMasks(holder, rt.image, "box", out);
    // Hands over the storage of this untimed call, so the first timed iteration already finds it.
    holder.recycle(out);
  }
  for (auto _ : st) {
    sorbanet::requestMasks(holder, rt.image, "box", out);
    benchmark::DoNotOptimize(out.size());
    // Assigning a new vector in the other case frees all masks within the timed iteration, so arg
    // 0 pays for both allocation and release.
    if (st.range(0))
      holder.recycle(out);
    else
      out = std::vector<SAM3Result>();
  }
  // Counts both directions, so the reported rate can be set directly against the anchor's.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * (rt.request.size() + rt.reply.size())));
}
BENCHMARK(BM_LoopbackDetect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Anchor: the same request and reply bytes over a TCP loopback connection to the same peer.
void BM_TcpLoopbackAnchor(benchmark::State& st) {
  const RoundTrip& rt = roundTrip();
  ReplyPeer peer(rt.request.size(), rt.reply);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;  // as the detectors' Thrift socket does
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(peer.port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Marks the benchmark as failed instead of timing a dead connection. Returning is still
    // needed, because SkipWithError does not leave the function.
    st.SkipWithError("connect");
    ::close(fd);
    return;
  }
  // The reply buffer is mapped by one untimed round trip, as the detector's kept storage is.
  std::vector<char> reply(rt.reply.size());
  const auto roundTripOnce = [&] {
    sendAll(fd, rt.request.data(), rt.request.size());
    recvAll(fd, reply.data(), reply.size());
  };
  roundTripOnce();
  for (auto _ : st) {
    roundTripOnce();
    benchmark::DoNotOptimize(reply.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * (rt.request.size() + rt.reply.size())));
  ::close(fd);
}
BENCHMARK(BM_TcpLoopbackAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

// A scene seen by a wide camera's working image (960 x 540).
scene_synth::Scene halfScene() {
  // Image size, focal lengths and principal point are halved together, which keeps the field of
  // view and lets each pixel cover twice the width.
  scene_synth::Scene s;
  s.camera.width = 960;
  s.camera.height = 540;
  s.camera.fx /= 2;
  s.camera.fy /= 2;
  s.camera.cx /= 2;
  s.camera.cy /= 2;
  s.noise_sigma = 0.5;
  return s;
}

// A stack of 480 x 300 boxes in two layers.
const scene_synth::Frame& halfStack() {
  static scene_synth::Frame f = [] {
    // Two layers that meet: the near tops lie at z 1500 and the boxes are 250 high, so their
    // undersides reach 1750, where the far tops begin. Larger z is farther from the camera.
    scene_synth::Scene s = halfScene();
    const double xs[] = {-600, 0, 600, -300, 300}, ys[] = {-300, -300, -300, 350, 350},
                 zs[] = {1500, 1500, 1500, 1750, 1750};
    for (int i = 0; i < 5; ++i) {
      scene_synth::Object o;
      o.x = xs[i];
      o.y = ys[i];
      o.top_z = zs[i];
      o.height = 250;
      o.label = i + 1;
      s.objects.push_back(o);
    }
    return scene_synth::render(s);
  }();
  return f;
}

// Starts half a pitch from the border. A 960 x 540 image gives 20 x 11 = 220 seeds, the same for
// the screening and its PCL anchor.
std::vector<cv::Point> seedGrid(const cv::Mat& xyz) {
  std::vector<cv::Point> g;
  for (int y = 24; y < xyz.rows; y += 48)
    for (int x = 24; x < xyz.cols; x += 48) g.emplace_back(x, y);
  return g;
}

void BM_SeggerSeedScreening(benchmark::State& st) {
  torvan_util::SetLogLevel(5);
  BoxSegger d;
  d.xyz_work_ = halfStack().xyz;
  sorbanet::SeedCore<BoxSegger> core{d, sorbanet::kSeggerVariant};
  const auto grid = seedGrid(d.xyz_work_);
  for (auto _ : st) {
    // The count of accepted seeds makes every screening result matter; the refined points
    // themselves are dropped.
    int kept = 0;
    for (const auto& p : grid) {
      sorbanet::SeedCore<BoxSegger>::Point5D q;
      kept += core.screenSeed(p, q) ? 1 : 0;
    }
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_SeggerSeedScreening)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same neighbourhood points per seed, one PCL plane each: arg 0 RANSAC;
// arg 1 the same job as the screening, least median of squares with refined
// coefficients.
void BM_PclSeedScreening(benchmark::State& st) {
  const bool lmeds = st.range(0) != 0;
  const cv::Mat& xyz = halfStack().xyz;
  const auto grid = seedGrid(xyz);
  for (auto _ : st) {
    int kept = 0;
    for (const auto& p : grid) {
      pcl::PointCloud<pcl::PointXYZRGB> nb;
      // Gathering the neighbourhood is timed here, unlike in the seed-window benchmark, because
      // screenSeed also starts from just a pixel.
      getNeiborCloud(xyz, p, nb, 5);
      // Seeds with too few measured neighbours are passed over without a fit.
      if (nb.size() <= 5) continue;
      auto w = std::make_shared<pcl::PointCloud<pcl::PointXYZ>>();
      for (const auto& q : nb.points) w->push_back(pcl::PointXYZ(q.x, q.y, q.z));
      pcl::SACSegmentation<pcl::PointXYZ> seg;
      seg.setModelType(pcl::SACMODEL_PLANE);
      seg.setMethodType(lmeds ? pcl::SAC_LMEDS : pcl::SAC_RANSAC);
      seg.setDistanceThreshold(10.0);
      seg.setOptimizeCoefficients(lmeds);
      seg.setInputCloud(w);
      pcl::PointIndices inl;
      pcl::ModelCoefficients coef;
      seg.segment(inl, coef);
      // A seed counts when a plane was found and its normal lies within 0.5236 rad, or 30 degrees,
      // of the z axis. The size test comes first because a failed fit leaves no coefficients to
      // index. The absolute value is needed since a plane's normal may point either way.
      kept += coef.values.size() == 4 && std::acos(std::abs(coef.values[2])) < 0.5236f ? 1 : 0;
    }
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_PclSeedScreening)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeggerBoxRefine(benchmark::State& st) {
  torvan_util::SetLogLevel(5);
  BoxSegger d;
  // Shares the face already used for BoxDetector, so both refinements and the PCL chain can be
  // compared on one object.
  d.xyz_work_ = face().frame.xyz;
  for (auto _ : st) {
    // A new record and an emptied result cloud per iteration, so no call profits from or pays for
    // an earlier one.
    SamBoxRecord b;
    b.contour = face().contour;
    d.result_cloud_->clear();
    benchmark::DoNotOptimize(d.boxRefine(b, d.xyz_work_.size(), 100, false));
  }
}
BENCHMARK(BM_SeggerBoxRefine)->Unit(benchmark::kMillisecond)->UseRealTime();

// A bay: upright bars nearer the camera than three boxes, a barrier above.
const scene_synth::Frame& bayFrame() {
  static scene_synth::Frame f = [] {
    scene_synth::Scene s = halfScene();
    auto add = [&](double x, double y, double top, double yaw, double len, double wid, double h) {
      scene_synth::Object o;
      o.x = x;
      o.y = y;
      o.top_z = top;
      o.yaw_deg = yaw;
      o.length = len;
      o.width = wid;
      o.height = h;
      // All objects share label 0, since this scene is used only for its coordinates and no
      // contour is traced from labels.
      o.label = 0;
      s.objects.push_back(o);
    };
    // The bars are 60 wide and top out at 1100, 400 nearer than the boxes. At its middle the left
    // one spans x -581 to -521 and the first box begins at -516, so only about 5 separates them;
    // the right side is alike. Half a degree of tilt keeps the bars from being exactly upright.
    add(-551, 0, 1100, 90.5, 1200, 60, 700);
    add(488, 0, 1100, 89.5, 1200, 60, 700);
    add(-31, -450, 1100, 0, 600, 60, 100);
    // Turned by 90 degrees, the boxes show their 300 width along x. Centres about 335 apart leave
    // gaps of roughly 35.
    for (double x : {-366.0, -31.0, 303.0}) add(x, 0, 1500, 90, 480, 300, 250);
    return scene_synth::render(s);
  }();
  return f;
}

// A detector that has already been through one full run on the bay, so both bar benchmarks start
// from the state that run leaves behind.
struct BayDetector : DwoBoxSegment {
  BayDetector() {
    updatePara(R"({"aoi_min":[-1500,-1200,900],"aoi_max":[1500,1800,2000]})");
    color_image_ = cv::Mat(bayFrame().xyz.size(), CV_8UC3, cv::Scalar(90, 90, 90));
    // Cloned because the static frame is shared; changes the pipeline makes to its image must not
    // reach the next detector built from it.
    xyz_image_ = bayFrame().xyz.clone();
    // Has to come after the parameters and both images are set, since it works on them.
    runPipeline();
  }
  using DwoBoxSegment::findBars;
};

void BM_DwoBarSearch(benchmark::State& st) {
  torvan_util::SetLogLevel(5);
  BayDetector d;
  for (auto _ : st) {
    d.result_cloud_->clear();
    std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>> bars;
    benchmark::DoNotOptimize(d.findBars(bars));
    // Puts the lower depth limit back, so a change made by findBars does not carry over into the
    // next iteration.
    d.aoi_min_.z = d.saved_min_z_;
  }
}
BENCHMARK(BM_DwoBarSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PclBarSearch(benchmark::State& st) {
  torvan_util::SetLogLevel(5);
  // Used only as a source of input: its scene cloud and bar limits make PCL search the same volume
  // of the same points.
  BayDetector d;
  for (auto _ : st) {
    // The crop, the outlier filter, the normals and the clustering each run on new objects and
    // clouds, so an iteration repeats the whole search from the uncropped scene.
    pcl::CropBox<pcl::PointXYZRGB> crop;
    crop.setMin(d.bar_aoi_min_);
    crop.setMax(d.bar_aoi_max_);
    crop.setInputCloud(d.scene_cloud_);
    auto a = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
    crop.filter(*a);
    pcl::StatisticalOutlierRemoval<pcl::PointXYZRGB> sor;
    sor.setMeanK(24);
    sor.setStddevMulThresh(0.8);
    sor.setInputCloud(a);
    auto b = std::make_shared<pcl::PointCloud<pcl::PointXYZRGB>>();
    sor.filter(*b);
    pcl::NormalEstimationOMP<pcl::PointXYZRGB, pcl::Normal> ne;
    pcl::PointCloud<pcl::Normal> normals;
    ne.setInputCloud(b);
    ne.setKSearch(24);
    // As in the other chain, the clustering does not read the normals; it works on the filtered
    // points alone.
    ne.compute(normals);
    auto tree = std::make_shared<pcl::search::KdTree<pcl::PointXYZRGB>>();
    tree->setInputCloud(b);
    std::vector<pcl::PointIndices> clusters;
    pcl::EuclideanClusterExtraction<pcl::PointXYZRGB> ec;
    ec.setClusterTolerance(20.0);
    ec.setMinClusterSize(50);
    ec.setMaxClusterSize(static_cast<int>(b->size()));
    ec.setSearchMethod(tree);
    ec.setInputCloud(b);
    ec.extract(clusters);
    benchmark::DoNotOptimize(clusters.size());
  }
}
BENCHMARK(BM_PclBarSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
