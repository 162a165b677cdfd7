#include "lite_pack.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "rknn_standin_json.h"
#include "rkv2.pb.h"
#include "zorvu_instance.pb.h"

namespace lite_pack {

using json = nlohmann::json;

namespace {

json classHead(const std::string& type, const json& names, const json& thresh) {
  return json{{"model_type", type}, {"class_names", names}, {"conf_thresh", thresh}};
}

// Input 1 x H x W x 3 echoed as planes: pixel bytes of channel c become plane c.
json ssfc(int w, int h) {
  json d;
  d["config"] = {{"inf_device", "RKV2"},
                 {"fixed_input_w", w},
                 {"fixed_input_h", h},
                 {"head", classHead("SSFC", {{"background", 0}, {"box", 1}, {"bag", 2}},
                                    {{"background", 0.5}, {"box", 0.5}, {"bag", 0.5}})}};
  // The output is channels first while the default input is channels last, so width 64 and height
  // 48 give dims [1, 3, 48, 64].
  d["npu"] = {{"outputs", json::array({{{"dims", {1, 3, h, w}}, {"kind", "echo"}, {"mode", 1}}})}};
  return d;
}

// Heat map [1, 2, 30, 40] and offset map [1, 2, 30, 40] (x 0.25, y 0.5):
//   class 0 bump 0.9 at (2, 5); class 1 bump 0.8 at (10, 20);
//   a class 0 plateau 0.95 at (20, 10) and (20, 11) (no peak);
//   a class 1 border cell 0.75 at (0, 39); a class 1 bump 0.3 at (25, 30),
//   below its threshold 0.5; class 0 0.6 beside class 1 0.6 at (15, 15) (tie).
json pdcn() {
  const int K = 2, H = kHeatRows, W = kHeatCols;
  // Flat index into the [1, K, H, W] map: at(1, 10, 20) = (1 * 30 + 10) * 40 + 20 = 1620.
  auto at = [&](int c, int i, int j) { return (c * H + i) * W + j; };
  // Pairs of flat index and value; cells not listed keep the fill value 0.0.
  json sparse = json::array({{at(0, 2, 5), 0.9},
                             {at(1, 10, 20), 0.8},
                             {at(0, 20, 10), 0.95},
                             {at(0, 20, 11), 0.95},
                             {at(1, 0, 39), 0.75},
                             {at(1, 25, 30), 0.3},
                             {at(0, 15, 15), 0.6},
                             {at(1, 15, 15), 0.6}});
  std::vector<float> offsets(size_t(2) * H * W, 0.25f);
  // The first H * W = 1200 values are the x plane; this sets the 1200 after them, the y plane.
  std::fill(offsets.begin() + H * W, offsets.end(), 0.5f);
  json d;
  json head = classHead("PDCN", {{"a", 0}, {"b", 1}}, {{"a", 0.5}, {"b", 0.5}});
  // The stride ties the input to the map: 640 / 16 = 40 columns and 480 / 16 = 30 rows. Change
  // these together with kHeatRows and kHeatCols.
  head["head_cfg"] = {{"stride", 16}};
  d["config"] = {{"inf_device", "RKV2"}, {"fixed_input_w", 640}, {"fixed_input_h", 480}, {"head", head}};
  d["npu"] = {
      {"outputs", json::array({{{"dims", {1, K, H, W}}, {"kind", "constant"}, {"fill", 0.0}, {"sparse", sparse}},
                               {{"dims", {1, 2, H, W}}, {"kind", "blob"}, {"values", offsets}}})}};
  return d;
}

// One uint8 input accepting 1 x 320 x 320 x 3 and 1 x 384 x 640 x 3, echoed as planes.
json dynamicModel() {
  json d = ssfc(320, 320);
  // Replaces the whole model from ssfc and keeps only its config. Entry i of "shapes" belongs to
  // entry i of "dynamic_dims", so both lists need the same order.
  d["npu"] = {{"inputs", json::array({{{"dims", {1, 320, 320, 3}}, {"shapes", {{1, 320, 320, 3}, {1, 384, 640, 3}}}}})},
              {"outputs", json::array({{{"dims", {1, 3, 320, 320}},
                                        {"kind", "echo"},
                                        {"mode", 1},
                                        {"dynamic_dims", {{1, 3, 320, 320}, {1, 3, 384, 640}}}}})}};
  // Given details replace the defaults in writeLiteDir, so this weight carries no dims per output
  // name.
  d["out_details"] = {{"skip", false}, {"dynamic_input", true}};
  return d;
}

}  // namespace

// A description without "recipe" comes back unchanged. Otherwise the recipe is built first and the
// other keys are laid over it, so the caller's values win; an unknown recipe name throws.
json expandRecipe(const json& description) {
  if (!description.contains("recipe")) return description;
  const std::string name = description["recipe"].get<std::string>();
  json d;
  if (name == "SSFC")
    d = ssfc(description.value("width", 64), description.value("height", 48));
  else if (name == "PDCN")
    d = pdcn();
  else if (name == "dynamic")
    d = dynamicModel();
  else
    throw std::runtime_error("unknown recipe: " + name);
  if (description.contains("faults")) d["npu"]["faults"] = description["faults"];
  // A merge patch changes only the keys it names, and a null removes one. The recipe has already
  // fixed its output dims, so patching fixed_input_w to 32 leaves those at the recipe's width.
  if (description.contains("config")) d["config"].merge_patch(description["config"]);
  // Remaining keys replace the recipe's value whole. An "npu" given here therefore also drops the
  // faults merged above.
  for (const auto& [key, value] : description.items())
    if (key != "recipe" && key != "width" && key != "height" && key != "faults" && key != "config") d[key] = value;
  return d;
}

void writeLiteDir(const json& description, const std::string& dir) {
  const json d = expandRecipe(description);
  std::filesystem::create_directories(dir);
  // Reading a missing key from a const json is not allowed, hence the contains check first.
  const json& cfg = d.contains("config") ? d["config"] : json::object();
  if (!d.value("no_config", false)) {
    std::ofstream out(dir + "/config.json", std::ios::binary | std::ios::trunc);
    out << (d.contains("config_text") ? d["config_text"].get<std::string>() : cfg.dump(2));
  }
  if (d.value("no_backbone", false)) return;
  std::string backbone;
  if (d.contains("backbone_text")) {
    backbone = d["backbone_text"].get<std::string>();
  } else {
    RKV2Weight rkv2;
    json names = json::array(), details = json{{"skip", false}};
    if (d.contains("npu")) {
      // The input size of a deliberately broken configuration may be anything.
      auto dim = [&cfg](const char* key) {
        // A config that is no object, or a size that is missing or not a number, falls back to 640
        // so that the backbone can still be built.
        return cfg.is_object() && cfg.contains(key) && cfg[key].is_number() ? cfg[key].get<int>() : 640;
      };
      const int w = dim("fixed_input_w"), h = dim("fixed_input_h");
      const rknn_standin::InputSpec input{{1, uint32_t(h), uint32_t(w), 3}, RKNN_TENSOR_UINT8, RKNN_TENSOR_NHWC, {}};
      const rknn_standin::ModelSpec m = rknn_standin::modelFromJson(d["npu"], input);
      rkv2.set_b_model(m.serialize());
      // Names follow the output order: names[i] belongs to output i, and its dims are stored in
      // details under that same name.
      for (size_t i = 0; i < m.outputs.size(); ++i) {
        names.push_back("out" + std::to_string(i));
        details[names.back().get<std::string>()] = m.outputs[i].dims;
      }
    }
    // The overrides come after the generated values because the last setting wins.
    if (d.contains("model_text")) rkv2.set_b_model(d["model_text"].get<std::string>());
    if (d.contains("out_names")) names = d["out_names"];
    if (d.contains("out_details")) details = d["out_details"];
    rkv2.set_out_names(names.dump());
    rkv2.set_out_details(details.dump());
    ZorvuWeight weight;
    weight.set_weight(rkv2.SerializeAsString());
    weight.set_id(d.value("weight_id", std::string()));
    backbone = weight.SerializeAsString();
  }
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when the function returns.
  std::ofstream(dir + "/Backbone.zorvur2l", std::ios::binary | std::ios::trunc) << backbone;
}

}  // namespace lite_pack
