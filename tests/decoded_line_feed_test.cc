// A message that a binary codec decodes is kept in its encoded form; one
// that cannot hold a line feed is marked so, and the text writer skips
// reading it to check. One that may is still checked, and the text written
// (or the error) is the source's either way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "codecs.h"

namespace tessel {
namespace {

class DecodedLineFeed : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitCodecs(); }
};

TEST_F(DecodedLineFeed, DecodedMessagesSayWhetherTheyMayHoldALineFeed) {
  auto author = MakeRef<types::Twter>();
  author->Nick = "alice";
  author->URI = "https://a.example/twtxt.txt";
  const struct {
    const char* name;
    std::vector<ElemRef> elems;
    bool noLineFeed;
  } cases[] = {
      {"plain", {NewText("hi "), NewMention("bob", "https://b.example/t.txt"), NewCode("x", CodeInline)}, true},
      {"every kind without one",
       {NewSubjectTag("topic", "https://t.example/"), NewText(" a "), LineSeparator(), NewTag("tag", ""),
        NewBangMention("carol", "https://c.example/t.txt"), NewLink("alt", "https://x.example/", LinkMedia),
        NewCode("a block", CodeBlock), NewCommentValue("", "lang", "en")},
       true},
      {"line feed in a text", {NewText("one\ntwo")}, false},
      {"line feed in a link's target", {NewLink("t", "https://x.example/\n", LinkStandard)}, false},
      {"line feed in a code block", {NewText("see "), NewCode("a\nb", CodeBlock)}, false},
      {"line feed in a mention's target", {NewMention("bob", "https://b.example/\n")}, false},
      {"line feed in a subject", {NewSubject("one\ntwo"), NewText(" x")}, false},
      {"comment with a text", {NewText("a "), NewComment("note")}, false},
  };
  for (const testing::Codec& codec : testing::BinaryCodecs()) {
    SCOPED_TRACE(codec.name);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The post after a preamble and a few plain posts, which a writer that
      // missed the line feed when it checked would have written before
      // failing.
      types::Twts posts;
      for (int i = 0; i < 4; ++i)
        posts.push_back(NewTwtShared(author, testing::Stamp(1600000000000 + i, 0), {NewText("x")}));
      posts.push_back(NewTwtShared(author, testing::Stamp(1700000000000, 0), c.elems));
      auto reg = NewTwtRegistry({author}, std::move(posts), Comments{NewComment("# head")});
      auto bytes = codec.encode(*reg);
      ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
      auto decoded = codec.decode(bytes.value());
      ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
      const Twt& got = *decoded.value()->Twts()[4]->AsRecord();
      ASSERT_TRUE(got.HasPendingMessage());
      EXPECT_EQ(got.PendingHasNoLineFeed(), c.noLineFeed);
      // Ranges of a post, on one thread: all but the first few are checked
      // apart from being written.
      const auto* own = dynamic_cast<const tesselRegistry*>(decoded.value().get());
      ASSERT_TRUE(own);
      StringWriter want, out;
      const WriteResult w = detail::WriteRegistryText(*reg, want, 1, 1);
      const WriteResult r = detail::WriteRegistryText(*own, out, 1, 1);
      EXPECT_EQ(r.err.Text(), w.err.Text());
      EXPECT_EQ(out.out, want.out);
    }
  }
}

// A decoded post whose message holds no line feed is not read to check it,
// but its timestamp is still checked: an instant no line can hold is
// refused in every range, not only in those written before it.
TEST_F(DecodedLineFeed, AnUnwritableInstantIsRefusedInEveryRange) {
  auto author = MakeRef<types::Twter>();
  author->Nick = "alice";
  author->URI = "https://a.example/twtxt.txt";
  constexpr int64_t kYear10000Ms = Time::kYear10000Unix * 1000;
  for (const testing::Codec& codec : testing::BinaryCodecs()) {
    SCOPED_TRACE(codec.name);
    for (size_t at : {size_t{0}, size_t{2}, size_t{5}, size_t{11}}) {
      SCOPED_TRACE("post " + std::to_string(at));
      types::Twts posts;
      for (size_t i = 0; i < 12; ++i) {
        const int64_t ms = i == at ? kYear10000Ms + 1000 : 1600000000000 + static_cast<int64_t>(i);
        posts.push_back(NewTwtShared(author, testing::Stamp(ms, 0), {NewText("x")}));
      }
      auto reg = NewTwtRegistry({author}, std::move(posts), Comments{NewComment("# head")});
      auto bytes = codec.encode(*reg);
      ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
      auto decoded = codec.decode(bytes.value());
      ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
      const auto* own = dynamic_cast<const tesselRegistry*>(decoded.value().get());
      ASSERT_TRUE(own);
      ASSERT_TRUE(own->Twts()[at]->AsRecord()->PendingHasNoLineFeed());
      for (unsigned threads : {1u, 3u}) {
        StringWriter out;
        const WriteResult r = detail::WriteRegistryText(*own, out, 1, threads);
        EXPECT_EQ(r.err.Text(), "txt: post " + std::to_string(at + 1) +
                                    " is timestamped 10000-01-01T00:00:01Z, outside the years 0000 to 9999; it "
                                    "cannot be written");
        EXPECT_EQ(out.out, "");
      }
    }
  }
}

}  // namespace
}  // namespace tessel
