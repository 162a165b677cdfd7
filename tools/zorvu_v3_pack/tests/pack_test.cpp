/*
 * Runs the packer as a separate process on a small description, then reads the result back through
 * ModelPackage, so writer and loader are checked against each other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ModelPackage.h"

using zorvu::v3::internal::ModelPackage;

TEST(ZorvuV3Pack, WritesALoadableModelDirectory) {
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // the tool opens it.
  std::ofstream("d.json") << R"({"task": 1, "name": "OD26", "labels": ["pallet", "box"], "input_width": 320,
    "input_height": 256, "confidence": 0.4, "weight_id": "w7",
    "npu": {"outputs": [{"dims": [1, 6, 10], "kind": "constant", "sparse": [[40, 0.9]]}]}})";
  ASSERT_EQ(std::system((std::string(PACK_TOOL) + " d.json model").c_str()), 0);
  ModelPackage p = ModelPackage::load("model");
  EXPECT_EQ(p.name, "OD26");
  EXPECT_EQ(p.labels, (std::vector<std::string>{"pallet", "box"}));
  EXPECT_EQ(p.inputWidth, 320);
  EXPECT_EQ(p.inputHeight, 256);
  EXPECT_FLOAT_EQ(p.confidence, 0.4f);
  EXPECT_EQ(p.weightId, "w7");
  EXPECT_EQ(p.model.substr(0, 8), "RKNNSTB1");
  // A missing description must give a nonzero exit status.
  EXPECT_NE(std::system((std::string(PACK_TOOL) + " missing.json model2 2>/dev/null").c_str()), 0);
}
