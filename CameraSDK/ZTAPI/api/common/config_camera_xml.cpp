// camera.xml of the Pav series and the readers both camera families share:
// matrices of OpenCV's XML storage layout, hexadecimal register texts and
// blank-separated lists.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <pugixml.hpp>

#include "camera_param.h"
#include "camera_xml_read.h"
#include "config.h"
#include "spdlog_stream.h"

namespace ZTAPI {

// Turns the XML files of a camera directory into a Pav_CameraParam and keeps a copy of the record
// for later lookups, on top of small readers for hex texts, lists and matrices. LoadPavCameraParam
// finds the directory's file list and passes it to the loader of the series. The Pav7 loader sorts
// the files by path, fills the caller's record and stores it under the Pav map mutex;
// IsInPavParamMap copies it out under the same mutex. Both copies run through the assignment here,
// written by hand because two fields are atomics, which have no copy of their own. Config must be
// initialised first.
Pav_CameraParam& Pav_CameraParam::operator=(const Pav_CameraParam& o) {
  if (this == &o) return *this;
  register_variant.store(o.register_variant.load());
  aux_flag.store(o.aux_flag.load());
  filter_arg_a = o.filter_arg_a;
  filter_arg_b = o.filter_arg_b;
  min_phase = o.min_phase;
  max_phase = o.max_phase;
  aux_value = o.aux_value;
  std::copy(std::begin(o.tof_intrinsics), std::end(o.tof_intrinsics), tof_intrinsics);
  std::copy(std::begin(o.rgb_intrinsics), std::end(o.rgb_intrinsics), rgb_intrinsics);
  std::copy(std::begin(o.extrinsics), std::end(o.extrinsics), extrinsics);
  name = o.name;
  hdr_coeffs[0] = o.hdr_coeffs[0];
  hdr_coeffs[1] = o.hdr_coeffs[1];
  register_words = o.register_words;
  return *this;
}

// Each pass shifts four digits into one word, so words needs room for count / 4 entries, rounded
// up. A last group cut short is filled with '0' on the right: "12AB34" with count 6 gives 0x12AB
// and 0x3400. The text must really hold count characters, as its end is not looked for.
void DecChar2HexChar(const char* text, uint16_t* words, int count) {
  for (int off = 0; off < count; off += 4) {
    uint16_t w = 0;
    for (int i = 0; i < 4; ++i) {
      char ch = off + i < count ? text[off + i] : '0';
      w = static_cast<uint16_t>(w << 4 | camxml::hexDigit(ch));
    }
    words[off / 4] = w;
  }
}

std::vector<std::string> SplitChar(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string piece;
  for (char ch : text) {
    if (ch != separator) {
      piece += ch;
    } else if (!piece.empty()) {
      out.push_back(std::move(piece));
      // A moved-from string is valid but its content is unspecified, so it is cleared before the
      // next piece is collected. With ',' the text ",a,,b" gives "a" and "b".
      piece.clear();
    }
  }
  // The last piece has no separator behind it and would be lost without this step.
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

namespace camxml {

// A character outside the three ranges gives 0, just as the digit '0' does, so a caller that must
// tell them apart tests the text with isHexDigits first.
int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return 0;
}

// Looks at the first n characters and ignores what follows them; a shorter text fails. The cast to
// unsigned char is needed because isxdigit is undefined for negative char values.
bool isHexDigits(const std::string& text, size_t n) {
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// A missing child gives an empty string, the same as an empty element, because pugixml lets null
// nodes be queried.
std::string text(const pugi::xml_node& e, const char* name) { return e.child(name).child_value(); }

// Text after the leading digits is ignored, and a text without digits gives 0, so a missing
// element reads as 0. Values beyond 32 bits are held at the limits: "3000000000" gives 2147483647.
int32_t decimal(const std::string& s) {
  errno = 0;
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

bool hasRoom(const Eigen::MatrixXd& m, Eigen::Index rows, Eigen::Index cols) {
  return m.rows() >= rows && m.cols() >= cols;
}

}  // namespace camxml

// out is resized and written after all numbers were found, so it is untouched on false. A missing
// element has 0 rows and 0 columns and succeeds with an empty matrix; callers therefore check the
// size or the element itself.
bool readMatrixXmlNode(const pugi::xml_node& node, Eigen::MatrixXd& out) {
  const std::string name = node.name();
  const int32_t rows = camxml::decimal(camxml::text(node, "rows"));
  const int32_t cols = camxml::decimal(camxml::text(node, "cols"));
  const char* data = node.child("data").child_value();
  static const char* const kLogged[] = {"cameraMatrix_tof1", "distCoeffs_tof1", "cameraMatrix_rgb1", "distCoeffs_rgb1",
                                        "cameraMatrix",      "distCoeffs",      "rgb_cameraMatrix",  "rgb_distCoeffs"};
  for (const char* l : kLogged)
    if (name == l && LogEnabled(LOG_WARN)) {
      OV_LOG_RAW(LOG_WARN) << "readMatrixXmlNode " << name << ":" << data << "\n";
      break;
    }
  if (rows < 0 || cols < 0) {
    OV_LOG_RAW(LOG_ERROR) << "readMatrixXmlNode " << name << ": negative size " << rows << " x " << cols;
    return false;
  }
  // Numbers are counted before the matrix is sized, so a large size with a
  // short text allocates nothing.
  const int64_t want = int64_t(rows) * cols;
  std::vector<double> values;
  const char* p = data;
  // Stops at rows x cols numbers, so further text is ignored. strtod skips blanks and line breaks
  // itself and leaves end at p when no number follows, which ends the loop.
  while (static_cast<int64_t>(values.size()) < want) {
    char* end = nullptr;
    double v = std::strtod(p, &end);
    if (end == p) break;
    values.push_back(v);
    p = end;
  }
  if (static_cast<int64_t>(values.size()) < want) {
    OV_LOG_RAW(LOG_ERROR) << "readMatrixXmlNode " << name << ": data holds " << values.size() << " numbers, "
                          << rows << " x " << cols << " needed";
    return false;
  }
  out.resize(rows, cols);
  // The text lists the matrix row by row while Eigen stores it by columns by default, so elements
  // are assigned one by one: in a 2 x 3 matrix the fourth number goes to (1, 0).
  for (int32_t r = 0, i = 0; r < rows; ++r)
    for (int32_t c = 0; c < cols; ++c) out(r, c) = values[i++];
  return true;
}

// The series is told from the camera's own key, even when the files come from the default
// directory. False means not initialised, no indexed directory, an unknown series or a failing
// loader.
bool Config::LoadPavCameraParam(Pav_CameraParam& param) {
  if (!initialised.load()) return false;
  const std::string key = root + param.name;
  const std::vector<std::string>* files =
      findCameraDir(param.name, "LoadPavCameraParam failed,  not find config file:", " try find default config file:",
                    "LoadPavCameraParam failed,  not find default config file:");
  if (!files) return false;
  bool ok = false;
  if (key.find("camera_Pav6_") != std::string::npos)
    ok = LoadPav6Params(param, *files);
  else if (key.find("camera_Pav7_") != std::string::npos)
    ok = LoadPav7Params(param, *files);
  else if (key.find("camera_Pav9_") != std::string::npos)
    ok = LoadPav9Params(param, *files);
  else if (key.find("camera_Jel6_") != std::string::npos)
    ok = LoadJel6Params(param, *files);
  else {
    OV_LOG_RAW(LOG_ERROR) << "LoadPavCameraParam failed, camera:" << key;
    return false;
  }
  if (ok) OV_LOG_RAW(LOG_WARN) << "LoadPavCameraParam success, camera:" << key;
  return ok;
}

bool Config::LoadPav6Params(Pav_CameraParam&, const std::vector<std::string>&) { return true; }
bool Config::LoadPav9Params(Pav_CameraParam&, const std::vector<std::string>&) { return true; }
bool Config::LoadJel6Params(Pav_CameraParam&, const std::vector<std::string>&) { return true; }

namespace {

// fx, fy, cx, cy and five distortion values; D may be a row or a column.
bool readIntrinsics(const pugi::xml_node& e, const char* k_name, const char* d_name, float* dest) {
  // Both matrices are read and measured before dest is written, so a failure leaves its nine
  // values as they were.
  Eigen::MatrixXd k, d;
  if (!readMatrixXmlNode(e.child(k_name), k) || !readMatrixXmlNode(e.child(d_name), d)) return false;
  // Brings a 5 x 1 column into the 1 x 5 form that the size test and the indices below expect.
  if (d.rows() > 1) d.transposeInPlace();
  if (!camxml::hasRoom(k, 2, 3) || !camxml::hasRoom(d, 1, 5)) {
    OV_LOG_RAW(LOG_ERROR) << "LoadPav7Params: " << k_name << " needs 2 x 3 and " << d_name
                          << " five values, got " << k.rows() << " x " << k.cols() << " and " << d.size();
    return false;
  }
  const double v[9] = {k(0, 0), k(1, 1), k(0, 2), k(1, 2), d(0, 0), d(0, 1), d(0, 2), d(0, 3), d(0, 4)};
  for (int i = 0; i < 9; ++i) dest[i] = static_cast<float>(v[i]);
  return true;
}

// Text of a register or phase element with enclosing quotes dropped; false
// (after its error line) when empty or shorter than eight characters.
bool pavRegisterText(const pugi::xml_node& r, const char* name, const char* short_msg, std::string& out) {
  out = camxml::text(r, name);
  if (out.empty()) {
    OV_LOG_RAW(LOG_ERROR) << name << " not exist";
    return false;
  }
  if (out.size() < 8) {
    OV_LOG_RAW(LOG_ERROR) << short_msg;
    return false;
  }
  // A leading quote takes the last character with it: a quoted text of ten characters becomes its
  // eight digits. What is left may now be shorter than eight, which the digit test below refuses.
  if (out[0] == '"') out = out.substr(1, out.size() - 2);
  if (!camxml::isHexDigits(out, 8)) {
    OV_LOG_RAW(LOG_ERROR) << name << " is not eight hexadecimal digits:" << out;
    return false;
  }
  return true;
}

// Gives the same two-word form that DecChar2HexChar makes of an eight-digit text: "C55CFF3B" would
// become 0xC55C and 0xFF3B.
RegisterWords fixedWords(uint16_t a, uint16_t b) {
  RegisterWords w = NewRegisterWords();
  (*w)[0] = a;
  (*w)[1] = b;
  return w;
}

void readPhase(const pugi::xml_node& r, const char* name, uint32_t& phase) {
  std::string t;
  if (!pavRegisterText(r, name, " param.size()<8", t)) {
    // Empty and short texts read as 0; a text of other characters keeps the value.
    std::string raw = camxml::text(r, name);
    // The element is measured again in its raw form because t may already have lost its quotes.
    if (raw.size() < 8) phase = 0;
    return;
  }
  uint16_t w[2];
  DecChar2HexChar(t.c_str(), w, 8);
  // The first word is the upper half: "00012000" gives 0x0001 and 0x2000, together 0x00012000 or
  // 73728.
  phase = uint32_t(w[0]) << 16 | w[1];
}

}  // namespace

// Matrices come from e, registers and phases from r. Register entries are appended, so the caller
// must have cleared the list; its order is three fixed entries, the named registers that could be
// read, then the fixed closing ones. A matrix that cannot be read leaves its fields as they were
// and the rest is still loaded.
void Config::readPav7CameraFile(Pav_CameraParam& param, const pugi::xml_node& e, const pugi::xml_node& r,
                                const std::string& path) {
  readIntrinsics(e, "cameraMatrix", "distCoeffs", param.tof_intrinsics);
  if (e.child("rgb_cameraMatrix")) {
    float rgb[9];
    if (readIntrinsics(e, "rgb_cameraMatrix", "rgb_distCoeffs", rgb)) {
      std::copy(rgb, rgb + 9, param.rgb_intrinsics);
      // Default extrinsics for a file with colour intrinsics. They are set before extric is read,
      // so that six values given by the file replace them.
      const float def[6] = {0, 0, 0, 0, 0.03f, 0};
      std::copy(def, def + 6, param.extrinsics);
    }
  }
  if (e.child("extric")) {
    Eigen::MatrixXd x;
    if (readMatrixXmlNode(e.child("extric"), x)) {
      if (x.rows() > 1) x.transposeInPlace();
      if (camxml::hasRoom(x, 1, 6)) {
        for (int i = 0; i < 6; ++i) param.extrinsics[i] = static_cast<float>(x(0, i));
      } else {
        OV_LOG_RAW(LOG_ERROR) << "LoadPav7Params: extric needs six values, got " << x.size();
      }
    }
  }
  OV_LOG_RAW(LOG_WARN) << "LoadPav7Params: Load Register Params, confname:" << path;
  param.register_words.push_back(fixedWords(0xFFFF, 0xFF22));
  param.register_words.push_back(fixedWords(0xC55C, 0xFF3B));
  param.register_words.push_back(fixedWords(0xF0F0, 0x0F0F));
  static const char* const kRegisters[] = {
      "loadSD_buffer",         "enablecalib_buffer", "initial_buffer",           "integration_buffer",
      "frequency_buffer",      "minamp_buffer",      "temperatureCoeff1_buffer", "temperatureCoeff2_buffer",
      "temperatureCoeff_buffer", "temperatureT0_buffer", "mode_buffer",          "reverse_buffer",
      "reserve1",              "reserve2",           "reserve3",                 "reserve4",
      "reserve5",              "reserve6",           "reserve7",                 "reserve8",
      "reserve9"};
  for (const char* name : kRegisters) {
    std::string t;
    // An unusable register adds no entry and the later ones move up, so a position in the list
    // does not identify a register.
    if (!pavRegisterText(r, name, " param.size()< 8", t)) continue;
    RegisterWords w = NewRegisterWords();
    DecChar2HexChar(t.c_str(), w->data(), 8);
    param.register_words.push_back(w);
  }
  if (param.register_variant.load()) {
    param.register_words.push_back(fixedWords(0xF1F1, 0x1F1F));
    param.register_words.push_back(fixedWords(0xFAFA, 0xFF09));
  } else {
    param.register_words.push_back(fixedWords(0xFAFA, 0x09FF));
  }
  param.register_words.push_back(fixedWords(0xFFFF, 0x22FF));
  param.register_words.push_back(fixedWords(0xC55C, 0x3BFF));
  readPhase(r, "minphase", param.min_phase);
  readPhase(r, "maxphase", param.max_phase);
  // An upper phase of 0, which is also what an empty or short text gives, is replaced by the
  // largest signed 32-bit value.
  if (param.max_phase == 0) param.max_phase = 0x7FFFFFFF;
}

// Decides by what each path contains; a file that cannot be loaded is logged and skipped. The
// result is true even when no camera.xml was read, in which case the map is left alone.
bool Config::LoadPav7Params(Pav_CameraParam& param, const std::vector<std::string>& files) {
  OV_LOG_RAW(LOG_WARN) << "LoadPav7Params begin, camera:" << param.name << ":conflist.size:" << files.size();
  // readPav7CameraFile appends to this list, so entries of an earlier load must go first.
  param.register_words.clear();
  // The record is stored when a camera.xml among the paths was read, wherever
  // the directory listing put it (its order is not fixed).
  bool camera_read = false;
  for (const std::string& path : files) {
    bool camera_file = false;
    if (path.find("filter.json") != std::string::npos) {
      // The filter loader takes its path by non-const reference, hence the copy. The two filter
      // arguments arrive there as image width and height and limit the area rectangles.
      std::string p = path;
      AloneLoadPavFilterParam(param.name, p, param.filter_arg_a, param.filter_arg_b);
      OV_LOG_RAW(LOG_WARN) << "LoadPav7Params, find json file, camera:" << param.name;
      continue;
    }
    if (path.find(".xml") == std::string::npos) continue;
    camera_file = path.find("camera.xml") != std::string::npos;
    pugi::xml_document doc;
    if (!doc.load_file(path.c_str())) {
      OV_LOG_RAW(LOG_ERROR) << "LoadPav7Params failed," << path << "Not exist";
      continue;
    }
    // Without this element r is a null node and the loop below does not run.
    const pugi::xml_node r = doc.child("opencv_storage");
    for (pugi::xml_node e = r; e; e = e.next_sibling("opencv_storage")) {
      OV_LOG_RAW(LOG_WARN) << "LoadPav7Params: Load Camera Params, confname:" << path;
      if (camera_file) {
        readPav7CameraFile(param, e, r, path);
        camera_read = true;
        continue;
      }
      // The path selects the coefficient set: "_1.xml" fills hdr_coeffs[0], "_2.xml" fills
      // hdr_coeffs[1], and other XML files are passed over.
      int idx = path.find("_1.xml") != std::string::npos ? 0 : path.find("_2.xml") != std::string::npos ? 1 : -1;
      if (idx < 0) continue;
      const int32_t series = camxml::decimal(camxml::text(e, "series"));
      OV_LOG_RAW(LOG_WARN) << "LoadPav7Params: Load Calib Params HDR1, confname:" << path << ", series:" << series;
      std::vector<Eigen::MatrixXd> coeffs;
      bool whole = true;
      const pugi::xml_node map = e.child("map_node");
      // series is the highest index, not a count: 2 reads coeff_0, coeff_1 and coeff_2.
      for (int32_t i = 0; i <= series && whole; ++i) {
        const std::string cname = "coeff_" + std::to_string(i);
        Eigen::MatrixXd m;
        // A missing coefficient ends the list: the series count cannot be trusted.
        whole = map.child(cname.c_str()) && readMatrixXmlNode(map.child(cname.c_str()), m);
        if (!whole) break;
        coeffs.push_back(std::move(m));
        OV_LOG_RAW(LOG_WARN) << "load coeff series " << coeffs.size();
      }
      // The set is replaced as a whole; after a gap or an unreadable matrix the former one stays.
      if (whole)
        param.hdr_coeffs[idx] = std::move(coeffs);
      else
        OV_LOG_RAW(LOG_ERROR) << "LoadPav7Params: coefficients of " << path << " refused, series:" << series;
    }
  }
  if (camera_read) {
    // Locked just for the copy, after all file work, so lookups do not wait for parsing.
    std::lock_guard<std::mutex> lock(camera_maps->pav_map_mutex);
    camera_maps->pav_camera_map[param.name] = param;
    OV_LOG_RAW(LOG_WARN) << "LoadPav7Params success, camera:" << param.name << ":conflist.size:" << files.size();
  }
  return true;
}

// Copies under the lock because a loader may replace the record at the same time. param is
// untouched when the result is false.
bool Config::IsInPavParamMap(const std::string& key, Pav_CameraParam& param) {
  if (!initialised.load()) return false;
  std::lock_guard<std::mutex> lock(camera_maps->pav_map_mutex);
  auto it = camera_maps->pav_camera_map.find(key);
  if (it == camera_maps->pav_camera_map.end()) return false;
  param = it->second;
  return true;
}

}  // namespace ZTAPI
