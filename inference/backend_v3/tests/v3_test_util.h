// Builders for V3 test packages, model directories and stand-in NPU models.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "package_test.pb.h"
#include "rknn_standin.h"

namespace v3test {

namespace fs = std::filesystem;

// A package with every required field set; tests change what they probe.
inline TestPackage basicPackage(int task = 2, const std::string& name = "IS26") {
  TestPackage p;
  p.set_format_version(3);
  p.set_name(name);
  p.set_task(task);
  p.set_backend(1);
  p.set_model("blob");
  p.add_labels("pallet");
  return p;
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string configJson(int w = 640, int h = 640, const std::string& file = "model.zorvur3") {
  return "{\n  \"fix_input_shape\": true,\n  \"fixed_input_w\": " + std::to_string(w) +
         ",\n  \"fixed_input_h\": " + std::to_string(h) + ",\n  \"model_file\": \"" + file + "\"\n}\n";
}

// Model directory "dir" with config.json and the package as model.zorvur3.
inline fs::path modelDir(const fs::path& dir, const TestPackage& p) {
  fs::create_directories(dir);
  writeFile(dir / "config.json",
            configJson(p.input_width() ? p.input_width() : 640, p.input_height() ? p.input_height() : 640));
  writeFile(dir / "model.zorvur3", p.SerializeAsString());
  return dir;
}

// Runs fn on its own thread: the model pins whichever thread uses it.
inline void onThread(const std::function<void()>& fn) {
  std::exception_ptr error;
  std::thread t([&] {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  });
  t.join();
  if (error) std::rethrow_exception(error);
}

// Stand-in NPU model: one uint8 NHWC input of w x h and the given outputs.
inline std::string npuModel(int w, int h, std::vector<rknn_standin::OutputSpec> outputs) {
  rknn_standin::ModelSpec m;
  m.inputs.push_back({{1, uint32_t(h), uint32_t(w), 3}, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC, {}});
  m.outputs = std::move(outputs);
  return m.serialize();
}

inline rknn_standin::OutputSpec floatOutput(std::vector<uint32_t> dims, std::vector<float> values) {
  rknn_standin::OutputSpec o;
  o.dims = std::move(dims);
  o.kind = rknn_standin::kFloatBlob;
  o.blob = std::move(values);
  return o;
}

}  // namespace v3test

namespace v3test {

// Raw records for what proto3 cannot express (explicit zeros, wrong wire types).
inline std::string varint(uint64_t v) {
  std::string s;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    s.push_back(static_cast<char>(b));
  } while (v);
  return s;
}
inline std::string varintField(uint32_t field, uint64_t v) { return varint(field << 3) + varint(v); }
inline std::string floatField(uint32_t field, float f) {
  std::string s = varint((field << 3) | 5);
  char b[4];
  std::memcpy(b, &f, 4);
  return s + std::string(b, 4);
}

}  // namespace v3test
