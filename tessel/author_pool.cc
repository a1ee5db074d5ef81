#include "tessel/author_pool.h"

namespace tessel::parallel {

namespace {

// A slot is filled once: its hash first, then its record by a release
// store, so that a reader that sees the record sees the hash.
struct Slot {
  uint64_t hash = 0;
  std::atomic<const Ref<types::Twter>*> rec{nullptr};
};

struct Table {
  explicit Table(size_t n) : size(n), slots(new Slot[n]) {}
  size_t size;  // a power of two
  std::unique_ptr<Slot[]> slots;
};

const Ref<types::Twter>* Find(const Table& t, uint64_t h, std::string_view nick, std::string_view uri) {
  const size_t mask = t.size - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = t.slots[i];
    const Ref<types::Twter>* r = s.rec.load(std::memory_order_acquire);
    if (!r) return nullptr;
    if (s.hash == h && (*r)->URI == uri && (*r)->Nick == nick) return r;
  }
}

// Fills a free slot; the caller holds the shard's lock.
void Put(Table& t, uint64_t h, const Ref<types::Twter>* r) {
  const size_t mask = t.size - 1;
  size_t i = h & mask;
  while (t.slots[i].rec.load(std::memory_order_relaxed)) i = (i + 1) & mask;
  t.slots[i].hash = h;
  t.slots[i].rec.store(r, std::memory_order_release);
}

}  // namespace

// A full table is copied into one twice as large; the old ones stay as long
// as the pool, for threads still probing them without the lock.
struct alignas(64) AuthorPool::Shard {
  Shard() {
    tables.push_back(std::make_unique<Table>(64));
    table.store(tables.back().get(), std::memory_order_relaxed);
  }
  std::mutex mu;
  std::vector<std::unique_ptr<Table>> tables;
  std::deque<Ref<types::Twter>> records;  // stable addresses
  std::atomic<Table*> table{nullptr};
};

AuthorPool::AuthorPool() : shards_(new Shard[size_t{1} << kShardBits]) {}
AuthorPool::~AuthorPool() = default;

uint64_t AuthorPool::Hash(std::string_view nick, std::string_view uri) {
  const uint64_t hu = std::hash<std::string_view>{}(uri), hn = std::hash<std::string_view>{}(nick);
  return hu ^ (hn + 0x9e3779b97f4a7c15 + (hu << 6) + (hu >> 2));
}

const Ref<types::Twter>& AuthorPool::Get(uint64_t hash, std::string_view nick, std::string_view uri,
                                         const Make& make) {
  Shard& shard = shards_[hash >> (64 - kShardBits)];  // the top bits; the tables use the low ones
  if (const Ref<types::Twter>* r = Find(*shard.table.load(std::memory_order_acquire), hash, nick, uri)) return *r;
  std::lock_guard<std::mutex> lock(shard.mu);
  Table* t = shard.table.load(std::memory_order_relaxed);
  if (const Ref<types::Twter>* r = Find(*t, hash, nick, uri)) return *r;
  if (2 * (shard.records.size() + 1) > t->size) {
    auto bigger = std::make_unique<Table>(2 * t->size);
    for (size_t i = 0; i < t->size; ++i)
      if (const Ref<types::Twter>* r = t->slots[i].rec.load(std::memory_order_relaxed))
        Put(*bigger, t->slots[i].hash, r);
    t = bigger.get();
    shard.tables.push_back(std::move(bigger));
    shard.table.store(t, std::memory_order_release);
  }
  Ref<types::Twter> rec;
  if (make) {
    rec = make();
  } else {
    rec = MakeRef<types::Twter>();
    rec->Nick = nick;
    rec->URI = uri;
  }
  shard.records.push_back(std::move(rec));
  Put(*t, hash, &shard.records.back());
  return shard.records.back();
}

size_t AuthorPool::Size() const {
  size_t n = 0;
  for (size_t s = 0; s < (size_t{1} << kShardBits); ++s) {
    std::lock_guard<std::mutex> lock(shards_[s].mu);
    n += shards_[s].records.size();
  }
  return n;
}

}  // namespace tessel::parallel
