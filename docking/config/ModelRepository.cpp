// Model repository under the root named by QZ5_MODEL_ROOT.
#include "ModelRepository.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <spdlog/spdlog.h>

namespace algPlatform::models {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The names double as directory names below the root, so renaming one detaches the models stored
// there. A type of 0 would make findBinding treat the entry as absent.
const Binding bindings[4] = {{2, "Wardmere"}, {5, "FernoVask"}, {3, "QuorlHarbent"}, {1, "Tarnquill"}};

namespace {

const Binding* findBinding(const std::string& name) {
  for (const Binding& b : bindings)
    if (name == b.name) return b.type != 0 ? &b : nullptr;
  return nullptr;
}

// symlink_status examines the link itself instead of its target. A missing path or a failed status
// query yields false.
bool isSymlink(const fs::path& p) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Whether anything (a link included) sits at p; a status that cannot be read counts as present.
bool occupied(const fs::path& p) {
  std::error_code ec;
  const fs::file_type t = fs::symlink_status(p, ec).type();
  return t != fs::file_type::not_found;
}

// Falls back to the default logger when no logger named "QuorlHarbent" is registered, since
// spdlog::get then returns null.
void warn(const std::string& text) {
  auto l = spdlog::get("QuorlHarbent");
  (l ? l : spdlog::default_logger())->warn(text);
}

// Copies a model directory; symbolic links are neither followed nor copied,
// so an imported model never reaches outside its own tree.
void copyTree(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::create_directory(to, ec);
  if (ec) return;
  // With these options the iterator does not descend into linked directories. It visits a
  // directory before its contents, so the destination directory exists by the time its files are
  // copied.
  fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end;
  // The first error ends the walk and reaches the caller through ec, leaving a partial copy for
  // the caller to remove. Skipped links and special files do not count as errors.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path src = it->path();
    // Rebuilds the position below the new root: with from as /a/m, the file /a/m/w/x.bin goes to
    // w/x.bin under to.
    const fs::path dst = to / src.lexically_relative(from);
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    if (sec) {
      ec = sec;
      return;
    }
    if (fs::is_symlink(st)) {
      warn("Model import skips symbolic link: " + src.string());
      continue;
    }
    if (fs::is_directory(st)) {
      fs::create_directory(dst, ec);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(src, dst, fs::copy_options::none, ec);
    } else {
      warn("Model import skips special file: " + src.string());
    }
  }
}

// Folding "." and ".." away is what makes the parent comparison in SelectedPath meaningful. The
// folding is textual and does not resolve links, which ModelDirectory checks separately.
fs::path absoluteNormal(const fs::path& p, bool& ok) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  ok = !ec;
  return ok ? a.lexically_normal() : fs::path();
}

}  // namespace

// Not recursive, so a function that holds it must not call MigrateFlat or Bind, which lock it
// themselves.
std::mutex& RepositoryMutex() {
  static std::mutex m;
  return m;
}

fs::path Root() {
  const char* env = std::getenv("QZ5_MODEL_ROOT");
  // The variable is read on each call, so a change takes effect at once. The fallback below is
  // computed once and stays put even if the working directory changes later.
  if (env && *env) return fs::absolute(fs::path(env)).lexically_normal();
  static const fs::path fixed = fs::absolute(fs::path("models")).lexically_normal();
  return fixed;
}

// Keeps a name to a single path component. Refusing a leading dot rules out "." and "..", and also
// hides the ".legacy-" and ".migrate-" working directories from selection.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.front() == '.' || name.back() == '.' || name.back() == ' ') return false;
  // The unsigned type matters: where char is signed, UTF-8 bytes above 0x7F would be negative and
  // fall under the control character test.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c == ':' || c < 0x20) return false;
  return true;
}

fs::path Directory(const std::string& algorithm) {
  if (!findBinding(algorithm)) return {};
  return Root() / algorithm;
}

// An empty path means refusal: unknown algorithm, invalid name, or a symbolic link at either
// level. Existence is not checked, so a result may name a directory that is yet to be created.
fs::path ModelDirectory(const std::string& algorithm, const std::string& name) {
  if (!findBinding(algorithm) || !ValidName(name)) return {};
  const fs::path dir = Directory(algorithm);
  const fs::path candidate = dir / name;
  if (isSymlink(dir) || isSymlink(candidate)) return {};
  return candidate;
}

// Resolves a request to a direct child of the algorithm's directory, or to an empty string. With
// the directory /m/QuorlHarbent, an empty request gives /m/QuorlHarbent/default, x/../v2 below it
// gives v2, and a/b below it is refused for being one level too deep.
std::string SelectedPath(const std::string& algorithm, const fs::path& base, const std::string& requested) {
  if (!findBinding(algorithm)) return {};
  const fs::path dir = Directory(algorithm);
  fs::path p = requested.empty() ? dir / "default" : fs::path(requested);
  if (!p.has_root_directory()) p = base / p;
  bool ok = false;
  p = absoluteNormal(p, ok);
  if (!ok) return {};
  if (p == dir) p /= "default";
  if (p.parent_path() != dir) return {};
  return ModelDirectory(algorithm, p.filename().string()).generic_string();
}

// Turns a directory with config.json directly inside it into one whose model sits in "default". A
// directory cannot be renamed into its own child, so it is first parked beside itself under the
// legacy name.
void MigrateFlat(const std::string& algorithm) {
  std::lock_guard<std::mutex> lock(RepositoryMutex());
  const fs::path d = Directory(algorithm);
  if (d.empty() || isSymlink(d)) return;
  const fs::path legacy = d.parent_path() / (".legacy-" + algorithm);
  std::error_code ec;
  // Picks up a migration that stopped halfway: when the parked directory exists and the real one
  // is missing or empty, it is moved back, and the steps below then start afresh.
  if (fs::is_directory(legacy, ec)) {
    std::error_code sec;
    const fs::file_status st = fs::status(d, sec);
    const bool missing = sec || !fs::exists(st);
    std::error_code eec;
    const bool emptyDir = !missing && fs::is_directory(st) && fs::is_empty(d, eec) && !eec;
    if (missing || emptyDir) {
      fs::remove(d, ec);
      ec.clear();
      fs::rename(legacy, d, ec);
      if (ec) return;
    }
  }
  ec.clear();
  if (fs::is_regular_file(d / "config.json", ec)) {
    // Something already holds the parking name, so the flat directory is left as it is rather than
    // overwriting either.
    if (occupied(legacy)) return;
    fs::rename(d, legacy, ec);
    if (ec) return;
    // remove deletes only an empty directory here, so rolling back cannot discard contents that
    // turned up in the meantime.
    auto rollBack = [&] {
      std::error_code rec;
      fs::remove(d, rec);
      fs::rename(legacy, d, rec);
    };
    if (!fs::create_directory(d, ec) || ec) {
      rollBack();
      return;
    }
    fs::rename(legacy, d / "default", ec);
    if (ec) rollBack();
  }
}

// Mixes in one byte at a time by XOR and multiplication, with unsigned overflow wrapping. Bind
// puts the result in the names of imported directories, so changing a constant would make it miss
// earlier imports and copy them again.
uint64_t ImportHash(const std::string& text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string Bind(const std::string& algorithm, const fs::path& base, const std::string& requested, bool allowImport) {
  MigrateFlat(algorithm);
  const std::string s = SelectedPath(algorithm, base, requested);
  if (!allowImport || !s.empty()) return s;

  // Locked only now because MigrateFlat takes the same non-recursive mutex; holding it across that
  // call would deadlock.
  std::lock_guard<std::mutex> lock(RepositoryMutex());
  fs::path m = requested;
  if (!m.has_root_directory()) m = base / m;
  bool ok = false;
  m = absoluteNormal(m, ok);
  const fs::path root = Root();
  if (ok) {
    const fs::path rel = m.lexically_relative(root);
    if (!rel.empty()) {
      // A path inside another algorithm's directory is refused, so one algorithm does not import
      // another's model.
      const std::string first = rel.begin()->string();
      for (const Binding& b : bindings)
        if (first == b.name && first != algorithm) return {};
    }
  }
  std::error_code ec;
  if (!fs::is_regular_file(m / "config.json", ec)) return {};
  // Refuses a source that is the root or contains it, as the copy would then include the
  // repository itself. For source /srv and root /srv/models the relative path is "models", which
  // does not start with ".." and is rejected.
  const fs::path up = root.lexically_relative(m);
  if (!up.empty() && up.begin()->string() != "..") return {};
  const std::string name = m.filename().string();
  if (!ValidName(name) || ModelDirectory(algorithm, name).empty()) return {};
  // Hashing the full path gives equally named models from different places separate targets, while
  // the same source maps to the same target each time.
  const uint64_t h = ImportHash(m.generic_string());
  // Keeps the result within ValidName's 128 bytes: 95 for the name, 1 for the hyphen and at most
  // 20 digits make 116.
  const std::string baseName = name.size() > 95 ? "legacy" : name;
  const fs::path target = ModelDirectory(algorithm, baseName + "-" + std::to_string(h));
  if (target.empty()) return {};
  ec.clear();
  // An earlier import is reused as it stands, so later changes in the source directory are not
  // copied.
  if (!occupied(target)) {
    fs::create_directories(target.parent_path(), ec);
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    // Copying under a temporary sibling name and renaming at the end means the target name appears
    // only with a complete copy behind it.
    const fs::path staging =
        target.parent_path() / (".migrate-" + target.filename().string() + "-" + std::to_string(ticks));
    if (!ec) {
      if (!occupied(staging)) {
        copyTree(m, staging, ec);
        if (!ec) fs::rename(staging, target, ec);
      } else {
        ec = std::make_error_code(std::errc::file_exists);
      }
    }
    std::error_code rec;
    fs::remove_all(staging, rec);
    if (ec) return {};
  }
  return target.generic_string();
}

// Replaces model_path by its bound form and returns whether the document may go on. With import
// allowed, an unresolvable path or one that is not a string does not block it: the former is
// stored as empty, the latter is treated as an empty request.
bool BindParameters(json& document, const std::string& algorithm, const fs::path& base, bool allowImport) {
  json* section = algorithm == "QuorlHarbent" ? (document.contains("ai") ? &document["ai"] : nullptr) : &document;
  if (!section || !section->is_object()) return false;
  std::string requested;
  if (auto it = section->find("model_path"); it != section->end()) {
    if (it->is_string())
      requested = it->get<std::string>();
    else if (!allowImport)
      return false;
  }
  const std::string bound = Bind(algorithm, base, requested, allowImport);
  if (!bound.empty() || requested.empty() || allowImport) {
    (*section)["model_path"] = bound;
    return true;
  }
  return false;
}

json Inspect(const std::string& algorithm, const std::string& name) {
  json info = json::object();
  const Binding* b = findBinding(algorithm);
  // Each key is set before the first return, so callers find the same set of keys whether or not
  // the model exists.
  info["algorithm_type"] = b ? b->type : 0;
  info["name"] = name;
  info["exists"] = false;
  info["valid"] = false;
  info["config"] = json::object();
  info["classes"] = json::array();
  info["version"] = "";
  info["error"] = "";
  const fs::path d = ModelDirectory(algorithm, name);
  info["path"] = d.generic_string();
  std::error_code ec;
  const bool exists = !d.empty() && fs::is_directory(d, ec) && !ec;
  info["exists"] = exists;
  if (!exists) {
    info["error"] = "model not uploaded";
    return info;
  }
  json cfg;
  std::ifstream in(d / "config.json", std::ios::binary);
  // With exceptions switched off, a parse failure gives a discarded value. That is not an object,
  // and neither is the null left by a file that cannot be opened, so both reach the same error
  // below.
  if (in.is_open()) cfg = json::parse(in, nullptr, false);
  if (cfg.is_object()) {
    info["valid"] = true;
    info["config"] = cfg;
    info["classes"] = fernovask::ModelClasses(cfg);
    // "version" wins over "model_version" if it is a string or a number; a number is stored as
    // text, so 2 becomes "2". A value of another type passes the search on.
    for (const char* k : {"version", "model_version"}) {
      auto it = cfg.find(k);
      if (it == cfg.end()) continue;
      if (it->is_string()) {
        info["version"] = *it;
        break;
      }
      if (it->is_number()) {
        info["version"] = it->dump();
        break;
      }
    }
  } else {
    info["error"] = "cannot read model config.json";
  }
  return info;
}

void AddMetadata(json& document, const std::string& algorithm, bool ready, const std::string& error) {
  const json* section = algorithm == "QuorlHarbent" ? (document.contains("ai") ? &document["ai"] : nullptr) : &document;
  std::string modelPath;
  if (section && section->is_object()) {
    auto it = section->find("model_path");
    if (it != section->end() && it->is_string()) modelPath = it->get<std::string>();
  }
  const fs::path mp(modelPath);
  const std::string name = mp.has_filename() ? mp.filename().string() : std::string();
  json info = Inspect(algorithm, name);
  info["ready"] = ready;
  // An error from the caller replaces the one found by Inspect. This has to precede the copies
  // below, so that model_config_error agrees with the nested entry.
  if (!error.empty()) info["error"] = error;
  document["model"] = info;
  document["model_classes"] = info["classes"];
  document["model_version"] = info["version"];
  document["model_config_path"] = (mp / "config.json").generic_string();
  document["model_config_error"] = info["error"];
}

}  // namespace algPlatform::models

namespace fernovask {

using json = nlohmann::json;

namespace {

// The whole key must be consumed, so "3" passes and "3x" does not. Text without digits and numbers
// beyond int make stoi throw, which also counts as no match.
bool decimalKey(const std::string& key, int& out) {
  try {
    size_t pos = 0;
    out = std::stoi(key, &pos);
    return pos == key.size();
  } catch (const std::exception&) {
    return false;
  }
}

// Emits one entry per class with the parameters that apply to it. The first label key holding an
// object or array is used, and further label keys are then ordinary parameters.
void collect(const json& decl, const std::string& head, json& out) {
  const char* labelKey = nullptr;
  for (const char* k : {"class_names", "index2label", "index_to_label"}) {
    auto it = decl.find(k);
    if (it != decl.end() && (it->is_object() || it->is_array())) {
      labelKey = k;
      break;
    }
  }
  if (!labelKey) return;
  const json& labels = decl[labelKey];
  auto add = [&](long long index, const std::string& name) {
    if (index < 0 || name.empty()) return;
    json params = json::object();
    for (auto it = decl.begin(); it != decl.end(); ++it) {
      const std::string& k = it.key();
      if (k == labelKey || k == "model_type" || k == "dtype") continue;
      const json& v = it.value();
      // An object holds values per class, looked up by name and then by index; with neither
      // present the parameter is left out. For names ["a","b"], {"thr": {"a": 0.5, "1": 0.7},
      // "nms": 0.4} gives a 0.5, b 0.7, and both 0.4. Arrays are skipped.
      if (v.is_object()) {
        if (v.contains(name))
          params[k] = v[name];
        else if (v.contains(std::to_string(index)))
          params[k] = v[std::to_string(index)];
      } else if (v.is_null() || v.is_string() || v.is_boolean() || v.is_number()) {
        params[k] = v;
      }
    }
    out.push_back({{"head", head}, {"index", index}, {"name", name}, {"parameters", params}});
  };
  if (labels.is_array()) {
    // Entries that are not strings are skipped but still use up their position, so ["a", null,
    // "c"] yields the indices 0 and 2.
    for (size_t i = 0; i < labels.size(); ++i)
      if (labels[i].is_string()) add(static_cast<long long>(i), labels[i].get<std::string>());
  } else {
    // Both directions are understood: {"pallet": 0} maps a name to an index and {"0": "pallet"} an
    // index to a name.
    for (auto it = labels.begin(); it != labels.end(); ++it) {
      const json& v = it.value();
      if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        // An index too large for a signed 64-bit value becomes -1, which add discards.
        add(u > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<long long>(u), it.key());
      } else if (v.is_number_integer()) {
        add(v.get<int64_t>(), it.key());
      } else if (v.is_string()) {
        int idx = 0;
        if (decimalKey(it.key(), idx)) add(idx, v.get<std::string>());
      }
    }
  }
}

}  // namespace

json ModelClasses(const json& config) {
  json out = json::array();
  if (!config.is_object()) return out;
  // Labels at the root get an empty head; objects one level down are reported under their key, and
  // deeper ones are not searched.
  collect(config, "", out);
  for (auto it = config.begin(); it != config.end(); ++it) {
    const json& v = it.value();
    if (v.is_object() && (v.contains("class_names") || v.contains("index2label") || v.contains("index_to_label")))
      collect(v, it.key(), out);
  }
  // Orders across heads by index alone. Entries sharing an index are all kept, and their relative
  // order is unspecified because std::sort is not stable.
  std::sort(out.begin(), out.end(),
            [](const json& a, const json& b) { return a["index"].get<int64_t>() < b["index"].get<int64_t>(); });
  return out;
}

}  // namespace fernovask
