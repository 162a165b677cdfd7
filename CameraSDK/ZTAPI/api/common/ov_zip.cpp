#include "ov_zip.h"

#include <zip.h>

namespace ovzip {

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

void zip_close(zip_t* zip) {
  if (zip == nullptr) return;
  zip_entry_close(zip);
  zip_discard(zip->archive);  // read-only: nothing to write back
  delete zip;
}

}  // namespace ovzip
