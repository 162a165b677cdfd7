// camera.xml and calibration XML of the Pav and Nok series, written with
// cv::FileStorage (OpenCV's XML storage layout) and read back by the loaders.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <unistd.h>

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>

#include "cam_test_util.h"
#include "camera_param.h"
#include "config.h"

namespace {

using ZTAPI::Config;

// Calls share one store, so the root and the loaded records outlive a test. The tests keep apart
// by using different root directories and camera names.
Config* cfg() { return Config::getInstance(); }

// Init runs last because it builds the directory index, which must cover the directories just
// made. The text goes through the variable r, as Init takes a modifiable string and may rewrite
// it.
std::string makeRoot(const std::string& name, const std::vector<std::string>& dirs) {
  std::string root = "params_" + name;
  mkdir(root.c_str(), 0755);
  for (const auto& d : dirs) mkdir((root + "/" + d).c_str(), 0755);
  std::string r = root + "/";
  cfg()->Init(r);
  return r;
}

// The root is taken by value so that Init can rewrite its argument without touching the caller's
// string. Call this after adding a directory to a root that is already indexed.
void reindex(std::string root) { cfg()->Init(root); }

Eigen::MatrixXd eigenOf(const cv::Mat& m) {
  Eigen::MatrixXd e;
  cv::cv2eigen(m, e);
  return e;
}

// Fills row by row with steps of 0.5, so seq(3, 4, 1.0) runs from 1 to 6.5. The elements all
// differ, which exposes a transposed or shifted read, and halves are exact in binary, which lets
// the tests compare matrices with ==.
cv::Mat seq(int rows, int cols, double start) {
  cv::Mat m(rows, cols, CV_64F);
  for (int i = 0; i < rows * cols; ++i) m.at<double>(i) = start + i * 0.5;
  return m;
}

// Raw text is needed for elements that cv::FileStorage would not write itself, such as a matrix
// whose data is shorter than its rows and columns demand.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// The order matters: the tests expect the register at position i here to land at register_words[3
// + i], behind three fixed entries.
const char* const kPavRegisters[] = {
    "loadSD_buffer",          "enablecalib_buffer",      "initial_buffer",       "integration_buffer",
    "frequency_buffer",       "minamp_buffer",           "temperatureCoeff1_buffer", "temperatureCoeff2_buffer",
    "temperatureCoeff_buffer", "temperatureT0_buffer",   "mode_buffer",          "reverse_buffer",
    "reserve1",               "reserve2",                "reserve3",             "reserve4",
    "reserve5",               "reserve6",                "reserve7",             "reserve8",
    "reserve9"};

// A Pav7 camera.xml; `extra` adds or overrides elements.
void writePavCamera(const std::string& path, const cv::Mat& k, const cv::Mat& d,
                    const std::function<void(cv::FileStorage&)>& extra = {}) {
  // The storage is closed when fs goes out of scope, so the file is complete by the time this
  // function returns and a loader can open it.
  cv::FileStorage fs(path, cv::FileStorage::WRITE);
  fs << "cameraMatrix" << k << "distCoeffs" << d;
  int i = 0;
  for (const char* r : kPavRegisters) {
    char text[16];
    // Both halves carry the position, once in upper and once in lower case: i = 10 gives A00A000a.
    // Swapped words or a register in the wrong place therefore show up, and both digit cases are
    // parsed.
    std::snprintf(text, sizeof text, "%04X%04x", 0xA000 + i, i);
    fs << r << text;
    ++i;
  }
  if (extra) extra(fs);
}

// Loads the same file four times with varying distortion layout, colour camera and extrinsics, and
// checks the record as well as the copy left in the store.
TEST(PavCameraXml, IntrinsicsRegistersAndPhases) {
  const cv::Mat k = (cv::Mat_<double>(3, 3) << 500.5, 0, 320.25, 0, 501.75, 240.5, 0, 0, 1);
  const cv::Mat d_row = (cv::Mat_<double>(1, 5) << 0.1, -0.2, 0.003, 0.004, 0.05);
  const cv::Mat rgb_k = (cv::Mat_<double>(3, 3) << 900, 0, 640, 0, 901, 360, 0, 0, 1);
  std::string root = makeRoot("pav7", {"camera_Pav7_A"});
  const std::string dir = root + "camera_Pav7_A/";
  struct Case {
    const char* name;
    cv::Mat d;
    std::function<void(cv::FileStorage&)> extra;
    // The values expected after the load, which starts from six nines.
    std::vector<float> extrinsics;
  };
  // Without a colour camera the extrinsics stay at 9. With one but no extric element they take the
  // fixed default, whose fifth value is 0.03. With extric they come from the file.
  const Case cases[] = {
      {"row", d_row, {}, {9, 9, 9, 9, 9, 9}},
      {"column", d_row.t(), {}, {9, 9, 9, 9, 9, 9}},
      {"rgb", d_row,
       [&](cv::FileStorage& fs) { fs << "rgb_cameraMatrix" << rgb_k << "rgb_distCoeffs" << d_row * 2; },
       {0, 0, 0, 0, 0.03f, 0}},
      {"extric", d_row,
       [&](cv::FileStorage& fs) {
         fs << "rgb_cameraMatrix" << rgb_k << "rgb_distCoeffs" << d_row * 2;
         fs << "extric" << seq(6, 1, 1.0);
       },
       {1, 1.5, 2, 2.5, 3, 3.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writePavCamera(dir + "camera.xml", k, c.d, c.extra);
    ZTAPI::Pav_CameraParam p;
    p.name = "camera_Pav7_A";
    // The marker values 9 and 7 occur in none of the files' matrices, so a field the loader left
    // alone can be told from one it wrote.
    std::fill(std::begin(p.extrinsics), std::end(p.extrinsics), 9.0f);
    std::fill(std::begin(p.rgb_intrinsics), std::end(p.rgb_intrinsics), 7.0f);
    ASSERT_TRUE(cfg()->LoadPav7Params(p, {dir + "camera.xml"}));
    // The order is fx, fy, cx, cy, then the five distortion coefficients: 500.5 is element (0,0)
    // of the matrix, 501.75 is (1,1), 320.25 is (0,2) and 240.5 is (1,2). A row and a column of
    // coefficients must give the same result.
    const float tof[9] = {500.5f, 501.75f, 320.25f, 240.5f, 0.1f, -0.2f, 0.003f, 0.004f, 0.05f};
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(tof[i], p.tof_intrinsics[i]) << i;
    EXPECT_EQ(c.extrinsics, std::vector<float>(p.extrinsics, p.extrinsics + 6));
    if (c.extra) {
      EXPECT_FLOAT_EQ(900.0f, p.rgb_intrinsics[0]);
      // Index 8 is the fifth distortion coefficient: 0.05 doubled by the case gives 0.1.
      EXPECT_FLOAT_EQ(0.1f, p.rgb_intrinsics[8]);
    } else {
      EXPECT_FLOAT_EQ(7.0f, p.rgb_intrinsics[0]) << "no colour camera: left as given";
    }
    // Three fixed entries, the 21 registers of the file and three more fixed ones.
    ASSERT_EQ(27u, p.register_words.size());
    EXPECT_EQ((std::array<uint16_t, 2>{0xFFFF, 0xFF22}), *p.register_words[0]);
    // For example minamp_buffer, at position 5, is written as A0050005 and must arrive in
    // register_words[8] as 0xA005 and 0x0005.
    for (int i = 0; i < 21; ++i) {
      EXPECT_EQ(0xA000 + i, (*p.register_words[3 + i])[0]) << kPavRegisters[i];
      EXPECT_EQ(i, (*p.register_words[3 + i])[1]) << kPavRegisters[i];
    }
    EXPECT_EQ((std::array<uint16_t, 2>{0xFAFA, 0x09FF}), *p.register_words[24]);
    EXPECT_EQ((std::array<uint16_t, 2>{0xC55C, 0x3BFF}), *p.register_words[26]);
    EXPECT_EQ(0u, p.min_phase) << "absent";
    EXPECT_EQ(0x7FFFFFFFu, p.max_phase) << "absent";
    ZTAPI::Pav_CameraParam stored;
    ASSERT_TRUE(cfg()->IsInPavParamMap("camera_Pav7_A", stored));
    EXPECT_EQ(27u, stored.register_words.size());
    // This compares the pointers, not the words behind them: a change made to the words through
    // one record is visible through the other.
    EXPECT_EQ(p.register_words[5], stored.register_words[5]) << "register buffers are shared by copies";
  }
}

// Register and phase texts as the file gives them.
TEST(PavCameraXml, RegisterAndPhaseTexts) {
  std::string root = makeRoot("pavreg", {"camera_Pav7_R"});
  const std::string path = root + "camera_Pav7_R/camera.xml";
  struct Case {
    const char* text;  // written raw into the element
    // True when the text yields a register; w0 and w1 are then its first and last four digits.
    bool kept;
    uint16_t w0, w1;
  };
  // Enclosing quotes are dropped and digits after the eighth are ignored, so 123456789 reads like
  // 12345678. The quoted 1234567 has nine characters but seven digits, which makes it a refused
  // text and not a short one.
  const Case cases[] = {
      {"\"12345678\"", true, 0x1234, 0x5678}, {"12345678", true, 0x1234, 0x5678},
      {"123456789", true, 0x1234, 0x5678},    {"abcDEF01", true, 0xABCD, 0xEF01},
      {"1234", false, 0, 0},                  {"", false, 0, 0},
      {"1234567g", false, 0, 0},              {"\"1234567\"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text goes into one register and both phases, so a single file shows how the two
    // kinds of element treat it.
    writeFile(path, std::string("<?xml version=\"1.0\"?>\n<opencv_storage>\n<loadSD_buffer>") + c.text +
                        "</loadSD_buffer>\n<minphase>" + c.text + "</minphase>\n<maxphase>" + c.text +
                        "</maxphase>\n</opencv_storage>\n");
    camtest::LogCapture log;
    ZTAPI::Pav_CameraParam p;
    // 77 and 88 differ from the defaults 0 and 0x7FFFFFFF, which separates three outcomes: read,
    // defaulted and left as given.
    p.min_phase = 77;
    p.max_phase = 88;
    p.register_variant = true;
    ASSERT_TRUE(cfg()->LoadPav7Params(p, {path}));
    // 3 fixed, one read, 20 absent, 4 fixed with the variant.
    ASSERT_EQ(c.kept ? 8u : 7u, p.register_words.size());
    if (c.kept) {
      EXPECT_EQ((std::array<uint16_t, 2>{c.w0, c.w1}), *p.register_words[3]);
      // The first four digits form the high half: 0x1234 and 0x5678 combine to 0x12345678.
      EXPECT_EQ(uint32_t(c.w0) << 16 | c.w1, p.min_phase);
      EXPECT_EQ(uint32_t(c.w0) << 16 | c.w1, p.max_phase);
    } else if (std::string(c.text).size() < 8) {
      // Fewer than eight characters count as no value, so the defaults replace 77 and 88. The
      // empty text also logs a line; 1234 is defaulted without one.
      EXPECT_EQ(0u, p.min_phase);
      EXPECT_EQ(0x7FFFFFFFu, p.max_phase);
      EXPECT_EQ(std::string(c.text).empty() ? 1u : 0u, log.Count("minphase not exist"));
    } else {
      EXPECT_EQ(77u, p.min_phase) << "refused: the previous value stays";
      EXPECT_EQ(88u, p.max_phase);
      EXPECT_EQ(1u, log.Count("loadSD_buffer is not eight hexadecimal digits"));
    }
    // Indexed from the end because the first variant entry moves: it is at 4 when the register was
    // kept and at 3 when it was not.
    EXPECT_EQ((std::array<uint16_t, 2>{0xF1F1, 0x1F1F}), *p.register_words[p.register_words.size() - 4]);
  }
}

// Follows calibration files into their HDR lists, then the rule for storing a record, and last the
// choice of loader by camera name.
TEST(PavCameraXml, CalibrationSeriesAndStoreRule) {
  std::string root = makeRoot("pavcal", {"camera_Pav7_C", "camera_Pav9"});
  const std::string dir = root + "camera_Pav7_C/";
  const cv::Mat k = cv::Mat::eye(3, 3, CV_64F);
  writePavCamera(dir + "camera.xml", k, cv::Mat::zeros(1, 5, CV_64F));
  // A series of n announces n + 1 matrices, coeff_0 to coeff_n, so -1 writes an empty map_node.
  // With three rows the matrices cover 0 to 5.5, 10 to 15.5 and 20 to 25.5; the ranges do not
  // overlap, so a mixed-up order is noticed.
  auto writeCal = [&](const std::string& path, int series, int rows) {
    cv::FileStorage fs(path, cv::FileStorage::WRITE);
    fs << "series" << series;
    fs << "map_node" << "{";
    for (int i = 0; i <= series; ++i) fs << "coeff_" + std::to_string(i) << seq(rows, 4, i * 10.0);
    fs << "}";
  };
  writeCal(dir + "calib_2.xml", 2, 3);
  writeCal(dir + "calib_1.xml", -1, 3);
  camtest::LogCapture log;
  ZTAPI::Pav_CameraParam p;
  p.name = "camera_Pav7_C";
  // Seeded with one matrix so that emptying the list can be seen.
  p.hdr_coeffs[0] = {Eigen::MatrixXd::Ones(2, 2)};
  // The files are listed out of order on purpose: the number in the name picks the list, calib_1
  // filling hdr_coeffs[0] and calib_2 hdr_coeffs[1].
  ASSERT_TRUE(cfg()->LoadPav7Params(p, {dir + "calib_2.xml", dir + "calib_1.xml", dir + "camera.xml"}));
  ASSERT_EQ(3u, p.hdr_coeffs[1].size());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(eigenOf(seq(3, 4, i * 10.0)), p.hdr_coeffs[1][i]) << i;
  EXPECT_TRUE(p.hdr_coeffs[0].empty()) << "series -1 empties the list";
  // Three lines, one per matrix of calib_2; the series of -1 adds none.
  for (const char* n : {"load coeff series 1", "load coeff series 2", "load coeff series 3"})
    EXPECT_EQ(1u, log.Count(n));
  // Each calibration file is announced with its series (the same text for both).
  for (const char* n : {"calib_2.xml, series:2", "calib_1.xml, series:-1"})
    EXPECT_EQ(1u, log.Count("warning|LoadPav7Params: Load Calib Params HDR1, confname:" + dir + n)) << n;
  ZTAPI::Pav_CameraParam stored;
  EXPECT_TRUE(cfg()->IsInPavParamMap("camera_Pav7_C", stored));
  EXPECT_EQ(3u, stored.hdr_coeffs[1].size());

  // Stored when a camera file was read, wherever the listing put it; a listed
  // camera file that cannot be read stores nothing.
  ZTAPI::Pav_CameraParam q;
  q.name = "camera_Pav7_Q";
  ASSERT_TRUE(cfg()->LoadPav7Params(q, {dir + "camera.xml", dir + "calib_2.xml"}));
  EXPECT_TRUE(cfg()->IsInPavParamMap("camera_Pav7_Q", q));
  ZTAPI::Pav_CameraParam gone;
  gone.name = "camera_Pav7_G";
  // The calibration file before it is readable, so the load itself still succeeds; what is missing
  // is a camera file that was read.
  ASSERT_TRUE(cfg()->LoadPav7Params(gone, {dir + "calib_2.xml", dir + "missing/camera.xml"}));
  EXPECT_FALSE(cfg()->IsInPavParamMap("camera_Pav7_G", gone));
  EXPECT_EQ(1u, log.Count("LoadPav7Params failed," + dir + "missing/camera.xmlNot exist"));

  // A coefficient element missing from the series keeps the previous list.
  writeCal(dir + "calib_2.xml", 1, 3);
  // The series claims far more matrices than the empty map_node holds, so the load of this list
  // has to give up at the first absent element.
  writeFile(dir + "calib_1.xml", "<?xml version=\"1.0\"?>\n<opencv_storage><series>100000000</series>"
                                 "<map_node></map_node></opencv_storage>\n");
  ZTAPI::Pav_CameraParam r;
  r.hdr_coeffs[0] = {Eigen::MatrixXd::Ones(2, 2)};
  ASSERT_TRUE(cfg()->LoadPav7Params(r, {dir + "calib_1.xml", dir + "calib_2.xml"}));
  // The seeded matrix survives, while calib_2, now with series 1, still delivers its two matrices.
  EXPECT_EQ(1u, r.hdr_coeffs[0].size());
  EXPECT_EQ(2u, r.hdr_coeffs[1].size());

  // Dispatch on the key: Pav9 reads nothing, other models fail.
  reindex(root);
  ZTAPI::Pav_CameraParam nine;
  // There is no camera_Pav9_Z directory, so the lookup logs that and falls back to camera_Pav9,
  // which makeRoot created.
  nine.name = "camera_Pav9_Z";
  EXPECT_TRUE(cfg()->LoadPavCameraParam(nine));
  EXPECT_EQ(1u, log.Count("LoadPavCameraParam failed,  not find config file:" + root +
                          "camera_Pav9_Z try find default config file:" + root + "camera_Pav9"));
  ZTAPI::Pav_CameraParam other;
  // This root has no camera_Rin6 directory, so the fallback fails too.
  other.name = "camera_Rin6_Z";
  EXPECT_FALSE(cfg()->LoadPavCameraParam(other));
  EXPECT_EQ(1u, log.Count("LoadPavCameraParam failed,  not find default config file:" + root + "camera_Rin6"));
  ZTAPI::Pav_CameraParam seven;
  seven.name = "camera_Pav7_C";
  EXPECT_TRUE(cfg()->LoadPavCameraParam(seven));
  EXPECT_EQ(1u, log.Count("LoadPavCameraParam success, camera:" + root + "camera_Pav7_C"));
}

// Gives the loader matrices it must turn down and checks that the fields keep their earlier values
// while the elements after them are still read.
TEST(PavCameraXml, RefusedMatricesKeepPreviousValues) {
  std::string root = makeRoot("pavbad", {"camera_Pav7_X"});
  const std::string path = root + "camera_Pav7_X/camera.xml";
  struct Case {
    const char* name;
    std::string camera_matrix;  // the cameraMatrix element
    const char* log;
  };
  // The first, second and fourth case contradict themselves in size or data. The third is well
  // formed but lacks the second row, which holds fy and cy. In the fourth, rows times columns is
  // 4e18, far beyond a 32-bit integer, against a single number of data.
  const Case cases[] = {
      {"short data", "<rows>3</rows><cols>3</cols><data>1 2 3 4</data>", "data holds 4 numbers, 3 x 3 needed"},
      {"negative", "<rows>-3</rows><cols>3</cols><data>1 2 3</data>", "negative size"},
      {"small", "<rows>1</rows><cols>3</cols><data>1 2 3</data>", "cameraMatrix needs 2 x 3"},
      {"huge", "<rows>2000000000</rows><cols>2000000000</cols><data>1</data>", "2000000000 x 2000000000 needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The distortion coefficients are valid, so the camera matrix alone is to blame when the
    // intrinsics are refused. The phase is there to show that later elements are still read.
    writeFile(path, "<?xml version=\"1.0\"?>\n<opencv_storage><cameraMatrix>" + c.camera_matrix +
                        "</cameraMatrix><distCoeffs><rows>1</rows><cols>5</cols><data>1 2 3 4 5</data></distCoeffs>"
                        "<extric><rows>1</rows><cols>5</cols><data>1 2 3 4 5</data></extric>"
                        "<minphase>00000010</minphase></opencv_storage>\n");
    camtest::LogCapture log;
    ZTAPI::Pav_CameraParam p;
    std::fill(std::begin(p.tof_intrinsics), std::end(p.tof_intrinsics), 4.0f);
    std::fill(std::begin(p.extrinsics), std::end(p.extrinsics), 4.0f);
    ASSERT_TRUE(cfg()->LoadPav7Params(p, {path}));
    EXPECT_FLOAT_EQ(4.0f, p.tof_intrinsics[0]);
    EXPECT_FLOAT_EQ(4.0f, p.extrinsics[0]) << "an extric of five values is refused too";
    EXPECT_EQ(1u, log.Count("extric needs six values"));
    // The phase text is hexadecimal: 00000010 is 16.
    EXPECT_EQ(16u, p.min_phase) << "loading went on";
    EXPECT_GE(log.Count(c.log), 1u) << log.Text();
  }
}

// --- Nok series ---------------------------------------------------------

struct NokFiles {
  // The member defaults describe a complete, valid camera file. A test changes the members it is
  // interested in and then calls writeCamera.
  cv::Mat k = (cv::Mat_<double>(3, 3) << 400, 0, 160, 0, 401, 120, 0, 0, 1);
  cv::Mat d = (cv::Mat_<double>(1, 5) << 0.01, 0.02, 0.03, 0.04, 0.05);
  // Three rows of four: the left 3 x 3 block is the rotation and the last column, 2.5, 4.5 and
  // 6.5, the translation.
  cv::Mat t = seq(3, 4, 1.0);
  cv::Mat k_rgb = (cv::Mat_<double>(3, 3) << 800, 0, 320, 0, 801, 240, 0, 0, 1);
  // Four rows are accepted as well; the rotation is again the upper left 3 x 3 block.
  cv::Mat t_rgb = seq(4, 4, -3.0);
  std::string clip = "100 2000 0 3000";
  int start_row = 0;
  // Seven single registers. Their words run from 0001 to 000e without repeats, so a text stored
  // under the wrong key is recognised.
  std::map<std::string, std::string> regs = {
      {"initial_buffer", "00010002"},     {"frequency_buffer", "00030004"},     {"mode_buffer", "00050006"},
      {"minamp_buffer", "00070008"},      {"temperatureT0_buffer", "0009000a"}, {"loadSD_buffer", "000b000c"},
      {"enablecalib_buffer", "000d000e"}};
  // The leading digit tells the lists apart: 3 for tof_integral, 4 for rgb_integral and 5 for
  // linetof_integral.
  std::string tof_integral = "30000001 30000002", rgb_integral = "40000001 40000002",
              linetof_integral = "50000001 50000002 50000003 50000004";
  std::function<void(cv::FileStorage&)> extra;

  void writeCamera(const std::string& path) const {
    cv::FileStorage fs(path, cv::FileStorage::WRITE);
    fs << "cameraMatrix_tof1" << k << "distCoeffs_tof1" << d << "T_ex_tof1" << t;
    fs << "cameraMatrix_rgb1" << k_rgb << "distCoeffs_rgb1" << d << "T_ex_rgb1" << t_rgb;
    for (const auto& r : regs) fs << r.first << r.second;
    fs << "temperatureCoeff1_buffer" << "10000001 10000002 10000003 10000004 10000005 10000006 10000007 10000008";
    // The double space after 20000002 must not produce an empty entry, or the last value would
    // miss its key 19.
    fs << "integral_time" << "20000001 20000002  20000003 20000004 20000005 20000006 20000007 20000008";
    fs << "tof_integral" << tof_integral << "rgb_integral" << rgb_integral;
    fs << "linetof_integral" << linetof_integral;
    fs << "hv_cnt_clip" << clip << "startimg_rowindex" << start_row;
    fs << "pointcloud_angle_min" << -45.0 << "pointcloud_angle_max" << 50.0 << "pointcloud_d_split" << 1.5;
    // Runs last and can add elements not written above, such as pointcloud_angle_increment.
    if (extra) extra(fs);
  }
};

// Here the coefficients sit at the top level of the file, without the map_node of the Pav files.
// Matrix i starts at 100 + i, and a series of n again means n + 1 matrices. The row count is a
// parameter because the loader demands at least three.
void writeCalib(const std::string& path, int series, int rows, const std::function<void(cv::FileStorage&)>& extra = {}) {
  cv::FileStorage fs(path, cv::FileStorage::WRITE);
  fs << "series" << series;
  for (int i = 0; i <= series; ++i) fs << "coeff_" + std::to_string(i) << seq(rows, 2, i + 100.0);
  if (extra) extra(fs);
}

// Loads a full set of files, among them one from the default directory and a filter.json, then
// checks the record group by group and finally the copy in the store.
TEST(NokCameraXml, CameraAndCalibrationFilesLoadWhole) {
  std::string root = makeRoot("nok", {"camera_Nok5_S1", "camera_Nok5"});
  const std::string dir = root + "camera_Nok5_S1/";
  NokFiles f;
  f.writeCamera(dir + "camera.xml");
  writeCalib(dir + "tof_1.xml", 1, 3);
  writeCalib(dir + "linetof_1.xml", 0, 4, [](cv::FileStorage& fs) { fs << "phaseperiod" << -5; });
  writeCalib(root + "camera_Nok5/linergb.xml", 2, 3, [](cv::FileStorage& fs) { fs << "init_maxamp" << 300; });
  writeFile(dir + "filter.json", R"({"filter_func":[{"func_name":"median","func_param":{"k":5}}]})");
  ZTAPI::Nok_CameraParam p;
  p.name = "camera_Nok5_S1";
  // The two counts must be set before the load: they say how many numbered files of each kind are
  // expected, and a number beyond them has no entry to go to.
  p.tof_conf_num = 1;
  p.linetof_conf_num = 1;
  // The difference between total and used rows moves the principal point of the depth camera, so
  // it too must be set beforehand.
  p.rows_total = 480;
  p.rows_used = 240;
  camtest::LogCapture log;
  ASSERT_TRUE(cfg()->LoadNok5Params(p, {dir + "camera.xml", dir + "tof_1.xml", dir + "linetof_1.xml",
                                        root + "camera_Nok5/linergb.xml", dir + "filter.json"}))
      << log.Text();
  Eigen::MatrixXd k = eigenOf(f.k);
  EXPECT_EQ(k, p.tof_cam_raw.camera_matrix);
  // Changed between the two checks: the raw camera keeps cy = 120, while tof_cam is expected with
  // 120 - 120 = 0.
  k(1, 2) -= 120.0;
  EXPECT_EQ(k, p.tof_cam.camera_matrix) << "principal point lowered by (480 - 240) / 2";
  const Eigen::MatrixXd t = eigenOf(f.t);
  EXPECT_EQ(t, p.tof_cam.extrinsic);
  EXPECT_EQ(Eigen::MatrixXd(t.topLeftCorner(3, 3)), p.tof_cam.rotation);
  // The last column is scaled by 0.01, so 2.5 becomes 0.025. The product is rounded, hence
  // isApprox in place of ==.
  EXPECT_TRUE(p.tof_cam.translation.isApprox(t.block(0, 3, 3, 1) * 0.01));
  EXPECT_EQ(eigenOf(f.d), p.tof_cam.dist_coeffs);
  // Equal to the matrix in the file: the row correction does not touch the colour camera.
  EXPECT_EQ(eigenOf(f.k_rgb), p.rgb_cam.camera_matrix);
  EXPECT_EQ(eigenOf(f.t_rgb), p.rgb_cam.extrinsic);
  EXPECT_EQ(Eigen::MatrixXd(eigenOf(f.t_rgb).topLeftCorner(3, 3)), p.rgb_cam.rotation);

  ASSERT_EQ(1u, p.tof_calib.size());
  EXPECT_EQ(1, p.tof_calib[0].series);
  ASSERT_EQ(2u, p.tof_calib[0].coeffs.size());
  EXPECT_EQ(eigenOf(seq(3, 2, 101.0)), p.tof_calib[0].coeffs[1]);
  EXPECT_EQ(2, p.linetof_calib[0].phaseperiod) << "a negative phase period becomes 2";
  EXPECT_EQ(eigenOf(seq(4, 2, 100.0)), p.linetof_calib[0].coeffs[0]);
  EXPECT_EQ(2, p.linergb_series) << "linergb of the default directory";
  EXPECT_EQ(3u, p.linergb_coeffs.size());
  EXPECT_EQ(50, p.init_maxamp) << "300 is outside 0..255";

  // Register texts: the first set, the list values, the integration set.
  struct Reg {
    ZTAPI::NokInitParam key;
    const char* text;
  };
  // Keys given as numbers belong to the two lists: the temperature coefficients occupy 4 to 11 and
  // the integral_time values 12 to 19.
  const Reg regs[] = {{ZTAPI::NOK_INIT_INITIAL, "00010002"},      {ZTAPI::NOK_INIT_MINAMP, "00070008"},
                      {ZTAPI::NokInitParam(4), "10000001"},       {ZTAPI::NokInitParam(11), "10000008"},
                      {ZTAPI::NokInitParam(12), "20000001"},      {ZTAPI::NokInitParam(19), "20000008"},
                      {ZTAPI::NOK_INIT_TEMP_T0, "0009000a"},      {ZTAPI::NOK_INIT_ENABLE_CALIB, "000d000e"}};
  // Seven single registers, eight temperature coefficients and eight integration times.
  EXPECT_EQ(23u, p.init_texts.size());
  for (const Reg& r : regs) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.text, p.init_texts[r.key]) << "stored without quotes";
    // The expected words are worked out from the text itself: 000d000e gives 0x000d and 0x000e.
    const uint16_t w0 = static_cast<uint16_t>(std::stoul(std::string(r.text, 4), nullptr, 16));
    const uint16_t w1 = static_cast<uint16_t>(std::stoul(std::string(r.text + 4, 4), nullptr, 16));
    EXPECT_EQ((std::array<uint16_t, 2>{w0, w1}), *p.init_words[r.key]);
  }
  // Two, two and four values share one map: tof_integral has keys 0 and 1, rgb_integral 2 and 3,
  // linetof_integral 4 to 7.
  EXPECT_EQ(8u, p.cam_texts.size());
  EXPECT_EQ("30000002", p.cam_texts[ZTAPI::NokInitCamParam(1)]);
  EXPECT_EQ("50000004", p.cam_texts[ZTAPI::NokInitCamParam(7)]);
  EXPECT_EQ((std::array<uint16_t, 2>{0x4000, 0x0001}), *p.cam_words[ZTAPI::NOK_CAM_RGB_INTEGRAL]);

  // The file says 100 2000 0 3000. The first two agree with a limit of h_count_max = 640 and a
  // division by 4: 25 (0x19) and 160 (0xa0). The last two agree with a limit of v_count_max = 960
  // and a division by 2: 0 and 480 (0x1e0).
  const std::array<uint16_t, 2> clips[4] = {{0x9f0a, 0x0019}, {0x9f0c, 0x00a0}, {0x9f0b, 0x0000}, {0x9f0d, 0x01e0}};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(clips[i], *p.clip_words[i]) << i;
  EXPECT_EQ(960, p.v_count_max);
  EXPECT_EQ(640, p.h_count_max);
  // The file asks for row 0, and the register gets 1, the lowest value used.
  EXPECT_EQ((std::array<uint16_t, 2>{0x9f05, 0x0001}), *p.start_row_words);

  ZTAPI::Nok_CameraParam stored;
  ASSERT_TRUE(cfg()->IsInNokParamMap("camera_Nok5_S1", stored));
  EXPECT_EQ(p.tof_cam.camera_matrix, stored.tof_cam.camera_matrix);
  EXPECT_EQ(p.clip_words[1], stored.clip_words[1]) << "register buffers are shared";
  EXPECT_EQ(1u, log.Count("LoadNok5Params: Load camera.xml success，load tof conf num:1, line tof conf num:1"));
  ZTAPI::Nok_CameraFilterParam filter;
  // The store is searched by this id, so it has to equal the name the camera was loaded under. The
  // 5 expected below is the k of the median entry in filter.json.
  filter.common.caminfoid = "camera_Nok5_S1";
  ASSERT_TRUE(cfg()->ReLoadNokFilterParam(filter, false)) << "the filter.json went into the store";
  EXPECT_EQ(5, filter.common.median_k);
}

// Point-cloud angles, start row and clip counts as the camera file gives them.
TEST(NokCameraXml, AnglesStartRowAndClipTable) {
  std::string root = makeRoot("nokangle", {"camera_Nok5_A"});
  const std::string path = root + "camera_Nok5_A/camera.xml";
  struct Case {
    const char* name;
    std::function<void(cv::FileStorage&)> angles;
    int start_row;
    int h_count_max;
    float min, max, inc, split;
    uint16_t start_word;
  };
  // The increment falls back to 0.33 both when absent and when it is 0.0000005, while 0.25 is
  // taken as given. The start row is held between 1 and h_count_max - 1: 0 becomes 1, 5000 becomes
  // 639 (0x27f) and 12 stays 12.
  const Case cases[] = {
      {"defaults", {}, 0, 0, -60.0f, 50.0f, 0.33f, 1.5f, 0x0001},
      {"row clamp",
       [](cv::FileStorage& fs) { fs << "pointcloud_angle_increment" << 0.25; },
       5000, 640, -60.0f, 50.0f, 0.25f, 1.5f, 0x027f},
      {"tiny", [](cv::FileStorage& fs) { fs << "pointcloud_angle_increment" << 0.0000005; }, 12, 100, -60.0f, 50.0f,
       0.33f, 1.5f, 0x000c},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NokFiles f;
    f.start_row = c.start_row;
    f.extra = c.angles;
    f.writeCamera(path);
    ZTAPI::Nok_CameraParam p;
    p.name = "camera_Nok5_A";
    // Set before the load because the start row is limited against it.
    p.h_count_max = c.h_count_max;
    EXPECT_FALSE(cfg()->LoadNok5Params(p, {path})) << "calibration files missing";
    EXPECT_FLOAT_EQ(c.min, p.angle_min) << "a minimum of -45 is not above 0.000001";
    EXPECT_FLOAT_EQ(c.max, p.angle_max);
    EXPECT_FLOAT_EQ(c.inc, p.angle_increment);
    EXPECT_FLOAT_EQ(c.split, p.d_split);
    EXPECT_EQ((std::array<uint16_t, 2>{0x9f05, c.start_word}), *p.start_row_words);
  }
}

// Inputs the loader refuses: an error line, the record keeps its previous
// value for that item, and loading goes on.
TEST(NokCameraXml, RefusedInputsKeepPreviousValues) {
  std::string root = makeRoot("nokbad", {"camera_Nok5_B"});
  const std::string dir = root + "camera_Nok5_B/";
  struct Case {
    const char* name;
    // Spoils one item before the file is written, so the rest of the file stays valid.
    std::function<void(NokFiles&)> edit;
    const char* log;
    std::function<void(const ZTAPI::Nok_CameraParam&)> check;
  };
  const Case cases[] = {
      {"small extrinsic", [](NokFiles& f) { f.t = seq(2, 4, 0); }, "T_ex_tof1 needs 3 x 4",
       [](const ZTAPI::Nok_CameraParam& p) {
         // The camera matrix itself was fine: a camera is taken over as a whole or not at all, so
         // one bad matrix leaves the others of that camera empty too.
         EXPECT_EQ(0, p.tof_cam.camera_matrix.size());
         EXPECT_EQ(4, p.rgb_cam.extrinsic.rows()) << "the colour camera still loads";
       }},
      {"small camera matrix", [](NokFiles& f) { f.k = seq(1, 3, 0); }, "cameraMatrix_tof1 2 x 3",
       [](const ZTAPI::Nok_CameraParam& p) { EXPECT_EQ(0, p.tof_cam_raw.extrinsic.size()); }},
      {"negative clip", [](NokFiles& f) { f.clip = "100 -4 0 3000"; }, "negative hv_cnt_clip",
       [](const ZTAPI::Nok_CameraParam& p) {
         // The first count, 100, is valid, yet its words stay unset: the four counts are refused
         // together.
         EXPECT_EQ(nullptr, p.clip_words[0]);
         EXPECT_NE(nullptr, p.start_row_words) << "the start row is still read";
       }},
      {"three clips", [](NokFiles& f) { f.clip = "1 2 3"; }, "vec_str.size not 4",
       [](const ZTAPI::Nok_CameraParam& p) { EXPECT_EQ(nullptr, p.clip_words[3]); }},
      {"register not hex",
       [](NokFiles& f) { f.regs["mode_buffer"] = "0005000x"; },
       "mode_buffer is not eight hexadecimal digits",
       [](const ZTAPI::Nok_CameraParam& p) {
         EXPECT_EQ(0u, p.init_texts.count(ZTAPI::NOK_INIT_MODE));
         // One fewer than the 23 of a good file; a bad register costs no other.
         EXPECT_EQ(22u, p.init_texts.size());
       }},
      {"register long",
       [](NokFiles& f) { f.regs["loadSD_buffer"] = "000b000c0"; },
       "loadSD_buffer is not eight hexadecimal digits",
       [](const ZTAPI::Nok_CameraParam& p) { EXPECT_EQ(0u, p.init_texts.count(ZTAPI::NOK_INIT_LOAD_SD)); }},
      // Each integration list is named in its own line.
      {"tof integration not hex", [](NokFiles& f) { f.tof_integral = "3000000x 30000002"; },
       "loadNok5RegisterBuffer: tof_integral is not eight hexadecimal digits:3000000x",
       [](const ZTAPI::Nok_CameraParam& p) {
         // A bad list value leaves its own key empty and the seven others in place.
         EXPECT_EQ(0u, p.cam_texts.count(ZTAPI::NokInitCamParam(0)));
         EXPECT_EQ(7u, p.cam_texts.size());
       }},
      {"colour integration not hex", [](NokFiles& f) { f.rgb_integral = "40000001 4000000x"; },
       "loadNok5RegisterBuffer: rgb_integral is not eight hexadecimal digits:4000000x",
       [](const ZTAPI::Nok_CameraParam& p) {
         EXPECT_EQ(0u, p.cam_texts.count(ZTAPI::NokInitCamParam(3)));
         EXPECT_EQ(7u, p.cam_texts.size());
       }},
      {"line integration long", [](NokFiles& f) { f.linetof_integral = "50000001 50000002 50000003 500000040"; },
       "loadNok5RegisterBuffer: linetof_integral is not eight hexadecimal digits:500000040",
       [](const ZTAPI::Nok_CameraParam& p) {
         EXPECT_EQ(0u, p.cam_texts.count(ZTAPI::NokInitCamParam(7)));
         EXPECT_EQ(7u, p.cam_texts.size());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NokFiles f;
    c.edit(f);
    f.writeCamera(dir + "camera.xml");
    camtest::LogCapture log;
    ZTAPI::Nok_CameraParam p;
    p.name = "camera_Nok5_B";
    // The load fails here in any case, since no calibration file is listed. The evidence for a
    // case is therefore its log line and its check, not this result.
    EXPECT_FALSE(cfg()->LoadNok5Params(p, {dir + "camera.xml"}));
    EXPECT_GE(log.Count(c.log), 1u) << log.Text();
    EXPECT_FLOAT_EQ(-60.0f, p.angle_min) << "loading went on";
    c.check(p);
  }
}

// Shows which file numbers find an entry, what ends a load early, what makes it fail at the end
// and how the entry point chooses directories. The files stay on disk between the steps, so later
// steps depend on earlier ones.
TEST(NokCameraXml, CalibrationFileRules) {
  std::string root = makeRoot("nokcal", {"camera_Nok5_C"});
  const std::string dir = root + "camera_Nok5_C/";
  NokFiles().writeCamera(dir + "camera.xml");
  writeCalib(dir + "linetof_1.xml", 0, 3);
  // 255 is the upper end of the accepted range and must be kept.
  writeCalib(dir + "linergb.xml", 0, 3, [](cv::FileStorage& fs) { fs << "init_maxamp" << 255; });
  writeCalib(dir + "tof_0.xml", 0, 3);
  // With one configured file, number 2 is out of range and x is no number at all.
  writeCalib(dir + "tof_2.xml", 0, 3);
  writeCalib(dir + "tof_x.xml", 0, 3);
  ZTAPI::Nok_CameraParam p;
  p.name = "camera_Nok5_C";
  p.tof_conf_num = 1;
  p.linetof_conf_num = 1;
  camtest::LogCapture log;
  EXPECT_TRUE(cfg()->LoadNok5Params(p, {dir + "tof_2.xml", dir + "tof_x.xml", dir + "camera.xml", dir + "tof_0.xml",
                                        dir + "linetof_1.xml", dir + "linergb.xml"}));
  EXPECT_EQ(2u, log.Count("has no place among 1 configured files")) << "tof_2 and tof_x are refused";
  EXPECT_EQ(1u, log.Count("load TOF calibParam success..tof index:0")) << "number 0 fills entry 0";
  EXPECT_EQ(0, p.linetof_calib[0].phaseperiod) << "absent: the new entry's 0";
  EXPECT_EQ(255, p.init_maxamp);

  // A coefficient matrix of two rows ends the load; nothing is stored.
  writeCalib(dir + "tof_1.xml", 1, 2);
  log.Clear();
  ZTAPI::Nok_CameraParam r;
  r.name = "camera_Nok5_C";
  r.tof_conf_num = 1;
  r.linetof_conf_num = 1;
  EXPECT_FALSE(cfg()->LoadNok5Params(r, {dir + "camera.xml", dir + "tof_1.xml", dir + "linetof_1.xml",
                                         dir + "linergb.xml"}));
  EXPECT_EQ(1u, log.Count("LoadNok5Params: tof_calibparam coeff_matrix at least need 3 rows"));
  EXPECT_EQ(0u, log.Count("begin load line TOF calibParam")) << "the load ended at once";
  ZTAPI::Nok_CameraParam stored;
  ASSERT_TRUE(cfg()->IsInNokParamMap("camera_Nok5_C", stored));
  // One matrix is the mark of the earlier load from tof_0, whose series is 0; the rejected tof_1
  // announced two.
  EXPECT_EQ(1u, stored.tof_calib[0].coeffs.size()) << "the store keeps the earlier load";
  // Removed because the last step loads the whole directory, where the two-row matrix would end
  // the load again.
  ASSERT_EQ(0, unlink((dir + "tof_1.xml").c_str()));

  // Without a linergb file every file is read, yet the load fails.
  ZTAPI::Nok_CameraParam s;
  s.name = "camera_Nok5_C";
  s.tof_conf_num = 1;
  s.linetof_conf_num = 1;
  log.Clear();
  EXPECT_FALSE(cfg()->LoadNok5Params(s, {dir + "camera.xml", dir + "tof_0.xml", dir + "linetof_1.xml"}));
  EXPECT_EQ(1u, log.Count("LoadNok5Params error, not find camera param  or tof param or linetof param or linergb "
                          "param"));
  // The failure concerns the completeness of the set: what was read stays in the caller's record.
  EXPECT_EQ(1u, s.tof_calib[0].coeffs.size());

  // The entry point: Rin5 reads nothing, other keys fail.
  reindex(root);
  ZTAPI::Nok_CameraParam rin;
  rin.name = "camera_Rin5_Z";
  log.Clear();
  EXPECT_FALSE(cfg()->LoadNokCameraParam(rin)) << "neither its nor a default directory";
  // The default directory is created after the first attempt and has to be indexed before the
  // second can find it.
  mkdir((root + "camera_Rin5").c_str(), 0755);
  reindex(root);
  EXPECT_TRUE(cfg()->LoadNokCameraParam(rin));
  // The success line names the camera's own directory, although the default one was found.
  EXPECT_EQ(1u, log.Count("LoadNokParams success, camera:" + root + "camera_Rin5_Z"));
  ZTAPI::Nok_CameraParam pav;
  pav.name = "camera_Nok5_C";
  pav.tof_conf_num = 1;
  pav.linetof_conf_num = 1;
  // The directory also holds tof_2 and tof_x; being refused, they do not make the load fail.
  EXPECT_TRUE(cfg()->LoadNokCameraParam(pav)) << "whatever the listing order, tof_0 and linetof_1 fill entries";
}

}  // namespace
