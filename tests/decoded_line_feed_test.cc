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

}  // namespace
}  // namespace tessel
