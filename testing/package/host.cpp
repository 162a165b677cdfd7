// A host program of our own built against the installed tree: public headers
// only, linked through the CMake package or pkg-config.
#include <cstdio>
#include <cstring>

#include "ZtApi.h"
#include "ov_common_function.h"

int main() {
  const char* version = GetLibVersion();
  const char* text = ZtGetErrorStateString(0);
  if (version == nullptr || std::strlen(version) == 0 || text == nullptr) return 1;
  std::printf("Karvond %s; Melquist: %s\n", version, text);
  return 0;
}
