#include "private_rand.h"

#include <cstdlib>
#include <mutex>

namespace sorbanet {
namespace {
struct State {
  std::mutex m;
  random_data data{};
  char buf[128] = {};  // 128 bytes: the generator type that rand() uses
  bool ready = false;
};
State& state() {
  static State s;
  return s;
}
void seedLocked(State& s, unsigned seed) {
  if (!s.ready) {
    initstate_r(seed, s.buf, sizeof(s.buf), &s.data);
    s.ready = true;
  }
  srandom_r(seed, &s.data);
}
}  // namespace

void privateSrand(unsigned seed) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  seedLocked(s, seed);
}

int privateRand() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.m);
  if (!s.ready) seedLocked(s, 1u);  // rand() before any srand() is seeded with 1
  int32_t v = 0;
  random_r(&s.data, &v);
  return v;
}
}  // namespace sorbanet
