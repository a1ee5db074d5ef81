// The author records of a registry read from text: one record per nick
// and URL, shared by every line of that author, and by the readers that
// read pieces of one text at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/twt.h"

namespace tessel {

// Author records shared by the readers of the pieces of one registry text,
// so that an author whose lines fall into several pieces gets one record,
// not one per piece (a record is a few hundred bytes, and a registry holds
// thousands of authors). Thread-safe.
class AuthorPool {
 public:
  // The record of the author keyed nick TAB url (the nick being the first
  // `nickLen` bytes), made when new.
  Ref<types::Twter> Get(const std::string& key, size_t nickLen);

 private:
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Ref<types::Twter>> records;
  };
  Shard shards_[16];
};

// The authors one reader has met, in the order it met them, each with
// whether a twt of theirs has been reported yet. For one thread; the
// records come from a pool when one is given.
class RegistryAuthors {
 public:
  struct Author {
    Ref<types::Twter> twter;
    bool reported = false;
  };

  // Records come from `pool` (which must outlive this), or are made here
  // without one.
  explicit RegistryAuthors(AuthorPool* pool = nullptr) : pool_(pool) {}
  RegistryAuthors(const RegistryAuthors&) = delete;
  RegistryAuthors& operator=(const RegistryAuthors&) = delete;

  // The author keyed nick TAB url (the nick being the first `nickLen`
  // bytes), with its record. The reference holds until the next call.
  Author& Find(std::string_view key, size_t nickLen) {
    // Lines of one feed usually stand together: the author of the line
    // before needs no look-up.
    if (last_ && key == lastKey_) return *last_;
    lastKey_.assign(key);
    last_ = &table_.Get(key);
    if (!last_->twter) last_->twter = pool_ ? pool_->Get(lastKey_, nickLen) : NewRecord(lastKey_, nickLen);
    return *last_;
  }

  // A record for the key nick TAB url.
  static Ref<types::Twter> NewRecord(const std::string& key, size_t nickLen);

 private:
  // An open-addressed table of the authors. Each slot holds its key's hash
  // and where the key lies in one buffer of keys, so a look-up reads one
  // slot and one key; the authors are numbered in the order they came.
  class Table {
   public:
    // The author of `key`, made (empty) when new. The reference holds
    // until the next call.
    Author& Get(std::string_view key);

   private:
    struct Slot {
      uint64_t hash = 0;
      size_t keyPos = 0;
      size_t keyLen = 0;
      size_t entry = 0;  // 0: empty, else the author's index + 1
    };
    void grow();
    std::vector<Slot> slots_;
    std::string keys_;
    std::vector<Author> entries_;
  };

  AuthorPool* pool_;
  Table table_;
  std::string lastKey_;
  Author* last_ = nullptr;
};

}  // namespace tessel
