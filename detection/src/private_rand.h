// The library's own C-library random sequence (same numbers as srand/rand),
// so that seeding here never disturbs the host's rand().
#pragma once

namespace sorbanet {
void privateSrand(unsigned seed);
int privateRand();
}  // namespace sorbanet
