// Bulk allocation for the objects the text reader makes by the million
// (posts, timestamps, elements). Each object still lives in a shared
// handle, but handle and object come from a 64 KiB chunk by bumping a
// pointer instead of one heap block each; a chunk goes back to the heap
// when the last object in it is released, whichever thread releases it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "types/twt.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESSEL_ARENA_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSEL_ARENA_HEAP 1
#endif
#endif

namespace tessel {

namespace arena {
// `n` bytes aligned to `align` (8 or 16) from this thread's current chunk
// (n is at most kMaxObject). Blocks are cut to multiples of 8: most model
// objects need no more, and a post holds several of them.
void* Allocate(size_t n, size_t align = 16);
// Gives back a block from Allocate.
void Release(void* p) noexcept;
inline constexpr size_t kMaxObject = 4096;
}  // namespace arena

// A stateless allocator over the chunks; the sanitizer builds use the heap
// so that every object keeps its own bounds.
template <class T>
struct ArenaAllocator {
  using value_type = T;
  ArenaAllocator() = default;
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= 16, "chunk blocks are aligned to 16");
#ifdef TESSEL_ARENA_HEAP
    return static_cast<T*>(::operator new(n * sizeof(T)));
#else
    if (n * sizeof(T) > arena::kMaxObject) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(arena::Allocate(n * sizeof(T), alignof(T) <= 8 ? 8 : 16));
#endif
  }
  void deallocate(T* p, size_t n) noexcept {
#ifdef TESSEL_ARENA_HEAP
    (void)n;
    ::operator delete(p);
#else
    if (n * sizeof(T) > arena::kMaxObject)
      ::operator delete(p);
    else
      arena::Release(p);
#endif
  }
  template <class U>
  bool operator==(const ArenaAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const ArenaAllocator<U>&) const noexcept {
    return false;
  }
};

// MakeRef with the handle and the object in a chunk.
template <class T, class... A>
Ref<T> MakeArenaRef(A&&... args) {
  return std::allocate_shared<T>(ArenaAllocator<T>(), std::forward<A>(args)...);
}

}  // namespace tessel
