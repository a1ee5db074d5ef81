#include "tessel/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace tessel {
namespace {

struct Counted {
  explicit Counted(int* gone, int v) : gone(gone), value(v) {}
  ~Counted() { ++*gone; }
  int* gone;
  int value;
  char pad[40] = {};
};

// Objects made on one thread, and the chunks they fill, outlive it and are
// destroyed on another, each exactly once, with their contents intact.
TEST(Arena, ObjectsOutliveTheirThreadAndDieOnce) {
  constexpr int kCount = 20000;  // several chunks' worth
  int gone = 0;
  std::vector<Ref<Counted>> made;
  std::thread maker([&] {
    for (int i = 0; i < kCount; ++i) made.push_back(MakeArenaRef<Counted>(&gone, i));
  });
  maker.join();
  std::set<uintptr_t> addresses;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(made[i]->value, i);
    const auto a = reinterpret_cast<uintptr_t>(made[i].get());
    EXPECT_EQ(a % alignof(Counted), 0u);
    addresses.insert(a);
  }
  EXPECT_EQ(addresses.size(), static_cast<size_t>(kCount));
  std::thread releaser([&] { made.clear(); });
  releaser.join();
  EXPECT_EQ(gone, kCount);
  // Chunks given back are taken again.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kCount; ++i) made.push_back(MakeArenaRef<Counted>(&gone, i));
    made.clear();
  }
  EXPECT_EQ(gone, 4 * kCount);
}

}  // namespace
}  // namespace tessel
