// The device interface's text work beside its anchors: building the
// capability tables from a camera's three texts vs parsing the same texts
// with nlohmann; the filter list clean-up vs a parse and dump of the same
// text; the Nok6 checksum over 16 MiB vs a plain byte sum folded once;
// camera.xml loads vs cv::FileStorage reading the same matrices; a
// filter.json load vs an nlohmann parse of the same text.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <random>

#include "camera_param.h"
#include "config.h"
#include "filter_string.h"
#include "interface_gige.h"
#include "nok6_wire.h"

namespace {

// Times the text and file handling around the device interface, with inputs held in constants or
// generated once on first use. The capability and filter texts go to InterfaceGige and
// OperateFilterStringValue, a fixed random block goes to the checksum, and camera.xml and
// filter.json are written into a temporary directory for the Config loaders. Input files are
// written before the timed loops, so writing is not measured. The Config loaders are reached
// through one shared instance, while each benchmark owns the parameter record it fills.
const char* kParam =
    R"({"capability_list":[{"first_exposure":{"min":0,"max":4000,"support":1}},{"second_exposure":{"min":0,"max":4000,"support":1}},)"
    R"({"tof_gain":{"min":0,"max":31,"support":1}},{"tof_depth":{"min":100,"max":9000,"support":1}},{"tof_amp":{"min":0,"max":4095,"support":1}},)"
    R"({"tof_binning_mode":{"min":0,"max":2,"support":1}},{"rgb_binning_mode":{"min":0,"max":2,"support":1}},{"depth_data_type":{"min":0,"max":5,"support":2}},)"
    R"({"tof_width":{"min":0,"max":640,"support":2}},{"tof_height":{"min":0,"max":480,"support":2}},{"rgb_width":{"min":0,"max":1920,"support":2}},)"
    R"({"rgb_height":{"min":0,"max":1080,"support":2}},{"rgb_exposure":{"min":0,"max":100000,"support":1}},{"rgb_gain":{"min":0,"max":64,"support":1}},)"
    R"({"work_mode":{"min":0,"max":1,"support":1}},{"trigger_mode":{"min":0,"max":2,"support":1}},{"tof_fps":{"min":1,"max":30,"support":1}},)"
    R"({"rgb_fps":{"min":1,"max":30,"support":1}},{"cam_temperature":{"min":-40,"max":120,"support":2}},{"tof_firstfreq":{"min":10,"max":100,"support":1}},)"
    R"({"heart_time":{"min":500,"max":60000,"support":1}},{"power_mode":{"min":1,"max":3,"support":1}}]})";
const char* kFunc =
    R"({"capability_list":[{"enable_3d_depth":1},{"enable_3d_amp":1},{"enable_3d_hflip":1},{"enable_3d_vflip":1},)"
    R"({"enable_3d_undistort":1},{"enable_3d_binning":1},{"enable_2d_stream":1},{"enable_2d_undistort":1},)"
    R"({"enable_2d_todepth":1},{"cmd_save_param":1},{"cmd_restart":1},{"enable_resend":1},{"imu":1},{"avoid_index":0}]})";
const char* kFilter =
    R"({"filter_simple":{"filter_level":0.5},"filter_module":{"smooth_level":1,"noise_level":2,"time_level":0},)"
    R"("filter_func":[{"func_name":"global","is_enable":true},{"func_name":"median","func_param":{"r":2},"is_enable":true},)"
    R"({"func_name":"floodfill","func_param":{"distance_k":0.02,"distance_b":10,"threshold":20},"is_enable":false},)"
    R"({"func_name":"rmFlyPix","func_param":{"k0":20,"k1":0.04,"r":2},"is_enable":true}],"det_area":[[1,2,3,4]]})";

void BM_InitCapilityList(benchmark::State& state) {
  // The spdlog level is global to the process, and benchmarks can be run singly by filter, so each
  // one that calls the library sets the level itself. With logging off, output does not distort
  // the timing.
  spdlog::set_level(spdlog::level::off);
  ZTAPI::InterfaceGige gige;
  for (auto _ : state) {
    // The three texts are assigned again on every pass, so each build starts from the full input
    // whatever the previous one did to these members. The assignments are part of the measured
    // time.
    gige.m_cap_file = kParam;
    gige.m_func_cap_file = kFunc;
    gige.m_filter_file = kFilter;
    gige.InitCapilityList();
    benchmark::DoNotOptimize(gige.m_int_cap.size());
  }
}
BENCHMARK(BM_InitCapilityList);

void BM_Anchor_NlohmannParseThreeTexts(benchmark::State& state) {
  for (auto _ : state) {
    auto a = nlohmann::json::parse(kParam);
    auto b = nlohmann::json::parse(kFunc);
    auto c = nlohmann::json::parse(kFilter);
    // Adding the sizes keeps all three parsed documents in use. The sum is 6: one top-level key
    // each in kParam and kFunc, and four in kFilter.
    benchmark::DoNotOptimize(a.size() + b.size() + c.size());
  }
}
BENCHMARK(BM_Anchor_NlohmannParseThreeTexts);

void BM_OperateFilterStringValue(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  std::string second;
  for (auto _ : state) {
    // A fresh copy for every pass, since the call works on the string it is given and a second run
    // would otherwise start from text that was already processed. The anchor below makes the same
    // copy, so its cost is on both sides.
    std::string text = kFilter;
    ZTAPI::OperateFilterStringValue(text, "filter_func", second, false, false);
    benchmark::DoNotOptimize(text.size());
  }
}
BENCHMARK(BM_OperateFilterStringValue);

void BM_Anchor_NlohmannParseDump(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = kFilter;
    // Parsing and dumping is the least work a clean-up that goes through a JSON document has to
    // do, which makes this the floor to compare against.
    text = nlohmann::json::parse(text).dump();
    benchmark::DoNotOptimize(text.size());
  }
}
BENCHMARK(BM_Anchor_NlohmannParseDump);

// Built once on the first call and shared by both checksum benchmarks. The fixed seed gives the
// same bytes in every run, so results from different runs can be compared.
const std::vector<uint8_t>& sixteenMiB() {
  static std::vector<uint8_t> d = [] {
    std::vector<uint8_t> v(16u << 20);
    std::mt19937 rng(1);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return d;
}

void BM_Nok6Checksum16MiB(benchmark::State& state) {
  const auto& d = sixteenMiB();
  for (auto _ : state) benchmark::DoNotOptimize(ovwire::nok6::checksum(d.data(), d.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_Nok6Checksum16MiB);

void BM_Anchor_PlainSumFold16MiB(benchmark::State& state) {
  const auto& d = sixteenMiB();
  for (auto _ : state) {
    // The total cannot overflow: 16777216 bytes of 255 add up to 4278190080, far below the 64-bit
    // limit. Folding repeats because one round can carry again: 0x1FFFF becomes 0xFFFF + 1 =
    // 0x10000, and a second round gives 1.
    uint64_t sum = 0;
    for (uint8_t b : d) sum += b;
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_Anchor_PlainSumFold16MiB);

// --- parameter files ------------------------------------------------------

const std::string& benchDir() {
  static const std::string dir = [] {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal. If it fails, the current directory is used. The result ends in a
    // slash, so callers append names directly.
    char tmpl[] = "/tmp/ov_config_bench_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : ".") + "/";
  }();
  return dir;
}

// Fills the matrix row by row through a single running index, which works because a newly created
// matrix is continuous. Element 4 of benchMat(3, 3, 500) is 500 + 4 * 0.123456789 = 500.493827156,
// so the files hold numbers with many digits and not just short integers.
cv::Mat benchMat(int rows, int cols, double start) {
  cv::Mat m(rows, cols, CV_64F);
  for (int i = 0; i < rows * cols; ++i) m.at<double>(i) = start + i * 0.123456789;
  return m;
}

// A Pav7 camera.xml as cv::FileStorage writes it: five matrices and the
// 21 register texts with the two phases.
const std::string& pavCameraXml() {
  // The file is written once, on the first call. The FileStorage is local to the lambda, so its
  // destructor finishes and closes the file before any caller receives the path.
  static const std::string path = [] {
    std::string p = benchDir() + "camera_Pav7_B/";
    mkdir(p.c_str(), 0755);
    p += "camera.xml";
    cv::FileStorage fs(p, cv::FileStorage::WRITE);
    fs << "cameraMatrix" << benchMat(3, 3, 500) << "distCoeffs" << benchMat(5, 1, 0.01);
    fs << "rgb_cameraMatrix" << benchMat(3, 3, 900) << "rgb_distCoeffs" << benchMat(1, 5, 0.02);
    fs << "extric" << benchMat(1, 6, 1);
    for (const char* r : {"loadSD_buffer", "enablecalib_buffer", "initial_buffer", "integration_buffer",
                          "frequency_buffer", "minamp_buffer", "temperatureCoeff1_buffer", "temperatureCoeff2_buffer",
                          "temperatureCoeff_buffer", "temperatureT0_buffer", "mode_buffer", "reverse_buffer",
                          "reserve1", "reserve2", "reserve3", "reserve4", "reserve5", "reserve6", "reserve7",
                          "reserve8", "reserve9", "minphase", "maxphase"})
      fs << r << "0a0b0c0d";
    return p;
  }();
  return path;
}

void BM_Pav7CameraXmlLoad(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  // Calling pavCameraXml here creates the file before the loop starts. The record is likewise made
  // once and loaded again on each pass, so its construction is not timed.
  const std::vector<std::string> files = {pavCameraXml()};
  ZTAPI::Pav_CameraParam p;
  p.name = "camera_Pav7_B";
  for (auto _ : state) {
    ZTAPI::Config::getInstance()->LoadPav7Params(p, files);
    benchmark::DoNotOptimize(p.tof_intrinsics[0]);
  }
}
BENCHMARK(BM_Pav7CameraXmlLoad);

void BM_Anchor_FileStoragePav7Matrices(benchmark::State& state) {
  const std::string& path = pavCameraXml();
  for (auto _ : state) {
    // Opened inside the loop because FileStorage parses the whole file on opening. The anchor
    // therefore pays for parsing the register texts too, but extracts only the five matrices.
    cv::FileStorage fs(path, cv::FileStorage::READ);
    cv::Mat k, d, rk, rd, x;
    fs["cameraMatrix"] >> k;
    fs["distCoeffs"] >> d;
    fs["rgb_cameraMatrix"] >> rk;
    fs["rgb_distCoeffs"] >> rd;
    fs["extric"] >> x;
    // Takes the first element of each matrix so that none of the reads goes unused: 500 + 0.01 +
    // 900 + 0.02 + 1 = 1401.03.
    benchmark::DoNotOptimize(k.at<double>(0) + d.at<double>(0) + rk.at<double>(0) + rd.at<double>(0) + x.at<double>(0));
  }
}
BENCHMARK(BM_Anchor_FileStoragePav7Matrices);

// A Nok5 camera.xml: six matrices, the register texts and lists, clip
// counts, start row and angles.
const std::string& nokCameraXml() {
  // Same scheme as pavCameraXml: written once, and closed by the end of the lambda before the path
  // is handed out.
  static const std::string path = [] {
    std::string p = benchDir() + "camera_Nok5_B/";
    mkdir(p.c_str(), 0755);
    p += "camera.xml";
    cv::FileStorage fs(p, cv::FileStorage::WRITE);
    fs << "cameraMatrix_tof1" << benchMat(3, 3, 400) << "distCoeffs_tof1" << benchMat(1, 5, 0.01);
    fs << "T_ex_tof1" << benchMat(3, 4, 1) << "cameraMatrix_rgb1" << benchMat(3, 3, 800);
    fs << "distCoeffs_rgb1" << benchMat(1, 5, 0.02) << "T_ex_rgb1" << benchMat(4, 4, 2);
    for (const char* r : {"initial_buffer", "frequency_buffer", "mode_buffer", "minamp_buffer", "temperatureT0_buffer",
                          "loadSD_buffer", "enablecalib_buffer"})
      fs << r << "0a0b0c0d";
    // Lists are stored as one string with the entries separated by spaces, so the loader has to
    // split them. Each list starts its entries with a different digit, which makes a mixed-up list
    // easy to spot in a debugger.
    fs << "temperatureCoeff1_buffer" << "10000001 10000002 10000003 10000004 10000005 10000006 10000007 10000008";
    fs << "integral_time" << "20000001 20000002 20000003 20000004 20000005 20000006 20000007 20000008";
    fs << "tof_integral" << "30000001 30000002" << "rgb_integral" << "40000001 40000002";
    fs << "linetof_integral" << "50000001 50000002 50000003 50000004";
    fs << "hv_cnt_clip" << "100 2000 0 3000" << "startimg_rowindex" << 12;
    fs << "pointcloud_angle_min" << -45.0 << "pointcloud_angle_max" << 50.0 << "pointcloud_d_split" << 1.5;
    return p;
  }();
  return path;
}

void BM_Nok5CameraXmlLoad(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  const std::vector<std::string> files = {nokCameraXml()};
  ZTAPI::Nok_CameraParam p;
  p.name = "camera_Nok5_B";
  for (auto _ : state) {
    // The result is not checked, so a false return does not stop the benchmark, and the time
    // covers the work done up to that return.
    ZTAPI::Config::getInstance()->LoadNok5Params(p, files);  // false: no calibration files
    benchmark::DoNotOptimize(p.angle_min);
  }
}
BENCHMARK(BM_Nok5CameraXmlLoad);

void BM_Anchor_FileStorageNok5Matrices(benchmark::State& state) {
  const std::string& path = nokCameraXml();
  for (auto _ : state) {
    cv::FileStorage fs(path, cv::FileStorage::READ);
    double sum = 0;
    // Reads the six matrices by name and adds up their first elements, 400 + 0.01 + 1 + 800 + 0.02
    // + 2 = 1203.03, so each read contributes to a value that is used.
    for (const char* n :
         {"cameraMatrix_tof1", "distCoeffs_tof1", "T_ex_tof1", "cameraMatrix_rgb1", "distCoeffs_rgb1", "T_ex_rgb1"}) {
      cv::Mat m;
      fs[n] >> m;
      sum += m.at<double>(0);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Anchor_FileStorageNok5Matrices);

// A filter.json with every entry the Pav/Rin loader reads and both areas.
const char* kFilterJson =
    R"({"filter_mode":1,"filter_func":[{"func_name":"global","is_enable":true,"func_param":48},)"
    R"({"func_name":"median","func_param":{"k":3},"is_enable":true},)"
    R"({"func_name":"Binning","func_param":{"depth_scale":0.5,"highThr":10,"lowThr":2,"m_Binning_Canny_output_enabled":false},"is_enable":false},)"
    R"({"_comment":"threshold 0-25","func_name":"mode","func_param":{"interval":50,"threshold":3},"is_enable":false},)"
    R"({"_comment":"threshold 5-50","func_name":"floodfill","func_param":{"distance_b":50.0,"distance_k":0.05000000074505806,"threshold":20.0},"is_enable":true},)"
    R"({"func_name":"rmFlyPix","func_param":{"k0":0.019999999552965164,"k1":0.05000000074505806,"r":3},"is_enable":true},)"
    R"({"func_name":"ampfilter","func_param":{"maxAmp":1650,"minAmp":50},"is_enable":true},)"
    R"({"func_name":"overexposurefilter","func_param":{"overexposure_r":1,"overexposure_thr":1800},"is_enable":false},)"
    R"({"func_name":"smoothdepth","func_param":{"beta":0.009999999776482582,"enhence":0.0,"iter_times":5},"is_enable":false},)"
    R"({"func_name":"L1Smooth","func_param":null,"is_enable":true},)"
    R"({"func_name":"bilateral","func_param":{"sigma_a":1.0,"sigma_d":1.0},"is_enable":false},)"
    R"({"func_name":"kalman","func_param":{"rest_diff":0.01},"is_enable":false}],)"
    R"("rm_area":[[10,20,300,400],[5,5,50,50]],"det_area":[[0,0,640,480]],"register_cmd":"00ff00ff","enable_save":false})";

void BM_FilterJsonLoad(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  const std::string path = benchDir() + "filter.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first load. Truncating matters because the library may call this function
  // several times with growing iteration counts.
  std::ofstream(path, std::ios::trunc) << kFilterJson;
  ZTAPI::PavRin_CameraFilterParam p;
  p.common.caminfoid = "bench";
  p.common.file_path = path;
  p.common.image_width = 640;
  p.common.image_height = 480;
  for (auto _ : state) {
    // Clearing the remembered modification time makes the stored status differ from the file on
    // disk, so later passes do the same work as the first.
    p.common.file_status.st_mtim.tv_sec = 0;  // read the file every time
    ZTAPI::Config::getInstance()->loadPavFilterParmIntenal(p);
    benchmark::DoNotOptimize(p.common.median_k.load());
  }
}
BENCHMARK(BM_FilterJsonLoad);

// The same text parsed straight into a record: the loader without file,
// status and store.
void BM_FilterJsonTextParse(benchmark::State& state) {
  spdlog::set_level(spdlog::level::off);
  const std::string text = kFilterJson;
  ZTAPI::PavRin_CameraFilterParam p;
  // The same image size as in BM_FilterJsonLoad, so the difference between the two results comes
  // from the file, status and store steps and not from other inputs.
  p.common.image_width = 640;
  p.common.image_height = 480;
  for (auto _ : state) {
    ZTAPI::Config::getInstance()->OnlyParseJsonFile(text, p);
    benchmark::DoNotOptimize(p.common.median_k.load());
  }
}
BENCHMARK(BM_FilterJsonTextParse);

void BM_Anchor_NlohmannParseFilterJson(benchmark::State& state) {
  const std::string text = kFilterJson;
  for (auto _ : state) {
    // The document is destroyed at the end of each pass, so building and freeing the tree are both
    // timed. Its size is 6, the number of top-level keys in kFilterJson.
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc.size());
  }
}
BENCHMARK(BM_Anchor_NlohmannParseFilterJson);

}  // namespace
