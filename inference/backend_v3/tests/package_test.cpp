/*
 * Checks how a .zorvur3 or .zorvu3 package and the config.json beside it are turned into a
 * ModelPackage. Tests build bytes with TestPackage and append hand-made protobuf fields where the
 * wire form itself matters, then load the file and compare fields or the exact error text. Given a
 * directory, resolvePackage reads config.json to find the package and the fixed input size, which
 * load compares with the size in the package; given a file, there is no config to compare. The
 * tests share relative file names and write what they need before loading.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "ModelPackage.h"
#include "v3_test_util.h"

using namespace v3test;
using zorvu::v3::internal::ModelPackage;
using zorvu::v3::internal::resolvePackage;

namespace {

// Catches std::runtime_error alone, so an exception outside that family escapes and fails the
// test. A successful load returns an empty string, which matches none of the expected messages.
std::string loadError(const std::string& path) {
  try {
    ModelPackage::load(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The file name is part of the input, because the loader compares its suffix with the backend in
// the bytes.
std::string packageError(const std::string& bytes, const std::string& file = "m.zorvur3") {
  writeFile(file, bytes);
  return loadError(file);
}

}  // namespace

TEST(V3Package, MinimalPackageTakesDefaults) {
  writeFile("m.zorvur3", basicPackage().SerializeAsString());
  ModelPackage p = ModelPackage::load("m.zorvur3");
  EXPECT_EQ(p.name, "IS26");
  EXPECT_EQ(p.task, 2);
  EXPECT_EQ(p.inputWidth, 640);
  EXPECT_EQ(p.inputHeight, 640);
  EXPECT_FLOAT_EQ(p.confidence, 0.25f);
  EXPECT_FLOAT_EQ(p.iou, 0.7f);
  EXPECT_EQ(p.maxDetections, 300);
  // Letterboxing is on unless the package says otherwise, which is why tests that want it off
  // write field 12 with the value 0.
  EXPECT_TRUE(p.letterbox);
  EXPECT_FALSE(p.endToEnd);
  EXPECT_FALSE(p.normalizedBoxes);
  EXPECT_EQ(p.model, "blob");
  ASSERT_EQ(p.labels.size(), 1u);
}

TEST(V3Package, EveryFieldReadsBack) {
  TestPackage t = basicPackage(4, "RIS");
  t.add_labels("box");
  t.set_input_width(512);
  t.set_input_height(384);
  t.set_confidence(0.4f);
  t.set_iou(0.55f);
  t.set_max_detections(17);
  t.set_end_to_end(true);
  t.set_weight_id("w-1");
  t.set_text15("t15");
  t.set_text17("t17");
  t.set_normalized_boxes(true);
  // This entry is just a tool for making bytes: it is serialized, removed from the package and
  // then added again by hand with one more dimension.
  TestTensorSpec* spec = t.add_tensors();
  spec->set_name("out0");
  for (int64_t d : {1, 3, 640, 640}) spec->add_dims(d);  // packed form
  spec->set_text3("a");
  spec->set_text4("b");
  // A second occurrence of field 2 as a single varint, inside the same spec.
  std::string specBytes = spec->SerializeAsString() + varintField(2, 2);
  // Has to follow the serialization above, since clearing empties the entry that spec points to.
  // Without it the package would hold two tensor descriptions.
  t.clear_tensors();
  // Writes field 16 by hand as key, length and content. The key is (16 << 3) | 2 = 130, which no
  // longer fits in one varint byte and takes two.
  std::string bytes = t.SerializeAsString() + varint((16 << 3) | 2) + varint(specBytes.size()) + specBytes +
                      varintField(12, 0);  // letterbox explicitly off
  writeFile("m.zorvur3", bytes);
  ModelPackage p = ModelPackage::load("m.zorvur3");
  EXPECT_EQ(p.name, "RIS");
  EXPECT_EQ(p.labels, (std::vector<std::string>{"pallet", "box"}));
  EXPECT_EQ(p.inputWidth, 512);
  EXPECT_EQ(p.inputHeight, 384);
  EXPECT_FLOAT_EQ(p.confidence, 0.4f);
  EXPECT_FLOAT_EQ(p.iou, 0.55f);
  EXPECT_EQ(p.maxDetections, 17);
  EXPECT_FALSE(p.letterbox);
  EXPECT_TRUE(p.endToEnd);
  EXPECT_TRUE(p.normalizedBoxes);
  EXPECT_EQ(p.weightId, "w-1");
  EXPECT_EQ(p.text15, "t15");
  EXPECT_EQ(p.text17, "t17");
  ASSERT_EQ(p.tensors.size(), 1u);
  EXPECT_EQ(p.tensors[0].name, "out0");
  // The reader must accept packed and single values for the same repeated field and append them in
  // order, so the extra 2 comes last.
  EXPECT_EQ(p.tensors[0].dims, (std::vector<int64_t>{1, 3, 640, 640, 2}));
  EXPECT_EQ(p.tensors[0].text3, "a");
  EXPECT_EQ(p.tensors[0].text4, "b");
}

TEST(V3Package, ProtocEncodedPackageLoads) {
  const std::string protoc = V3_PROTOC;
  const std::string dir = V3_TEST_PROTO_DIR;
  // The doubled backslashes leave the escapes for protoc to decode, so the model becomes two
  // bytes, 1 and 2. Having protoc do the encoding checks the reader against bytes that the test
  // helpers did not assemble.
  writeFile("pkg.txt",
            "format_version: 3 name: \"OD26\" task: 1 backend: 1 model: \"\\x01\\x02\" labels: \"a\" labels: \"b\" "
            "input_width: 320 input_height: 256 confidence: 0.5 weight_id: \"wid\"\n");
  std::string cmd =
      protoc + " --encode=TestPackage -I " + dir + " " + dir + "/package_test.proto < pkg.txt > pkg.zorvur3";
  // Stops here if the encoder fails, because the load below needs the file it writes.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ModelPackage p = ModelPackage::load("pkg.zorvur3");
  EXPECT_EQ(p.name, "OD26");
  EXPECT_EQ(p.model, std::string("\x01\x02", 2));
  EXPECT_EQ(p.inputWidth, 320);
  EXPECT_EQ(p.inputHeight, 256);
  EXPECT_FLOAT_EQ(p.confidence, 0.5f);
  EXPECT_EQ(p.weightId, "wid");
}

TEST(V3Package, ValidationErrorsInOrder) {
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
    std::string file;
    std::string error;
  };
  // Turns an edit into a generator that starts from a fresh basicPackage, so one case cannot
  // affect the next.
  auto with = [](std::function<void(TestPackage&)> f) {
    return [f] {
      TestPackage p = basicPackage();
      f(p);
      return p.SerializeAsString();
    };
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Zero values are appended as raw fields so that they are certainly in the bytes; being last,
  // they also override an earlier value. In the wire cases, 0x80 announces another byte that never
  // comes, 0x4d is (9 << 3) | 5, a four-byte field given one byte, and the ten 0xff bytes after
  // key 0x08 use up the longest valid varint without ending it.
  std::vector<Case> cases = {
      {"version 2 with other faults", with([](TestPackage& p) {
         // Two faults at once: the version must be reported, which shows that it is checked before
         // the model.
         p.set_format_version(2);
         p.clear_model();
       }),
       "m.zorvur3", "unsupported ZorvuV3 package format version: 2"},
      {"empty file", [] { return std::string(); }, "m.zorvur3", "unsupported ZorvuV3 package format version: 0"},
      {"empty model", with([](TestPackage& p) { p.clear_model(); }), "m.zorvur3", "empty model in ZorvuV3 package"},
      {"no labels", with([](TestPackage& p) { p.clear_labels(); }), "m.zorvur3", "model package has no class labels"},
      {"task 5", with([](TestPackage& p) { p.set_task(5); }), "m.zorvur3", "unsupported task in ZorvuV3 package"},
      {"backend 3", with([](TestPackage& p) { p.set_backend(3); }), "m.zorvur3",
       "unsupported backend in ZorvuV3 package"},
      {"task 1 named IS26", with([](TestPackage& p) { p.set_task(1); }), "m.zorvur3",
       "ZorvuV3 task/model name mismatch: expected OD26"},
      {"task 3 named IS26", with([](TestPackage& p) { p.set_task(3); }), "m.zorvur3",
       "ZorvuV3 task/model name mismatch: expected RD26"},
      {"backend 1 as .zorvu3", with([](TestPackage&) {}), "m.zorvu3",
       "ZorvuV3 package suffix does not match its backend"},
      {"backend 2 as .zorvur3", with([](TestPackage& p) { p.set_backend(2); }), "m.zorvur3",
       "ZorvuV3 package suffix does not match its backend"},
      {"width 0", [] { return basicPackage().SerializeAsString() + varintField(7, 0); }, "m.zorvur3",
       "invalid model input resolution"},
      {"negative height", with([](TestPackage& p) { p.set_input_height(-640); }), "m.zorvur3",
       "invalid model input resolution"},
      {"confidence 1.5", with([](TestPackage& p) { p.set_confidence(1.5f); }), "m.zorvur3",
       "invalid postprocess settings in .zorvur3 package"},
      {"iou NaN", with([nan](TestPackage& p) { p.set_iou(nan); }), "m.zorvur3",
       "invalid postprocess settings in .zorvur3 package"},
      {"max detections 0", [] { return basicPackage().SerializeAsString() + varintField(11, 0); }, "m.zorvur3",
       "invalid postprocess settings in .zorvur3 package"},
      {"wire type 3 outside the table", [] { return basicPackage().SerializeAsString() + varint((19 << 3) | 3); },
       "m.zorvur3", "unsupported protobuf wire type"},
      {"cut inside a key", [] { return basicPackage().SerializeAsString() + std::string("\x80", 1); }, "m.zorvur3",
       "truncated protobuf message"},
      {"cut inside the model bytes",
       [] {
         // Keeps "bl" of "blob" while the length in front still says 4, so the field runs past the
         // end of the data.
         std::string s = basicPackage().SerializeAsString();
         return s.substr(0, s.find("blob") + 2);
       },
       "m.zorvur3", "truncated protobuf field"},
      {"cut inside a float", [] { return basicPackage().SerializeAsString() + std::string("\x4d\x00", 2); },
       "m.zorvur3", "truncated protobuf message"},
      {"eleven-byte varint", [] { return basicPackage().SerializeAsString() + "\x08" + std::string(10, '\xff'); },
       "m.zorvur3", "invalid protobuf varint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(packageError(c.bytes(), c.file), c.error);
  }
}

TEST(V3Package, AcceptedEdgeValues) {
  // Field 19 of wire type 2 is skipped; task 4 takes any name; 0 and 1 are valid thresholds.
  std::string bytes = basicPackage(4, "anything").SerializeAsString() + varint((19 << 3) | 2) + varint(3) + "xyz" +
                      floatField(9, 0.0f) + floatField(10, 1.0f);
  writeFile("m.zorvur3", bytes);
  ModelPackage p = ModelPackage::load("m.zorvur3");
  // Exact comparison works here because 0 and 1 have exact float forms, and the appended fields
  // override earlier values.
  EXPECT_EQ(p.confidence, 0.0f);
  EXPECT_EQ(p.iou, 1.0f);
  EXPECT_EQ(p.name, "anything");
  // A float field written as a varint is still read as four raw bytes.
  std::string wrong = basicPackage().SerializeAsString() + varint(9 << 3) + std::string("\x00\x00\x00\x3f", 4);
  // The key 9 << 3 = 72 declares a varint, yet the four bytes are read as little-endian
  // 0x3f000000, which is 0.5.
  writeFile("w.zorvur3", wrong);
  EXPECT_FLOAT_EQ(ModelPackage::load("w.zorvur3").confidence, 0.5f);
  // Inside a tensor description a known number with another wire type is skipped.
  std::string spec = varintField(1, 5) + varint((3 << 3) | 2) + varint(1) + "t";
  // Field 1 arrives as a varint, so the name stays empty, while field 3 with its proper wire type
  // is still read after it.
  std::string withSpec = basicPackage().SerializeAsString() + varint((16 << 3) | 2) + varint(spec.size()) + spec;
  writeFile("t.zorvur3", withSpec);
  ModelPackage ts = ModelPackage::load("t.zorvur3");
  ASSERT_EQ(ts.tensors.size(), 1u);
  EXPECT_EQ(ts.tensors[0].name, "");
  EXPECT_EQ(ts.tensors[0].text3, "t");
  // A backend 2 package passes the reader (the model object refuses it).
  TestPackage b2 = basicPackage();
  b2.set_backend(2);
  writeFile("b.zorvu3", b2.SerializeAsString());
  EXPECT_EQ(ModelPackage::load("b.zorvu3").backend, 2);
}

TEST(V3Config, ResolvesDirectoryAndComparesResolution) {
  TestPackage p = basicPackage();
  modelDir("dir", p);
  auto loc = resolvePackage("dir");
  EXPECT_EQ(loc.packagePath, fs::path("dir") / "model.zorvur3");
  EXPECT_EQ(loc.fixedInputWidth.value(), 640);
  EXPECT_EQ(loc.fixedInputHeight.value(), 640);
  EXPECT_NO_THROW(ModelPackage::load("dir"));
  auto file = resolvePackage("dir/model.zorvur3");
  // A direct file path brings no size from a config, so load has nothing to compare the package
  // with.
  EXPECT_FALSE(file.fixedInputWidth.has_value());

  // Only the package is rewritten, to 512; config.json still says 640, and that disagreement is
  // what the next check expects.
  p.set_input_width(512);
  writeFile("dir/model.zorvur3", p.SerializeAsString());
  EXPECT_EQ(loadError("dir"), "config.json fixed_input_w/fixed_input_h do not match the packaged model resolution");
  EXPECT_EQ(loadError("missing.zorvur3"), "cannot open ZorvuV3 model: missing.zorvur3");
}

TEST(V3Config, ConfigurationErrors) {
  fs::create_directories("d");
  // These files exist so that the suffix cases fail on the suffix and not on a missing file. The
  // upper-case one shows that the suffix comparison is case-sensitive.
  writeFile("d/model.zorvur3", basicPackage().SerializeAsString());
  writeFile("d/model.onnx", "x");
  writeFile("d/model.ZORVUR3", "x");
  const std::string cfg = (fs::path("d") / "config.json").string();
  // A valid beginning for the model_file cases, so that the earlier checks pass. It ends in a
  // comma for the next key to follow.
  const std::string base = "\"fix_input_shape\": true, \"fixed_input_w\": 640, \"fixed_input_h\": 640, ";
  struct Case {
    std::string text;
    std::string error;
  };
  // The order of checks is fix_input_shape, width, height, then model_file: a text with just the
  // first two complains about the height, not the model file. The width 4294967296 is 2^32, which
  // would wrap to 0 in 32 bits, so it must be refused and not cut down. A model_file with a
  // directory part is refused, whether relative or absolute.
  std::vector<Case> cases = {
      {"{\"fix_input_shape\": false}", "ZorvuV3 requires fix_input_shape=true: " + cfg},
      {"{\"fix_input_shape\": \"true\"}", "config.json fix_input_shape must be boolean: " + cfg},
      {"{\"fix_input_shape\": 1}", "config.json fix_input_shape must be boolean: " + cfg},
      {"{\"other\": 1}", "config.json has no fix_input_shape field: " + cfg},
      {"{\"fix_input_shape\":   \n", "config.json has no value for fix_input_shape: " + cfg},
      {"{\"fix_input_shape\": true, \"fixed_input_w\": 0}",
       "config.json fixed_input_w must be a positive integer: " + cfg},
      {"{\"fix_input_shape\": true, \"fixed_input_w\": -640}",
       "config.json fixed_input_w must be a positive integer: " + cfg},
      {"{\"fix_input_shape\": true, \"fixed_input_w\": \"640\"}",
       "config.json fixed_input_w must be a positive integer: " + cfg},
      {"{\"fix_input_shape\": true, \"fixed_input_w\": 4294967296}",
       "config.json fixed_input_w must be a positive integer: " + cfg},
      {"{\"fix_input_shape\": true, \"fixed_input_w\": 640}", "config.json has no fixed_input_h field: " + cfg},
      {"{" + base + "}", "config.json has no model_file field: " + cfg},
      {"{" + base + "\"model_file\": 3}", "config.json model_file must be a string: " + cfg},
      {"{" + base + "\"model_file\": \"abc", "config.json has an invalid model_file string: " + cfg},
      {"{" + base + "\"model_file\": \"\"}", "config.json model_file must be a filename in the model directory"},
      {"{" + base + "\"model_file\": \"sub/model.zorvur3\"}",
       "config.json model_file must be a filename in the model directory"},
      {"{" + base + "\"model_file\": \"/tmp/model.zorvur3\"}",
       "config.json model_file must be a filename in the model directory"},
      {"{" + base + "\"model_file\": \"none.zorvur3\"}",
       "configured ZorvuV3 model file does not exist: " + (fs::path("d") / "none.zorvur3").string()},
      {"{" + base + "\"model_file\": \"model.onnx\"}", "configured model_file must end in .zorvur3 or .zorvu3"},
      {"{" + base + "\"model_file\": \"model.ZORVUR3\"}", "configured model_file must end in .zorvur3 or .zorvu3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Replaces the config for each case while the model files stay in place.
    writeFile("d/config.json", c.text);
    EXPECT_EQ(loadError("d"), c.error);
  }
  // The directory and its packages remain, so the error can come only from the absent config.
  fs::remove("d/config.json");
  EXPECT_EQ(loadError("d"), "ZorvuV3 model directory has no config.json: d");
}

TEST(V3Config, TextualScanQuirks) {
  fs::create_directories("d");
  writeFile("d/model.zorvur3", basicPackage().SerializeAsString());
  // Fractional width reads as its digits; key before a newline-separated colon is found.
  writeFile("d/config.json",
            "{\"fix_input_shape\":true,\"fixed_input_w\": 640.9,\"fixed_input_h\":640x,\n\"model_file\"\n :\n "
            "\"model.zorvur3\"}");
  auto loc = resolvePackage("d");
  // Reading stops at the first character that is not a digit, so 640.9 and 640x both give 640.
  EXPECT_EQ(*loc.fixedInputWidth, 640);
  EXPECT_EQ(*loc.fixedInputHeight, 640);
  // The first quoted occurrence wins, even inside a nested object.
  writeFile("d/config.json",
            "{\"meta\": {\"model_file\": \"model.zorvur3\"}, \"fix_input_shape\": true, \"fixed_input_w\": "
            "640, \"fixed_input_h\": 640, \"model_file\": \"other.zorvur3\"}");
  // The later top-level entry names other.zorvur3, which this test does not create, so the result
  // shows that the nested entry was used.
  EXPECT_EQ(resolvePackage("d").packagePath, fs::path("d") / "model.zorvur3");
}
