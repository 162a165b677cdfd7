// Plain records and codes of the processing interface that callers loading
// the library at run time need as well; no OpenCV here.
#pragma once

#include <cstdint>

// Image and camera an operation applies to.
#ifndef OV_IMAGE_SELECT_DEFINED
#define OV_IMAGE_SELECT_DEFINED
typedef enum IMAGE_SELECT {
  IMAGE_TOF = 0,              // cur_depth / cur_ampt, depth camera
  IMAGE_RGB = 1,              // cur_rgb, three-channel colour
  IMAGE_STEREO = 2,           // side-by-side pair in cur_depth (and cur_ampt)
  IMAGE_RGB_YUV420 = 3,       // cur_rgb as one 8-bit plane of 1.5 x height rows
  IMAGE_RGB_UYVY = 4,         // cur_rgb with two channels, U Y0 V Y1
  IMAGE_STEREO_INIT_ROI = 5,  // undistortion only: pair cropped to the initial ROI
  IMAGE_TOF_INIT_ROI = 6,     // undistortion only: depth/amp/aux cropped to the initial ROI
  IMAGE_AMP_PAIR = 16,        // modifier for 2 and 5: keep both amplitude halves
} IMAGE_SELECT;
#endif

// Process flag bits: which stages apply to the images a caller receives.
#ifndef OV_PROCESS_FLAG_DEFINED
#define OV_PROCESS_FLAG_DEFINED
enum OV_PROCESS_FLAG {
  ENABLE_ROI_BINNING = 1,
  ENABLE_UNDISTORT = 2,
  ENABLE_RGBD = 4,          // depth registered onto the colour grid
  ENABLE_RGB_TO_D = 8,      // colour registered onto the depth grid
  ENABLE_RGBD_SPARSE = 16,  // sparse depth-to-colour registration
};
#endif

// Stage marks of the current frame; non-zero means the stage already ran on
// the current image (by the camera or an earlier call). Passed by value.
#ifndef OV_PROCESS_MARK_DEFINED
#define OV_PROCESS_MARK_DEFINED
typedef struct ProcessMark {
  int32_t depth_wiggling;     // 0
  int32_t depth_hdr_fusion;   // 1
  int32_t depth_freq_fusion;  // 2
  int32_t depth_to_z;         // 3
  int32_t depth_roi_binning;  // 4
  int32_t depth_undistort;    // 5
  int32_t depth_align_rgb;    // 6
  int32_t amp_roi_binning;    // 7
  int32_t amp_undistort;      // 8
  int32_t amp_align_rgb;      // 9
  int32_t rgb_roi_binning;    // 10
  int32_t rgb_undistort;      // 11
  int32_t rgb_align_depth;    // 12
  int32_t device_extra_done;  // 13, never cleared by SetSrcImage
} ProcessMark;
#endif
