// Lite weight directories for tests: "config.json" and "Backbone.zorvur2l"
// (a ZorvuWeight whose weight is an RKV2Weight around a stand-in model blob).
//
// Full description:
//   {"config": {...},              written as config.json ("config_text": raw text instead)
//    "npu": {...},                 stand-in model, see rknn_standin_json.h; its default
//                                  input is uint8 1 x fixed_input_h x fixed_input_w x 3
//    "model_text": "...",          raw model bytes instead of "npu"
//    "out_names": [...],           default: "out0", "out1", ... one per output
//    "out_details": {...},         default: {"skip": false, <name>: <output dims>, ...}
//    "backbone_text": "...",       raw Backbone.zorvur2l bytes instead of the weight
//    "no_config": true, "no_backbone": true}   leave a file out
//
// Recipes expand to full descriptions: {"recipe": "SSFC", "width": 64,
// "height": 48}, {"recipe": "PDCN"}, {"recipe": "dynamic"}; "faults" and
// "config" given beside a recipe are merged into it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lite_pack {

nlohmann::json expandRecipe(const nlohmann::json& description);
void writeLiteDir(const nlohmann::json& description, const std::string& dir);

// PDCN recipe geometry, shared with the tests that check its points.
constexpr int kHeatRows = 30;
constexpr int kHeatCols = 40;

}  // namespace lite_pack
