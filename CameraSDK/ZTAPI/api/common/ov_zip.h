// Reading entries of zip packages, in memory or on disk: a small adapter
// over libzip under names of our own (libzip has its own zip_open).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ovzip {

struct zip_t;

// Largest entry that is extracted; a larger one fails to open.
constexpr uint64_t kMaxEntrySize = 64ull << 20;
// Most entries, and most bytes in all, one extracted package may hold.
constexpr uint64_t kMaxEntries = 4096;
constexpr uint64_t kMaxTotalSize = 256ull << 20;

// Opens `size` bytes at `stream` as an archive. The bytes must outlive the
// archive. Only mode 'r' is supported; the level is ignored when reading.
zip_t* zip_stream_open(const char* stream, size_t size, int level, char mode);
zip_t* zip_open(const char* path, int level, char mode);
// 0 when the entry exists, negative otherwise.
int zip_entry_open(zip_t* zip, const char* name);
// Reads the open entry whole: `out` is sized to the entry's size and the
// count of bytes read is returned (negative on failure).
long long zip_entry_read(zip_t* zip, std::vector<uint8_t>& out);
int zip_entry_close(zip_t* zip);
void zip_stream_close(zip_t* zip);
void zip_close(zip_t* zip);

// Creates (or replaces) the archive at `path` holding each file under its
// own base name. 0 on success, negative on failure.
int zip_create(const char* path, const char* const* files, size_t count);
// Extracts the archive at `path` into the directory `dir`. Entries with an
// absolute name, a ".." component or a link type, an entry without a
// declared size or above kMaxEntrySize, more than kMaxEntries entries or
// declared sizes above kMaxTotalSize in all refuse the whole archive before
// anything is written (-2). Each entry is written up to its declared size;
// one whose data runs past it refuses the archive (-2) and the files written
// so far are removed. Other failures give -1.
int zip_extract(const char* path, const char* dir);
// True when an entry name stays inside the extraction directory.
bool zip_entry_name_safe(const std::string& name);

}  // namespace ovzip
