// The registry-line reader's authors: one record per nick and URL, shared
// through a pool by the readers of one text, with whether a twt of the
// author was reported kept per reader.
#include "tessel/authors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessel {
namespace {

struct Key {
  std::string nick, url;
  std::string Joined() const { return nick + "\t" + url; }
};

TEST(RegistryAuthors, RecordsPerNickAndUrl) {
  // Keys that differ only in where the nick ends, or by one byte of
  // either column, are different authors.
  const std::vector<Key> keys = {
      {"alice", "https://a.example/twtxt.txt"}, {"alic", "ehttps://a.example/twtxt.txt"},
      {"bob", "https://a.example/twtxt.txt"},   {"alice", "https://a.example/twtxt.tx"},
      {"", "https://a.example/twtxt.txt"},      {"alice", ""},
      {"", ""},
  };
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "own records");
    parallel::AuthorPool pool;
    RegistryAuthors first(pooled ? &pool : nullptr), second(pooled ? &pool : nullptr);
    std::vector<const types::Twter*> records;
    for (const Key& k : keys) {
      SCOPED_TRACE(k.Joined());
      const Ref<types::Twter> rec = first.Find(k.Joined(), k.nick.size()).twter;
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->Nick, k.nick);
      EXPECT_EQ(rec->URI, k.url);
      EXPECT_EQ(rec->URL, k.url);
      for (const types::Twter* other : records) EXPECT_NE(other, rec.get());
      records.push_back(rec.get());
    }
    // Met again, by the same reader after the others and by a second one.
    for (size_t i = 0; i < keys.size(); ++i) {
      SCOPED_TRACE(keys[i].Joined());
      EXPECT_EQ(first.Find(keys[i].Joined(), keys[i].nick.size()).twter.get(), records[i]);
      const types::Twter* seenBySecond = second.Find(keys[i].Joined(), keys[i].nick.size()).twter.get();
      if (pooled) {
        EXPECT_EQ(seenBySecond, records[i]);
      } else {
        EXPECT_NE(seenBySecond, records[i]);
      }
    }
  }
}

TEST(RegistryAuthors, ReportedIsEachReadersOwn) {
  parallel::AuthorPool pool;
  RegistryAuthors first(&pool), second(&pool);
  // Enough authors that the reader's table grows several times between
  // meeting an author and meeting it again.
  std::vector<Key> keys;
  for (int i = 0; i < 1000; ++i) keys.push_back({"n" + std::to_string(i), "https://h" + std::to_string(i % 7) + "/t"});
  for (size_t i = 0; i < keys.size(); ++i)
    if (i % 3 == 0) first.Find(keys[i].Joined(), keys[i].nick.size()).reported = true;
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i].Joined());
    EXPECT_EQ(first.Find(keys[i].Joined(), keys[i].nick.size()).reported, i % 3 == 0);
    EXPECT_FALSE(second.Find(keys[i].Joined(), keys[i].nick.size()).reported);
  }
  EXPECT_EQ(pool.Size(), keys.size());
}

}  // namespace
}  // namespace tessel
