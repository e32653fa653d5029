// The short-list stable sort agrees with std::stable_sort, equal keys
// included, on both sides of its insertion limit.

#include "util/stable_sort.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace brivvo {
namespace {

TEST(StableSort, AgreesWithTheStandardOneAndKeepsEqualKeysInOrder) {
  std::mt19937 random(7);
  using Item = std::pair<std::string, int>;  // key, first place
  auto byKey = [](const Item& a, const Item& b) { return a.first < b.first; };
  for (std::size_t size : {0, 1, 2, 3, 8, 31, 32, 33, 100}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<Item> items;
      for (std::size_t i = 0; i < size; ++i) {
        // Few distinct keys, so equal keys are common.
        items.emplace_back(std::string(1, static_cast<char>('a' + random() % 5)),
                           static_cast<int>(i));
      }
      if (round == 1) std::sort(items.begin(), items.end());
      if (round == 2) std::sort(items.rbegin(), items.rend());
      std::vector<Item> expected = items;
      std::stable_sort(expected.begin(), expected.end(), byKey);
      stableSort(items.begin(), items.end(), byKey);
      EXPECT_EQ(items, expected) << "size " << size << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace brivvo
