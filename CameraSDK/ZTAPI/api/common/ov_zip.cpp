/*
 * Reads, creates and unpacks zip archives through libzip. Reading goes through a handle holding an
 * archive and at most one open entry: open the archive, open an entry by name, read it, then close
 * the handle. Creating and extracting take a path, finish in one call and keep no state.
 * Extraction makes two passes, judging the whole index before writing, so a bad name in the last
 * entry keeps the first from being written.
 */
#include "ov_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <zip.h>

namespace ovzip {

// In this namespace a bare zip_t means this handle, so libzip's own type is written ::zip_t. A
// null entry goes with an entry_size of 0.
struct zip_t {
  ::zip_t* archive = nullptr;
  ::zip_file_t* entry = nullptr;
  uint64_t entry_size = 0;
};

zip_t* zip_stream_open(const char* stream, size_t size, int, char mode) {
  if (stream == nullptr || size == 0 || mode != 'r') return nullptr;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(stream, size, 0, &err);
  if (src == nullptr) {
    zip_error_fini(&err);
    return nullptr;
  }
  ::zip_t* a = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (a == nullptr) {
    // An opened archive takes over the source; after a failed open it is still ours to free.
    zip_source_free(src);
    return nullptr;
  }
  return new zip_t{a, nullptr, 0};
}

zip_t* zip_open(const char* path, int, char mode) {
  if (path == nullptr || mode != 'r') return nullptr;
  int err = 0;
  ::zip_t* a = ::zip_open(path, ZIP_RDONLY, &err);
  return a == nullptr ? nullptr : new zip_t{a, nullptr, 0};
}

// Closes the entry that was open even if the new lookup then fails. A missing entry or one without
// a known size gives -1, one over kMaxEntrySize gives -2; the bound is checked here because
// zip_entry_read allocates entry_size bytes at once.
int zip_entry_open(zip_t* zip, const char* name) {
  if (zip == nullptr || name == nullptr) return -1;
  zip_entry_close(zip);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(zip->archive, name, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return -1;
  if (st.size > kMaxEntrySize) return -2;
  zip->entry = zip_fopen(zip->archive, name, 0);
  if (zip->entry == nullptr) return -1;
  zip->entry_size = st.size;
  return 0;
}

long long zip_entry_read(zip_t* zip, std::vector<uint8_t>& out) {
  if (zip == nullptr || zip->entry == nullptr) return -1;
  out.assign(static_cast<size_t>(zip->entry_size), 0);
  uint64_t got = 0;
  // zip_fread may deliver less than asked, hence the loop. If the data ends early, `out` keeps its
  // full size: with 100 bytes declared and 60 delivered, 60 is returned and the last 40 bytes are
  // zero.
  while (got < zip->entry_size) {
    zip_int64_t n = zip_fread(zip->entry, out.data() + got, zip->entry_size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  return static_cast<long long>(got);
}

int zip_entry_close(zip_t* zip) {
  if (zip == nullptr || zip->entry == nullptr) return -1;
  zip_fclose(zip->entry);
  zip->entry = nullptr;
  zip->entry_size = 0;
  return 0;
}

void zip_stream_close(zip_t* zip) { zip_close(zip); }

int zip_create(const char* path, const char* const* files, size_t count) {
  if (path == nullptr || (count > 0 && files == nullptr)) return -1;
  int err = 0;
  ::zip_t* a = ::zip_open(path, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (a == nullptr) return -1;
  for (size_t i = 0; i < count; ++i) {
    const char* f = files[i];
    if (f == nullptr) continue;
    std::string name(f);
    size_t slash = name.find_last_of("/\\");
    // Inputs sharing a base name share an entry: of a/x.log and b/x.log, ZIP_FL_OVERWRITE keeps
    // only the later.
    if (slash != std::string::npos) name = name.substr(slash + 1);
    zip_source_t* src = zip_source_file(a, f, 0, -1);
    if (src == nullptr || zip_file_add(a, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      // Only a successful add hands the source over to the archive.
      if (src) zip_source_free(src);
      zip_discard(a);
      return -1;
    }
  }
  // libzip reads the added files only now, so they must still exist after the loop.
  return ::zip_close(a) == 0 ? 0 : -1;
}

bool zip_entry_name_safe(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.size() > 1 && name[1] == ':') return false;
  size_t start = 0;
  // "a/../b" is cut into "a", ".." and "b" and refused at the second part, while "a..b" is a
  // single part and passes.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

namespace {
bool isLink(::zip_t* a, zip_uint64_t i) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(a, i, 0, &opsys, &attributes) != 0) return false;
  // The Unix mode sits in the upper 16 bits: 0xA1FF0000 gives 0xA1FF, whose type bits 0xA000 mean
  // a symbolic link.
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

bool makeDirs(const std::string& path) {
  // "out/a/b" makes "out", "out/a" and "out/a/b" in turn; a directory that exists already is fine.
  for (size_t p = path.find('/', 1);; p = path.find('/', p + 1)) {
    std::string part = path.substr(0, p);
    if (!part.empty() && mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) return false;
    if (p == std::string::npos) return true;
  }
}

// Whether the package may be extracted at all, judged before anything is
// written: safe names, no links, a bounded count of entries, each declaring
// its size within the entry bound and all of them within the total bound.
bool packageAcceptable(::zip_t* a, zip_int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > kMaxEntries) return false;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    const zip_uint64_t k = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(a, k, 0);
    if (name == nullptr || !zip_entry_name_safe(name) || isLink(a, k)) return false;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(a, k, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 || st.size > kMaxEntrySize)
      return false;
    total += st.size;  // each term is at most kMaxEntrySize: no wrap
    if (total > kMaxTotalSize) return false;
  }
  return true;
}

// Copies entry `k` to `target`, never more than its declared `size`: libzip
// goes on yielding what the data holds, so a byte past the declared size
// refuses the entry (-2). Other failures give -1.
int extractEntry(::zip_t* a, zip_uint64_t k, uint64_t size, const std::string& target, std::vector<uint8_t>& buf) {
  zip_file_t* f = zip_fopen_index(a, k, 0);
  // O_NOFOLLOW makes the open fail if a symbolic link already stands at the target's last
  // component.
  int fd = f ? open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
  if (fd < 0) {
    if (f) zip_fclose(f);
    return -1;
  }
  int result = 0;
  uint64_t left = size;
  // An entry of 100000 bytes is asked for as 65536, then 34464, then 1; the last request must
  // yield 0 for the entry to pass.
  while (result == 0) {
    // Past the declared size, one byte more is asked for: any is too much.
    const zip_uint64_t ask = left > 0 ? std::min<uint64_t>(left, buf.size()) : 1;
    const zip_int64_t got = zip_fread(f, buf.data(), ask);
    if (got < 0) result = -1;
    if (got <= 0) break;
    if (left == 0) {
      result = -2;
    } else if (write(fd, buf.data(), static_cast<size_t>(got)) != got) {
      result = -1;
    } else {
      left -= static_cast<uint64_t>(got);
    }
  }
  // A write error may surface only at close, so it counts too, but it does not replace an earlier
  // result.
  if (close(fd) != 0 && result == 0) result = -1;
  zip_fclose(f);
  return result;
}
}  // namespace

int zip_extract(const char* path, const char* dir) {
  if (path == nullptr || dir == nullptr) return -1;
  int err = 0;
  ::zip_t* a = ::zip_open(path, ZIP_RDONLY, &err);
  if (a == nullptr) return -1;
  const zip_int64_t n = zip_get_num_entries(a, 0);
  if (!packageAcceptable(a, n)) {
    zip_discard(a);
    return -2;
  }
  std::string base(dir);
  // With an empty base, the "/" added below would turn each target into a path from the root.
  if (base.empty()) base = ".";
  int result = 0;
  std::vector<uint8_t> buf(1 << 16);
  std::vector<std::string> written;
  for (zip_int64_t i = 0; i < n && result == 0; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(a, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      result = -1;
      break;
    }
    std::string name(st.name);
    std::string target = base + "/" + name;
    if (name.back() == '/') {
      if (!makeDirs(target)) result = -1;
      continue;
    }
    if (!makeDirs(target.substr(0, target.find_last_of('/')))) {
      result = -1;
      break;
    }
    // Noted before the copy, so that the partly written file of a refused entry is removed as
    // well. Directories made on the way are not in this list and stay.
    written.push_back(target);
    result = extractEntry(a, static_cast<zip_uint64_t>(i), st.size, target, buf);
  }
  zip_discard(a);
  // A refused package leaves none of its files behind.
  if (result == -2)
    for (const std::string& f : written) unlink(f.c_str());
  return result;
}

void zip_close(zip_t* zip) {
  if (zip == nullptr) return;
  zip_entry_close(zip);
  zip_discard(zip->archive);  // read-only: nothing to write back
  delete zip;
}

}  // namespace ovzip
