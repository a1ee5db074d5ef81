#include "tessel/author_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tessel/parallel.h"

namespace tessel::parallel {
namespace {

std::string NickOf(size_t a) { return "n" + std::to_string(a % 97); }
std::string UriOf(size_t a) { return "https://f" + std::to_string(a) + ".example/twtxt.txt"; }

TEST(AuthorPool, OneRecordPerAuthorFromManyThreads) {
  // Every thread asks for every author, from a different starting point, so
  // that first sights of one author race on several threads; enough
  // authors that the shards' tables grow while others probe them.
  constexpr size_t kAuthors = 5000;
  for (unsigned threads : {1u, 4u, 16u}) {
    SCOPED_TRACE(threads);
    AuthorPool pool;
    std::vector<std::vector<const types::Twter*>> got(threads, std::vector<const types::Twter*>(kAuthors));
    std::atomic<size_t> made{0};
    For(
        threads,
        [&](size_t t) {
          for (size_t k = 0; k < kAuthors; ++k) {
            const size_t a = (k + t * 997) % kAuthors;
            const std::string nick = NickOf(a), uri = UriOf(a);
            const auto& rec = pool.Get(AuthorPool::Hash(nick, uri), nick, uri, [&] {
              made.fetch_add(1);
              auto r = MakeRef<types::Twter>();
              r->Nick = nick;
              r->URI = uri;
              return r;
            });
            got[t][a] = rec.get();
          }
        },
        threads);
    EXPECT_EQ(made.load(), kAuthors);
    EXPECT_EQ(pool.Size(), kAuthors);
    for (size_t a = 0; a < kAuthors; ++a) {
      ASSERT_NE(got[0][a], nullptr);
      EXPECT_EQ(got[0][a]->Nick, NickOf(a));
      EXPECT_EQ(got[0][a]->URI, UriOf(a));
      for (unsigned t = 1; t < threads; ++t) EXPECT_EQ(got[t][a], got[0][a]) << "author " << a << ", thread " << t;
    }
  }
}

TEST(AuthorPool, KeyIsNickAndUri) {
  // Keys that differ only in where nick ends and URI begins, or in one of
  // the two, are different authors; equal keys, however made, are one.
  AuthorPool pool;
  const struct {
    const char* nick;
    const char* uri;
  } keys[] = {{"ab", "c"}, {"a", "bc"}, {"", "abc"}, {"abc", ""}, {"ab", "d"}, {"", ""}};
  std::vector<const types::Twter*> recs;
  for (const auto& k : keys) recs.push_back(pool.Get(k.nick, k.uri).get());
  for (size_t i = 0; i < recs.size(); ++i)
    for (size_t j = i + 1; j < recs.size(); ++j) EXPECT_NE(recs[i], recs[j]) << i << " " << j;
  for (size_t i = 0; i < recs.size(); ++i) {
    const std::string nick = keys[i].nick, uri = keys[i].uri;
    EXPECT_EQ(pool.Get(nick, uri).get(), recs[i]);
  }
  EXPECT_EQ(pool.Size(), recs.size());
}

TEST(AuthorCache, SameRecordsAsThePool) {
  AuthorPool pool;
  AuthorCache cache(pool);
  const char* order[][2] = {{"a", "u1"}, {"a", "u1"}, {"b", "u1"}, {"a", "u2"}, {"a", "u1"}, {"b", "u1"}};
  for (const auto& k : order) EXPECT_EQ(cache.Get(k[0], k[1]).get(), pool.Get(k[0], k[1]).get()) << k[0] << k[1];
  EXPECT_EQ(pool.Size(), 3u);
}

}  // namespace
}  // namespace tessel::parallel
