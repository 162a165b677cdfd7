// XYZ frames of any size and content (non-finite values included) under a
// segmentation mask through orientation, installation rotation, the 3-D
// evaluation with the instance fit, the preview and publication. Input:
// rows, columns, a switch byte, a mask byte, then the pixels' floats.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ai/AIOrientation.h"
#include "fuzz_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace algPlatform_QH;
  if (size < 4) return 0;
  const auto instance = qhfuzz::freshInstance("ai");
  auto& o = *instance;
  o.alg_type = 0;
  const int rows = 1 + data[0] % 48, cols = 1 + data[1] % 64;
  const uint8_t sw = data[2], maskByte = data[3];
  o.orientation = sw & 3;
  o.installationR = {(sw & 4) ? 2.0f : 0.0f, 0.0f, (sw & 8) ? -3.0f : 0.0f};
  o.twoLeg = (sw >> 4) & 1;
  o.threeLeg = 1;
  o.fourLeg = (sw >> 5) & 1;
  o.aiThresholds.min_pallet_width_mm = 0;
  o.aiThresholds.min_pallet_height_mm = 0;
  o.aiThresholds.structure_voxel_size_mm = (sw & 64) ? 0.0 : 5.0;
  o.minX = -5000;
  o.maxX = 5000;
  o.minZ = 100;
  o.maxZ = 10000;

  // Pixels as given: the slice clustering works on 3-D distances, and frames
  // of a few thousand points keep the run at hundreds of inputs a second.
  cv::Mat xyz(rows, cols, CV_32FC3, cv::Scalar::all(0));
  const size_t n = std::min((size - 4) / sizeof(float), static_cast<size_t>(rows) * cols * 3);
  std::memcpy(xyz.data, data + 4, n * sizeof(float));

  o.resetAIFrameState();
  cv::Mat oriented;
  try {
    oriented = pallet_inference::orientXYZOnFixedCanvas(xyz, o.orientation);
    o.applyInstallationRotationToXYZ(oriented);
  } catch (const std::invalid_argument&) {
    return 0;  // portrait quarter turns are refused
  }
  o.aiOrientedXyz = std::make_shared<cv::Mat>(oriented);
  o.aiOrientedRgb = std::make_shared<cv::Mat>(oriented.size(), CV_8UC3, cv::Scalar(1, 2, 3));

  // The mask: all pixels, or those whose z byte pattern matches the mask byte's low bits.
  std::vector<DetectionResult> dets(1 + (maskByte >> 7));
  for (size_t k = 0; k < dets.size(); ++k) {
    auto m = std::make_shared<cv::Mat>(oriented.size(), CV_8UC1, cv::Scalar(0));
    for (int r = 0; r < m->rows; ++r)
      for (int c = 0; c < m->cols; ++c)
        m->at<uchar>(r, c) = (maskByte & 1) || ((r * 7 + c * 3 + static_cast<int>(k)) % (1 + (maskByte & 15))) != 0;
    const cv::Rect box = cv::boundingRect(*m);
    dets[k].instance_id = k;
    dets[k].mask = m;
    dets[k].left = box.x;
    dets[k].top = box.y;
    dets[k].right = box.x + box.width;
    dets[k].bottom = box.y + box.height;
    dets[k].score = 0.5f;
    dets[k].class_name = "pallet";
  }
  o.evaluateAIDetections(*o.aiOrientedXyz, dets);
  if (o.aiGeometries.size() != dets.size()) __builtin_trap();
  cv::Mat preview = o.drawAIPreview(*o.aiOrientedRgb, dets);
  o.publishAIResults(dets, std::move(preview));
  o.resultCloud = o.drawResultPointCloud(o.frame, o.lastResult);
  if (!o.lastResult || !o.resultImage) __builtin_trap();
  (void)o.getResult();
  return 0;
}
