// scene_synth <scene.json> <out-prefix>: writes <prefix>_bgr.png,
// <prefix>_xyz.exr-like raw float file (<prefix>_xyz.bin: rows, cols, then
// X Y Z floats), <prefix>_labels.png (16-bit) and <prefix>_truth.json.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "scene_synth/scene_synth.h"

// The exit status is 2 for a wrong argument count and 1 for an exception from reading, parsing,
// rendering or writing.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: scene_synth <scene.json> <out-prefix>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    std::stringstream ss;
    ss << in.rdbuf();
    const auto frame = scene_synth::render(scene_synth::sceneFromJson(ss.str()));
    const std::string p = argv[2];
    if (!cv::imwrite(p + "_bgr.png", frame.bgr) || !cv::imwrite(p + "_labels.png", frame.labels))
      throw std::runtime_error("cannot write images");
    std::ofstream xyz(p + "_xyz.bin", std::ios::binary);
    const int dims[2] = {frame.xyz.rows, frame.xyz.cols};
    xyz.write(reinterpret_cast<const char*>(dims), sizeof(dims));
    // Each pixel is three 4-byte floats, hence 12 bytes; 640 x 480 pixels give 3,686,400 bytes
    // after the 8-byte header. The single write needs rows without padding, which holds because
    // render allocates the image whole.
    xyz.write(reinterpret_cast<const char*>(frame.xyz.data), static_cast<std::streamsize>(frame.xyz.total() * 12));
    std::ofstream(p + "_truth.json") << frame.truth_json;
    // A failed open leaves the stream failed, so it is caught here too.
    if (!xyz) throw std::runtime_error("cannot write XYZ");
  } catch (const std::exception& e) {
    std::cerr << "scene_synth: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
