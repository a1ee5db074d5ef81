#include "types/io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tessel {
namespace {

// Hands out `data` at most `step` bytes per call (whatever room it is
// given), ending with eof on the call that brings the last bytes or on one
// of its own, or with an error after `fail_at` bytes.
class StepReader : public Reader {
 public:
  StepReader(std::string data, size_t step, bool eof_with_last, size_t fail_at)
      : data_(std::move(data)), step_(step), eof_with_last_(eof_with_last), fail_at_(fail_at) {}
  ReadResult Read(char* buf, size_t len) override {
    if (pos_ >= fail_at_) return {0, false, Error("read: broken")};
    if (pos_ == data_.size()) return {0, true, {}};
    const size_t n = std::min({len, step_, data_.size() - pos_, fail_at_ - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return {n, eof_with_last_ && pos_ == data_.size(), {}};
  }
 private:
  std::string data_;
  size_t step_, pos_ = 0;
  bool eof_with_last_;
  size_t fail_at_;
};

TEST(ReadAll, GathersEveryByteHowEverTheReadsComeIn) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  const struct {
    const char* name;
    std::string data;
    size_t step;
    bool eof_with_last;
  } cases[] = {
      {"empty", "", 1, false},
      {"one byte, eof apart", "x", 1, false},
      {"one byte, eof with it", "x", 1, true},
      {"byte by byte past the first capacity", big, 1 << 12, true},
      {"odd steps", big, 4093, false},
      {"all at once", big, big.size(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepReader r(c.data, c.step, c.eof_with_last, SIZE_MAX);
    auto got = ReadAll(r);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got.value(), c.data);
  }
}

TEST(ReadAll, AReadErrorEndsIt) {
  StepReader r(std::string(100000, 'a'), 1000, false, 70000);
  auto got = ReadAll(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "read: broken");
}

}  // namespace
}  // namespace tessel
