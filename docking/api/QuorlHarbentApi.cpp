// The exported docking interface: thin wrappers that take the instance lock
// and call one operation of the docking object.
#include "quorl_harbent/QuorlHarbentApi.h"

#include <mutex>

#include "pipeline/QuorlHarbent.h"

using algPlatform_QH::QuorlHarbent;

namespace {
// An empty handle never reaches the object.
QuorlHarbent* object(const std::shared_ptr<void>& handle) { return static_cast<QuorlHarbent*>(handle.get()); }
}  // namespace

namespace algPlatform_QH_API {

// Builds the object and hands it out untyped. A shared_ptr<void> made from a
// shared_ptr<QuorlHarbent> keeps the original deleter, so releasing the last copy still destroys a
// complete QuorlHarbent. No lock is taken, since no other caller can hold the object yet.
std::shared_ptr<void> init(const std::string& configDir, const std::string& logDir) {
  auto obj = std::make_shared<QuorlHarbent>(configDir, logDir);
  // A non-zero code drops the new object, and the caller gets an empty handle, which the other
  // calls answer with 1, null or an empty cloud.
  if (obj->setParam(std::string()) != 0) return nullptr;
  return obj;
}

std::shared_ptr<std::string> getParam(const std::shared_ptr<void>& handle) {
  QuorlHarbent* o = object(handle);
  if (!o) return nullptr;
  // The guard is released only after the return value has been built. It does not cover what the
  // caller later does with the returned pointer.
  std::lock_guard<std::mutex> lock(o->instanceMutex);
  return o->getParam();
}

int setParam(const std::shared_ptr<void>& handle, const std::string& json) {
  QuorlHarbent* o = object(handle);
  if (!o) return 1;
  // std::mutex is not recursive, so code reached from here must not lock instanceMutex again or
  // call back into these wrappers with the same handle.
  std::lock_guard<std::mutex> lock(o->instanceMutex);
  return o->setParam(json);
}

// Stores the frame for a later run. A valid handle gets 0 whatever the frame holds, so a missing
// image is not reported here.
int setImage(const std::shared_ptr<void>& handle, const algPlatform::ImageFrame& frame) {
  QuorlHarbent* o = object(handle);
  if (!o) return 1;
  std::lock_guard<std::mutex> lock(o->instanceMutex);
  // All fields are replaced under one lock, so a run through this interface sees either the old
  // frame or the new one, never a mixture.
  o->frame.frame_value = frame.frame_value;
  o->frame.color_image = frame.color_image;
  o->frame.second_image = frame.second_image;
  o->frame.xyz_image = frame.xyz_image;
  o->frame.fourth_image = frame.fourth_image;
  o->frame.text = frame.text;
  return 0;
}

// Holds the lock for the whole run, so setImage, setParam and the getters on the same handle wait
// until it ends. An empty handle gives 1; otherwise the object's own code is passed on.
int run(const std::shared_ptr<void>& handle) {
  QuorlHarbent* o = object(handle);
  if (!o) return 1;
  std::lock_guard<std::mutex> lock(o->instanceMutex);
  return o->run();
}

std::shared_ptr<std::string> getResult(const std::shared_ptr<void>& handle) {
  QuorlHarbent* o = object(handle);
  if (!o) return nullptr;
  std::lock_guard<std::mutex> lock(o->instanceMutex);
  return o->getResult();
}

std::shared_ptr<cv::Mat> getResultCVImage(const std::shared_ptr<void>& handle) {
  QuorlHarbent* o = object(handle);
  if (!o) return nullptr;
  std::lock_guard<std::mutex> lock(o->instanceMutex);
  return o->getResultCVImage();
}

QhCloudPtr getResultPointCloud(const std::shared_ptr<void>& handle) {
  QuorlHarbent* o = object(handle);
  // An empty handle yields an empty cloud instead of null, unlike the image and text getters, so
  // the caller can read its size without a check.
  if (!o) return std::make_shared<algPlatform::CloudXYZRGB>();
  std::lock_guard<std::mutex> lock(o->instanceMutex);
  return o->getResultPointCloud();
}

int setWorkID(const std::shared_ptr<void>& handle, int workId) {
  QuorlHarbent* o = object(handle);
  if (!o) return 1;
  std::lock_guard<std::mutex> lock(o->instanceMutex);
  o->setWorkID(workId);
  return 0;
}

// Needs neither handle nor lock, because the version comes from a static member.
std::shared_ptr<std::string> getVersion() { return QuorlHarbent::getVersion(); }

}  // namespace algPlatform_QH_API

extern "C" {

// C linkage keeps the exported name unmangled, so it can be looked up by plain name. The
// parameters are still C++ types, so both sides need compatible compilers and standard libraries.
std::shared_ptr<void> qh_init(const std::string& configDir, const std::string& logDir) {
  return algPlatform_QH_API::init(configDir, logDir);
}
std::shared_ptr<std::string> qh_getParam(const std::shared_ptr<void>& h) { return algPlatform_QH_API::getParam(h); }
int qh_setParam(const std::shared_ptr<void>& h, const std::string& json) {
  return algPlatform_QH_API::setParam(h, json);
}
int qh_setImage(const std::shared_ptr<void>& h, const algPlatform::ImageFrame& frame) {
  return algPlatform_QH_API::setImage(h, frame);
}
int qh_run(const std::shared_ptr<void>& h) { return algPlatform_QH_API::run(h); }
std::shared_ptr<std::string> qh_getResult(const std::shared_ptr<void>& h) { return algPlatform_QH_API::getResult(h); }
std::shared_ptr<cv::Mat> qh_getResultCVImage(const std::shared_ptr<void>& h) {
  return algPlatform_QH_API::getResultCVImage(h);
}
QhCloudPtr qh_getResultPointCloud(const std::shared_ptr<void>& h) { return algPlatform_QH_API::getResultPointCloud(h); }
int qh_setWorkID(const std::shared_ptr<void>& h, int workId) { return algPlatform_QH_API::setWorkID(h, workId); }
std::shared_ptr<std::string> qh_getVersion() { return algPlatform_QH_API::getVersion(); }

// Has no counterpart in the namespace above, so it checks the handle and takes the lock itself.
std::shared_ptr<algPlatform::VirtualResult> qh_getResultInternal(const std::shared_ptr<void>& h) {
  QuorlHarbent* o = object(h);
  if (!o) return nullptr;
  std::lock_guard<std::mutex> lock(o->instanceMutex);
  return o->getResultInternal();
}

std::shared_ptr<cv::Mat> qh_getResultCVImage2(const std::shared_ptr<void>& h, const algPlatform::ImageFrame& frame,
                                              const std::shared_ptr<algPlatform::VirtualResult>& result) {
  QuorlHarbent* o = object(h);
  if (!o) return nullptr;
  std::lock_guard<std::mutex> lock(o->instanceMutex);
  // Calling through a VirtualPipline pointer makes overload choice and access checks use that
  // class's declaration rather than the one in QuorlHarbent.
  algPlatform::VirtualPipline* base = o;
  return base->drawResultCVImage(frame, result);
}

QhCloudPtr qh_getResultPointCloud2(const std::shared_ptr<void>& h, const algPlatform::ImageFrame& frame,
                                   const std::shared_ptr<algPlatform::VirtualResult>& result) {
  QuorlHarbent* o = object(h);
  if (!o) return std::make_shared<algPlatform::CloudXYZRGB>();
  std::lock_guard<std::mutex> lock(o->instanceMutex);
  algPlatform::VirtualPipline* base = o;
  return base->drawResultPointCloud(frame, result);
}

}  // extern "C"
