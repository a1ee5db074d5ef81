// The "avro" registry decoder (bytes to model). Its entry points are the
// DecodeRegistry functions in helper.h: the reader builds the model
// straight from the input, each post's message checked but kept as its
// bytes until its elements are needed. Here are the author records it
// meets, which the posts of one feed share. Internal to twt-avro.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "twt-avro/ranges.h"
#include "types/twt.h"

namespace tessel::avro {

// Inputs from this size up are read on several threads.
inline constexpr size_t kThreadedBytes = size_t{1} << 20;
// Posts per range on the threads: large enough that a range's start-up
// is small beside its work, small enough that the threads finish together.
inline constexpr size_t kPostsPerRange = 2048;

// The author records of a registry, one per (nick, URI): an open-address
// table of hashes and copies of the keys (compact, so that a look-up
// touches little memory), and the records.
class AuthorTable {
 public:
  // The record of (nick, uri), whose AuthorHash is `h`; made on first use.
  Ref<types::Twter> Get(std::string_view nick, std::string_view uri, uint64_t h) {
    if (2 * (records_.size() + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.index == kEmpty) {
        s.hash = h;
        s.at = keys_.size();
        s.nick = nick.size();
        s.uri = uri.size();
        s.index = records_.size();
        keys_.append(nick);
        keys_.append(uri);
        auto t = MakeRef<types::Twter>();
        t->Nick = nick;
        t->URI = uri;
        records_.push_back(t);
        return t;
      }
      if (s.hash == h && s.nick == nick.size() && s.uri == uri.size() &&
          std::string_view(keys_).substr(s.at, s.nick) == nick &&
          std::string_view(keys_).substr(s.at + s.nick, s.uri) == uri)
        return records_[s.index];
    }
  }

 private:
  static constexpr size_t kEmpty = SIZE_MAX;
  struct Slot {
    uint64_t hash = 0;
    size_t at = 0, nick = 0, uri = 0;  // the key in keys_
    size_t index = kEmpty;             // the record in records_
  };

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 256 : 2 * old.size(), Slot{});
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.index == kEmpty) continue;
      size_t i = s.hash & mask;
      while (slots_[i].index != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::string keys_;
  std::vector<Ref<types::Twter>> records_;
};

// The author records met while reading, one per (nick, URI), so that the
// posts of one feed share a record: from a table of its own, or from a
// shared one when ranges of posts are read on several threads.
class Authors {
 public:
  explicit Authors(SharedAuthors* shared = nullptr) : shared_(shared) {}

  const Ref<types::Twter>& Get(std::string_view nick, std::string_view uri) {
    if (last_ && last_->URI == uri && last_->Nick == nick) return last_;
    last_ = shared_ ? shared_->Get(nick, uri) : own_.Get(nick, uri, AuthorHash(nick, uri));
    return last_;
  }

 private:
  SharedAuthors* shared_;
  AuthorTable own_;
  Ref<types::Twter> last_;
};

}  // namespace tessel::avro
