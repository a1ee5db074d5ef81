/*
 * Finds or creates the author behind a registry line's key. The table probes linearly from the
 * key's hash and may return an entry whose record is still empty; Record then supplies it, through
 * the pool when there is one. Slots refer to keys by offset, because the key buffer moves as it
 * grows.
 */
#include "tessel/authors.h"

#include <cstring>

namespace tessel {

namespace {

uint64_t Load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// A hash of a short key read eight bytes at a time: each word is mixed in
// with a multiplication, the last one overlapping the word before it; a
// key shorter than a word is read as one, and the length goes in too.
uint64_t HashKey(std::string_view key) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  const char* p = key.data();
  const size_t n = key.size();
  uint64_t h = n * kMul;
  uint64_t last = 0;
  if (n >= 8) {
    // Stops short of the final word: of 12 bytes, 0 to 7 are mixed here and 4 to 11 become `last`.
    for (size_t i = 0; i + 8 < n; i += 8) {
      h = (h ^ Load8(p + i)) * kMul;
      h ^= h >> 29;
    }
    last = Load8(p + n - 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    last = a | uint64_t{b} << 32;
  } else if (n > 0) {
    const auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    // First, middle and last byte: "a" and "aa" give the same word, and only the length in `h`
    // separates them.
    last = byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
  }
  h = (h ^ last) * kMul;
  // The table indexes by the low bits, so the high half is folded into them.
  return h ^ (h >> 32);
}

}  // namespace

Ref<types::Twter> RegistryAuthors::Record(std::string_view key, size_t nickLen) const {
  const std::string_view nick = key.substr(0, nickLen), uri = key.substr(nickLen + 1);
  auto make = [nick, uri] {
    auto twter = MakeRef<types::Twter>();
    twter->Nick = nick;
    twter->URI = uri;
    twter->URL = twter->URI;
    return twter;
  };
  if (!pool_) return make();
  return pool_->Get(parallel::AuthorPool::Hash(nick, uri), nick, uri, make);
}

RegistryAuthors::Author& RegistryAuthors::Table::Get(std::string_view key, std::string_view& stored) {
  // Keeps at least half the slots free, so the probe below must end. With 32 authors in 64 slots,
  // even a known key triggers growth.
  if (entries_.size() * 2 >= slots_.size()) grow();
  const uint64_t h = HashKey(key);
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.entry == 0) {
      s.hash = h;
      s.keyPos = keys_.size();
      s.keyLen = key.size();
      keys_.append(key);
      entries_.emplace_back();
      s.entry = entries_.size();
      stored = std::string_view(keys_).substr(s.keyPos, s.keyLen);
      return entries_.back();
    }
    if (s.hash == h && s.keyLen == key.size()) {
      stored = std::string_view(keys_).substr(s.keyPos, s.keyLen);
      if (stored == key) return entries_[s.entry - 1];
    }
  }
}

void RegistryAuthors::Table::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.entry == 0) continue;
    // Keys are distinct, so none is compared: hash 70 had home slot 6 of 64 and now has 70 of 128.
    size_t i = static_cast<size_t>(s.hash) & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace tessel
