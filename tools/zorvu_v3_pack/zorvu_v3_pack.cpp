// zorvu_v3_pack <description.json> <model-directory>
//
// Writes <model-directory>/config.json and model.zorvur3. The description:
//   {"task": 2, "name": "IS26", "labels": ["pallet"], "input_width": 640,
//    "input_height": 640, "confidence": 0.25, "iou": 0.7, "max_detections": 300,
//    "letterbox": true, "end_to_end": false, "normalized_boxes": false,
//    "weight_id": "",
//    "npu": {"refuse_all_cores": false, "faults": {"run": -2},
//            "outputs": [{"dims": [1, 38, 8400], "kind": "constant", "fill": 0,
//                         "sparse": [[index, value], ...]},
//                        {"dims": [...], "kind": "blob", "values": [...]},
//                        {"dims": [...], "kind": "echo", "mode": 1}]}}
// Only "task", "name", "labels" and "npu.outputs" are required.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "rknn_standin_json.h"

namespace {

// Base-128 encoding, lowest seven bits first, with the high bit set on every byte except the last.
// For example, 300 becomes AC 02. The do-while makes zero produce one byte rather than an empty
// string.
std::string varint(uint64_t v) {
  std::string s;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    s.push_back(static_cast<char>(b));
  } while (v);
  return s;
}

// Protobuf-style tag: the low three bits hold the wire type, so field 5 with wire type 2 gives 42
// (0x2A). Widening before the shift keeps the top bits of a large field number.
std::string key(uint32_t field, uint32_t wire) { return varint((uint64_t(field) << 3) | wire); }
// A negative value converts to a large unsigned one and takes ten bytes.
std::string intField(uint32_t field, int64_t v) { return key(field, 0) + varint(static_cast<uint64_t>(v)); }
std::string bytesField(uint32_t field, const std::string& b) { return key(field, 2) + varint(b.size()) + b; }
// Wire type 5 is four raw bytes with no length, copied in the host's byte order.
std::string floatField(uint32_t field, float f) {
  char b[4];
  std::memcpy(b, &f, 4);
  return key(field, 5) + std::string(b, 4);
}

std::string npuBlob(const nlohmann::json& npu, int w, int h) {
  using namespace rknn_standin;
  // NHWC puts height before width, the reverse of the parameter order: w=320, h=256 gives {1, 256,
  // 320, 3}.
  const InputSpec input{{1, uint32_t(h), uint32_t(w), 3}, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC, {}};
  return modelFromJson(npu, input).serialize();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: zorvu_v3_pack <description.json> <model-directory>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("cannot open ") + argv[1]);
    const nlohmann::json d = nlohmann::json::parse(in);
    const int w = d.value("input_width", 640), h = d.value("input_height", 640);
    // The whole package is built in memory before the output directory is touched, so a missing
    // required key throws from at() and leaves nothing behind.
    std::string pkg = intField(1, 3) + bytesField(2, d.at("name").get<std::string>()) +
                      intField(3, d.at("task").get<int>()) + intField(4, 1) + bytesField(5, npuBlob(d.at("npu"), w, h));
    // Labels repeat field 6 once per entry, which keeps their order from the description.
    for (const auto& l : d.at("labels")) pkg += bytesField(6, l.get<std::string>());
    // These are the same w and h that shaped the model input in npuBlob, and config.json repeats
    // them below; keep all three in agreement.
    pkg += intField(7, w) + intField(8, h);
    pkg += floatField(9, d.value("confidence", 0.25f)) + floatField(10, d.value("iou", 0.7f));
    pkg += intField(11, d.value("max_detections", 300));
    pkg += intField(12, d.value("letterbox", true) ? 1 : 0) + intField(13, d.value("end_to_end", false) ? 1 : 0);
    pkg += bytesField(14, d.value("weight_id", std::string()));
    pkg += intField(18, d.value("normalized_boxes", false) ? 1 : 0);

    const std::filesystem::path dir(argv[2]);
    // An existing directory is accepted, and the truncating streams below replace its old files.
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "model.zorvur3", std::ios::binary | std::ios::trunc) << pkg;
    std::ofstream(dir / "config.json", std::ios::binary | std::ios::trunc)
        << "{\n  \"fix_input_shape\": true,\n  \"fixed_input_w\": " << w << ",\n  \"fixed_input_h\": " << h
        << ",\n  \"model_file\": \"model.zorvur3\"\n}\n";
  } catch (const std::exception& e) {
    std::cerr << "zorvu_v3_pack: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
