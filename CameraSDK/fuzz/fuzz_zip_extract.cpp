// A zip package downloaded from the camera and extracted to disk
// (ovzip::zip_extract), each input in a fresh folder. Checks: nothing lands
// outside the extraction folder, nothing is a link, a refused package
// writes nothing, a package with an entry yielding more than it declares is
// refused, an extracted package holds exactly the entries libzip lists with
// the bytes libzip yields, and every name judged safe stays inside the
// folder once normalised.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ov_fuzz_tmp.h"
#include "ov_zip.h"

namespace fs = std::filesystem;

namespace {

// Whether a relative name, once normalised, stays below its folder.
bool staysInside(const std::string& name) {
  const fs::path p = fs::path(name).lexically_normal();
  if (p.is_absolute() || p.has_root_name()) return false;
  for (const fs::path& part : p)
    if (part == "..") return false;
  return true;
}

// Every regular file below `dir` (relative name -> bytes); false when
// anything else than folders and regular files is there.
bool listFiles(const fs::path& dir, std::map<std::string, std::string>& out) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::file_status s = it->symlink_status();
    if (fs::is_directory(s)) continue;
    if (!fs::is_regular_file(s)) return false;
    std::ifstream in(it->path(), std::ios::binary);
    out[it->path().lexically_relative(dir).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return !ec;
}

// The file entries libzip lists (name -> the bytes libzip yields for it, read
// to their end, not to the declared size); false when one cannot be read.
// `overrun`: some entry yields more than it declares.
bool listEntries(const std::string& package, std::map<std::string, std::string>& out, bool& overrun) {
  int err = 0;
  zip_t* a = zip_open(package.c_str(), ZIP_RDONLY, &err);
  if (a == nullptr) return false;
  bool ok = true;
  const zip_int64_t n = zip_get_num_entries(a, 0);
  for (zip_int64_t i = 0; i < n && ok; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    ok = zip_stat_index(a, static_cast<zip_uint64_t>(i), 0, &st) == 0;
    const std::string name = st.name != nullptr ? st.name : "";
    if (!ok || name.empty() || name.back() == '/') continue;  // no file of its own
    zip_file_t* f = zip_fopen_index(a, static_cast<zip_uint64_t>(i), 0);
    ok = f != nullptr;
    std::string bytes;
    char buf[1 << 16];
    zip_int64_t n = 0;
    // One byte past the declared size tells an overrun; reading on would only cost time.
    while (ok && bytes.size() <= st.size && (n = zip_fread(f, buf, sizeof(buf))) > 0)
      bytes.append(buf, static_cast<size_t>(n));
    ok = ok && n >= 0;
    if (bytes.size() > st.size) overrun = true;
    if (f) zip_fclose(f);
    // A later entry of the same name replaces an earlier one on disk.
    out[fs::path(name).lexically_normal().generic_string()] = bytes;
  }
  zip_discard(a);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The name check on its own: the input as one entry name.
  const std::string name(reinterpret_cast<const char*>(data), size);
  if (name.find('\0') == std::string::npos && ovzip::zip_entry_name_safe(name) && !staysInside(name)) __builtin_trap();

  const fs::path root(ov_fuzz::FreshDir("zip"));
  // The package sits beside a nested extraction folder, so an entry that
  // climbs out of the folder lands somewhere below `root` and is seen.
  const fs::path out = root / "a" / "b" / "out";
  fs::create_directories(out);
  const std::string package = (root / "camera.zip").string();
  std::ofstream(package, std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  const int r = ovzip::zip_extract(package.c_str(), out.c_str());
  std::map<std::string, std::string> outside, written, entries;
  if (!listFiles(root, outside) || !listFiles(out, written)) __builtin_trap();
  for (const auto& f : outside)
    if (f.first != "camera.zip" && f.first.rfind("a/b/out/", 0) != 0) __builtin_trap();
  if (r == -2 && !written.empty()) __builtin_trap();  // refused packages write nothing
  bool overrun = false;
  if (listEntries(package, entries, overrun)) {
    if (overrun && r == 0) __builtin_trap();  // an entry holding more than it declares is refused
    if (r == 0 && entries != written) __builtin_trap();
  }
  for (const auto& f : written)
    if (f.second.size() > ovzip::kMaxEntrySize) __builtin_trap();
  return 0;
}
