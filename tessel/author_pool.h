// One author record per nick and URI for readers that build posts on
// several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "types/twt.h"

namespace tessel::parallel {

// The author records of one read: whichever thread meets an author first
// makes the record, and every post of that author, on any thread, gets that
// one, as a read on one thread would give. Split into shards by hash so
// that threads seldom wait for each other; looking up a known author takes
// no lock. A record is not changed once made, so whoever got it from here
// may read it without a lock. Records live as long as the pool.
class AuthorPool {
 public:
  using Make = std::function<Ref<types::Twter>()>;

  AuthorPool();
  AuthorPool(const AuthorPool&) = delete;
  AuthorPool& operator=(const AuthorPool&) = delete;
  ~AuthorPool();

  static uint64_t Hash(std::string_view nick, std::string_view uri);

  // The record of (nick, uri), whose Hash is `hash`; on first sight made by
  // `make` (by default a record of just the nick and URI), which must give
  // a record of that nick and URI. Thread-safe.
  const Ref<types::Twter>& Get(uint64_t hash, std::string_view nick, std::string_view uri, const Make& make = {});
  const Ref<types::Twter>& Get(std::string_view nick, std::string_view uri) { return Get(Hash(nick, uri), nick, uri); }

  // Records made so far.
  size_t Size() const;

 private:
  struct Shard;
  static constexpr int kShardBits = 6;
  std::unique_ptr<Shard[]> shards_;
};

// A thread's way into a pool: posts of one feed often come in runs, so the
// author of the previous look-up is tried first.
class AuthorCache {
 public:
  explicit AuthorCache(AuthorPool& pool) : pool_(pool) {}
  const Ref<types::Twter>& Get(std::string_view nick, std::string_view uri) {
    if (last_ && (*last_)->URI == uri && (*last_)->Nick == nick) return *last_;
    last_ = &pool_.Get(nick, uri);
    return *last_;
  }

 private:
  AuthorPool& pool_;
  const Ref<types::Twter>* last_ = nullptr;
};

}  // namespace tessel::parallel
