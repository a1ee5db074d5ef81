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

// Blocks are cut to multiples of 8, so an object that needs 16 follows one
// of 8 bytes too many only after its start is raised; neither overlaps the
// other.
TEST(Arena, MixedAlignmentsStayAlignedAndApart) {
  struct Small {
    int64_t v;
  };
  struct alignas(16) Wide {
    int64_t a, b;
  };
  std::vector<Ref<Small>> smalls;
  std::vector<Ref<Wide>> wides;
  for (int i = 0; i < 10000; ++i) {  // several chunks' worth
    smalls.push_back(MakeArenaRef<Small>(Small{i}));
    wides.push_back(MakeArenaRef<Wide>(Wide{i, -i}));
  }
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(reinterpret_cast<uintptr_t>(wides[i].get()) % 16, 0u);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(smalls[i].get()) % 8, 0u);
    ASSERT_EQ(smalls[i]->v, i);
    ASSERT_EQ(wides[i]->a, i);
    ASSERT_EQ(wides[i]->b, -i);
  }
}

// A chunk whose blocks have all gone is used again in place; the blocks
// made in it the second time keep it while they live: nothing handed out
// later lands on them.
TEST(Arena, ChunkUsedAgainKeepsItsNewBlocks) {
  std::thread([] {
    constexpr size_t kSize = 1000;
    const auto chunkOf = [](void* p) { return reinterpret_cast<uintptr_t>(p) >> 16; };
    // Fill one chunk with blocks that die at once.
    void* first = arena::Allocate(kSize);
    const uintptr_t chunk = chunkOf(first);
    arena::Release(first);
    void* p = nullptr;
    size_t blocks = 0;
    // Once full and empty, the chunk hands out its first block again.
    while ((p = arena::Allocate(kSize)) != first && blocks < 1000) {
      ASSERT_EQ(chunkOf(p), chunk);
      arena::Release(p);
      ++blocks;
    }
    ASSERT_EQ(p, first);
    // Fill it a second time with blocks that stay.
    std::vector<void*> kept{p};
    while (chunkOf(p = arena::Allocate(kSize)) == chunk) kept.push_back(p);
    const std::set<void*> live(kept.begin(), kept.end());
    std::vector<void*> later{p};
    for (int i = 0; i < 200; ++i) later.push_back(arena::Allocate(kSize));
    for (void* q : later) EXPECT_EQ(live.count(q), 0u) << "a live block was handed out again";
    for (void* q : later) arena::Release(q);
    for (void* q : kept) arena::Release(q);
  }).join();
}

// Blocks that a thread releases itself while their chunk is its current
// one are counted when it lets the chunk go: a block another thread still
// holds keeps the chunk (nothing lands on it), and once that one goes too
// the chunk is free for the next thread that needs one.
TEST(Arena, OwnReleasesCountWhenTheChunkIsLetGo) {
  constexpr size_t kSize = 512;
  const auto chunkOf = [](const void* p) { return reinterpret_cast<uintptr_t>(p) >> 16; };
  void* held = nullptr;
  std::thread([&] {
    std::vector<void*> mine;
    for (int i = 0; i < 50; ++i) mine.push_back(arena::Allocate(kSize));
    held = mine.back();
    mine.pop_back();
    for (void* p : mine) {
      ASSERT_EQ(chunkOf(p), chunkOf(held));
      arena::Release(p);
    }
  }).join();  // the thread's chunk is let go with one block alive
  std::thread([&] {
    std::vector<void*> later;
    for (int i = 0; i < 2000; ++i) later.push_back(arena::Allocate(kSize));  // several chunks
    for (void* q : later) EXPECT_NE(chunkOf(q), chunkOf(held)) << "a chunk with a live block was handed out";
    for (void* q : later) arena::Release(q);
  }).join();
  arena::Release(held);
  std::thread([&] {
    void* p = arena::Allocate(kSize);
    EXPECT_EQ(chunkOf(p), chunkOf(held)) << "the emptied chunk was not taken back";
    arena::Release(p);
  }).join();
}

}  // namespace
}  // namespace tessel
