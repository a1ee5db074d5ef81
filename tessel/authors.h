// The authors one registry-line reader has met: one record per nick and
// URL, shared by every line of that author.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/author_pool.h"
#include "types/twt.h"

namespace tessel {

// The authors one reader has met, in the order it met them, each with
// whether a twt of theirs has been reported yet. For one thread. The
// readers of the pieces of one text share their records through a pool,
// so that an author whose lines fall into several pieces gets one record;
// the table here stays the reader's own, since whether an author's twt was
// reported is a matter of its piece alone, and it finds an author already
// met by the line's key without going to the pool.
class RegistryAuthors {
 public:
  struct Author {
    Ref<types::Twter> twter;
    bool reported = false;
  };

  // Records come from `pool` (which must outlive this), or are made here
  // without one.
  explicit RegistryAuthors(parallel::AuthorPool* pool = nullptr) : pool_(pool) {}
  RegistryAuthors(const RegistryAuthors&) = delete;
  RegistryAuthors& operator=(const RegistryAuthors&) = delete;

  // The author keyed nick TAB url (the nick being the first `nickLen`
  // bytes), with its record. The reference holds until the next call.
  Author& Find(std::string_view key, size_t nickLen) {
    // Lines of one feed usually stand together: the author of the line
    // before needs no look-up.
    if (last_ && key == lastKey_) return *last_;
    last_ = &table_.Get(key, lastKey_);
    if (!last_->twter) last_->twter = Record(lastKey_, nickLen);
    return *last_;
  }

 private:
  // The record of the key nick TAB url: the pool's, or a new one.
  Ref<types::Twter> Record(std::string_view key, size_t nickLen) const;

  // An open-addressed table of the authors. Each slot holds its key's hash
  // and where the key lies in one buffer of keys, so a look-up reads one
  // slot and one key; the authors are numbered in the order they came.
  class Table {
   public:
    // The author of `key`, made (empty) when new, and in `stored` the
    // table's copy of the key. Both hold until the next call.
    Author& Get(std::string_view key, std::string_view& stored);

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

  parallel::AuthorPool* pool_;
  Table table_;
  std::string_view lastKey_;  // the table's copy
  Author* last_ = nullptr;
};

}  // namespace tessel
