// The second hash form and the choice of form by creation instant.
#include <gtest/gtest.h>

#include "tessel/ast.h"
#include "tessel/hash.h"

namespace tessel {
namespace {

// The empty literal has no effect on the hash, whose payload is written from the instant and its
// offset.
Ref<Twt> Post(const std::string& uri, Time t, const std::string& text) {
  types::Twter who;
  who.URI = uri;
  return NewTwt(who, NewDateTime(t, std::string()), {NewText(text)});
}

const Zone kPlusOne{"", 3600};

TEST(HashForm, Table) {
  const Time epoch = Time::FromCivil(2026, 7, 1, 0, 0, 0, 0, Zone::UTC());
  // One nanosecond short of the boundary, so the strict Before in Twt::Hash still picks V1.
  const Time justBefore = Time::FromCivil(2026, 6, 30, 23, 59, 59, 999999999, Zone::UTC());
  // The same instant as the epoch, written east of UTC: the choice compares
  // instants, not wall clocks.
  const Time epochEast = epoch.In(kPlusOne);
  // This is 13:00 in UTC; the payload carries the local time with its +01:00 offset, so the vector
  // covers the offset too.
  const Time hugo = Time::FromCivil(2026, 12, 28, 14, 0, 0, 0, kPlusOne);
  // Two rows take want from a second post. The epoch written as 01:00 at +01:00 picks V2 but
  // hashes other timestamp text than the UTC row, so it is compared with an explicit V2 hash; the
  // row just before the epoch is compared with the default form.
  const struct {
    const char* name;
    std::string uri;
    Time created;
    std::string text;
    std::vector<types::HashOption> opts;
    std::string want;
  } cases[] = {
      {"v2 vector", "https://example.com/twtxt.txt", epoch, "Hello World!", {types::HashV2()}, "myzxbwxktuvs"},
      {"v2 vector with offset", "https://example.com/hugo", hugo, "(#1234567890ab) Sounds good!",
       {types::HashV2()}, "v4yu3xmr65z7"},
      {"default stays v1 after the epoch", "https://example.com/twtxt.txt", epoch, "Hello World!", {},
       "j5uwzcq"},
      {"by creation at the epoch", "https://example.com/twtxt.txt", epoch, "Hello World!",
       {types::HashByCreation()}, "myzxbwxktuvs"},
      {"by creation, epoch east of UTC", "https://example.com/twtxt.txt", epochEast, "Hello World!",
       {types::HashByCreation()}, Post("https://example.com/twtxt.txt", epochEast, "Hello World!")
                                      ->Hash({types::HashV2()})},
      {"by creation just before", "https://example.com/twtxt.txt", justBefore, "Hello World!",
       {types::HashByCreation()}, Post("https://example.com/twtxt.txt", justBefore, "Hello World!")->Hash()},
      {"v2 then a length", "https://example.com/twtxt.txt", epoch, "Hello World!",
       {types::HashV2(), types::HashLength(4)}, "myzx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case hashes a new post, so no cached value can carry over.
    EXPECT_EQ(Post(c.uri, c.created, c.text)->Hash(c.opts), c.want);
  }
}

TEST(HashForm, SecondFormLeavesTheCacheAlone) {
  const Time epoch = Time::FromCivil(2026, 7, 1, 0, 0, 0, 0, Zone::UTC());
  auto p = Post("https://example.com/twtxt.txt", epoch, "Hello World!");
  EXPECT_EQ(p->Hash({types::HashV2()}), "myzxbwxktuvs");
  EXPECT_EQ(p->CachedHash(), "");
  // The default form fills the cache, which sets up the next check.
  EXPECT_EQ(p->Hash(), "j5uwzcq");
  // A cached first form is not handed out as the second.
  EXPECT_EQ(p->Hash({types::HashByCreation()}), "myzxbwxktuvs");
  EXPECT_EQ(p->CachedHash(), "j5uwzcq");
}

}  // namespace
}  // namespace tessel
