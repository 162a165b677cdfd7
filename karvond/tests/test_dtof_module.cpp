// dToF records, operator registry and module: pipeline and override files,
// shared operator instances with per-step records, captures over several raw
// frames, frame-size arithmetic and refusals.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "dtof_test_util.h"
#include "rin31_module.h"

using dtest::json;
using dtest::Probe;
using dtest::Step;

// These records cross the library border as raw bytes, so their layout must not shift. In
// InputInfo, pixelsize at 280 with a size of 284 also makes it the last field.
static_assert(sizeof(InputInfo) == 284 && offsetof(InputInfo, type) == 20 && offsetof(InputInfo, pixelsize) == 280,
              "InputInfo");
static_assert(sizeof(ProcessParams) == 508 && offsetof(ProcessParams, nhist) == 16, "ProcessParams");
static_assert(sizeof(PeakResult) == 16 && offsetof(PeakResult, signal) == 12, "PeakResult");

TEST(DtofRecords, TypeTagsAreTheFourCharactersReadLittleEndian) {
  const struct {
    const char* text;
    uint32_t tag;
  } cases[] = {{"dtof", 0x666F7464}, {"hst1", DTOF_TAG_HST1}, {"hst2", DTOF_TAG_HST2}, {"dama", DTOF_TAG_DAMA}};
  for (const auto& c : cases) {
    uint32_t v;
    // In memory order d, o, t, f are 0x64, 0x6F, 0x74 and 0x66; with the first byte lowest this
    // reads 0x666F7464. memcpy avoids an unaligned or aliased read.
    std::memcpy(&v, c.text, 4);
    EXPECT_EQ(v, c.tag) << c.text;
  }
  EXPECT_EQ(RAW_HIST, 0x666F7464u);
  InputInfo info = dtof_synth::Info();
  std::string mode;
  ASSERT_TRUE(dtof::WorkmodeText(info, &mode));
  EXPECT_EQ(mode, "A1");
  std::memset(info.workmode, 'A', sizeof(info.workmode));
  EXPECT_FALSE(dtof::WorkmodeText(info, &mode));
}

TEST(DtofRegistry, KeysAreExactAndEachLookupMakesANewInstance) {
  auto& f = OperatorFactory::instance();
  // A key is operator, underscore and method: find_peak with rin31. The class name is not a key,
  // as the list of misses shows.
  auto op = f.create("find_peak_rin31");
  ASSERT_TRUE(op);
  EXPECT_TRUE(std::dynamic_pointer_cast<find_peak_Centroid_rin31>(op));
  EXPECT_TRUE(std::dynamic_pointer_cast<calib_peak_rin31>(f.create("calib_peak_rin31")));
  EXPECT_TRUE(std::dynamic_pointer_cast<select_peak_rin31>(f.create("select_peak_rin31")));
  for (const char* missing : {"find_peak_Centroid_rin31", "Find_peak_rin31", "find_peak__rin31", "find_peak", ""})
    EXPECT_FALSE(f.create(missing)) << missing;
  // Both pointers are alive during the comparison, so a freed address cannot be reused and blur
  // the result.
  EXPECT_NE(f.create("calib_peak_rin31"), f.create("calib_peak_rin31"));
}

TEST(DtofRegistry, ARepeatedKeyTakesTheNewCreator) {
  AutoRegister first("probe_re", "x", []() { return std::make_shared<Probe>(); });
  EXPECT_TRUE(std::dynamic_pointer_cast<Probe>(OperatorFactory::instance().create("probe_re_x")));
  // The same key is registered twice and the later creator wins; a key of this test's own leaves
  // the other probes alone.
  AutoRegister second("probe_re", "x", []() { return std::make_shared<select_peak_rin31>(); });
  EXPECT_TRUE(std::dynamic_pointer_cast<select_peak_rin31>(OperatorFactory::instance().create("probe_re_x")));
}

TEST(DtofRegistry, DefaultParameterRecordIsTheEmptyBase) {
  // Overrides no more than it must, so init_param is the inherited one, which makes nothing of the
  // JSON it is given.
  struct Plain : dtof_operator_base {
    int init(const json&, std::string, const InputInfo&, void*) override { return 0; }
    int update_param(const json&, std::shared_ptr<dtof_operator_param_base>) override { return 0; }
    int work(std::vector<PackDataHistogram>&, const ProcessParams&, std::shared_ptr<dtof_operator_param_base>,
             void*) override {
      return 0;
    }
  } plain;
  auto rec = plain.init_param(json{{"v", 3}});
  ASSERT_TRUE(rec);
  EXPECT_EQ(typeid(*rec), typeid(dtof_operator_param_base));
}

// One module of one step as pipeline file text.
std::string Pipe(const json& step) {
  // json::array is spelled out because the library may read nested braces as an object; the outer
  // list holds modules, the inner one the steps of a module.
  json modules = json::array({json::array({step})});
  return json{{"algorithm_pipeline", {{"modules", modules}}}}.dump();
}

class DtofModule : public ::testing::Test {
 protected:
  void SetUp() override {
    dtest::RegisterProbes();
    htest::CaptureLog();
    htest::ClearLog();
  }
  // Drives the module without a handle: nhist is written straight into its record. size is the
  // declared length and may exceed the 128-byte buffer as long as the pipeline has no operator
  // that reads the frame.
  int Run(dtof_module_impl& m, int nhist, int size = 100) {
    m.process_params.nhist = nhist;
    return m.work(frame.data(), size, nullptr);
  }
  std::vector<uint8_t> frame = std::vector<uint8_t>(128, 0);
};

TEST_F(DtofModule, OneModuleCompletesEveryCaptureTwoModulesAnswer27First) {
  dtest::WritePipeline(".", json::array({json::array({Step("probe", "a", {{"v", 1}, {"publish", 1}})})}));
  dtof_module_impl one;
  ASSERT_EQ(one.init(".", dtest::ProbeInfo(), nullptr), 0);
  ASSERT_EQ(one.packs.size(), 1u);
  EXPECT_EQ(Run(one, 0), 0);
  EXPECT_EQ(one.depth.at<uint16_t>(0, 0), 1);
  // With one module the valid range of nhist is just 0, so 1 and -1 are refused.
  EXPECT_EQ(Run(one, 1), -4);
  EXPECT_EQ(Run(one, -1), -4);

  dtest::WritePipeline(".", json::array({json::array({Step("probe", "a", {{"v", 7}, {"publish", 1}})}),
                                         json::array({Step("probe", "b", {{"v", 9}})})}));
  dtof_module_impl two;
  ASSERT_EQ(two.init(".", dtest::ProbeInfo(), nullptr), 0);
  // 27 tells that the frame was taken but the capture still waits for the other module; no image
  // is published yet and processed is 1.
  EXPECT_EQ(Run(two, 0), 27);
  EXPECT_TRUE(two.depth.empty());
  EXPECT_EQ(two.packs[0].processed, 1u);
  EXPECT_EQ(Run(two, 1), 0);
  // The published image is that of element 0 (v 7), not of the module that ran last (v 9).
  EXPECT_EQ(two.depth.at<uint16_t>(2, 2), 7);
  EXPECT_EQ(two.amplitude.at<uint16_t>(2, 2), 8);
  EXPECT_EQ(two.depth.data, two.packs[0].depth.data);  // shared, not copied
  // Both marks fall back to 0 when the capture completes, ready for the next one.
  EXPECT_EQ(two.packs[0].processed, 0u);
  EXPECT_EQ(two.packs[1].processed, 0u);
  EXPECT_EQ(htest::Count("opeartor success :probe_b,"), 1);
}

TEST_F(DtofModule, SameKeySharesOneInstanceButEachStepKeepsItsRecord) {
  dtest::WritePipeline(".", json::array({json::array({Step("probe", "a", {{"v", 1}}), Step("probe", "a", {{"v", 2}})}),
                                         json::array({Step("probe", "a", {{"v", 3}})})}));
  dtof_module_impl m;
  // The module's own address serves as an arbitrary handle value that can be recognised in the
  // probe's log.
  ASSERT_EQ(m.init(".", dtest::ProbeInfo(), &m), 0);
  EXPECT_EQ(Probe::log().inits, 1);
  EXPECT_EQ(Probe::log().handles.at(0), &m);  // the handle is passed on unchanged
  EXPECT_EQ(m.pipeline[0][0], m.pipeline[0][1]);
  EXPECT_EQ(m.pipeline[0][0], m.pipeline[1][0]);
  // One instance but three records: without separate records the steps would not run with 1, 2 and
  // 3.
  EXPECT_NE(m.step_params[0][0], m.step_params[0][1]);
  EXPECT_EQ(m.step_keys[1][0], "probe_a");
  EXPECT_EQ(Run(m, 0), 27);
  EXPECT_EQ(Run(m, 1), 0);
  EXPECT_EQ(Probe::log().work_values, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Probe::log().nhists, (std::vector<int>{0, 0, 1}));
}

TEST_F(DtofModule, OverrideQueuesMatchStepsByKeyInOrder) {
  const json modules = json::array({json::array(
      {Step("probe", "a", {{"v", 1}, {"fail", 0}}), Step("probe", "b", {{"v", 5}}), Step("probe", "a", {{"v", 2}})})});
  // Overrides are queued per module and key. In module 0 probe_a has the queue 10, 20, 30, so its
  // first step takes 10, its second 20, and probe_b between them is left at 5.
  const json custom = json::array({json::array({Step("probe", "a", {{"v", 10}}), Step("probe", "a", {{"v", 20}}),
                                                Step("probe", "a", {{"v", 30}}), Step("probe", "c", {{"v", 99}})}),
                                   json::array({Step("probe", "b", {{"v", 77}})})});
  dtest::WritePipeline(".", modules, &custom);
  dtof_module_impl m;
  ASSERT_EQ(m.init(".", dtest::ProbeInfo(), nullptr), 0);
  EXPECT_EQ(Run(m, 0), 0);
  // The third override of probe_a has no step; probe_b keeps its value; the
  // override module 1 has no pipeline module.
  EXPECT_EQ(Probe::log().work_values, (std::vector<int>{10, 5, 20}));
}

TEST_F(DtofModule, AbsentOverrideOnlyWritesAnInfoLine) {
  dtest::WritePipeline(".", json::array({json::array({Step("probe", "a", {{"v", 4}})})}));
  dtof_module_impl m;
  ASSERT_EQ(m.init(".", dtest::ProbeInfo(), nullptr), 0);
  // The same text is an error for the main file but a level 0 line here, since the override file
  // is optional.
  EXPECT_EQ(htest::Count("parse json failed.config_filename:./algorithm_cfg_custom.json", 0), 1);
  EXPECT_EQ(htest::Count("parse json failed", 2), 0);
  EXPECT_EQ(Run(m, 0), 0);
  EXPECT_EQ(Probe::log().work_values, (std::vector<int>{4}));
}

TEST_F(DtofModule, FrameSizeIsCheckedByIntegerDivision) {
  dtest::WritePipeline(".", json::array({json::array()}));
  dtof_module_impl m;
  ASSERT_EQ(m.init(".", dtest::ProbeInfo(512), nullptr), 0);
  // The quotient of size and 96 x 240 = 23040 must equal pixelsize 512. 11796480 is exact, 23039
  // more still gives 512, 23040 more gives 513 and one less gives 511.
  const struct {
    int size;
    int result;
  } cases[] = {{11796480, 0}, {11796480 + 23039, 0}, {11796480 - 1, -4}, {11796480 + 23040, -4}, {0, -4}, {-5, -4}};
  for (const auto& c : cases) EXPECT_EQ(Run(m, 0, c.size), c.result) << c.size;
  EXPECT_EQ(htest::Count("raw_size:11796479,raw_height:96,raw_width:240,pixelsize:512", 2), 1);

  InputInfo zero_rows = dtest::ProbeInfo(4);
  zero_rows.raw_height = 0;
  dtof_module_impl z;
  ASSERT_EQ(z.init(".", zero_rows, nullptr), 0);
  EXPECT_EQ(Run(z, 0, 1000), -4);  // a zero divisor gives 0

  dtof_module_impl any;
  // pixelsize 0 turns the size check off, so a size of 0 passes too.
  ASSERT_EQ(any.init(".", dtest::ProbeInfo(0), nullptr), 0);
  for (int size : {0, 1, 11796480}) EXPECT_EQ(Run(any, 0, size), 0);
  // "dama": 4 bytes per pixel.
  InputInfo dama = dtest::ProbeInfo(4);
  dama.type = DTOF_TAG_DAMA;
  dtof_module_impl d;
  ASSERT_EQ(d.init(".", dama, nullptr), 0);
  EXPECT_EQ(Run(d, 0, 96 * 240 * 4), 0);
  EXPECT_EQ(d.packs[0].depth_amp_data, frame.data());
  // 92159 bytes over 23040 pixels give 3, not 4.
  EXPECT_EQ(Run(d, 0, 96 * 240 * 4 - 1), -4);
}

TEST_F(DtofModule, FramePointerGoesWhereTheTypeSays) {
  dtest::WritePipeline(".", json::array({json::array()}));
  InputInfo info = dtest::ProbeInfo();
  dtof_module_impl m;
  ASSERT_EQ(m.init(".", info, nullptr), 0);
  EXPECT_EQ(Run(m, 0, 77), 0);
  EXPECT_EQ(m.packs[0].hist_data, frame.data());
  EXPECT_EQ(m.packs[0].hist_bytes, 77u);
  // A second init re-types the elements; the earlier pointer stays.
  info.type = DTOF_TAG_HST2;
  ASSERT_EQ(m.init(".", info, nullptr), 0);
  std::vector<uint8_t> other(64);
  m.process_params.nhist = 0;
  EXPECT_EQ(m.work(other.data(), 64, nullptr), 0);
  EXPECT_EQ(m.packs[0].peak_data, other.data());
  EXPECT_EQ(m.packs[0].hist_data, frame.data());
  // init accepts an unknown type tag; the refusal comes from work, where the tag decides which
  // pointer to set.
  info.type = 0x12345678;
  ASSERT_EQ(m.init(".", info, nullptr), 0);
  EXPECT_EQ(Run(m, 0), -4);
  EXPECT_EQ(htest::Count("unsupported datatype", 2), 1);
}

TEST_F(DtofModule, AFailingOperatorStopsItsModule) {
  dtest::WritePipeline(
      ".", json::array({json::array({Step("probe", "a", {{"v", 1}, {"fail", 1}}), Step("probe", "b", {{"v", 2}})})}));
  dtof_module_impl m;
  ASSERT_EQ(m.init(".", dtest::ProbeInfo(), nullptr), 0);
  EXPECT_EQ(Run(m, 0), -4);
  // The failed module is not marked as processed, so the capture does not count it.
  EXPECT_EQ(m.packs[0].processed, 0u);
  // The failing probe logs its value before it fails, and probe_b never runs.
  EXPECT_EQ(Probe::log().work_values, (std::vector<int>{1}));
  EXPECT_EQ(htest::Count("opeartor failed:probe_a", 2), 1);
}

TEST_F(DtofModule, InitRefusals) {
  const struct {
    const char* name;
    std::string file;
    int result;
    // Null where no log line is checked.
    const char* line;
  } cases[] = {
      {"missing file", "", -16, "algorithm_cfg.json not valid."},
      {"not json", "{\"algorithm_pipeline\":", -16, "parse json failed.config_filename:./algorithm_cfg.json"},
      {"no pipeline key", "{\"x\":1}", -16, "algorithm_cfg.json not valid."},
      {"no modules", "{\"algorithm_pipeline\":{}}", -1, nullptr},
      {"empty modules", "{\"algorithm_pipeline\":{\"modules\":[]}}", -1, nullptr},
      {"unknown key", Pipe(Step("probe", "zz")), -16, "unsupported opeator probe methodzz"},
      {"operator init fails", Pipe(Step("probe", "a", {{"init_result", 3}})), -16, "init failed: probe methoda"},
      {"step without params", R"({"algorithm_pipeline":{"modules":[[{"operator":"probe","method":"a"}]]}})", -16,
       "algorithm_cfg.json not valid. module 0 step 0"},
      {"method not text", R"({"algorithm_pipeline":{"modules":[[{"operator":"probe","method":1,"params":{}}]]}})", -16,
       "algorithm_cfg.json not valid. module 0 step 0"},
      {"module not a list", R"({"algorithm_pipeline":{"modules":[{"operator":"probe"}]}})", -16,
       "algorithm_cfg.json not valid. module 0"},
  };
  for (const auto& c : cases) {
    htest::ClearLog();
    // A file from the case before would hide the missing-file case, so it is removed first.
    std::remove("algorithm_cfg.json");
    if (!c.file.empty()) dtest::WriteText("algorithm_cfg.json", c.file);
    dtof_module_impl m;
    EXPECT_EQ(m.init(".", dtest::ProbeInfo(), nullptr), c.result) << c.name;
    if (c.line) EXPECT_EQ(htest::Count(c.line, 2), 1) << c.name;
  }
  // A bad override step fails as well, naming its file.
  const json ok = json::array({json::array({Step("probe", "a")})});
  dtest::WritePipeline(".", ok);
  dtest::WriteText("algorithm_cfg_custom.json", R"({"algorithm_pipeline":{"modules":[[{"operator":"probe"}]]}})");
  dtof_module_impl m;
  EXPECT_EQ(m.init(".", dtest::ProbeInfo(), nullptr), -16);
  EXPECT_EQ(htest::Count("algorithm_cfg_custom.json not valid. module 0 step 0", 2), 1);
}

TEST_F(DtofModule, ReinitKeepsParamsAndResultsAndAPipelineWithoutModules) {
  dtest::WritePipeline(".", json::array({json::array({Step("probe", "a", {{"v", 3}, {"publish", 1}})})}));
  dtof_module_impl m;
  ASSERT_EQ(m.init(".", dtest::ProbeInfo(), nullptr), 0);
  m.process_params.min_amp = 41;
  EXPECT_EQ(Run(m, 0), 0);
  dtest::WriteText("algorithm_cfg.json", R"({"algorithm_pipeline":{}})");
  // The module already has a pipeline and keeps it; a fresh module answers -1 to the same file.
  EXPECT_EQ(m.init(".", dtest::ProbeInfo(), nullptr), 0);  // keeps the earlier pipeline
  EXPECT_EQ(m.pipeline.size(), 1u);
  EXPECT_EQ(m.process_params.min_amp, 41);
  EXPECT_EQ(m.depth.at<uint16_t>(0, 0), 3);
  dtof_module_impl fresh;
  EXPECT_EQ(fresh.process_params.min_amp, 0);  // zero-filled until written
  EXPECT_EQ(fresh.process_params.nhist, 0);
}

TEST_F(DtofModule, EmptyModuleStoresTheFrameAndPublishesElementZero) {
  dtest::WritePipeline(".",
                       json::array({json::array({Step("probe", "a", {{"v", 6}, {"publish", 1}})}), json::array()}));
  dtof_module_impl m;
  ASSERT_EQ(m.init(".", dtest::ProbeInfo(), nullptr), 0);
  // Index 1 is the last module and completes the capture, so element 0 is published although it
  // has no image yet.
  EXPECT_EQ(Run(m, 1), 0);  // order is not enforced: element 0 is still empty
  EXPECT_TRUE(m.depth.empty());
  EXPECT_EQ(m.packs[1].hist_data, frame.data());
  // The round above is complete, so index 0 starts a new one and must answer 27.
  EXPECT_EQ(Run(m, 0), 27);
  EXPECT_EQ(Run(m, 1), 0);
  EXPECT_EQ(m.depth.at<uint16_t>(0, 0), 6);
}

TEST(DtofParams, IntegerFieldsConvertLikeTheJsonLibraryAndClampOutOfRange) {
  // Fractions are cut towards zero, and values such as 2^63 or -2^40 stop at the int limits
  // instead of wrapping.
  const struct {
    json value;
    int expect;
  } cases[] = {{json(7), 7},
               {json(true), 1},
               {json(false), 0},
               {json(2.9), 2},
               {json(-2.9), -2},
               {json(1e300), INT32_MAX},
               {json(-1e300), INT32_MIN},
               {json(uint64_t(1) << 63), INT32_MAX},
               {json(-(int64_t(1) << 40)), INT32_MIN}};
  for (const auto& c : cases) {
    // 99 is not among the expected values, so a field left unwritten is noticed.
    int field = 99;
    dtof::ReadInt(json{{"k", c.value}}, "k", &field);
    EXPECT_EQ(field, c.expect) << c.value.dump();
  }
  int field = 5;
  // An absent key and a document that is not an object leave the field as it was; a string or null
  // under the key throws, which the exports turn into a code.
  dtof::ReadInt(json{{"other", 1}}, "k", &field);
  dtof::ReadInt(json::array({1}), "k", &field);
  EXPECT_EQ(field, 5);
  EXPECT_THROW(dtof::ReadInt(json{{"k", "3"}}, "k", &field), json::type_error);
  EXPECT_THROW(dtof::ReadInt(json{{"k", nullptr}}, "k", &field), json::type_error);
}

TEST_F(DtofModule, FrameSizeArithmeticNeverOverflows) {
  dtest::WritePipeline(".", json::array({json::array()}));
  InputInfo odd = dtest::ProbeInfo(1);
  // init takes a negative height as it is. With it the quotient is -2^31 / -1 = 2147483648, which
  // does not fit in 32 bits, so a plain int division would overflow.
  odd.raw_height = -1;
  odd.raw_width = 1;
  dtof_module_impl m;
  ASSERT_EQ(m.init(".", odd, nullptr), 0);
  EXPECT_EQ(Run(m, 0, INT32_MIN), -4);  // INT_MIN / -1 is 2^31, not 1
}
