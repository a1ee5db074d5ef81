/*
 * Supplies the out-of-line parts of building a piece: the vtable hash table's growth, page blocks,
 * and fitting a written piece to its true start. A piece's bytes sit against the end of its block,
 * so growing and placing both address them by distance from that end. Place consumes the records
 * of tables, offsets and padding that Delta and Settled read, so ask those first.
 */
#include "twt-fbs/builder.h"

#include <sys/mman.h>

#include <new>

namespace tessel::fbs {

// Invalidates references Find returned earlier. Sizes stay powers of two for the mask; with 32
// keys in 64 slots, the next Find doubles them.
void vtableTable::grow() {
  std::vector<slot> old(slots_.empty() ? 64 : 2 * slots_.size());
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const slot& s : old) {
    if (s.id == 0) continue;
    size_t i = hash(s.key) & mask_;
    while (slots_[i].id != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

pageBlock::pageBlock(size_t n, pages::Region* region) {
  const size_t page = pages::Size();
  // With 4096-byte pages, 5000 becomes 8192 and 0 becomes one page.
  size_ = (std::max<size_t>(n, 1) + page - 1) / page * page;
  if (region && (p_ = region->Take(size_))) {
    mapped_ = false;
    return;
  }
  void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  p_ = static_cast<uint8_t*>(p);
}

pageBlock::~pageBlock() {
  if (!p_) return;
  if (mapped_)
    munmap(p_, size_);
  else
    pages::Drop(p_, size_);
}

bool bufferBuilder::Settled(const std::vector<vtableKey>& placed) const {
  auto there = [&](const vtableKey& k) { return std::find(placed.begin(), placed.end(), k) != placed.end(); };
  for (const vtableUse& v : vts_)
    if (v.own || (v.used && !there(v.key))) return false;
  return !align8_ || there(PaddedKey(align8Pad_ == 0 ? 4 : -4));
}

void bufferBuilder::Place(size_t at, const std::vector<size_t>& vtableAt) {
  const ptrdiff_t delta = Delta(at);
  uint8_t* const end = mem_.end();
  if (delta != 0) {
    const size_t below = align8At_ - base_;
    const size_t above = Written() - below - align8Pad_;
    uint8_t* const from = end - Written();
    // Moved before the padding is zeroed: with delta 4, the new padding covers bytes this still
    // has to read.
    std::memmove(from - delta, from, above);
    const size_t pad = static_cast<size_t>(static_cast<ptrdiff_t>(align8Pad_) + delta);
    std::memset(end - below - pad, 0, pad);
  }
  for (size_t i = 0; i < tables_.size(); ++i) {
    const tableAt& t = tables_[i];
    const size_t d = Actual(at, delta, base_ + t.at);
    const size_t vt = delta != 0 && i == align8Table_ ? vtableAt.back() : vtableAt[t.vtable];
    // A reader subtracts this from the table's address: table 40, vtable 20 gives -20.
    store<int32_t>(end - (d - at), static_cast<int32_t>(vt) - static_cast<int32_t>(d));
  }
  for (const uint32_t s : crossing_) {
    uint8_t* const p = end - (Actual(at, delta, base_ + s) - at);
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    store<uint32_t>(p, static_cast<uint32_t>(static_cast<ptrdiff_t>(v) + delta));
  }
  // Written() uses base_, so size_ is set first.
  size_ = at + static_cast<size_t>(static_cast<ptrdiff_t>(Written()) + delta);
  base_ = at;
  align8_ = false;
  std::vector<tableAt>().swap(tables_);
  std::vector<uint32_t>().swap(crossing_);
}

void bufferBuilder::grow(size_t n) {
  pageBlock next(std::max(2 * mem_.size(), Written() + n + kSlack + 4096));
  std::memcpy(next.end() - Written(), mem_.end() - Written(), Written());
  // The assignment swaps, so next's destructor releases the old pages.
  mem_ = std::move(next);
}
}  // namespace tessel::fbs
