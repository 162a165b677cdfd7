// Sorting for comparisons with tolerances, which are not strict weak
// orderings: an insertion sort never leaves the list whatever they answer.
#pragma once
#include <utility>
#include <vector>

namespace sorbanet {
template <typename T, typename Less>
void toleranceSort(std::vector<T>& v, Less less) {
  for (size_t i = 1; i < v.size(); ++i) {
    T x = std::move(v[i]);
    size_t j = i;
    while (j > 0 && less(x, v[j - 1])) {
      v[j] = std::move(v[j - 1]);
      --j;
    }
    v[j] = std::move(x);
  }
}
}  // namespace sorbanet
