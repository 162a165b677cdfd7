// camera.xml and calibration files of the Nok series: three camera models,
// the register texts, clip counts, start row and point-cloud angles, and
// the tof_, linetof_ and linergb calibration polynomials.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <pugixml.hpp>

#include "camera_param.h"
#include "camera_xml_read.h"
#include "config.h"
#include "spdlog_stream.h"

namespace ZTAPI {

namespace {

// Length of a register text. Where the code composes one itself, four characters name the register
// and four hold the value.
constexpr int kRegisterChars = 8;

// Removes the quotes a list or a single text may carry and checks that
// eight hexadecimal digits remain.
bool nokRegisterText(std::string& t, const char* name) {
  // The leading quote goes first, so that a closing one then sits at index 8: "9f0a00a0" in quotes
  // has ten characters, nine after the erase and eight after pop_back. An item from a quoted list
  // may carry just one of the two quotes, or none.
  if (!t.empty() && t[0] == '"') t.erase(0, 1);
  if (t.size() >= 9 && t[8] == '"') t.pop_back();
  if (t.size() != kRegisterChars || !camxml::isHexDigits(t, kRegisterChars)) {
    OV_LOG_RAW(LOG_ERROR) << "loadNok5RegisterBuffer: " << name << " is not eight hexadecimal digits:" << t;
    return false;
  }
  return true;
}

// The conversion is told to take kRegisterChars characters, so t must have that length: callers
// either pass it through nokRegisterText first or compose it in registerValue.
RegisterWords wordsOf(const std::string& t) {
  RegisterWords w = NewRegisterWords();
  DecChar2HexChar(t.c_str(), w->data(), kRegisterChars);
  return w;
}

// "9f0a" and the like followed by four lower-case hex digits.
RegisterWords registerValue(const char* reg, int32_t value) {
  // %04x sets a minimum width, not a maximum. A value above 0xffff would give a fifth digit and
  // break the eight-character form, so callers refuse those beforehand. Value 160 with "9f0a"
  // gives "9f0a00a0".
  char text[16];
  std::snprintf(text, sizeof text, "%s%04x", reg, static_cast<unsigned>(value));
  return wordsOf(text);
}

// Camera model of a camera.xml; false (model unchanged) when a matrix is
// refused or too small for the rotation, translation or principal point.
bool readNokCamera(const pugi::xml_node& e, const char* k_name, const char* d_name, const char* t_name,
                   bool need_principal, NokSignelTofCamParams& cam) {
  // The matrices are read into locals, and cam is assigned only after all checks have passed.
  Eigen::MatrixXd k, d, t;
  if (!readMatrixXmlNode(e.child(k_name), k) || !readMatrixXmlNode(e.child(d_name), d) ||
      !readMatrixXmlNode(e.child(t_name), t))
    return false;
  // Rotation and translation together take the top 3 x 4 of the extrinsic. The principal row is
  // element (1, 2) of the camera matrix, hence 2 x 3, and is demanded only where the caller goes
  // on to change it.
  if (!camxml::hasRoom(t, 3, 4) || (need_principal && !camxml::hasRoom(k, 2, 3))) {
    OV_LOG_RAW(LOG_ERROR) << "LoadNok5Params: " << t_name << " needs 3 x 4" << (need_principal ? " and " : "")
                          << (need_principal ? k_name : "") << (need_principal ? " 2 x 3" : "") << ", got "
                          << t.rows() << " x " << t.cols() << " and " << k.rows() << " x " << k.cols();
    return false;
  }
  cam.camera_matrix = k;
  cam.dist_coeffs = d;
  cam.extrinsic = t;
  cam.rotation = t.topLeftCorner(3, 3);
  // Only the separate translation is scaled; extrinsic keeps the numbers of the file. A 250 in the
  // fourth column becomes 2.5 here.
  cam.translation = t.block(0, 3, 3, 1) * 0.01;
  return true;
}

// The two failures differ in reach: Refused costs just the node being read, while TooFewRows is
// turned into NokPart::Stop and ends the load of the camera.
enum class CalibRead { Ok, Refused, TooFewRows };

// coeff_0 .. coeff_series of a calibration element.
CalibRead readCoeffs(const pugi::xml_node& e, int32_t series, const char* kind, std::vector<Eigen::MatrixXd>& out) {
  out.clear();
  // The upper bound is inclusive: series 2 reads coeff_0, coeff_1 and coeff_2. Series -1 reads
  // nothing and still returns Ok with an empty list.
  for (int32_t i = 0; i <= series; ++i) {
    Eigen::MatrixXd m;
    if (!readMatrixXmlNode(e.child(("coeff_" + std::to_string(i)).c_str()), m)) return CalibRead::Refused;
    if (m.rows() < 3) {
      OV_LOG_RAW(LOG_ERROR) << "LoadNok5Params: " << kind << "_calibparam coeff_matrix at least need 3 rows";
      return CalibRead::TooFewRows;
    }
    out.push_back(std::move(m));
  }
  return CalibRead::Ok;
}

}  // namespace

namespace {

// The blank-separated register lists of one camera element, split once.
struct NokRegisterLists {
  std::vector<std::string> coeff1, integral, tof, rgb, linetof;
  explicit NokRegisterLists(const pugi::xml_node& e)
      : coeff1(SplitChar(camxml::text(e, "temperatureCoeff1_buffer"), ' ')),
        integral(SplitChar(camxml::text(e, "integral_time"), ' ')),
        tof(SplitChar(camxml::text(e, "tof_integral"), ' ')),
        rgb(SplitChar(camxml::text(e, "rgb_integral"), ' ')),
        linetof(SplitChar(camxml::text(e, "linetof_integral"), ' ')) {}
};

// Finds the text for one key, checks it and stores it as text and as words. Any failure returns
// early and leaves what param already held for that key.
void storeInitRegister(const pugi::xml_node& e, const NokRegisterLists& l, NokInitParam key, Nok_CameraParam& param) {
  const std::vector<std::string>& coeff1 = l.coeff1;
  const std::vector<std::string>& integral = l.integral;
  // Both lists are checked for every key, even one that reads a single text, so a short list
  // blocks all the init registers.
  if (coeff1.size() < 8 || integral.size() < 8) {
    OV_LOG_RAW(LOG_ERROR)
        << "loadNok5RegisterBuffer failed: param file error at camera.xml, vec_str1 or vec_str2’s  size lower " << 8;
    return;
  }
  // Indexed by the key itself, so the names must stand in the order of the enum values below
  // NOK_INIT_TEMP_COEFF1. A new key in that range needs a name here too.
  static const char* const kSingle[] = {"initial_buffer", "frequency_buffer", "mode_buffer", "minamp_buffer"};
  std::string t;
  const char* name;
  // The chain relies on the enum order: single texts, then the coefficient keys, the integral keys
  // and last the three remaining texts. Within a list the item is the key's distance from the
  // first key of its range.
  if (key < NOK_INIT_TEMP_COEFF1) {
    name = kSingle[key];
    t = camxml::text(e, name);
  } else if (key < NOK_INIT_INTEGRAL_TIME) {
    name = "temperatureCoeff1_buffer";
    t = coeff1[key - NOK_INIT_TEMP_COEFF1];
  } else if (key < NOK_INIT_TEMP_T0) {
    name = "integral_time";
    t = integral[key - NOK_INIT_INTEGRAL_TIME];
  } else {
    name = key == NOK_INIT_TEMP_T0 ? "temperatureT0_buffer" : key == NOK_INIT_LOAD_SD ? "loadSD_buffer"
                                                                                       : "enablecalib_buffer";
    t = camxml::text(e, name);
  }
  if (t.empty()) OV_LOG_RAW(LOG_ERROR) << "loadRegisterBuffer:  not exist";
  // A rough limit that still counts quotes. A quote followed by seven digits passes here, and
  // nokRegisterText then refuses it.
  if (t.size() < 8) {
    OV_LOG_RAW(LOG_ERROR) << "param.size() < " << 8;
    return;
  }
  if (!nokRegisterText(t, name)) return;
  param.init_texts[key] = t;
  param.init_words[key] = wordsOf(t);
}

// Counterpart of storeInitRegister for the integral times: one short list among the three blocks
// every key, and a refused text leaves the stored one in place.
void storeCamRegister(const NokRegisterLists& l, NokInitCamParam key, Nok_CameraParam& param) {
  const std::vector<std::string>& tof = l.tof;
  const std::vector<std::string>& rgb = l.rgb;
  const std::vector<std::string>& linetof = l.linetof;
  if (tof.size() < 2 || rgb.size() < 2 || linetof.size() < 4) {
    OV_LOG_RAW(LOG_ERROR) << "loadNok5RegisterBuffer failed: param file error at camera.xml, vec_strtof.size lower "
                             "HDRSIZE or vec_strlinetof.size() lower LINETOF_HDRSIZE";
    return;
  }
  std::string t;
  const char* name;
  // Keys run through tof, rgb and linetof in that order, so NOK_CAM_LINETOF_INTEGRAL + 1 reads the
  // second linetof item.
  if (key < NOK_CAM_RGB_INTEGRAL) {
    name = "tof_integral";
    t = tof[key];
  } else if (key < NOK_CAM_LINETOF_INTEGRAL) {
    name = "rgb_integral";
    t = rgb[key - NOK_CAM_RGB_INTEGRAL];
  } else {
    name = "linetof_integral";
    t = linetof[key - NOK_CAM_LINETOF_INTEGRAL];
  }
  if (t.empty()) OV_LOG_RAW(LOG_ERROR) << "loadNok5RegisterBuffer error value is empty";
  if (t.size() < 8) {
    OV_LOG_RAW(LOG_ERROR) << "loadNok5RegisterBuffer error, param.value.size() < " << 8;
    return;
  }
  // Affects the log only. It must run before the new text is stored, since it shows the previous
  // one, and it alters a copy: "9f0a00a0" would be logged as "9f0a50a0". The size test guards
  // index 4.
  if (key == NOK_CAM_RGB_INTEGRAL && param.rgb_integral_check) {
    auto prev = param.cam_texts.find(key);
    if (prev != param.cam_texts.end() && prev->second.size() >= 5) {
      std::string shown = prev->second;
      shown[4] = '5';
      OV_LOG_RAW(LOG_INFO) << "conf rgbintegraltime " << shown;
    }
  }
  if (!nokRegisterText(t, name)) return;
  param.cam_texts[key] = t;
  param.cam_words[key] = wordsOf(t);
}

}  // namespace

// Splits all five lists anew for a single key. To load many keys, build one NokRegisterLists and
// share it, as loadNok5Camera does.
void Config::loadNok5RegisterBuffer(const pugi::xml_node& e, NokInitParam key, Nok_CameraParam& param) {
  storeInitRegister(e, NokRegisterLists(e), key, param);
}

void Config::loadNok5RegisterBuffer(const pugi::xml_node& e, NokInitCamParam key, Nok_CameraParam& param) {
  storeCamRegister(NokRegisterLists(e), key, param);
}

// Picks the loader by a text found anywhere in root plus name, testing Nok5 before Rin5. A name
// that matches neither is reported as failed, as is a call before initialisation.
bool Config::LoadNokCameraParam(Nok_CameraParam& param) {
  if (!initialised.load()) return false;
  const std::string key = root + param.name;
  const std::vector<std::string>* files =
      findCameraDir(param.name, "LoadNokCameraParam failed, not find config file:", " try find default config file:",
                    "LoadNokCameraParam failed,  not find default config file:");
  if (!files) return false;
  bool ok = false;
  if (key.find("camera_Nok5_") != std::string::npos)
    ok = LoadNok5Params(param, *files);
  else if (key.find("camera_Rin5_") != std::string::npos)
    ok = LoadRin5Params(key, *files);
  if (ok)
    OV_LOG_RAW(LOG_WARN) << "LoadNokParams success, camera:" << key;
  else
    OV_LOG_RAW(LOG_ERROR) << "LoadNokParams failed, camera:" << key;
  return ok;
}

bool Config::LoadRin5Params(std::string, const std::vector<std::string>&) { return true; }

namespace {

// What one node of a Nok5 file gave.
enum class NokPart { None, Camera, Tof, LineTof, LineRgb, Stop };

// The calibration kind of a file (0 tof, 1 line tof, 2 line rgb, -1 none)
// and where the text after its prefix starts. The first prefix in the path
// decides; files of the default directory match through the default name.
int nokCalibKind(const std::string& path, const std::string& name, const std::string* def, size_t& after) {
  // The position in this array is the kind that is returned. The leading slash matters: it keeps
  // "/tof_" from matching inside "/linetof_".
  const char* const suffixes[3] = {"/tof_", "/linetof_", "/linergb"};
  for (int s = 0; s < 3; ++s) {
    for (const std::string* base : {&name, def}) {
      if (!base) continue;
      const std::string prefix = *base + suffixes[s];
      size_t at = path.find(prefix);
      if (at != std::string::npos) {
        // Points just past the prefix; for a path ending in "/tof_2.xml" that is the digit 2.
        after = at + prefix.size();
        return s;
      }
    }
  }
  return -1;
}

NokPart loadNokLineRgb(const pugi::xml_node& e, int32_t series, Nok_CameraParam& param) {
  OV_LOG_RAW(LOG_WARN) << "LoadNok5Params: begin load line rgb calibParam...";
  // Starts from the value already in param, so a file without init_maxamp keeps it. The range test
  // covers both sources: 300 from the file, or a stored value outside 0 to 255, becomes 50.
  int32_t maxamp = param.init_maxamp;
  std::string amp = camxml::text(e, "init_maxamp");
  if (!amp.empty()) maxamp = camxml::decimal(amp);
  if (maxamp < 0 || maxamp > 255) maxamp = 50;
  std::vector<Eigen::MatrixXd> coeffs;
  CalibRead r = readCoeffs(e, series, "linergb", coeffs);
  if (r == CalibRead::TooFewRows) return NokPart::Stop;
  if (r == CalibRead::Refused) return NokPart::None;
  // Stored only once all coefficients have been read, so a refused file changes none of the three
  // fields.
  param.linergb_series = series;
  param.init_maxamp = maxamp;
  param.linergb_coeffs = std::move(coeffs);
  OV_LOG_RAW(LOG_WARN) << "LoadNok5Params: load line rgb calibParam success..";
  return NokPart::LineRgb;
}

// A tof or line tof file; the digit after its prefix is its place (1-based).
NokPart loadNokTof(const pugi::xml_node& e, const std::string& path, bool tof, size_t after, int32_t series,
                   Nok_CameraParam& param) {
  OV_LOG_RAW(LOG_WARN) << (tof ? "LoadNok5Params: begin load TOF calibParam..."
                               : "LoadNok5Params: begin load line TOF calibParam...");
  // A path that ends right at the prefix gives '\0', which is no digit and so leads to the refusal
  // below.
  const char number = after < path.size() ? path[after] : '\0';
  const int32_t count = tof ? param.tof_conf_num : param.linetof_conf_num;
  // One character is read: '1' gives index 0 and '3' gives index 2, while '0' is lifted to 0 as
  // well. Anything but a digit gives -1.
  const int32_t index = number >= '0' && number <= '9' ? std::max(number - '0' - 1, 0) : -1;
  // Keeps index inside tof_calib or linetof_calib, which loadNokCalibration has sized to these
  // same counts.
  if (index < 0 || index >= count) {
    OV_LOG_RAW(LOG_ERROR) << "LoadNok5Params: " << (tof ? "tof" : "linetof") << " file " << path
                          << " has no place among " << count << " configured files";
    return NokPart::None;
  }
  std::vector<Eigen::MatrixXd> coeffs;
  // The stored period is the fallback when the file names none; a negative one, from either
  // source, becomes 2. This reads the vector, so it has to stay below the index check.
  int32_t phaseperiod = tof ? 0 : param.linetof_calib[index].phaseperiod;
  if (!tof) {
    std::string pp = camxml::text(e, "phaseperiod");
    if (!pp.empty()) phaseperiod = camxml::decimal(pp);
    if (phaseperiod < 0) phaseperiod = 2;
  }
  CalibRead r = readCoeffs(e, series, tof ? "tof" : "linetof", coeffs);
  if (r == CalibRead::TooFewRows) return NokPart::Stop;
  if (r == CalibRead::Refused) return NokPart::None;
  if (tof) {
    param.tof_calib[index].series = series;
    param.tof_calib[index].coeffs = std::move(coeffs);
    OV_LOG_RAW(LOG_WARN) << "LoadNok5Params: load TOF calibParam success..tof index:" << number;
    return NokPart::Tof;
  }
  param.linetof_calib[index].series = series;
  param.linetof_calib[index].phaseperiod = phaseperiod;
  param.linetof_calib[index].coeffs = std::move(coeffs);
  OV_LOG_RAW(LOG_WARN) << "LoadNok5Params: load line TOF calibParam success..linetof index:" << number;
  return NokPart::LineTof;
}

NokPart loadNokCalibration(const pugi::xml_node& e, const std::string& path, const std::string* def,
                           Nok_CameraParam& param) {
  // The places must exist before loadNokTof indexes them. Since every calibration file passes
  // here, later calls with unchanged counts resize to the same length and keep what earlier files
  // stored. A negative count is taken as zero.
  param.tof_calib.resize(static_cast<size_t>(std::max(param.tof_conf_num, 0)));
  param.linetof_calib.resize(static_cast<size_t>(std::max(param.linetof_conf_num, 0)));
  size_t after = 0;
  const int kind = nokCalibKind(path, param.name, def, after);
  if (kind < 0) return NokPart::None;
  const int32_t series = camxml::decimal(camxml::text(e, "series"));
  // -1 is let through as "no coefficients"; anything lower is refused before a reader runs.
  if (series < -1) {
    OV_LOG_RAW(LOG_ERROR) << "LoadNok5Params: series " << series << " of " << path << " refused";
    return NokPart::None;
  }
  if (kind == 2) return loadNokLineRgb(e, series, param);
  return loadNokTof(e, path, kind == 0, after, series, param);
}

}  // namespace

// The camera.xml node: the two cameras, every register key in turn (as
// loadNok5RegisterBuffer does, with the lists split once) and the row and
// angle settings.
void Config::loadNok5Camera(const pugi::xml_node& e, const std::string& path, Nok_CameraParam& param) {
  OV_LOG_RAW(LOG_WARN) << "LoadNok5Params: Load Camera Params, conf:" << path;
  if (readNokCamera(e, "cameraMatrix_tof1", "distCoeffs_tof1", "T_ex_tof1", true, param.tof_cam_raw)) {
    // The raw model stays as read, and only the copy is adapted to the rows in use.
    param.tof_cam = param.tof_cam_raw;
    // Moves the principal row up by half the unused rows, as for a window centred on the sensor:
    // 960 total and 640 used subtract 160. Working in double keeps the half of an odd difference.
    // Element (1, 2) exists because the read above asked for need_principal.
    param.tof_cam.camera_matrix(1, 2) -= (double(param.rows_total) - double(param.rows_used)) * 0.5;
  }
  // No element is changed afterwards, so the principal point is not required. If the read is
  // refused, rgb_cam keeps its former value.
  readNokCamera(e, "cameraMatrix_rgb1", "distCoeffs_rgb1", "T_ex_rgb1", false, param.rgb_cam);
  const NokRegisterLists lists(e);
  // Both loops cast a counter to the enum, so the keys must run from 0 up to their COUNT value
  // without gaps.
  for (int k = 0; k < NOK_INIT_COUNT; ++k) storeInitRegister(e, lists, static_cast<NokInitParam>(k), param);
  for (int k = 0; k < NOK_CAM_COUNT; ++k) storeCamRegister(lists, static_cast<NokInitCamParam>(k), param);
  loadNok5Cnt_ClipParam(e, param);
  loadNok5StartImgRowIndex(e, param);
  loadNok5PctAngleParam(e, param);
}

// Fills the caller's param file by file and puts a copy into the shared map only when every
// required kind was found. A false return leaves the map without this copy, but param may already
// be partly filled.
bool Config::LoadNok5Params(Nok_CameraParam& param, const std::vector<std::string>& files) {
  OV_LOG_RAW(LOG_WARN) << "LoadNok5Params begin, camera:" << param.name << ":conflist.size:" << files.size();
  // None sets a slot too, but that slot is not looked at in the final test.
  bool got[6] = {};  // by NokPart
  std::string def;
  const bool has_default = DefaultNameOf(param.name, def);
  for (const std::string& path : files) {
    if (path.find("filter.json") != std::string::npos) {
      std::string p = path;
      AloneLoadNokFilterParam(param.name, p);
      OV_LOG_RAW(LOG_WARN) << "LoadNok5Params, find json file, camera:" << param.name;
      continue;
    }
    if (path.find(".xml") == std::string::npos) continue;
    pugi::xml_document doc;
    if (!doc.load_file(path.c_str())) {
      OV_LOG_RAW(LOG_ERROR) << "LoadNok5Params failed," << path << "Not exist";
      continue;
    }
    // A file may hold several opencv_storage nodes side by side; each is read in turn and can set
    // its own flag.
    for (pugi::xml_node e = doc.child("opencv_storage"); e; e = e.next_sibling("opencv_storage")) {
      // loadNok5Camera returns nothing, so a camera.xml node counts as Camera even if single
      // values in it were refused and only logged.
      NokPart part = NokPart::Camera;
      if (path.find("camera.xml") != std::string::npos)
        loadNok5Camera(e, path, param);
      else
        part = loadNokCalibration(e, path, has_default ? &def : nullptr, param);
      // Too few coefficient rows end the whole load, and the remaining files are not read.
      if (part == NokPart::Stop) return false;
      got[static_cast<int>(part)] = true;
    }
  }
  // One accepted file of each kind is enough; the configured file counts are not compared with
  // what was found.
  if (!(got[int(NokPart::Camera)] && got[int(NokPart::Tof)] && got[int(NokPart::LineTof)] &&
        got[int(NokPart::LineRgb)])) {
    OV_LOG_RAW(LOG_ERROR)
        << "LoadNok5Params error, not find camera param  or tof param or linetof param or linergb param";
    return false;
  }
  // The same mutex guards the lookup in IsInNokParamMap, so a reader gets either the former record
  // or the new one, not a half-assigned mix. It is taken only now, after the slow file reading.
  std::lock_guard<std::mutex> lock(camera_maps->nok_map_mutex);
  camera_maps->nok_camera_map[param.name] = param;
  OV_LOG_RAW(LOG_WARN) << "LoadNok5Params: Load camera.xml success，load tof conf num:" << param.tof_conf_num
                       << ", line tof conf num:" << param.linetof_conf_num
                       << " line rgb conf num:" << param.linergb_conf_num;
  return true;
}

void Config::loadNok5Cnt_ClipParam(const pugi::xml_node& e, Nok_CameraParam& param) {
  std::vector<std::string> v = SplitChar(camxml::text(e, "hv_cnt_clip"), ' ');
  // The split must give exactly four items: two horizontal limits, then two vertical ones. Quotes
  // around the whole list end up on the first and the last item.
  if (v.size() != 4) {
    OV_LOG_RAW(LOG_ERROR) << "loadNok5Cnt_ClipParam failed: hv_cnt_clip illegal in camera.xml, vec_str.size not " << 4;
    return;
  }
  if (!v[0].empty() && v[0][0] == '"') v[0].erase(0, 1);
  if (!v[3].empty() && v[3].back() == '"') v[3].pop_back();
  int32_t n[4];
  for (int i = 0; i < 4; ++i) n[i] = camxml::decimal(v[i]);
  if (n[0] < 0 || n[1] < 0 || n[2] < 0 || n[3] < 0) {
    OV_LOG_RAW(LOG_ERROR) << "loadNok5Cnt_ClipParam failed: negative hv_cnt_clip " << n[0] << " " << n[1] << " "
                          << n[2] << " " << n[3];
    return;
  }
  // These defaults are written back to param, so they remain in force after this call.
  if (param.v_count_max < 1) param.v_count_max = 960;
  if (param.h_count_max < 1) param.h_count_max = 640;
  // Each number is capped first and then divided, dropping any remainder. With maxima of 640 and
  // 960, a horizontal 800 gives 640 / 4 = 160 and a vertical 1000 gives 960 / 2 = 480.
  const int32_t value[4] = {std::min(n[0], param.h_count_max) / 4, std::min(n[1], param.h_count_max) / 4,
                            std::min(n[2], param.v_count_max) / 2, std::min(n[3], param.v_count_max) / 2};
  // All four are tested before the first is stored, so the clip words change together or not at
  // all.
  for (int32_t x : value)
    if (x > 0xFFFF) {
      OV_LOG_RAW(LOG_ERROR) << "loadNok5Cnt_ClipParam failed: clip value " << x << " above 0xffff";
      return;
    }
  // Follows the order of value: the horizontal pair goes to 9f0a and 9f0c, the vertical pair to
  // 9f0b and 9f0d. A vertical 480 in third place becomes "9f0b01e0".
  static const char* const kRegs[4] = {"9f0a", "9f0c", "9f0b", "9f0d"};
  for (int i = 0; i < 4; ++i) param.clip_words[i] = registerValue(kRegs[i], value[i]);
}

void Config::loadNok5StartImgRowIndex(const pugi::xml_node& e, Nok_CameraParam& param) {
  const std::string t = camxml::text(e, "startimg_rowindex");
  if (t.empty()) {
    OV_LOG_RAW(LOG_ERROR) << "loadStartImgRowIndex:  startimg_rowindex is empty";
    return;
  }
  if (param.h_count_max < 1) param.h_count_max = 640;
  // Lifts the row to at least 1, then caps it below h_count_max. With 640, a 0 becomes 1 and 700
  // becomes 639, stored as "9f05027f".
  int32_t v = std::max(camxml::decimal(t), 1);
  if (v >= param.h_count_max) v = param.h_count_max - 1;
  if (v > 0xFFFF) {
    OV_LOG_RAW(LOG_ERROR) << "loadStartImgRowIndex: start row " << v << " above 0xffff";
    return;
  }
  param.start_row_words = registerValue("9f05", v);
}

// Unlike the register readers, this sets all four fields on every call, so a missing text replaces
// an earlier setting with the default.
void Config::loadNok5PctAngleParam(const pugi::xml_node& e, Nok_CameraParam& param) {
  auto read = [&e](const char* name, float def) {
    const std::string t = camxml::text(e, name);
    // strtof gives 0 for text that is no number, so such text ends at the default just like an
    // empty one: an increment of "0.5" is kept, while "abc" gives 0.33.
    float v = t.empty() ? 0.0f : std::strtof(t.c_str(), nullptr);
    return v > 0.000001f ? v : def;
  };
  param.angle_min = read("pointcloud_angle_min", -60.0f);
  param.angle_max = read("pointcloud_angle_max", 60.0f);
  param.angle_increment = read("pointcloud_angle_increment", 0.33f);
  param.d_split = read("pointcloud_d_split", 2.0f);
}

// Looks up by the bare camera name, the key LoadNok5Params stores under, not by root plus name.
// The record is copied while the lock is held; on false, param is untouched.
bool Config::IsInNokParamMap(const std::string& key, Nok_CameraParam& param) {
  if (!initialised.load()) return false;
  std::lock_guard<std::mutex> lock(camera_maps->nok_map_mutex);
  auto it = camera_maps->nok_camera_map.find(key);
  if (it == camera_maps->nok_camera_map.end()) return false;
  param = it->second;
  return true;
}

}  // namespace ZTAPI
