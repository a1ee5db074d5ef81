// Readers for tests: a string handed out in blocks of a fixed size, and
// one that fails after some bytes.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "types/io.h"

namespace tessel::testing {

// Hands out `data` at most `block` bytes per Read call; the end of the
// stream is reported only by a call that returns no bytes.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string_view data, size_t block) : data_(data), block_(block) {}
  ReadResult Read(char* buf, size_t len) override {
    const size_t n = std::min({len, block_, data_.size() - pos_});
    if (n > 0) std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {n, n == 0, {}};
  }

 private:
  std::string_view data_;
  size_t block_;
  size_t pos_ = 0;
};

// Hands out the first `good` bytes of `data`, then fails.
class FailingReader : public Reader {
 public:
  FailingReader(std::string_view data, size_t good) : data_(data.substr(0, good)) {}
  ReadResult Read(char* buf, size_t len) override {
    if (pos_ == data_.size()) return {0, false, Error("read: input/output error")};
    const size_t n = std::min(len, data_.size() - pos_);
    if (n > 0) std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {n, false, {}};
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Block sizes every reader case runs through: the whole input at once, the
// lexer's own block size, and one byte at a time.
inline constexpr size_t kBlockSizes[] = {1 << 20, 4096, 1};

}  // namespace tessel::testing
