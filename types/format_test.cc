#include "types/format.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(Quote, Rules) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"txt", "\"txt\""},
      {" txt", "\" txt\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1b\x7f", 3), "\"\\u0000\\u001b\\u007f\""},
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},                    // truncated sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},             // overlong form
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},    // encoded surrogate
      {"é€𝄞", "\"é€𝄞\""},                        // printable beyond ASCII
      {"\u00a0\u200b\u2028", "\"\\u00a0\\u200b\\u2028\""},  // spaces other than U+0020 and formats
      {"\U000e0001", "\"\\U000e0001\""},
      {"\u0301", "\"\u0301\""},  // a combining mark stands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace tessel
