// filter.json outside the loading path: writing a Pav/Rin record as a file
// and reading a filter text straight into a record.
#include <fstream>

#include "config.h"
#include "filter_json_read.h"
#include "filter_string.h"
#include "spdlog_stream.h"

namespace ZTAPI {

using filterjson::json;

namespace {

// Builds one element of the "filter_func" array. A param given as name and value pairs becomes a
// JSON object, while a plain number such as the 48 of "global" stays a number. Without a comment
// text the "_comment" key is left out altogether.
json entry(const char* name, bool enable, json param, const char* comment = nullptr) {
  json e = {{"func_name", name}, {"func_param", std::move(param)}, {"is_enable", enable}};
  if (comment) e["_comment"] = comment;
  return e;
}

// Floats are written as the double of the single-precision value.
double wide(const std::atomic<float>& f) { return static_cast<double>(f.load()); }

}  // namespace

// Builds the whole document in memory first, then writes it in one go. Each setting is loaded from
// its own atomic, so the file is a snapshot of one instant only if nobody changes the record
// meanwhile.
bool Config::SaveJsonFile(const PavRin_CameraFilterParam& p, std::string path) {
  try {
    const CameraFilterParam& c = p.common;
    json doc = json::object();
    doc["filter_func"] = json::array({
        entry("global", false, 48),
        entry("median", c.median_enable.load(), {{"k", c.median_k.load()}}),
        entry("Binning", p.binning_enable.load(),
              {{"lowThr", p.low_thr.load()},
               {"highThr", p.high_thr.load()},
               {"depth_scale", wide(p.depth_scale)},
               {"m_Binning_Canny_output_enabled", p.binning_canny_output.load()}}),
        entry("mode", p.mode_enable.load(),
              {{"interval", p.mode_interval.load()}, {"threshold", p.mode_threshold.load()}}, "threshold 0-25"),
        entry("floodfill", p.floodfill_enable.load(),
              {{"distance_k", wide(p.distance_k)},
               {"distance_b", wide(p.distance_b)},
               {"threshold", wide(p.floodfill_threshold)}},
              "threshold 5-50"),
        entry("rmFlyPix", c.rmflypix_enable.load(),
              {{"r", c.rmflypix_r.load()}, {"k1", wide(c.rmflypix_k1)}, {"k0", wide(c.rmflypix_k0)}}),
        entry("ampfilter", c.ampfilter_enable.load(), {{"minAmp", c.min_amp.load()}, {"maxAmp", c.max_amp.load()}}),
        entry("overexposurefilter", c.overexposure_enable.load(),
              {{"overexposure_r", c.overexposure_r.load()}, {"overexposure_thr", c.overexposure_thr.load()}}),
        entry("smoothdepth", p.smoothdepth_enable.load(),
              {{"iter_times", p.iter_times.load()}, {"beta", wide(p.beta)}, {"enhence", wide(p.enhence)}}),
    });
    // An empty list is written as one empty area, the form files carry.
    json rm = json::array();
    // Each area becomes four numbers in the order x1, y1, x2, y2, so a Rect of 1, 2, 30, 40 is
    // written as [1,2,30,40].
    for (const Rect& r : c.rm_area) rm.push_back({r.x1, r.y1, r.x2, r.y2});
    if (rm.empty()) rm.push_back(json::array());
    doc["rm_area"] = std::move(rm);
    // Goes out as [[]] whatever areas the record itself holds.
    doc["det_area"] = json::array({json::array()});
    // Dumping comes before the file is opened: if it throws, the old file has not yet been
    // truncated.
    const std::string text = doc.dump();

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
      OV_LOG_RAW(LOG_ERROR) << "save filter_config failed, cannot open filepath:" << path;
      return false;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the stream buffer, so a write error that shows up only then, such as a full
    // disk, is still seen by the check that follows.
    out.close();
    if (!out) {
      OV_LOG_RAW(LOG_ERROR) << "save filter_config failed, cannot write filepath:" << path;
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    OV_LOG_RAW(LOG_ERROR) << "ocured exception ," << e.what() << " : save filter_config failed, filepath:" << path;
  }
  return false;
}

// Takes the JSON text itself, not a path, and fills p in place. Nothing restores p when a later
// step throws, so after false the caller must not count on the old values.
bool Config::OnlyParseJsonFile(const std::string& text, PavRin_CameraFilterParam& p) {
  using filterjson::readBoolIfPresent;
  try {
    CameraFilterParam& c = p.common;
    const json doc = ParseFirstJsonValue(text);
    filterjson::readPavRinEntries(doc, p, true);
    readBoolIfPresent(doc, "calculated_on_device", p.calculated_on_device);
    // Both area lists are read against the image size the record holds now, so width and height
    // must be set before this call.
    filterjson::readAreas(doc, "rm_area", c.rm_area, c.image_width.load(), c.image_height.load());
    filterjson::readAreas(doc, "det_area", c.det_area, c.image_width.load(), c.image_height.load());
    OV_LOG_RAW(LOG_INFO) << "OnlyParseJsonFile success";
    return true;
  } catch (const std::exception& e) {
    OV_LOG_RAW(LOG_ERROR) << "ocured exception ," << e.what() << " : parse jsonfile failed, jsonfile:" << text;
  } catch (...) {
    OV_LOG_RAW(LOG_ERROR) << "ocured exception parse jsonfile failed, jsonfile:" << text;
  }
  return false;
}

}  // namespace ZTAPI
