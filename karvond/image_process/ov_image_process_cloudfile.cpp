// Cloud files (PCD, .xyz, 16-bit PNG) and the obstacle test against
// per-pixel bounds; no handle needed.
#include <fstream>
#include <mutex>
#include <string>

#include "load_cv_func.h"
#include "ov_image_process.h"
#include "ov_image_process_util.h"

extern "C" {

// Chooses the format from the path, checks both images and only then opens the output. PNG keeps
// the whole pixel grid, while the two text formats write one line per valid point and drop the
// rest.
int SavePointCloud2(OvMat cloud_rec, OvMat rgb_rec, const char* path) {
  HLOG_D(path);
  OV_FN_NAME;
  return qv::ExportGuard(ov_fn, [&]() -> int {
    if (path == nullptr || path[0] == '\0') {
      HLOG_E("input illegal");
      return -4;
    }
    const std::string name(path);
    enum { kPcd, kPng, kXyz } format;
    // The suffix may stand anywhere in the path and the first match wins, so "a.pcd.xyz" is
    // written as PCD.
    if (name.find(".pcd") != std::string::npos) {
      format = kPcd;
    } else if (name.find(".png") != std::string::npos) {
      format = kPng;
    } else if (name.find(".xyz") != std::string::npos) {
      format = kXyz;
    } else {
      // Checked before anything is created, so an existing file survives.
      HLOG_E("unsupported file type ", path);
      return -1;
    }
    cv::Mat cloud = OvMat2CvMat(cloud_rec);
    const int64_t n = static_cast<int64_t>(cloud.rows) * cloud.cols;
    if (cloud_rec.data != nullptr && (cloud.type() != CV_32FC3)) {
      HLOG_E("input illegal");
      return -4;
    }
    cv::Mat colour = OvMat2CvMat(rgb_rec);
    const bool has_colour = colour.data != nullptr && colour.total() > 0;
    if (has_colour) {
      const int t = colour.type();
      // Colour is looked up by running pixel index, so its shape may differ from the cloud's, but
      // it needs at least n pixels or the lookup would run past its end.
      if ((t != CV_8UC1 && t != CV_8UC3 && t != CV_16UC1) || static_cast<int64_t>(colour.total()) < n) {
        HLOG_E("input illegal");
        return -4;
      }
    }
    // Points without depth, stored as (0, 0, 0) by GetPointCloud, fail this test. A NaN z passes,
    // because its comparison is false and then negated.
    auto valid = [](const cv::Vec3f& pt) { return !(static_cast<double>(pt[2]) < 0.00001); };

    if (format == kPng) {
      cv::Mat s16;
      // Coordinates are stored in tenths of a unit and saturate: 123.4 becomes 1234, and anything
      // above 3276.7 becomes 32767.
      cloud.convertTo(s16, CV_16SC3, 10.0);
      // This header shares the memory of s16, which must outlive it. Negative values keep their
      // bits, so -1 is stored as 65535.
      cv::Mat u16(s16.size(), CV_16UC3, s16.data, s16.step);
      // Stays false when the writer throws, so an exception and a plain refusal both end in -4.
      bool ok = false;
      try {
        ok = cv_imwrite(name, u16);
      } catch (const cv::Exception& e) {
        HLOG_E(e.what());
      }
      if (!ok) {
        HLOG_E("open file failed ", path);
        return -4;
      }
      return 0;
    }

    // The PCD header states the number of points before the data, so they are counted in a pass of
    // their own. It must use the same test as the writing loops, or header and lines would
    // disagree.
    int64_t valid_count = 0;
    for (int r = 0; r < cloud.rows; ++r) {
      const cv::Vec3f* row = cloud.ptr<cv::Vec3f>(r);
      for (int c = 0; c < cloud.cols; ++c) valid_count += valid(row[c]) ? 1 : 0;
    }
    std::ofstream file(name, std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
      HLOG_E("open file failed ", path);
      return -4;
    }
    if (format == kPcd) {
      file << "# .PCD v.5 - Point Cloud Data file format\n"
           << "VERSION .5\n"
           << "FIELDS x y z rgb\n"
           << "SIZE 4 4 4 4\n"
           << "TYPE F F F U\n"
           << "COUNT 1 1 1 1\n"
           << "WIDTH " << valid_count << "\n"
           << "HEIGHT 1\n"
           << "POINTS " << valid_count << "\n"
           << "DATA ascii\n";
      // Four steps of the 16-bit value make one 8-bit step: 400 becomes 100, and 1023 saturates at
      // 255. The type changes, so the result gets new memory and the caller's image stays as it
      // was.
      if (has_colour && colour.type() == CV_16UC1) colour.convertTo(colour, CV_8U, 0.25);
      uint32_t packed = 33554431u;  // bytes 1, 255, 255, 255
      int64_t i = 0;
      for (int r = 0; r < cloud.rows; ++r) {
        const cv::Vec3f* row = cloud.ptr<cv::Vec3f>(r);
        // The index i also advances over skipped points, which keeps colours aligned with their
        // pixels.
        for (int c = 0; c < cloud.cols; ++c, ++i) {
          if (!valid(row[c])) continue;
          if (has_colour) {
            // With 4 colour columns, i = 6 reads row 1, column 2.
            const int cr = static_cast<int>(i / colour.cols);
            const int cc = static_cast<int>(i % colour.cols);
            uint32_t c0, c1, c2;
            if (colour.channels() == 3) {
              const cv::Vec3b& px = colour.at<cv::Vec3b>(cr, cc);
              c0 = px[0];
              c1 = px[1];
              c2 = px[2];
            } else {
              c0 = c1 = c2 = colour.at<uint8_t>(cr, cc);
            }
            // Channel 0 lands in the highest colour byte: (10, 20, 30) gives 16777216 + 655360 +
            // 5120 + 30 = 17437726.
            packed = (1u << 24) | (c0 << 16) | (c1 << 8) | c2;
          }
          file << static_cast<double>(row[c][0]) << " " << static_cast<double>(row[c][1]) << " "
               << static_cast<double>(row[c][2]) << " " << packed << "\n";
        }
      }
    } else {
      for (int r = 0; r < cloud.rows; ++r) {
        const cv::Vec3f* row = cloud.ptr<cv::Vec3f>(r);
        for (int c = 0; c < cloud.cols; ++c) {
          if (!valid(row[c])) continue;
          file << static_cast<double>(row[c][0]) << " " << static_cast<double>(row[c][1]) << " "
               << static_cast<double>(row[c][2]) << " \n";
        }
      }
    }
    // Closing flushes the buffered text, so a late write error, such as a full disk, shows up only
    // in the check after it.
    file.close();
    if (file.fail()) {
      HLOG_E("write file failed ", path);
      return -4;
    }
    return 0;
  });
}

int SavePointCloud(OvMat cloud, const char* path) {
  OvMat empty;
  return SavePointCloud2(cloud, empty, path);
}

// Returns 1 when more than obstacle_threshold pixels lie between their bounds, 0 otherwise and
// 1000 for unusable input. All three arrays are read as width * height values without row padding.
int DetectObstacleUsingMask(uint16_t* depth, uint16_t* upper_mask, uint16_t* lower_mask, int width, int height,
                            int obstacle_threshold) {
  HLOG_D("obstacle_threshold ", obstacle_threshold);
  if (upper_mask == nullptr || lower_mask == nullptr) {
    HLOG_E("input mask ptr is null");
    return 1000;
  }
  if (depth == nullptr) {
    HLOG_E("input depth ptr is null");
    return 1000;
  }
  OV_FN_NAME;
  return qv::ExportGuard(ov_fn, [&]() -> int {
    OvTime timer;
    // A width or height of zero or less counts as no pixels, not as an error.
    const int64_t n = (width > 0 && height > 0) ? static_cast<int64_t>(width) * height : 0;
    // cv::Range holds int indexes, so a larger product could not be split into ranges.
    if (n > INT32_MAX) {
      HLOG_E("input illegal");
      return 1000;
    }
    int64_t count = 0;
    std::mutex count_mutex;
    if (n > 0) {
      // Each range counts into its own local and takes the lock once at its end. The call returns
      // after all ranges are done, so count can then be read without the lock.
      cv::parallel_for_(cv::Range(0, static_cast<int>(n)), qv::LambdaParallelLoopBody([&](cv::Range range) {
                          int64_t local = 0;
                          for (int i = range.start; i < range.end; ++i) {
                            const uint16_t d = depth[i];
                            // Zero means no depth, and both bounds are exclusive: with 500 and
                            // 800, only 501 to 799 count.
                            if (d != 0 && d < upper_mask[i] && lower_mask[i] < d) ++local;
                          }
                          std::lock_guard<std::mutex> lock(count_mutex);
                          count += local;
                        }),
                        static_cast<double>(qv::g_qv_thread_num));
    }
    HLOG_D(timer.GetTotalTime(), "ms");
    return count > obstacle_threshold ? 1 : 0;
  });
}

}  // extern "C"
