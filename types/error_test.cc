/*
 * Checks that reading a Result that holds an error throws with that error's text, and that the
 * version string agrees with its numeric parts.
 */
#include "types/error.h"

#include <gtest/gtest.h>

#include <string>

#include "tessel/version.h"

namespace tessel {
namespace {

TEST(Result, ValueOfAnErrorNamesTheError) {
  Result<std::string> failed = Error("disk full");
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    try {
      // The three calls pick the non-const, const and rvalue overloads of value(); the last one
      // throws before anything is moved out.
      if (how == 0) (void)failed.value();
      if (how == 1) (void)std::as_const(failed).value();
      if (how == 2) (void)std::move(failed).value();
      FAIL() << "no exception";
    } catch (const BadResultAccess& e) {
      EXPECT_EQ(std::string(e.what()), "value() of a Result holding an error: disk full");
    }
  }
  Result<std::string> fine = std::string("ok");
  EXPECT_EQ(fine.value(), "ok");
  EXPECT_EQ(fine->size(), 2u);
}

TEST(Version, MatchesItsString) {
  EXPECT_EQ(std::to_string(TESSEL_VERSION_MAJOR) + "." + std::to_string(TESSEL_VERSION_MINOR) + "." +
                std::to_string(TESSEL_VERSION_PATCH),
            TESSEL_VERSION_STRING);
}

}  // namespace
}  // namespace tessel
