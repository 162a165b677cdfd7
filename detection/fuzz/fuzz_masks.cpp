// Masks from the service through the box detector's mask processing: the
// reply is decoded, then every result is checked and refined.
#include <cstddef>
#include <cstdint>

#include <thrift/transport/TBufferTransports.h>

#include "SAM3Service.h"
#include "sam3_transport.h"
#include "sorbanet/box_detector.h"
#include "torvan_util/xlog.h"

namespace {
// Decodes the input bytes as a detect reply and gives the resulting masks to a detector with a
// fixed scene, 64 by 48 pixels and flat at z = 1500. Det fills the working images and area limits
// itself because run() is not called here. One box list passes through processMaskByScore and then
// mergeHalfBox2.
struct Det : BoxDetector {
  Det() : BoxDetector("", "") {
    color_copy_ = cv::Mat(48, 64, CV_8UC3, cv::Scalar(1, 2, 3));
    xyz_copy_ = cv::Mat(48, 64, CV_32FC3, cv::Scalar(0, 0, 1500));
    aoi_min_ = cv::Point3f(-3000, -3000, 500);
    aoi_max_ = cv::Point3f(3000, 3000, 2400);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using apache::thrift::transport::TMemoryBuffer;
  static bool quiet = [] {
    torvan_util::SetLogLevel(5);
    return true;
  }();
  (void)quiet;
  auto in = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data), static_cast<uint32_t>(size));
  auto out = std::make_shared<TMemoryBuffer>();
  SAM3ServiceClient client(sorbanet::makeProtocol(in), sorbanet::makeProtocol(out));
  std::vector<SAM3Result> results;
  try {
    client.recv_detect(results);
  } catch (const apache::thrift::TException&) {}
  // Bounds the work per input: a reply with 20 results keeps its first 8.
  if (results.size() > 8) results.resize(8);
  Det d;
  std::vector<BoxDetector::BoxBase> boxes;
  d.processMaskByScore(boxes, results);
  d.mergeHalfBox2(boxes);
  return 0;
}
