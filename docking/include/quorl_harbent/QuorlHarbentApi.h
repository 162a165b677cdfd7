// The docking interface: thirteen functions under bare symbol names and
// their twins in algPlatform_QH_API. A handle owns one docking instance;
// every call but init and getVersion holds that instance's lock.
#pragma once

#include <memory>
#include <string>

#include "quorl_harbent/ImageFrame.h"
#include "quorl_harbent/VirtualResult.h"

namespace pcl {
// Declares the calls through which a host drives a docking instance behind an untyped shared
// handle. A host obtains the handle from init, passes parameters and a frame in, calls run, and
// then fetches the outcome as text, image or cloud. Frame and outcome stay with the instance
// between calls, since run receives nothing but the handle. The point types are only declared
// here, so a host that opens a cloud must include PCL itself.
struct PointXYZRGB;
template <typename PointT>
class PointCloud;
}  // namespace pcl

// Keeps these symbols exported even when the library is built with hidden visibility by default.
#define QH_API __attribute__((visibility("default")))

using QhCloudPtr = std::shared_ptr<pcl::PointCloud<pcl::PointXYZRGB>>;

extern "C" {
// A shared_ptr<void> remembers the deleter it was created with, so dropping the last copy can
// destroy the instance although its type is hidden from the host.
QH_API std::shared_ptr<void> qh_init(const std::string& configDir, const std::string& logDir);
QH_API std::shared_ptr<std::string> qh_getParam(const std::shared_ptr<void>& handle);
QH_API int qh_setParam(const std::shared_ptr<void>& handle, const std::string& json);
// C linkage leaves parameter types out of the symbol name, so a host built against a different
// signature still links and then misbehaves at run time. Both sides need the same header and a
// compatible C++ standard library.
QH_API int qh_setImage(const std::shared_ptr<void>& handle, const algPlatform::ImageFrame& frame);
QH_API int qh_run(const std::shared_ptr<void>& handle);
QH_API std::shared_ptr<std::string> qh_getResult(const std::shared_ptr<void>& handle);
QH_API std::shared_ptr<cv::Mat> qh_getResultCVImage(const std::shared_ptr<void>& handle);
QH_API QhCloudPtr qh_getResultPointCloud(const std::shared_ptr<void>& handle);
QH_API int qh_setWorkID(const std::shared_ptr<void>& handle, int workId);
QH_API std::shared_ptr<std::string> qh_getVersion();
QH_API std::shared_ptr<algPlatform::VirtualResult> qh_getResultInternal(const std::shared_ptr<void>& handle);
// Frame and result come in as arguments here, whereas qh_getResultCVImage gets nothing but the
// handle.
QH_API std::shared_ptr<cv::Mat> qh_getResultCVImage2(const std::shared_ptr<void>& handle,
                                                     const algPlatform::ImageFrame& frame,
                                                     const std::shared_ptr<algPlatform::VirtualResult>& result);
QH_API QhCloudPtr qh_getResultPointCloud2(const std::shared_ptr<void>& handle, const algPlatform::ImageFrame& frame,
                                          const std::shared_ptr<algPlatform::VirtualResult>& result);
}

namespace algPlatform_QH_API {
// These names are mangled with their parameter types, so a changed parameter list shows up as a
// link error. The internal result and the two calls ending in 2 have no twin here.
QH_API std::shared_ptr<void> init(const std::string& configDir, const std::string& logDir);
QH_API std::shared_ptr<std::string> getParam(const std::shared_ptr<void>& handle);
QH_API int setParam(const std::shared_ptr<void>& handle, const std::string& json);
QH_API int setImage(const std::shared_ptr<void>& handle, const algPlatform::ImageFrame& frame);
QH_API int run(const std::shared_ptr<void>& handle);
QH_API std::shared_ptr<std::string> getResult(const std::shared_ptr<void>& handle);
QH_API std::shared_ptr<cv::Mat> getResultCVImage(const std::shared_ptr<void>& handle);
QH_API QhCloudPtr getResultPointCloud(const std::shared_ptr<void>& handle);
QH_API int setWorkID(const std::shared_ptr<void>& handle, int workId);
QH_API std::shared_ptr<std::string> getVersion();
}  // namespace algPlatform_QH_API
