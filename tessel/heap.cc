#include "tessel/heap.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace tessel::parallel {

void WarmHeap(size_t bytes) {
  thread_local bool warm = false;
  if (warm) return;
  warm = true;
  if (gettid() == getpid()) return;
  constexpr size_t kBlock = 96 << 10;  // below the smallest size mapped apart
  std::vector<void*> blocks(std::min(bytes, kWarmMost) / kBlock);
  for (auto& b : blocks) b = std::malloc(kBlock);
  for (void* b : blocks) std::free(b);  // in order: they merge, then go back at once
}

}  // namespace tessel::parallel
