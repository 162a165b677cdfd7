/*
 * Converts between floating-point XYZ images, 16-bit image files and PCL clouds, and wraps PCL's
 * filters and normal estimation for coloured and plain points. Files hold coordinates in tenths of
 * a unit as three 16-bit channels, with the save time written over the first 23 bytes, so the
 * writer, the stamp reader and the loaders must agree on scale, sign and stamp length. Loaded
 * clouds are organised, one point per pixel in row order. Templates in the unnamed namespace do
 * the filtering work, and the public overloads forward to them. Return conventions differ: saving
 * gives 1 on success, loading gives 0, and filters give a point count.
 */
#include "selvatrix/cloud.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <stdexcept>

#include <pcl/common/io.h>
#include <pcl/console/print.h>
#include <pcl/features/normal_3d_omp.h>
#include <pcl/filters/crop_box.h>
#include <pcl/filters/passthrough.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/search/kdtree.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// The string is defined by whichever build variant is linked in. It is a literal, so the caller
// must not free it.
const char* getSelvaTrixVersion() { return VQ_VERSION; }

namespace torVan {

namespace {

// Ten characters of date, a slash, eight of time and four of milliseconds. saveTimeText must keep
// producing exactly this length, because the stamp is stored without a terminator.
constexpr size_t kStampLength = 23;

// float -> int32 truncating toward zero; NaN gives 0, out of range saturates.
inline int32_t truncSat32(float v) {
  // Casting NaN or an out-of-range float to an integer is undefined behaviour, so these cases are
  // settled before the cast. As a float the upper limit rounds to 2147483648, hence the >=
  // comparison.
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// float -> uint32 truncating; negative and NaN give 0, too large saturates.
inline uint32_t truncSatU32(double v) {
  // The negated test also catches NaN, for which every ordered comparison is false.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

std::string saveTimeText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) throw std::runtime_error("could not convert calendar time to local time");
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d/%H-%M-%S", &tm);
  // Drops the whole seconds, which strftime has already written, and keeps the microseconds within
  // the current second. 7045 of them become 7 ms and print as ".007"; the zero padding keeps the
  // text length constant.
  const long long us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  const int ms = static_cast<int>(us / 1000);
  char frac[8];
  std::snprintf(frac, sizeof(frac), ".%03d", ms);
  return std::string(buf) + frac;
}

// The save time stored in the first 23 bytes, or "" when absent. Images
// with fewer bytes than that carry no stamp.
std::string readStamp(const cv::Mat& img) {
  // The stamp is read straight from the pixel buffer, which works only if the rows follow each
  // other without gaps.
  if (img.empty() || !img.isContinuous()) return {};
  const size_t bytes = img.total() * img.elemSize();
  // Same limit as in saveImageCloud; four pixels of six bytes just reach it.
  if (bytes < 24) return {};
  const char* data = reinterpret_cast<const char*>(img.data);
  // The text starts with the year, so its first digit serves as the marker for a stamp.
  if (data[0] != '2') return {};
  return std::string(data, kStampLength);
}

bool isImageCloud(const cv::Mat& img) { return img.type() == CV_16UC3; }

// PCL's pass-through keeps points with lo <= z <= hi and drops non-finite ones. The return value
// is the number of points kept.
template <typename PointT>
int filterZ(const typename pcl::PointCloud<PointT>::Ptr& in, pcl::PointCloud<PointT>& out, float lo, float hi) {
  pcl::PassThrough<PointT> pass;
  pass.setInputCloud(in);
  pass.setFilterFieldName("z");
  pass.setFilterLimits(lo, hi);
  pass.filter(out);
  return static_cast<int>(out.size());
}

// Each occupied cube of edge leaf is reduced to the centroid of its points. If the leaf is so
// small that voxel numbers would overflow an int, PCL warns and returns the input unreduced.
template <typename PointT>
int voxel(const typename pcl::PointCloud<PointT>::Ptr& in, pcl::PointCloud<PointT>& out, float leaf) {
  pcl::VoxelGrid<PointT> grid;
  grid.setInputCloud(in);
  grid.setLeafSize(leaf, leaf, leaf);
  grid.filter(out);
  return static_cast<int>(out.size());
}

template <typename PointT>
int crop(const typename pcl::PointCloud<PointT>::Ptr& in, pcl::PointCloud<PointT>& out, const Eigen::Vector4f& lo,
         const Eigen::Vector4f& hi) {
  for (int a = 0; a < 3; ++a) {
    // Each side must be longer than 0.01, and the negation refuses NaN bounds too. A box from 0 to
    // 0.01 is rejected with -1, and out is left as it was.
    if (!(hi[a] > lo[a] + 0.01f)) {
      pcl::console::print_warn("Invalid bound box!!\n");
      return -1;
    }
  }
  pcl::CropBox<PointT> box;
  box.setMin(lo);
  box.setMax(hi);
  box.setInputCloud(in);
  box.filter(out);
  return static_cast<int>(out.size());
}

// The output is emptied before the source is read, so out must not be the cloud that in points to.
// Repeated indices give repeated points, and an index out of range throws.
template <typename PointT>
void subCloud(const typename pcl::PointCloud<PointT>::Ptr& in, pcl::PointCloud<PointT>& out,
              const pcl::PointIndices& indices) {
  out.points.clear();
  out.width = 0;
  out.height = 0;
  for (int i : indices.indices) out.push_back(in->points.at(static_cast<size_t>(i)));
}

void computeNormalsImpl(const pcl::PointCloud<pcl::PointXYZ>::Ptr& cloud, pcl::PointCloud<pcl::Normal>& normals,
                        float radius, int k) {
  pcl::NormalEstimationOMP<pcl::PointXYZ, pcl::Normal> ne(1);
  // PCL flips each normal towards the viewpoint, so the normals face the sensor origin stored in
  // the cloud.
  ne.setViewPoint(cloud->sensor_origin_[0], cloud->sensor_origin_[1], cloud->sensor_origin_[2]);
  ne.setInputCloud(cloud);
  // Three points are the fewest that define a plane, so a k below 3 means "use the radius
  // instead".
  if (k < 3) {
    ne.setRadiusSearch(static_cast<double>(radius));
  } else {
    ne.setKSearch(k);
  }
  ne.compute(normals);
}

}  // namespace

// Returns 1 when written, 0 when encoding or writing fails and -1 for a wrong input type.
// Coordinates are cut to tenths: 12.34 becomes 123 and loads as 12.3.
int saveImageCloud(const cv::Mat& xyz, const std::string& path) {
  if (xyz.type() != CV_32FC3) {
    std::cout << "Invalid xyz image type!" << std::endl;
    return -1;
  }
  // A clock without a local time is the caller's to hear about: it is no
  // unwritable file.
  const std::string stamp = saveTimeText();
  try {
    cv::Mat s16(xyz.size(), CV_16SC3);
    for (int r = 0; r < xyz.rows; ++r) {
      const float* src = xyz.ptr<float>(r);
      int16_t* dst = s16.ptr<int16_t>(r);
      // The chain of casts keeps the low 16 bits, so negative values survive in two's complement:
      // -5.0 becomes -50, stored as 65486. A depth of 4000 is stored as 40000, which fits only
      // because png16Sto32F reads z as unsigned. Values beyond 16 bits wrap.
      for (int c = 0; c < xyz.cols * 3; ++c)
        dst[c] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(truncSat32(src[c] * 10.f))));
    }
    // PNG samples are unsigned, so the same bits are copied unchanged into an unsigned image. Both
    // images are freshly allocated and therefore continuous, which lets one memcpy cover them.
    cv::Mat u16(xyz.size(), CV_16UC3);
    std::memcpy(u16.data, s16.data, s16.total() * s16.elemSize());
    // The stamp takes the place of the coordinates in the first four pixels, so what loads there
    // is text bytes, not geometry.
    const size_t bytes = u16.total() * u16.elemSize();
    // Images too small to hold the whole text carry no stamp.
    if (bytes >= 24) std::memcpy(u16.data, stamp.data(), kStampLength);
    return cv::imwrite(path, u16) ? 1 : 0;
  } catch (const std::exception& e) {
    std::cout << "saveImageCloud: " << e.what() << std::endl;
    return 0;
  }
}

// Any other pixel type returns an empty image and leaves zmin and zmax unchanged.
cv::Mat png16Sto32F(const cv::Mat& img, float& zmin, float& zmax) {
  if (img.type() != CV_16UC3) return cv::Mat();
  // These seeds also bound the result: zmin cannot end above 1300 nor zmax below 1200. Depths of
  // 1250 alone give 1250 and 1250, depths of 1400 alone give 1300 and 1400, and an image without
  // positive depth keeps the inverted pair 1300 and 1200.
  zmin = 1300.f;
  zmax = 1200.f;
  cv::Mat out(img.size(), CV_32FC3);
  for (int r = 0; r < img.rows; ++r) {
    const uint16_t* src = img.ptr<uint16_t>(r);
    float* dst = out.ptr<float>(r);
    for (int c = 0; c < img.cols; ++c) {
      // x and y go through int16_t to regain their sign, so 65486 reads as -5.0. Depth stays
      // unsigned and reaches 6553.5.
      const float x = static_cast<float>(static_cast<int16_t>(src[3 * c])) * 0.1f;
      const float y = static_cast<float>(static_cast<int16_t>(src[3 * c + 1])) * 0.1f;
      const float z = static_cast<float>(src[3 * c + 2]) * 0.1f;
      dst[3 * c] = x;
      dst[3 * c + 1] = y;
      dst[3 * c + 2] = z;
      // Pixels of zero depth stay in the output but must not pull zmin down to 0.
      if (z > 0.000001f) {
        if (z < zmin) zmin = z;
        if (z > zmax) zmax = z;
      }
    }
  }
  return out;
}

int loadImageCloud(const std::string& path, cv::Mat& xyz) {
  try {
    const cv::Mat img = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (img.empty() || img.cols < 2) {
      std::printf("Not a valid png file: %s\n", path.c_str());
      std::fflush(stdout);
      return -1;
    }
    const std::string stamp = readStamp(img);
    if (stamp.empty())
      std::cout << "Image loaded " << img.cols << "_" << img.rows << std::endl;
    else
      std::cout << "> Image loaded " << img.cols << "_" << img.rows << ". ts=" << stamp << std::endl;
    float lo = 0, hi = 0;
    xyz = png16Sto32F(img, lo, hi);
    return 0;
  } catch (const std::exception& e) {
    std::cout << "loadImageCloud: " << e.what() << std::endl;
    return -1;
  }
}

int loadImageCloud(const std::string& path, pcl::PointCloud<pcl::PointXYZRGB>& cloud) {
  try {
    // Cleared before the file is checked, so a refused file leaves the cloud empty.
    cloud.points.clear();
    cloud.width = 0;
    cloud.height = 0;
    // The first ".png" must start at position 2 or later: "ab.png" passes, "a.png" does not. The
    // position is used again below to build the name of the colour picture.
    const size_t pos = path.find(".png");
    cv::Mat img;
    if (pos != std::string::npos && pos > 1) img = cv::imread(path, cv::IMREAD_UNCHANGED);
    // Pixels are read as three 16-bit samples: anything else is refused.
    if (pos == std::string::npos || pos <= 1 || img.empty() || img.cols < 2 || !isImageCloud(img)) {
      pcl::console::print_warn("Not a valid png file: %s\n", path.c_str());
      return -1;
    }
    std::string colourPath = path;
    // The colour picture is expected beside the cloud under the same name, so scan.png looks for
    // scan.jpg. If it cannot be read, imread returns an empty image and the points are coloured by
    // depth.
    colourPath.replace(pos, 4, ".jpg");
    const cv::Mat colour = cv::imread(colourPath, cv::IMREAD_UNCHANGED);

    const std::string stamp = readStamp(img);
    if (stamp.empty()) {
      std::cout << "Image loaded " << img.cols << "_" << img.rows << std::endl;
    } else {
      std::cout << "Image loaded " << img.cols << "_" << img.rows << ". ts=" << stamp << std::endl;
      // The save time travels on in the cloud header; without a stamp, frame_id keeps what it held
      // before.
      cloud.header.frame_id = stamp;
    }

    cloud.points.reserve(img.total());
    if (!colour.empty() && colour.cols == img.cols && colour.rows == img.rows) {
      const int ch = colour.channels();
      if ((ch == 3 || ch == 1) && colour.depth() == CV_8U) {
        for (int r = 0; r < img.rows; ++r) {
          const uint16_t* src = img.ptr<uint16_t>(r);
          const uint8_t* col = colour.ptr<uint8_t>(r);
          for (int c = 0; c < img.cols; ++c) {
            pcl::PointXYZRGB p;
            p.x = static_cast<float>(static_cast<int16_t>(src[3 * c])) * 0.1f;
            p.y = static_cast<float>(static_cast<int16_t>(src[3 * c + 1])) * 0.1f;
            p.z = static_cast<float>(src[3 * c + 2]) * 0.1f;
            // OpenCV stores colour pixels as blue, green, red, while a grey picture has one byte
            // per pixel that is used for all three.
            if (ch == 3) {
              p.b = col[3 * c];
              p.g = col[3 * c + 1];
              p.r = col[3 * c + 2];
            } else {
              p.r = p.g = p.b = col[c];
            }
            p.a = 255;
            cloud.points.push_back(p);
          }
        }
      }
    } else {
      float lo = 0.f, hi = 2000.f;
      const cv::Mat f = png16Sto32F(img, lo, hi);
      // Widens the range to at least 200 so that the division below never meets zero or a negative
      // span. Without any positive depth the pair is 1300 and 1200, and hi becomes 1500.
      if (hi - lo < 200.f) hi = lo + 200.f;
      std::cout << "loading min-max: " << lo << ", " << hi << std::endl;
      for (int r = 0; r < f.rows; ++r) {
        const float* src = f.ptr<float>(r);
        for (int c = 0; c < f.cols; ++c) {
          pcl::PointXYZRGB p;
          p.x = src[3 * c];
          p.y = src[3 * c + 1];
          p.z = src[3 * c + 2];
          const float e = (p.z - lo) / (hi - lo);
          uint32_t b, g, rr;
          // Zero-depth pixels lie below lo and come out almost black.
          if (e < 0.f) {
            b = g = rr = 2;
          } else if (e > 1.f) {
            b = 155;
            g = 22;
            rr = 22;
          } else if (e < 0.5f) {
            // The lower half fades from red to green: e = 0.25 gives red 127 and green 127.
            b = 10;
            g = truncSatU32(e * 2.f * 255.f);
            rr = truncSatU32(255.f - e * 2.f * 255.f);
          } else {
            // The upper half goes on from green to blue: e = 0.75 gives blue 127 and green 127.
            b = truncSatU32(e * 510.f - 255.f);
            g = truncSatU32((1.0 - static_cast<double>(e)) * 510.0);
            rr = 10;
          }
          p.b = static_cast<uint8_t>(b & 0xff);
          p.g = static_cast<uint8_t>(g & 0xff);
          p.r = static_cast<uint8_t>(rr & 0xff);
          p.a = 255;
          cloud.points.push_back(p);
        }
      }
    }
    cloud.width = static_cast<uint32_t>(img.cols);
    cloud.height = static_cast<uint32_t>(img.rows);
    // Decoded integers are always finite, so the cloud counts as dense even though pixels of zero
    // depth are among its points.
    cloud.is_dense = true;
    return 0;
  } catch (const std::exception& e) {
    std::cout << "loadImageCloud: " << e.what() << std::endl;
    return -1;
  }
}

int loadImageCloud(const std::string& path, pcl::PointCloud<pcl::PointXYZ>& cloud) {
  try {
    const cv::Mat img = cv::imread(path, cv::IMREAD_UNCHANGED);
    // Checked before the cloud is touched, so a refused file leaves the previous points in place,
    // unlike in the coloured overload.
    if (img.empty() || img.cols < 2 || !isImageCloud(img)) {
      std::printf("Un-supported image cloud file: %s\n", path.c_str());
      std::fflush(stdout);
      return -1;
    }
    cloud.points.clear();
    cloud.points.reserve(img.total());
    for (int r = 0; r < img.rows; ++r) {
      const int16_t* src = img.ptr<int16_t>(r);
      for (int c = 0; c < img.cols; ++c)
        cloud.points.emplace_back(static_cast<float>(src[3 * c]) * 0.1f, static_cast<float>(src[3 * c + 1]) * 0.1f,
                                  static_cast<float>(src[3 * c + 2]) * 0.1f);
    }
    cloud.width = static_cast<uint32_t>(img.cols);
    cloud.height = static_cast<uint32_t>(img.rows);
    cloud.is_dense = true;
    return 0;
  } catch (const std::exception& e) {
    std::cout << "loadImageCloud: " << e.what() << std::endl;
    return -1;
  }
}

cv::Mat cloud2depthVis(pcl::PointCloud<pcl::PointXYZ>::Ptr cloud, int step) {
  if (step < 1 || !cloud) return cv::Mat();
  // Integer division drops the incomplete last block, so the index computed below stays within the
  // cloud. A step larger than a dimension gives zero rows or columns.
  const unsigned rows = cloud->height / static_cast<unsigned>(step);
  const unsigned cols = cloud->width / static_cast<unsigned>(step);
  cv::Mat img(static_cast<int>(rows), static_cast<int>(cols), CV_8UC1);
  for (unsigned i = 0; i < rows; ++i)
    for (unsigned j = 0; j < cols; ++j) {
      // Picks the top-left point of each step-by-step block: with width 640 and step 4, pixel (2,
      // 3) reads point 8 * 640 + 12 = 5132.
      const size_t idx = static_cast<size_t>(i * step) * cloud->width + static_cast<size_t>(j * step);
      // The grey value is hundredths of a unit modulo 256, so it repeats with depth: z = 3 gives
      // 300 and shows as 44. Negative and NaN depths give 0.
      const float z = cloud->points.at(idx).z * 100.f;
      img.at<uint8_t>(static_cast<int>(i), static_cast<int>(j)) = static_cast<uint8_t>(truncSatU32(z) & 0xff);
    }
  // cvtColor does not accept an empty image, so that case returns early.
  if (img.empty()) return cv::Mat();
  cv::cvtColor(img, img, cv::COLOR_GRAY2BGR);
  return img;
}

// Samples every step-th pixel and returns how many points passed. The bounds array must hold six
// floats in the order x min, x max, y min, y max, z min, z max. A wrong type, a step below 1 or
// null bounds return -1 before the cloud is cleared.
int convertXyzToCloud(const cv::Mat& xyz, const float* b, pcl::PointCloud<pcl::PointXYZRGB>& cloud, int step) {
  try {
    if (xyz.type() != CV_32FC3) {
      std::cerr << "Invalid xyz type! type=" << xyz.type() << std::endl;
      return -1;
    }
    if (step < 1 || !b) return -1;
    cloud.points.clear();
    cloud.width = 0;
    cloud.height = 0;
    int count = 0;
    // A margin of one step is left out on each side: ten rows with step 3 visit rows 3 and 6.
    for (int r = step; r < xyz.rows - step; r += step) {
      const cv::Vec3f* row = xyz.ptr<cv::Vec3f>(r);
      for (int c = step; c < xyz.cols - step; c += step) {
        const cv::Vec3f& v = row[c];
        // The comparisons are strict, so points exactly on a bound are dropped, and NaN
        // coordinates fail as well.
        if (!(b[0] < v[0] && v[0] < b[1] && b[2] < v[1] && v[1] < b[3] && b[4] < v[2] && v[2] < b[5])) continue;
        pcl::PointXYZRGB p;
        p.x = v[0];
        p.y = v[1];
        p.z = v[2];
        p.b = 200;
        p.r = 200;
        p.a = 255;
        // Negative depths wrap in the low byte as the signed quotient does.
        p.g = static_cast<uint8_t>(std::min<int32_t>(255, truncSat32(v[2] / 10.f)) & 0xff);
        cloud.push_back(p);
        ++count;
      }
    }
    return count;
  } catch (const std::exception& e) {
    std::cerr << "convertXyzToCloud: " << e.what() << std::endl;
    return -1;
  }
}

int filterCloudZ(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& in, pcl::PointCloud<pcl::PointXYZRGB>& out, float lo,
                 float hi) {
  return filterZ<pcl::PointXYZRGB>(in, out, lo, hi);
}
int filterCloudZ(const pcl::PointCloud<pcl::PointXYZ>::Ptr& in, pcl::PointCloud<pcl::PointXYZ>& out, float lo,
                 float hi) {
  return filterZ<pcl::PointXYZ>(in, out, lo, hi);
}
int voxelFilter(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& in, pcl::PointCloud<pcl::PointXYZRGB>& out, float leaf) {
  return voxel<pcl::PointXYZRGB>(in, out, leaf);
}
int voxelFilter(const pcl::PointCloud<pcl::PointXYZ>::Ptr& in, pcl::PointCloud<pcl::PointXYZ>& out, float leaf) {
  return voxel<pcl::PointXYZ>(in, out, leaf);
}
// Exceptions are turned into -1 here, the same value as for an invalid box; the z and voxel
// filters above let them through.
int cropByMinMax(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& in, pcl::PointCloud<pcl::PointXYZRGB>& out,
                 Eigen::Vector4f lo, Eigen::Vector4f hi) {
  try {
    return crop<pcl::PointXYZRGB>(in, out, lo, hi);
  } catch (const std::exception& e) {
    std::cout << "cropByMinMax: " << e.what() << std::endl;
    return -1;
  }
}
int cropByMinMax(const pcl::PointCloud<pcl::PointXYZ>::Ptr& in, pcl::PointCloud<pcl::PointXYZ>& out, Eigen::Vector4f lo,
                 Eigen::Vector4f hi) {
  try {
    return crop<pcl::PointXYZ>(in, out, lo, hi);
  } catch (const std::exception& e) {
    std::cout << "cropByMinMax: " << e.what() << std::endl;
    return -1;
  }
}
void getSubCloud(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& in, pcl::PointCloud<pcl::PointXYZRGB>& out,
                 const pcl::PointIndices& indices) {
  subCloud<pcl::PointXYZRGB>(in, out, indices);
}
void getSubCloud(const pcl::PointCloud<pcl::PointXYZ>::Ptr& in, pcl::PointCloud<pcl::PointXYZ>& out,
                 const pcl::PointIndices& indices) {
  subCloud<pcl::PointXYZ>(in, out, indices);
}

// The layout and sensor pose are copied, so an organised cloud stays organised. Colour values keep
// only their low byte: 300 becomes 44.
void giveCloudColor(const pcl::PointCloud<pcl::PointXYZ>::Ptr& in, pcl::PointCloud<pcl::PointXYZRGB>& out, int r, int g,
                    int b) {
  out.header = in->header;
  out.width = in->width;
  out.height = in->height;
  out.is_dense = in->is_dense;
  out.sensor_origin_ = in->sensor_origin_;
  out.sensor_orientation_ = in->sensor_orientation_;
  out.points.resize(in->size());
  for (size_t i = 0; i < in->size(); ++i) {
    auto& p = out.points[i];
    p.x = (*in)[i].x;
    p.y = (*in)[i].y;
    p.z = (*in)[i].z;
    p.r = static_cast<uint8_t>(r & 0xff);
    p.g = static_cast<uint8_t>(g & 0xff);
    p.b = static_cast<uint8_t>(b & 0xff);
  }
}

// A positive k takes precedence over the radius; if neither is positive, the result is empty. With
// indices, normals are computed for the listed points only, so entry i belongs to the i-th index
// and not to cloud point i. A surface supplies the neighbours in place of the cloud itself.
pcl::PointCloud<pcl::Normal> estimateNormals(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& cloud, int k, float radius,
                                             const pcl::PointIndices::Ptr& indices,
                                             const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& surface,
                                             const pcl::PointXYZ& viewpoint) {
  pcl::PointCloud<pcl::Normal> normals;
  pcl::NormalEstimationOMP<pcl::PointXYZRGB, pcl::Normal> ne(1);
  ne.setViewPoint(viewpoint.x, viewpoint.y, viewpoint.z);
  ne.setInputCloud(cloud);
  ne.setSearchMethod(pcl::search::KdTree<pcl::PointXYZRGB>::Ptr(new pcl::search::KdTree<pcl::PointXYZRGB>(true)));
  if (k > 0) {
    ne.setKSearch(k);
  } else if (radius > 0) {
    ne.setRadiusSearch(static_cast<double>(radius));
  } else {
    return normals;
  }
  if (indices) ne.setIndices(indices);
  if (surface) ne.setSearchSurface(surface);
  ne.compute(normals);
  return normals;
}

void computeNormals(const pcl::PointCloud<pcl::PointXYZ>::Ptr& cloud, pcl::PointCloud<pcl::Normal>& normals,
                    float radius, int k) {
  computeNormalsImpl(cloud, normals, radius, k);
}

// Normals depend on coordinates alone, so the colours are dropped and both overloads share one
// implementation.
void computeNormals(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& cloud, pcl::PointCloud<pcl::Normal>& normals,
                    float radius, int k) {
  pcl::PointCloud<pcl::PointXYZ>::Ptr xyz(new pcl::PointCloud<pcl::PointXYZ>);
  xyz->header = cloud->header;
  xyz->width = cloud->width;
  xyz->height = cloud->height;
  xyz->is_dense = cloud->is_dense;
  // computeNormalsImpl takes its viewpoint from this field; without the copy, the normals would be
  // oriented towards the default origin.
  xyz->sensor_origin_ = cloud->sensor_origin_;
  xyz->sensor_orientation_ = cloud->sensor_orientation_;
  xyz->points.resize(cloud->size());
  for (size_t i = 0; i < cloud->size(); ++i) {
    xyz->points[i].x = (*cloud)[i].x;
    xyz->points[i].y = (*cloud)[i].y;
    xyz->points[i].z = (*cloud)[i].z;
  }
  computeNormalsImpl(xyz, normals, radius, k);
}

}  // namespace torVan
