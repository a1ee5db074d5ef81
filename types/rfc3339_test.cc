#include "types/rfc3339.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

TEST(RFC3339, ParseTakesOnlyTheStrictForm) {
  const struct {
    std::string in;
    const char* want;  // FormatRFC3339Nano of the result; null: refused
    int32_t offset;
  } cases[] = {
      {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00Z", 0},
      {"2024-05-01t09:30:00z", "2024-05-01T09:30:00Z", 0},
      {"2024-05-01T09:30:00.5+02:00", "2024-05-01T09:30:00.5+02:00", 7200},
      {"2024-05-01T09:30:00.1234567891-09:30", "2024-05-01T09:30:00.123456789-09:30", -(9 * 3600 + 1800)},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 0},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", 0},
      {"1900-02-29T00:00:00Z", nullptr, 0},
      {"2023-02-29T00:00:00Z", nullptr, 0},
      {"2024-04-31T00:00:00Z", nullptr, 0},
      {"2024-13-01T00:00:00Z", nullptr, 0},
      {"2024-00-01T00:00:00Z", nullptr, 0},
      {"2024-05-00T00:00:00Z", nullptr, 0},
      {"2024-05-01T24:00:00Z", nullptr, 0},
      {"2024-05-01T09:60:00Z", nullptr, 0},
      {"2024-05-01T09:30:60Z", nullptr, 0},
      {"2024-05-01T9:30:00Z", nullptr, 0},
      {"2024-05-01T09:30Z", nullptr, 0},
      {"2024-05-01 09:30:00Z", nullptr, 0},
      {"2024-05-01T09:30:00", nullptr, 0},
      {"2024-05-01T09:30:00.Z", nullptr, 0},
      {"2024-05-01T09:30:00+0200", nullptr, 0},
      {"2024-05-01T09:30:00+24:00", nullptr, 0},
      {"2024-05-01T09:30:00+02:60", nullptr, 0},
      {"2024-05-01T09:30:00Zx", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Time t;
    ASSERT_EQ(rfc3339::Parse(c.in, t), c.want != nullptr);
    if (!c.want) continue;
    EXPECT_EQ(t.FormatRFC3339Nano(), c.want);
    EXPECT_EQ(t.Offset(), c.offset);
  }
}

TEST(RFC3339, ScanTwtStampRest) {
  const struct {
    std::string in;  // what follows "2024-"
    bool ok;
    size_t len;
    const char* want;  // FormatRFC3339Nano
    const char* zone;
    bool zulu;
  } cases[] = {
      {"05-01T09:30:00Z\tmsg", true, 15, "2024-05-01T09:30:00Z", "UTC", true},
      {"05-01T9:30\t", true, 10, "2024-05-01T09:30:00Z", "UTC", false},
      {"05-01T09:30:00.25+0130\t", true, 22, "2024-05-01T09:30:00.25+01:30", "UTC+0130", false},
      {"05-01T09:30:00-02:30\t", true, 20, "2024-05-01T09:30:00-02:30", "UTC-0230", false},
      {"05-01T09:30+05\t", true, 14, "2024-05-01T09:30:00+05:00", "UTC+0500", false},
      {"05-01T09:30+2700\t", true, 16, "2024-05-01T09:30:00+27:00", "UTC+2700", false},
      {"05-01T09:30:00.123456789Z\t", true, 25, "2024-05-01T09:30:00.123456789Z", "UTC", true},
      {"05-01T09:30:00.1234567890Z\t", false, 0, nullptr, nullptr, false},
      {"05-01T09:30:00Z", false, 0, nullptr, nullptr, false},   // no tab
      {"05-01T09:30:00Z \t", false, 0, nullptr, nullptr, false},
      {"5-01T09:30\t", false, 0, nullptr, nullptr, false},
      {"05-01T093:30\t", false, 0, nullptr, nullptr, false},
      {"05-01T09:30:0\t", false, 0, nullptr, nullptr, false},
      {"05-01T09:30+5\t", false, 0, nullptr, nullptr, false},
      {"05-01T09:30+12345\t", false, 0, nullptr, nullptr, false},
      {"05-01 09:30\t", false, 0, nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    rfc3339::Fields f;
    size_t len = 0;
    ASSERT_EQ(rfc3339::ScanTwtStampRest(c.in.data(), c.in.size(), len, f), c.ok);
    if (!c.ok) continue;
    f.year = 2024;
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(f.Instant().FormatRFC3339Nano(), c.want);
    EXPECT_EQ(f.zone.name, c.zone);
    EXPECT_EQ(f.zulu, c.zulu);
  }
  int64_t year = 0;
  EXPECT_TRUE(rfc3339::ScanYear("0042", year));
  EXPECT_EQ(year, 42);
  EXPECT_FALSE(rfc3339::ScanYear("20x4", year));
}

}  // namespace
}  // namespace tessel
