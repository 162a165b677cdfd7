// filter.json loading into the three per-series stores: the file is read
// only when its whole-second modification time changed, into a working
// copy that is published under the store's lock whatever the parse met.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "config.h"
#include "filter_json_read.h"
#include "filter_string.h"
#include "spdlog_stream.h"

namespace ZTAPI {

using filterjson::boolean;
using filterjson::forEachFilter;
using filterjson::json;
using filterjson::present;
using filterjson::read;

namespace filterjson {

// Loads filter.json files into per-camera records, with one store and one lock for each of the
// three series. A loader reads the file when its time differs from that in the caller's record,
// parses it over a copy of that record, and under the write lock puts the copy into the store and
// back into the caller's record. Bad values are reported by exception, which ends the parse but
// not the publishing. The image size must be in the record before a load that reads areas, as the
// rectangles are limited to it.
void readAreas(const json& doc, const char* key, std::vector<Rect>& list, int32_t width, int32_t height) {
  const json* areas = present(doc, key);
  // Without the key the rectangles already in the list stay, whereas an empty array clears them.
  if (!areas) return;
  if (!areas->is_array()) fail("area list is not an array", key);
  list.clear();
  auto limit = [key](const json& v, int32_t lim) {
    // The limit is applied while the value is still a double, so the cast cannot overflow. For a
    // width of 640, 700.5 gives 640, 12.9 gives 12 and -3 gives 0.
    double d = std::min(asDouble(v, key), static_cast<double>(lim));
    return d > 0 ? static_cast<int32_t>(d) : 0;
  };
  for (const json& a : *areas) {
    if (!a.is_array()) fail("area element is not a list", key);
    // An empty element is skipped without an error, one with one to three numbers is an error, and
    // numbers after the fourth are ignored.
    if (a.empty()) continue;
    if (a.size() < 4) fail("area element has fewer than four numbers", key);
    Rect r;
    r.x1 = limit(a[0], width);
    r.y1 = limit(a[1], height);
    r.x2 = limit(a[2], width);
    r.y2 = limit(a[3], height);
    list.push_back(r);
    if (LogEnabled(LOG_WARN))
      OV_LOG_RAW(LOG_WARN) << " " << key << " :[" << r.x1 << ", " << r.y1 << ", " << r.x2 << ", " << r.y2 << "]";
  }
}

// Each entry is matched by its filter name, and a name without a branch is ignored. Enable flags
// are stored before the values are read, so when a value fails, the new flag of its filter is
// already in w.
void readPavRinEntries(const json& doc, PavRin_CameraFilterParam& w, bool text_form) {
  CameraFilterParam& c = w.common;
  // The file loader requires its values; the text form reads what is present.
  auto get = [text_form](const json& p, const char* key, auto& field) {
    if (text_form)
      readIfPresent(p, key, field);
    else
      read(p, key, field);
  };
  forEachFilter(doc, [&](const std::string& name, bool en, const json& p) {
    if (name == "global") {
      w.global_enable.store(en);
      // Here the parameter is itself the number, not an object with named values.
      w.global_value.store(number<int32_t>(p, "func_param"));
    } else if (name == "Binning") {
      w.binning_enable.store(en);
      get(p, "lowThr", w.low_thr);
      get(p, "highThr", w.high_thr);
      get(p, "depth_scale", w.depth_scale);
      // A missing flag turns the output off instead of keeping the former state, in both forms.
      if (!readBoolIfPresent(p, "m_Binning_Canny_output_enabled", w.binning_canny_output))
        w.binning_canny_output.store(false);
    } else if (name == "median") {
      // The same median size is called "r" in the text form and "k" in the file.
      c.median_enable.store(en);
      get(p, text_form ? "r" : "k", c.median_k);
    } else if (name == "mode") {
      w.mode_enable.store(en);
      get(p, "interval", w.mode_interval);
      get(p, "threshold", w.mode_threshold);
    } else if (name == "floodfill") {
      w.floodfill_enable.store(en);
      get(p, "distance_b", w.distance_b);
      get(p, "threshold", w.floodfill_threshold);
      // An entry without this factor gets 1.0, whatever the record held before.
      if (!readIfPresent(p, "distance_k", w.distance_k)) w.distance_k.store(1.0f);
    } else if (name == "rmFlyPix") {
      c.rmflypix_enable.store(en);
      get(p, "r", c.rmflypix_r);
      get(p, "k1", c.rmflypix_k1);
      get(p, "k0", c.rmflypix_k0);
    } else if (name == "smoothdepth") {
      w.smoothdepth_enable.store(en);
      get(p, "iter_times", w.iter_times);
      get(p, "beta", w.beta);
      get(p, "enhence", w.enhence);
    } else if (name == "L1Smooth") {
      c.l1smooth_enable.store(en);
    } else if (name == "ampfilter" && !text_form) {
      // These limits are stored when the filter is off, whatever the entry says; when it is on,
      // both keys must be there.
      int32_t mn = 50, mx = 1650;
      if (en) {
        mn = number<int32_t>(required(p, "minAmp"), "minAmp");
        mx = number<int32_t>(required(p, "maxAmp"), "maxAmp");
      }
      // Compares with the old values, so it has to come before the stores below.
      if (en != c.ampfilter_enable.load() || mn != c.min_amp.load() || mx != c.max_amp.load())
        OV_LOG_RAW(LOG_WARN) << "bampfilterenable:" << (en ? 1 : 0) << " minamp:" << mn << " maxamp:" << mx;
      c.ampfilter_enable.store(en);
      c.min_amp.store(mn < 0 ? 0 : mn);
      c.max_amp.store(mx);
    } else if (name == "overexposurefilter") {
      c.overexposure_enable.store(en);
      get(p, "overexposure_r", c.overexposure_r);
      get(p, "overexposure_thr", c.overexposure_thr);
    }
  });
}

}  // namespace filterjson

namespace {

// Reads the whole file when its modification time differs from `status`;
// false (silently) when unchanged or unreadable, -1 when it cannot be opened.
int readChangedFile(const std::string& path, struct stat& status, std::string& text) {
  // The status is taken from the open descriptor, so time, size and content belong to one file
  // even if the path is replaced meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // A different time counts as a change even when it is older, so a file put back from a copy is
  // read too.
  bool changed = ::fstat(fd, &st) == 0 && st.st_mtim.tv_sec != status.st_mtim.tv_sec;
  if (changed) {
    // Taken over before the content is read, so a record that keeps this status does not try a
    // file with a parse error again until its time changes.
    status = st;
    // The size the status gives is read in one go; a file that reports
    // none is read to its end.
    const bool sized = st.st_size > 0;
    // Files under /proc, for instance, report size 0. For these the buffer starts at 4096 bytes
    // and doubles each time it is full.
    text.assign(sized ? static_cast<size_t>(st.st_size) : 4096, '\0');
    size_t have = 0;
    for (;;) {
      if (have == text.size()) {
        // Bytes appended after the fstat call are left out of this read.
        if (sized) break;
        text.resize(text.size() * 2);
      }
      ssize_t n = ::read(fd, &text[have], text.size() - have);
      if (n > 0) {
        have += static_cast<size_t>(n);
        continue;
      }
      // A read interrupted by a signal is repeated; end of file and other errors both leave the
      // loop with what was read so far.
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // Drops the zero bytes left over when less was read than the buffer holds, so the parser does
    // not see them.
    text.resize(have);
  }
  ::close(fd);
  return changed ? 1 : 0;
}

// Steps shared by the three series: read when changed, parse into a working
// copy, publish it and copy the stored entry back.
template <typename Rec, typename Parse>
void loadFilterFile(Rec& param, OV_RWLock& lock, std::map<std::string, Rec>& store, const char* op, Parse parse) {
  CameraFilterParam& common = param.common;
  // The parser works on a copy that starts from the caller's values, so other threads see no
  // half-parsed record. The file status in it is the caller's as well: a change is judged against
  // param, not against the stored entry.
  Rec work = param;
  std::string text;
  int r = readChangedFile(common.file_path, work.common.file_status, text);
  if (r < 0) {
    OV_LOG_RAW(LOG_ERROR) << "filter config not exist, caminfoid:" << common.caminfoid << ", path:" << common.file_path;
    return;
  }
  // For an unchanged file neither the store nor param is touched.
  if (r == 0) return;
  try {
    parse(ParseFirstJsonValue(text), work);
  } catch (const std::exception& e) {
    // Values parsed before the error stay in work and are published below, along with the new file
    // time.
    OV_LOG_RAW(LOG_ERROR) << "ocured exception ," << e.what()
                          << " : parse filter_config failed, caminfoid:" << work.common.caminfoid;
  }
  {
    OV_RWGuard guard(lock, OV_RWMode::Write);
    // Creates the entry on a camera's first load. The lock covers the copies, not the file read or
    // the parse, so readers are held up briefly.
    Rec& stored = store[work.common.caminfoid];
    stored = work;
    param = stored;
  }
  if (LogEnabled(LOG_WARN)) OV_LOG_RAW(LOG_WARN) << op << " success, camera:" << param.common.caminfoid;
}

void readOverexposure(const json& p, CameraFilterParam& c) {
  read(p, "overexposure_r", c.overexposure_r);
  read(p, "overexposure_thr", c.overexposure_thr);
}

void readRmFlyPix(const json& p, std::atomic<int32_t>& r, std::atomic<float>& k1, std::atomic<float>& k0) {
  read(p, "r", r);
  read(p, "k1", k1);
  read(p, "k0", k0);
}

void readMode(const json& p, std::atomic<int32_t>& interval, std::atomic<int32_t>& threshold) {
  read(p, "interval", interval);
  read(p, "threshold", threshold);
}

// "register_cmd": an equal text clears the changed flag on the Pav/Rin path
// only; a new text must be 8 characters long.
void readRegisterCmd(const json& doc, CameraFilterParam& c, bool equal_clears) {
  const json* v = present(doc, "register_cmd");
  if (!v) return;
  if (!v->is_string()) filterjson::fail("type must be string", "register_cmd");
  const std::string& cmd = v->get_ref<const std::string&>();
  // The comparison comes first, so an unchanged text does not raise the flag. Of a new text just
  // the length is tested: one of seven characters is logged and the stored command stays.
  if (cmd == c.register_cmd) {
    if (equal_clears) c.register_cmd_changed.store(false);
  } else if (cmd.size() == 8) {
    c.register_cmd_changed.store(true);
    c.register_cmd = cmd;
  } else {
    OV_LOG_RAW(LOG_ERROR) << "register_cmd size !=8";
  }
}

// Whole-number value when present as an integer literal, else `absent`.
int32_t wholeOr(const json& p, const char* key, int32_t absent) {
  const json* v = present(p, key);
  // A literal such as 3.0 is no integer here and gives `absent` without an error.
  return v && v->is_number_integer() ? filterjson::number<int32_t>(*v, key) : absent;
}

// Filter entries come first, so an error in one of them leaves the areas, the register command and
// the save flag as the record had them. The areas are limited to the image size already in the
// record.
void parsePav(const json& doc, PavRin_CameraFilterParam& w) {
  CameraFilterParam& c = w.common;
  filterjson::readPavRinEntries(doc, w, false);
  filterjson::readAreas(doc, "rm_area", c.rm_area, c.image_width.load(), c.image_height.load());
  filterjson::readAreas(doc, "det_area", c.det_area, c.image_width.load(), c.image_height.load());
  readRegisterCmd(doc, c, true);
  filterjson::readBoolIfPresent(doc, "enable_save", c.enable_save);
}

// Follows the order of parsePav with the filters of the Nok series. Most filter values are
// required; the branches that accept missing ones handle that themselves.
void parseNok(const json& doc, Nok_CameraFilterParam& w) {
  CameraFilterParam& c = w.common;
  forEachFilter(doc, [&](const std::string& name, bool en, const json& p) {
    if (name == "median") {
      c.median_enable.store(en);
      read(p, "k", c.median_k);
    } else if (name == "rmFlyPix") {
      c.rmflypix_enable.store(en);
      read(p, "r", c.rmflypix_r);
      // k1 and k0 are taken when written as floating-point literals: 2.0 is stored, while 2 leaves
      // the former value in place.
      const json* k1 = present(p, "k1");
      if (k1 && k1->is_number_float()) c.rmflypix_k1.store(filterjson::number<float>(*k1, "k1"));
      const json* k0 = present(p, "k0");
      if (k0 && k0->is_number_float()) c.rmflypix_k0.store(filterjson::number<float>(*k0, "k0"));
    } else if (name == "L1Smooth") {
      c.l1smooth_enable.store(en);
    } else if (name == "ampfilter") {
      // These values are stored when the filter is off. When it is on all five are replaced, and a
      // key that is missing or no integer literal counts as 0: an entry with just minAmp 80 gives
      // 80, 0, 0, 0, 0.
      int32_t v[5] = {50, 1650, 1000, 50, 1650};
      if (en) {
        const char* keys[5] = {"minAmp", "maxAmp", "suitAmp", "minHdrAmp", "maxHdrAmp"};
        for (int i = 0; i < 5; ++i) v[i] = wholeOr(p, keys[i], 0);
      }
      if (en != c.ampfilter_enable.load() || v[0] != c.min_amp.load() || v[1] != c.max_amp.load() ||
          v[2] != c.suit_amp.load() || v[3] != c.min_hdr_amp.load() || v[4] != c.max_hdr_amp.load())
        OV_LOG_RAW(LOG_WARN) << "ampfilter:" << (en ? 1 : 0) << " minamp:" << v[0] << " maxamp:" << v[1]
                             << " suitamp:" << v[2] << " minhdramp:" << v[3] << " maxhdramp:" << v[4];
      c.ampfilter_enable.store(en);
      c.min_amp.store(v[0] < 0 ? 0 : v[0]);
      c.max_amp.store(v[1]);
      c.suit_amp.store(v[2]);
      c.min_hdr_amp.store(v[3] < 0 ? 0 : v[3]);
      c.max_hdr_amp.store(v[4]);
    } else if (name == "linergbampfilter") {
      // Unlike the amplitude limits above, these defaults also stand in for keys missing from an
      // enabled filter.
      int32_t rows = 2, amp = 220, sum = 500;
      if (en) {
        const json* v = present(p, "maxlinrgbrows");
        if (v) rows = filterjson::number<int32_t>(*v, "maxlinrgbrows");
        if ((v = present(p, "maxlinergbamp"))) amp = filterjson::number<int32_t>(*v, "maxlinergbamp");
        if ((v = present(p, "indexsumval"))) sum = filterjson::number<int32_t>(*v, "indexsumval");
      }
      if (en != w.linergbamp_enable.load() || rows != w.max_linergb_rows.load() || amp != w.max_linergb_amp.load() ||
          sum != w.index_sum_val.load())
        OV_LOG_RAW(LOG_WARN) << "linergbampfilter:" << (en ? 1 : 0) << " maxlinergbrows:" << rows
                             << " maxlinergbamp:" << amp << " indexsumval:" << sum;
      w.linergbamp_enable.store(en);
      w.max_linergb_rows.store(rows);
      w.max_linergb_amp.store(amp);
      w.index_sum_val.store(sum);
    } else if (name == "overexposurefilter") {
      c.overexposure_enable.store(en);
      readOverexposure(p, c);
    } else if (name == "median_rgb") {
      w.median_rgb_enable.store(en);
      read(p, "k", w.median_rgb_k);
    } else if (name == "rmFlyPix_rgb") {
      w.rmflypix_rgb_enable.store(en);
      read(p, "r", w.rmflypix_rgb_r);
    } else if (name == "Gaussfilter") {
      w.gauss_enable.store(en);
      read(p, "ksize", w.gauss_ksize);
      read(p, "threshold", w.gauss_threshold);
      read(p, "sigma", w.gauss_sigma);
      // A Gaussian kernel needs a positive odd size. Values below 1 become 29 first, then an even
      // size is raised by one: 0 gives 29 and 8 gives 9.
      if (w.gauss_ksize.load() < 1) w.gauss_ksize.store(29);
      if (w.gauss_ksize.load() % 2 == 0) w.gauss_ksize.store(w.gauss_ksize.load() + 1);
      // A threshold outside 1 to 255 falls back to 50, and a sigma below 0.001 falls back to 10.
      // The checks follow the reads, so the values in the record are already in range when it is
      // published.
      if (w.gauss_threshold.load() < 1 || w.gauss_threshold.load() > 255) w.gauss_threshold.store(50);
      if (w.gauss_sigma.load() < 0.001f) w.gauss_sigma.store(10.0f);
    }
  });
  filterjson::readAreas(doc, "rm_area", c.rm_area, c.image_width.load(), c.image_height.load());
  filterjson::readAreas(doc, "det_area", c.det_area, c.image_width.load(), c.image_height.load());
  // First element of a list; an empty list or null keeps the reset value.
  auto first = [&doc](const char* key) -> const json* {
    const json* v = present(doc, key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) filterjson::fail("type must be array", key);
    return v->empty() ? nullptr : &(*v)[0];
  };
  // Reset before reading, so a file without the key gives -1, and false for the flag below,
  // instead of the values of an earlier load.
  w.input_x.store(-1);
  if (const json* x = first("input_x")) w.input_x.store(filterjson::number<int32_t>(*x, "input_x"));
  w.is_showyaxis.store(false);
  if (const json* y = first("is_showyaxis")) w.is_showyaxis.store(boolean(*y, "is_showyaxis"));
  // With false, an equal text leaves the changed flag as it is.
  readRegisterCmd(doc, c, false);
  filterjson::readBoolIfPresent(doc, "enable_save", c.enable_save);
}

// Numbers of a list into a matrix slot of the working copy, row by row.
void fillSlot(const json& doc, const char* key, FilterMatrixSlot& slot, int rows, int cols) {
  const json* v = present(doc, key);
  // Without the key the slot keeps the matrix it had.
  if (!v) return;
  if (!v->is_array()) filterjson::fail("type must be array", key);
  const int cap = rows * cols;
  // The empty parentheses zero the buffer, so a short list leaves zeros at its end.
  // shared_ptr<float> would release it with plain delete, hence the array deleter. Since each load
  // makes a new buffer, holders of the former one are not disturbed.
  std::shared_ptr<float> owner(new float[cap](), std::default_delete<float[]>());
  std::string line = key;
  int n = 0;
  for (const json& e : *v) {
    // Converted before the capacity test, so numbers beyond rows x cols are still checked and
    // logged, just not stored.
    float f = filterjson::number<float>(e, key);
    if (n < cap) owner.get()[n++] = f;
    // The largest float has 39 digits before the point; with blank, sign, point and six decimals
    // that makes 48 characters, so 64 bytes are enough.
    char num[64];
    std::snprintf(num, sizeof num, " %f", static_cast<double>(f));
    line += num;
  }
  // The slot is set after the whole list was read, so a bad element leaves it as it was.
  slot.rows = rows;
  slot.cols = cols;
  slot.owner = owner;
  // data is a plain pointer into the buffer and stays valid as long as an owner holds it.
  slot.data = owner.get();
  OV_LOG_RAW(LOG_WARN) << line;
}

// Reads the filters, switches, texts and matrices of the Rin5 series. Areas, the register command
// and the save flag are not read here, so those fields keep what the record brought.
void parseRin(const json& doc, Rin5_CameraFilterParam& w) {
  CameraFilterParam& c = w.common;
  forEachFilter(doc, [&](const std::string& name, bool en, const json& p) {
    if (name == "mean") {
      w.mean_enable.store(en);
      read(p, "r", w.mean_r);
    } else if (name == "median") {
      c.median_enable.store(en);
      read(p, "k", c.median_k);
    } else if (name == "mode") {
      w.mode_enable.store(en);
      readMode(p, w.mode_interval, w.mode_threshold);
    } else if (name == "floodfill") {
      w.floodfill_enable.store(en);
      if (!filterjson::readIfPresent(p, "distance_k", w.distance_k)) w.distance_k.store(1.0f);
      filterjson::readIfPresent(p, "distance_b", w.distance_b);
      // Read second, so "distance" wins when an entry has both names; with neither, the former
      // value stays.
      filterjson::readIfPresent(p, "distance", w.distance_b);
      read(p, "threshold", w.floodfill_threshold);
    } else if (name == "rmFlyPix") {
      c.rmflypix_enable.store(en);
      readRmFlyPix(p, c.rmflypix_r, c.rmflypix_k1, c.rmflypix_k0);
    }
  });
  const std::pair<const char*, std::atomic<bool>*> flags[] = {
      {"setTempCa", &w.set_temp_ca}, {"setMask", &w.set_mask},           {"setLittleSignal", &w.set_little_signal},
      {"setIntegral", &w.set_integral}, {"setPCLM", &w.set_pclm},        {"setDEPTH_CAL", &w.set_depth_cal},
      {"selectTable", &w.select_table}};
  // A switch missing from the file keeps its value.
  for (const auto& f : flags) filterjson::readBoolIfPresent(doc, f.first, *f.second);
  for (const auto& t : {std::make_pair("IpAddr", &w.ip_addr), std::make_pair("ServiceInfo", &w.service_info)}) {
    const json* v = present(doc, t.first);
    if (!v) continue;
    if (!v->is_string()) filterjson::fail("type must be string", t.first);
    *t.second = v->get<std::string>();
  }
  // Nine numbers fill slot 1 row by row and five distortion values fill slot 2; other slots are
  // not touched by this parser.
  fillSlot(doc, "cameraMatrix", w.matrix_slots[1], 3, 3);
  fillSlot(doc, "distCoeffs", w.matrix_slots[2], 1, 5);
}

}  // namespace

// This wrapper and the two after it each bind a lock, a store and a parser. The lock has to be the
// one that readers of the same store take, or a copy could meet a replacement.
void Config::loadPavFilterParmIntenal(PavRin_CameraFilterParam& param) {
  loadFilterFile(param, pavrin_filter_lock, pavrin_filter_params, "loadPavFilterParmIntenal", parsePav);
}

void Config::loadNokFilterParmIntenal(Nok_CameraFilterParam& param) {
  loadFilterFile(param, nok_filter_lock, nok_filter_params, "loadNokFilterParmIntenal", parseNok);
}

void Config::loadRinFilterParmIntenal(Rin5_CameraFilterParam& param) {
  loadFilterFile(param, rin5_filter_lock, rin5_filter_params, "loadRinFilterParmIntenal", parseRin);
}

// The default directory is tried when the camera's own one is not indexed. An own directory that
// is indexed but has no filter.json ends in failure, without a look at the default. path is
// written on success alone.
bool Config::findFilterFile(const std::string& name, const char* op, std::string& path) const {
  const std::string key = root + name;
  const std::vector<std::string>* files = nullptr;
  auto it = directory_index.find(key);
  if (it != directory_index.end()) {
    files = &it->second;
  } else {
    std::string def;
    // For "camera_Pav7_12_0" the default is the root followed by "camera_Pav7".
    DefaultDirOf(name, def);
    OV_LOG_RAW(LOG_ERROR) << op << " failed,  not find config file:" << key << " try defalut config file:" << def;
    auto d = directory_index.find(def);
    if (d == directory_index.end()) {
      OV_LOG_RAW(LOG_ERROR) << op << " failed,  not find default config file:" << def;
      return false;
    }
    files = &d->second;
  }
  for (const auto& f : *files) {
    if (f.find("filter.json") != std::string::npos) {
      path = f;
      return true;
    }
  }
  OV_LOG_RAW(LOG_ERROR) << op << " failed,  not find config json file, camera:" << key;
  return false;
}

// True means that a path was known, not that the file could be read or parsed; the loader reports
// those failures in the log.
bool Config::AloneLoadPavFilterParam(const std::string& name, std::string& path, int width, int height) {
  if (!initialised.load()) return false;
  if (path.empty() && !findFilterFile(name, "AloneLoadPavFilterParam", path)) return false;
  // Starts from a new record, not from the stored one, so when the file is read the stored entry
  // is replaced as a whole and keeps nothing from earlier loads.
  PavRin_CameraFilterParam param;
  param.common.caminfoid = name;
  // The size must be set before the load, because parsePav limits the area rectangles to it.
  param.common.image_width.store(width);
  param.common.image_height.store(height);
  param.common.file_path = path;
  loadPavFilterParmIntenal(param);
  return true;
}

bool Config::AloneLoadNokFilterParam(const std::string& name, std::string& path) {
  if (!initialised.load()) return false;
  if (path.empty() && !findFilterFile(name, "AloneLoadNokFilterParam", path)) return false;
  Nok_CameraFilterParam param;
  param.common.caminfoid = name;
  param.common.file_path = path;
  loadNokFilterParmIntenal(param);
  return true;
}

namespace {
template <typename Rec>
bool copyStored(Rec& param, OV_RWLock& lock, const std::map<std::string, Rec>& store, const char* op) {
  // Held until the copy is done, so a loader cannot replace the entry halfway through. When the
  // camera is not found, param keeps its content.
  OV_RWGuard guard(lock, OV_RWMode::Read);
  auto it = store.find(param.common.caminfoid);
  if (it == store.end()) {
    OV_LOG_RAW(LOG_ERROR) << op << " failed, not find camera:" << param.common.caminfoid;
    return false;
  }
  param = it->second;
  return true;
}
}  // namespace

// With reload, the path and the last known file time come from param itself. True then says that
// the load was run, not that the file had changed or could be read; without reload it says that a
// stored record was copied.
bool Config::ReLoadPavFilterParam(PavRin_CameraFilterParam& param, bool reload) {
  if (!initialised.load()) return false;
  if (!reload) return copyStored(param, pavrin_filter_lock, pavrin_filter_params, "ReLoadPavFilterParam");
  loadPavFilterParmIntenal(param);
  return true;
}

bool Config::ReLoadNokFilterParam(Nok_CameraFilterParam& param, bool reload) {
  if (!initialised.load()) return false;
  if (!reload) return copyStored(param, nok_filter_lock, nok_filter_params, "ReLoadNokFilterParam");
  loadNokFilterParmIntenal(param);
  return true;
}

bool Config::ReLoadRinFilterParam(Rin5_CameraFilterParam& param, bool reload) {
  if (!initialised.load()) return false;
  if (!reload) return copyStored(param, rin5_filter_lock, rin5_filter_params, "ReLoadRinFilterParam");
  // Unlike the Pav and Nok versions, this one looks up an empty path itself and leaves it in
  // param, where the loader takes it from.
  if (param.common.file_path.empty() &&
      !findFilterFile(param.common.caminfoid, "ReLoadRinFilterParam", param.common.file_path))
    return false;
  loadRinFilterParmIntenal(param);
  return true;
}

// pavrin selects the store; the rest of part is not carried over. A camera that has no entry is
// passed over without creating one, and the result is 0 in either case.
int Config::UpdateFilterParam(const CameraFilterParam& part, bool pavrin) {
  if (pavrin) {
    // Write mode is used although the flag is atomic, which keeps readers from copying the record
    // while it changes.
    OV_RWGuard guard(pavrin_filter_lock, OV_RWMode::Write);
    auto it = pavrin_filter_params.find(part.caminfoid);
    if (it != pavrin_filter_params.end())
      it->second.common.register_cmd_changed.store(part.register_cmd_changed.load());
  } else {
    OV_RWGuard guard(nok_filter_lock, OV_RWMode::Write);
    auto it = nok_filter_params.find(part.caminfoid);
    if (it != nok_filter_params.end()) it->second.common.register_cmd_changed.store(part.register_cmd_changed.load());
  }
  return 0;
}

}  // namespace ZTAPI
