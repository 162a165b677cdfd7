// The packing tool writes directories whose weight decodes with the schema
// library and whose model the runtime stand-in accepts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lite_pack.h"
#include "rknn_standin.h"
#include "rkv2.pb.h"
#include "zorvu_instance.pb.h"

using nlohmann::json;

namespace {

// Returns an empty string when the file cannot be opened; json::parse then throws on it.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Runs the built tool as a separate process for each recipe, then unpacks the result layer by
// layer: ZorvuWeight, RKV2Weight, and the model blob handed to the runtime.
TEST(LitePack, RecipesFromTheCommandLineDecodeAndLoad) {
  for (const char* recipe : {"SSFC", "PDCN", "dynamic"}) {
    // A relative path, so the directories land in the working directory of the test run.
    const std::string dir = std::string("w_") + recipe;
    ASSERT_EQ(std::system((std::string(PACK_TOOL) + " --recipe " + recipe + " " + dir).c_str()), 0) << recipe;
    const json cfg = json::parse(slurp(dir + "/config.json"));
    EXPECT_EQ(cfg["inf_device"], "RKV2");
    ZorvuWeight w;
    ASSERT_TRUE(w.ParseFromString(slurp(dir + "/Backbone.zorvur2l")));
    RKV2Weight r;
    ASSERT_TRUE(r.ParseFromString(w.weight()));
    const json names = json::parse(r.out_names());
    const json details = json::parse(r.out_details());
    EXPECT_FALSE(details["skip"].get<bool>());
    rknn_context ctx = 0;
    // rknn_init takes a non-const pointer, hence mutable_b_model.
    ASSERT_EQ(rknn_init(&ctx, r.mutable_b_model()->data(), uint32_t(r.b_model().size()), 0, nullptr), 0);
    rknn_input_output_num io{};
    ASSERT_EQ(rknn_query(ctx, RKNN_QUERY_IN_OUT_NUM, &io, sizeof(io)), 0);
    // There must be one name for each model output, since names are matched to outputs by
    // position.
    EXPECT_EQ(io.n_output, names.size());
    rknn_destroy(ctx);
    if (std::string(recipe) == "PDCN") {
      EXPECT_EQ(cfg["head"]["head_cfg"]["stride"], 16);
      // Both maps have two planes: out0 one per class, out1 the x and y offsets.
      EXPECT_EQ(details["out0"], json({1, 2, lite_pack::kHeatRows, lite_pack::kHeatCols}));
      EXPECT_EQ(details["out1"], json({1, 2, lite_pack::kHeatRows, lite_pack::kHeatCols}));
    } else if (std::string(recipe) == "dynamic") {
      EXPECT_TRUE(details["dynamic_input"].get<bool>());
    } else {
      EXPECT_EQ(cfg["head"]["model_type"], "SSFC");
      // No size is passed on the command line, so the recipe defaults of width 64 and height 48
      // apply.
      EXPECT_EQ(details["out0"], json({1, 3, 48, 64}));
    }
  }
  // Both calls make the tool throw, on the unknown recipe and on the file it cannot open, and main
  // turns that into exit code 1.
  EXPECT_NE(std::system((std::string(PACK_TOOL) + " --recipe XYZ out 2>/dev/null").c_str()), 0);
  EXPECT_NE(std::system((std::string(PACK_TOOL) + " missing.json out 2>/dev/null").c_str()), 0);
}

TEST(LitePack, DescriptionsOverrideAndLeaveOutFiles) {
  lite_pack::writeLiteDir({{"recipe", "SSFC"}, {"faults", {{"run", -2}}}, {"config", {{"fixed_input_w", 32}}}}, "a");
  // Only the width was patched; the rest of the recipe's config stays.
  EXPECT_EQ(json::parse(slurp("a/config.json"))["fixed_input_w"], 32);
  ZorvuWeight w;
  ASSERT_TRUE(w.ParseFromString(slurp("a/Backbone.zorvur2l")));
  RKV2Weight r;
  ASSERT_TRUE(r.ParseFromString(w.weight()));
  rknn_context ctx = 0;
  ASSERT_EQ(rknn_init(&ctx, r.mutable_b_model()->data(), uint32_t(r.b_model().size()), 0, nullptr), 0);
  // The fault travels from the description into the model blob, so the load succeeds and only the
  // run reports -2.
  EXPECT_EQ(rknn_run(ctx, nullptr), -2);
  rknn_destroy(ctx);

  // With no recipe and no "npu", both files hold exactly the given bytes, even though neither can
  // be parsed.
  lite_pack::writeLiteDir({{"config_text", "{oops"}, {"backbone_text", "xyz"}}, "b");
  EXPECT_EQ(slurp("b/config.json"), "{oops");
  EXPECT_EQ(slurp("b/Backbone.zorvur2l"), "xyz");
  lite_pack::writeLiteDir({{"recipe", "PDCN"}, {"no_backbone", true}}, "c");
  // no_backbone skips only the weight; config.json is written before that check.
  EXPECT_FALSE(std::ifstream("c/Backbone.zorvur2l").good());
  EXPECT_TRUE(std::ifstream("c/config.json").good());
}
