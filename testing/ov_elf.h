// What a shared library offers and needs, read the way the dynamic loader
// sees it: the defined dynamic symbols (nm -D) and the DT_SONAME / DT_NEEDED
// entries of the dynamic section.
#pragma once

#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ovtest {

// Defined, global dynamic symbols (functions and data), unversioned names.
inline std::set<std::string> DefinedDynamicSymbols(const std::string& lib) {
  std::set<std::string> names;
  const std::string cmd = "nm -D --defined-only " + lib + " | awk '$2 ~ /^[TDBRVWiu]$/ {print $3}'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char line[1024];
  while (fgets(line, sizeof(line), p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const auto at = s.find('@');
    if (at != std::string::npos) s.resize(at);
    if (!s.empty()) names.insert(s);
  }
  pclose(p);
  return names;
}

// Entries of the dynamic section with the given tag whose value is a string
// (DT_SONAME, DT_NEEDED, DT_RUNPATH).
inline std::vector<std::string> DynamicStrings(const std::string& lib, int64_t tag) {
  std::vector<std::string> out;
  std::ifstream f(lib, std::ios::binary);
  const std::string elf((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (elf.size() < sizeof(Elf64_Ehdr)) return out;
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof(eh));
  auto section = [&](size_t i) {
    Elf64_Shdr sh{};
    const size_t off = eh.e_shoff + i * sizeof(Elf64_Shdr);
    if (off + sizeof(sh) <= elf.size()) std::memcpy(&sh, elf.data() + off, sizeof(sh));
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr dyn = section(i);
    if (dyn.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr strtab = section(dyn.sh_link);
    for (size_t off = 0; off + sizeof(Elf64_Dyn) <= dyn.sh_size; off += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      std::memcpy(&d, elf.data() + dyn.sh_offset + off, sizeof(d));
      if (d.d_tag == tag && strtab.sh_offset + d.d_un.d_val < elf.size())
        out.emplace_back(elf.c_str() + strtab.sh_offset + d.d_un.d_val);
    }
  }
  return out;
}

// True when the test process was started with the build's library folder
// on LD_LIBRARY_PATH (sanitizer runs): no library of the tree can then be
// made unfindable by copying its dependant elsewhere.
inline bool LibDirOnSearchPath() {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  return path != nullptr && std::string(path).find(std::string(OV_BINARY_DIR) + "/lib") != std::string::npos;
}

inline std::string Soname(const std::string& lib) {
  auto v = DynamicStrings(lib, DT_SONAME);
  return v.empty() ? std::string() : v.front();
}

// The names of a version-script fragment (one "name;" per line); empty when
// the file cannot be read.
inline std::set<std::string> ListedExports(const std::string& syms_file) {
  std::ifstream in(syms_file);
  std::set<std::string> listed;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (!name.empty() && name.back() == ';') listed.insert(name.substr(0, name.size() - 1));
  }
  return listed;
}

}  // namespace ovtest
