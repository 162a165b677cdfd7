// The qh_ interface as a host sees it: a staged copy of the library, opened
// with dlopen, every name bound with dlsym.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "OvLogger.h"
#include "ov_child.h"
#include "ov_elf.h"
#include "qh_staged.h"

using namespace qhtest;
using json = nlohmann::json;

namespace {

// The tests load a staged copy of the library and call its functions through the pointers in
// QhApi, as a host would. The usual path is init with a configuration and a log directory, then
// setParam, setImage and run on the returned handle, then the getters. Failures show up as return
// codes, empty pointers and log lines, so many tests check the log file too. readFile gives an
// empty string when a file can't be opened, which makes a search in it fail. The export and exit
// tests do without the fixture and prepare what they need themselves.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Interface : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any instance exists, so that init sees this root and not one from the caller's
    // environment.
    setenv("QZ5_MODEL_ROOT", (fs::current_path() / "models").c_str(), 1);
    api = stageDocking("opt/lib");
    // Being fatal, this skips the test body when the library didn't load, so no test calls through
    // an unbound pointer.
    ASSERT_NE(api.lib, nullptr);
    fs::create_directories("cfg");
    fs::create_directories("log");
  }
  QhApi api;
};

// A host's handle at namespace scope: destroyed after every static the
// library creates later, spdlog's registry included.
std::shared_ptr<void> g_handleKeptUntilExit;

}  // namespace

// The comparison works both ways: an extra exported symbol fails it just like a missing one. A
// deliberate change to the exports must therefore be entered in the expected set.
TEST(InterfaceExports, ExactlyTheInterfaceAndTheLoggingComponent) {
  const std::string lib = ovtest::LibDir() + "/libQuorlHarbent.so";
  EXPECT_EQ(ovtest::Soname(lib), "libQuorlHarbent.so.3");
  std::set<std::string> demangled;
  for (const std::string& s : ovtest::DefinedDynamicSymbols(lib)) {
    // The quotes keep the shell from interpreting characters such as $ in a symbol name.
    FILE* p = popen(("c++filt '" + s + "'").c_str(), "r");
    char buf[2048] = {};
    std::string d = fgets(buf, sizeof buf, p) ? buf : "";
    pclose(p);
    if (!d.empty() && d.back() == '\n') d.pop_back();
    // Cutting at the first parenthesis drops the parameter list, so overloads and the several
    // symbols of one constructor fall together in the set. A C name such as qh_init has no
    // parenthesis: find returns npos and the whole name stays. The [abi:cxx11] tag comes before
    // the parenthesis and is kept.
    demangled.insert(d.substr(0, d.find('(')));
  }
  const std::set<std::string> expected = {"qh_init",
                                          "qh_getParam",
                                          "qh_setParam",
                                          "qh_setImage",
                                          "qh_run",
                                          "qh_getResult",
                                          "qh_getResultCVImage",
                                          "qh_getResultPointCloud",
                                          "qh_setWorkID",
                                          "qh_getVersion",
                                          "qh_getResultInternal",
                                          "qh_getResultCVImage2",
                                          "qh_getResultPointCloud2",
                                          "algPlatform_QH_API::init",
                                          "algPlatform_QH_API::getParam[abi:cxx11]",
                                          "algPlatform_QH_API::setParam",
                                          "algPlatform_QH_API::setImage",
                                          "algPlatform_QH_API::run",
                                          "algPlatform_QH_API::getResult[abi:cxx11]",
                                          "algPlatform_QH_API::getResultCVImage",
                                          "algPlatform_QH_API::getResultPointCloud",
                                          "algPlatform_QH_API::setWorkID",
                                          "algPlatform_QH_API::getVersion[abi:cxx11]",
                                          "algPlatform::initOvLogger",
                                          "algPlatform::releaseOvLogger",
                                          "algPlatform::LogRotateMaxBytes",
                                          "algPlatform::LogRotateMaxFiles",
                                          "algPlatform::Log::Get",
                                          "algPlatform::Log::Init",
                                          "algPlatform::Log::SetLevel",
                                          "algPlatform::Log::Shutdown",
                                          "algPlatform::OvLogger::m_spdLevelMap",
                                          "algPlatform::OvLogger::OvLogger",
                                          "algPlatform::OvLogger::~OvLogger",
                                          "typeinfo for algPlatform::OvLogger",
                                          "typeinfo name for algPlatform::OvLogger",
                                          "vtable for algPlatform::OvLogger"};
  EXPECT_EQ(demangled, expected);
}

TEST_F(Interface, VersionAndWorkIdWithAndWithoutAnInstance) {
  EXPECT_EQ(*api.getVersion(), "V3.0.2.260929");
  // An empty handle gives 1, while getVersion above needs no handle at all.
  EXPECT_EQ(api.setWorkID(nullptr, 7), 1);
  auto h = api.init("cfg", "log");
  ASSERT_TRUE(h);
  EXPECT_EQ(api.setWorkID(h, 7), 0);
}

TEST_F(Interface, FirstStartWritesP3dConfigurationAndFreshGettersShowTheInitialState) {
  auto h = api.init("cfg", "log");
  ASSERT_TRUE(h);
  EXPECT_TRUE(fs::exists("log/QuorlHarbent.log"));
  const json file = json::parse(readFile("cfg/config_QuorlHarbent.json"));
  EXPECT_EQ(file["pipeline"], "p3d");
  // save steers a single setParam call and model describes the running object, so neither belongs
  // in the file.
  EXPECT_FALSE(file.contains("save"));
  EXPECT_FALSE(file.contains("model"));

  // Compared as text, not parsed, because parsing would lose the member order and indentation that
  // hosts receive. The code -100 marks a handle that has not completed a run.
  const std::string golden = R"({
    "schema": "quorl-harbent-result-v3",
    "valid": false,
    "ret_code": -100,
    "error_str": "PALLET_DETECTION_INCOMPLETE",
    "units": {
        "distance": "mm",
        "angle": "degree"
    },
    "ground_estimation": {
        "enabled": false,
        "valid": false,
        "estimated_y_mm": null,
        "used_y_mm": null
    },
    "count": 0,
    "pallets": []
})";
  EXPECT_EQ(*api.getResult(h), golden);
  // Before the first run the image getter returns null, but the cloud getter returns an empty
  // cloud that can be used without a null check.
  EXPECT_EQ(api.getResultCVImage(h), nullptr);
  auto cloud = api.getResultPointCloud(h);
  ASSERT_TRUE(cloud);
  EXPECT_TRUE(cloud->empty());
  auto r = api.getResultInternal(h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ret_code, -100);
}

TEST_F(Interface, RunsP3dWithoutXyzAndAiWithoutModel) {
  auto h = api.init("cfg", "log");
  ASSERT_TRUE(h);
  algPlatform::ImageFrame frame;
  // An arbitrary mark that is looked for in the result further down. Only a colour image is set,
  // so p3d has no xyz data to work on.
  frame.frame_value = 42;
  frame.color_image = std::make_shared<cv::Mat>(4, 4, CV_8UC3, cv::Scalar(1, 2, 3));
  EXPECT_EQ(api.setImage(h, frame), 0);
  // run and the result use separate codes: here run returns 1 and the result holds -1; the ai run
  // below gives 5 and -1001.
  EXPECT_EQ(api.run(h), 1);
  EXPECT_EQ(json::parse(*api.getResult(h))["ret_code"], -1);
  auto img = api.getResultCVImage(h);
  // A failed run still yields an image, unlike a handle that has never run.
  ASSERT_TRUE(img);

  // Selecting ai succeeds even though no model is there; the lack of one is reported only by run.
  EXPECT_EQ(api.setParam(h, R"({"pipeline": "ai"})"), 0);
  EXPECT_EQ(api.run(h), 5);
  const json res = json::parse(*api.getResult(h));
  EXPECT_EQ(res["ret_code"], -1001);
  EXPECT_EQ(res["error_str"], "PALLET_AI_INFERENCE_FAILED");
  // setImage was called once, before the pipeline changed, so 42 shows that the frame survives
  // setParam and is used again.
  EXPECT_EQ(api.getResultInternal(h)->frame_value, 42);
  const json param = json::parse(*api.getParam(h));
  EXPECT_EQ(param["pipeline"], "ai");
  EXPECT_EQ(param["model"]["ready"], false);
  EXPECT_EQ(param["model_config_error"], "model not uploaded");
  EXPECT_NE(readFile("log/QuorlHarbent.log").find("QuorlHarbent AI model is not initialized"), std::string::npos);
}

TEST_F(Interface, InitFailsOnBadConfigurationAndUnwritableDirectory) {
  {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // init reads it.
    std::ofstream("cfg/config_QuorlHarbent.json") << "{not json";
    // A broken file makes init return an empty handle; it does not fall back to the defaults used
    // when the file is missing.
    EXPECT_FALSE(api.init("cfg", "log"));
    EXPECT_NE(readFile("log/QuorlHarbent.log").find("config file parse error"), std::string::npos);
  }
  // A configuration "directory" that is a regular file: nothing can be written below it, root or not.
  std::ofstream("plainfile") << "x";
  // The first start has to write its defaults, so a failed save makes init fail. The log directory
  // is a separate argument, which is why the reason can still be read there.
  EXPECT_FALSE(api.init("plainfile", "log"));
  EXPECT_NE(readFile("log/QuorlHarbent.log").find("Cannot save config file: plainfile/config_QuorlHarbent.json"),
            std::string::npos);
}

TEST_F(Interface, EmptyHandlesNeverReachTheObject) {
  const std::shared_ptr<void> none;
  algPlatform::ImageFrame frame;
  EXPECT_EQ(api.setParam(none, "{}"), 1);
  EXPECT_EQ(api.setImage(none, frame), 1);
  EXPECT_EQ(api.run(none), 1);
  // Strings, images and results come back as null for an empty handle, whereas both cloud getters
  // below return a valid empty cloud.
  EXPECT_EQ(api.getParam(none), nullptr);
  EXPECT_EQ(api.getResult(none), nullptr);
  EXPECT_EQ(api.getResultCVImage(none), nullptr);
  EXPECT_EQ(api.getResultInternal(none), nullptr);
  EXPECT_EQ(api.getResultCVImage2(none, frame, nullptr), nullptr);
  auto c1 = api.getResultPointCloud(none);
  auto c2 = api.getResultPointCloud2(none, frame, nullptr);
  // Fatal, because the next line dereferences both pointers.
  ASSERT_TRUE(c1 && c2);
  EXPECT_TRUE(c1->empty() && c2->empty());
}

TEST_F(Interface, TwoThreadsOnOneHandleNeverInterleave) {
  auto h = api.init("cfg", "log");
  ASSERT_TRUE(h);
  // Without a model, each ai run ends in the same state, 5 and -1001, so a different code points
  // to interference. Saving is off, so this call leaves the configuration file alone.
  ASSERT_EQ(api.setParam(h, R"({"pipeline": "ai", "save": false})"), 0);
  // Both threads count into this, so it must be atomic; the verdict is given once, after both have
  // been joined.
  std::atomic<int> bad{0};
  std::thread runner([&] {
    for (int i = 0; i < 300; ++i)
      if (api.run(h) != 5) ++bad;
  });
  std::thread reader([&] {
    for (int i = 0; i < 300; ++i) {
      // The reader may get here before the first run has finished, which is why -100 is accepted
      // beside -1001.
      const json r = json::parse(*api.getResult(h));
      // A half-finished run would show a code that belongs to no complete state.
      if (r["ret_code"] != -1001 && r["ret_code"] != -100) ++bad;
    }
  });
  runner.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(Interface, RenderingAStoredResultOverAnotherFrame) {
  auto h = api.init("cfg", "log");
  ASSERT_TRUE(h);
  api.run(h);
  auto kept = api.getResultInternal(h);
  algPlatform::ImageFrame other;
  other.color_image = std::make_shared<cv::Mat>(3, 5, CV_8UC3, cv::Scalar::all(9));
  // The frame is passed in directly and never given to setImage, so the drawing must use it and
  // not the state of the handle.
  auto img = api.getResultCVImage2(h, other, kept);
  ASSERT_TRUE(img);
  // cv::Mat takes rows then columns, cv::Size width then height, so a 3 by 5 image has size (5,
  // 3).
  EXPECT_EQ(img->size(), cv::Size(5, 3));
  EXPECT_TRUE(api.getResultPointCloud2(h, other, kept));
}

// The host keeps its own logger registry: an instance registering "QuorlHarbent"
// inside the library never replaces the host's logger of that name.
TEST_F(Interface, LibraryKeepsItsOwnLoggerRegistryBesideTheHost) {
  // Registered before init, so the instance meets a host logger that already holds its name.
  auto hostLogger = algPlatform::initOvLogger("QuorlHarbent", "host/QuorlHarbent.log");
  auto h = api.init("cfg", "log");
  ASSERT_TRUE(h);
  EXPECT_EQ(spdlog::get("QuorlHarbent"), hostLogger);
  h.reset();
  // Checked again after the handle is gone, since destroying the instance could also have dropped
  // the host's entry.
  EXPECT_EQ(spdlog::get("QuorlHarbent"), hostLogger);
  algPlatform::releaseOvLogger(hostLogger);
}

// Two instances sharing a log directory each keep writing through their own sink.
TEST_F(Interface, TwoInstancesShareALogDirectory) {
  fs::create_directories("cfg2");
  auto a = api.init("cfg", "log");
  auto b = api.init("cfg2", "log");
  ASSERT_TRUE(a && b);
  a.reset();  // unregisters nothing of b's
  // A rejected document is an easy way to make b write a log line after a is gone. Only b receives
  // it, so the line can't come from a.
  EXPECT_EQ(api.setParam(b, R"({"save": "no"})"), 1);
  EXPECT_NE(readFile("log/QuorlHarbent.log").find("QuorlHarbent save must be a boolean"), std::string::npos);
}

// A host that drops its last handle while the statics are destroyed at exit
// (a global handle) exits cleanly: the instance's logger is released without
// touching the registry, which is gone by then (use after free before).
// The exiting child is forked from a fresh process: a child of a process
// where earlier tests left library copies with running logger threads would
// try to join threads it does not have.
TEST(InterfaceExit, InstanceDestroyedDuringExit) {
  ovtest::InFreshProcess([] {
    const int status = ovtest::RunInChild([] {
      fs::create_directories("cfg");
      QhApi api = stageDocking("opt/lib");
      // _exit ends the child without running static destructors, so a setup failure reports its
      // own code, 3 or 4, and isn't mixed up with a crash during exit.
      if (!api.init) _exit(3);
      // The handle must be global: std::exit destroys statics but not the locals of this lambda,
      // so a local handle would never be released.
      g_handleKeptUntilExit = api.init("cfg", "log");
      if (!g_handleKeptUntilExit) _exit(4);
      std::exit(0);
    });
    // A crash during exit shows up as 128 plus the signal number, for example 139 for SIGSEGV,
    // which is 11.
    EXPECT_EQ(status, 0) << "exit status, or 128 + signal";
    // Shows that the instance really opened its logger, so the exit had something to release.
    EXPECT_NE(readFile("log/QuorlHarbent.log").find("QZ_LOG initialized module=QuorlHarbent"), std::string::npos);
  });
}
