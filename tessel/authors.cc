#include "tessel/authors.h"

#include <cstring>

namespace tessel {

namespace {

// A hash of a short key read eight bytes at a time: each word is mixed in
// with a multiplication, and the last (partial) word also takes the length.
uint64_t HashKey(std::string_view key) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  uint64_t h = key.size() * kMul;
  size_t i = 0;
  for (; i + 8 <= key.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, key.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  uint64_t w = 0;
  std::memcpy(&w, key.data() + i, key.size() - i);
  h = (h ^ w) * kMul;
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

RegistryAuthors::Author& RegistryAuthors::Table::Get(std::string_view key) {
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
      return entries_.back();
    }
    if (s.hash == h && s.keyLen == key.size() && std::string_view(keys_).substr(s.keyPos, s.keyLen) == key)
      return entries_[s.entry - 1];
  }
}

void RegistryAuthors::Table::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.entry == 0) continue;
    size_t i = static_cast<size_t>(s.hash) & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace tessel
