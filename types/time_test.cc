/*
 * Checks Time through its public factories and formatters: carrying of out-of-range civil fields,
 * the two RFC 3339 forms across zones, and unit conversions at the ends of the 64-bit range. The
 * tables compare formatted text, so a failure may come from either the arithmetic or the
 * formatter.
 */
#include "types/time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tessel {
namespace {

TEST(Time, CivilCarryOver) {
  const struct {
    int64_t y, mo, d, h, mi, s, ns;
    std::string want;
  } cases[] = {
      {2024, 13, 1, 0, 0, 0, 0, "2025-01-01T00:00:00Z"},
      {2024, 3, 0, 0, 0, 0, 0, "2024-02-29T00:00:00Z"},
      {2023, 3, 0, 0, 0, 0, 0, "2023-02-28T00:00:00Z"},
      {2024, 1, 1, 24, 0, 0, 0, "2024-01-02T00:00:00Z"},
      {2024, 1, 1, 0, 0, 60, 0, "2024-01-01T00:01:00Z"},
      {2024, 1, 1, 0, 0, 0, 1500000000, "2024-01-01T00:00:01Z"},
      {2024, 0, 1, 0, 0, 0, 0, "2023-12-01T00:00:00Z"},
      {1, 1, 1, 0, 0, 0, 0, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Time::FromCivil(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns, Zone{}).FormatRFC3339(), c.want);
  }
  EXPECT_TRUE(Time::FromCivil(1, 1, 1, 0, 0, 0, 0, Zone{}).IsZero());
}

TEST(Time, RFC3339Forms) {
  // The expected texts follow from shifting this one instant: 23:59:59 less 9:30 is 14:29:59 on
  // the same day, while two hours more crosses into July.
  const Time t = Time::FromCivil(2024, 6, 30, 23, 59, 59, 120000000, Zone{"", 0});
  const struct {
    Zone zone;
    std::string whole, nano;
  } cases[] = {
      {Zone{"UTC", 0}, "2024-06-30T23:59:59Z", "2024-06-30T23:59:59.12Z"},
      {Zone{"CEST", 7200}, "2024-07-01T01:59:59+02:00", "2024-07-01T01:59:59.12+02:00"},
      {Zone{"", -(9 * 3600 + 30 * 60)}, "2024-06-30T14:29:59-09:30", "2024-06-30T14:29:59.12-09:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whole);
    EXPECT_EQ(t.In(c.zone).FormatRFC3339(), c.whole);
    EXPECT_EQ(t.In(c.zone).FormatRFC3339Nano(), c.nano);
  }
  EXPECT_EQ(Time::FromUnix(0, 0).FormatRFC3339Nano(), "1970-01-01T00:00:00Z");
  // Stored as second -1 plus 999000000 ns, since the fraction counts forward.
  EXPECT_EQ(Time::FromUnixMilli(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
}

// Every 64-bit count of milliseconds or microseconds is an instant, and
// converting back gives the same count; seconds beyond that range saturate.
TEST(Time, UnitConversionsCoverTheWholeRange) {
  // INT64_MIN ms is stored as second -9223372036854776 plus 192 ms. That second times 1000 would
  // overflow, so the way back must borrow: second -9223372036854775 with a fraction of -808 ms.
  for (int64_t ms : {INT64_MIN, INT64_MIN + 1, int64_t{-1}, int64_t{0}, INT64_MAX}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(Time::FromUnixMilli(ms).UnixMilli(), ms);
    EXPECT_EQ(Time::FromUnixMicro(ms).UnixMicro(), ms);
  }
  EXPECT_EQ(Time::FromUnix(INT64_MAX / 1000 + 1, 0).UnixMilli(), INT64_MAX);
  EXPECT_EQ(Time::FromUnix(INT64_MIN / 1000 - 1, 0).UnixMilli(), INT64_MIN);
  EXPECT_EQ(Time::FromUnixMilli(INT64_MIN).UnixMicro(), INT64_MIN);
}

}  // namespace
}  // namespace tessel
