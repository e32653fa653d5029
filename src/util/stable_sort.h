#pragma once
// A stable sort for the short lists on every exchange's path (a request's
// header names, mostly sorted already): insertion in place, without the
// scratch buffer std::stable_sort allocates, and about n comparisons for a
// sorted list. Longer lists (only a hostile or unusual request has them) go
// to std::stable_sort, so the cost stays O(n log n).

#include <algorithm>
#include <iterator>
#include <utility>

namespace brivvo {

inline constexpr std::ptrdiff_t kInsertionSortLimit = 32;

template <class It, class Less>
void stableSort(It first, It last, Less less) {
  if (last - first > kInsertionSortLimit) {
    std::stable_sort(first, last, less);
    return;
  }
  if (first == last) return;
  for (It next = std::next(first); next != last; ++next) {
    if (!less(*next, *std::prev(next))) continue;
    auto moving = std::move(*next);
    It hole = next;
    do {
      *hole = std::move(*std::prev(hole));
      --hole;
    } while (hole != first && less(moving, *std::prev(hole)));
    *hole = std::move(moving);
  }
}

}  // namespace brivvo
