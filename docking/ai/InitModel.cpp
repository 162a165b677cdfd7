// Loading, keeping or dropping the segmentation model after a configuration.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "ZorvuInference.h"
#include "pipeline/QuorlHarbent.h"

namespace algPlatform_QH {

namespace fs = std::filesystem;

namespace {

// Looks one level deep only. The error_code overloads make an absent or unreadable directory add
// nothing instead of throwing.
void listModelDirectories(std::vector<fs::path>& out, const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e1, e2;
    if (fs::is_directory(it->path(), e1) && fs::is_regular_file(it->path() / "config.json", e2))
      out.push_back(it->path());
  }
}

// Prefers the first line of the marker file and falls back to the write time of config.json, so
// replacing that file also counts as a new revision. An empty result tells initModel that no model
// is there.
std::string revisionOf(const fs::path& p) {
  if (p.empty()) return {};
  {
    std::ifstream in(p / ".qz5-model-revision", std::ios::binary);
    std::string line;
    if (in.is_open() && std::getline(in, line) && !line.empty()) return line;
  }
  std::error_code ec;
  const auto t = fs::last_write_time(p / "config.json", ec);
  if (ec) return {};
  return std::to_string(static_cast<long>(t.time_since_epoch().count()));
}

}  // namespace

// Returns 1 only when loading fails; having no model uploaded is a normal state and returns 0.
// After a failed load the previous model, its key and its input size stay in place, with
// modelStatus telling of the failure.
int QuorlHarbent::initModel() {
  // The key is not cleared here, but the test for a held model below still forces a load when
  // alg_type returns to 0.
  if (alg_type != 0) {
    model.reset();
    modelInputSize = {0, 0};
    return 0;
  }
  const fs::path p(modelPath);
  const std::string revision = revisionOf(p);
  modelStatus.clear();
  if (revision.empty()) {
    model.reset();
    modelKey.clear();
    modelInputSize = {0, 0};
    modelStatus = "model not uploaded";
    return 0;
  }
  const std::string key = p.generic_string() + ":" + revision;
  // Same path and same revision keep the loaded model; a change in either one loads again.
  if (model && key == modelKey) return 0;
  try {
    std::error_code ec;
    // The marker file alone gives a revision, so a directory without config.json can get this far.
    // Sorting makes the suggested example the same on each run.
    if (fs::is_directory(p, ec) && !fs::is_regular_file(p / "config.json", ec)) {
      std::vector<fs::path> candidates;
      listModelDirectories(candidates, p);
      listModelDirectories(candidates, p / "models");
      if (!candidates.empty()) {
        std::sort(candidates.begin(), candidates.end());
        throw std::runtime_error(
            "model_path must point directly to one fixed-shape model directory containing config.json; for example " +
            candidates.front().string());
      }
    }
    if (!fs::is_regular_file(p / "config.json", ec))
      throw std::runtime_error("model_path must point directly to one model directory containing config.json");
    // The new model is complete before the old one is replaced, so a throw here loses nothing,
    // though both are in memory for a moment.
    auto fresh = std::make_shared<ZorvuInference>(p.string());
    model = std::move(fresh);
    modelKey = key;
    const auto size = model->inputSize();
    modelInputSize = {size.first, size.second};
    logger->info("Loaded ZorvuV3 model {} ({}x{}), {}", p.string(), size.first, size.second, model->description());
    return 0;
  } catch (const std::exception& e) {
    modelStatus = "model initialization failed";
    logger->error("Failed to init ZorvuV3 model from {}: {}", p.string(), e.what());
    return 1;
  } catch (...) {
    modelStatus = "model initialization failed";
    logger->error("Failed to init ZorvuV3 model from {}: unknown error", p.string());
    return 1;
  }
}

}  // namespace algPlatform_QH
