/*
 * Checks the twt value types from the outside: the identity of an author, the address of an
 * archived feed, the order and the summaries of a list of twts, the hash options, the nil twt and
 * the manager behind the free functions. Most tests compare exact strings from a table or from a
 * short list built by hand. Who makes an author and PostAt makes a twt by that author from a time
 * and elements. The registered manager is shared state, so the last test clears it both before it
 * starts and when it is done.
 */
#include "types/twt.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tessel/ast.h"

namespace tessel {
namespace {

using types::Twter;

// Sets the nick and the address alone, so the other fields stay as a default Twter has them.
Twter Who(std::string nick, std::string uri) {
  Twter t;
  t.Nick = std::move(nick);
  t.URI = std::move(uri);
  return t;
}

TEST(Twter, Identity) {
  const struct {
    Twter t;
    bool zero;
    std::string domain, domainNick;
  } cases[] = {
      {Who("", ""), true, "", "@"},
      {Who("bob", ""), false, "", "bob@"},  // the empty address parses, with an empty host
      {Who("", "https://b.example/twtxt.txt"), false, "b.example", "@b.example"},
      {Who("bob", "https://b.example:8443/twtxt.txt"), false, "b.example", "bob@b.example"},
      {Who("bob", "http://[2001:db8::1]:80/t.txt"), false, "2001:db8::1", "bob@2001:db8::1"},
      {Who("bob@x.example@y", "https://b.example/"), false, "x.example@y", "bob@x.example@y"},
      {Who("bob", "http://bad host/"), false, "", "bob"},
      {Who("bob", "twtxt.txt"), false, "", "bob@"},  // a relative reference has no host
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t.String());
    EXPECT_EQ(c.t.IsZero(), c.zero);
    EXPECT_EQ(c.t.Domain(), c.domain);
    EXPECT_EQ(c.t.DomainNick(), c.domainNick);
  }
  // Zero depends on nick and address only; an avatar or a follow count does not change the answer.
  Twter other = Who("", "");
  other.Avatar = "a";
  other.Following = 3;
  EXPECT_TRUE(other.IsZero());
  EXPECT_EQ(Who("bob", "u").String(), "@<bob u>");
}

TEST(ArchivedFeed, URLAndString) {
  const struct {
    std::string uri, path, want;
  } cases[] = {
      {"https://b.example/user/bob/twtxt.txt", "twtxt-2023.txt", "https://b.example/user/bob/twtxt-2023.txt"},
      {"https://b.example/twtxt.txt", "archive/", "https://b.example/archive/"},
      {"https://b.example/a//b/twtxt.txt", "./x.txt", "https://b.example/a/b/x.txt"},
      {"https://b.example/twtxt.txt", "../../../x.txt", "https://b.example/x.txt"},
      {"https://b.example", "x.txt", "https://b.example/x.txt"},
      {"https://b.example/t.txt?q=1", "x.txt", "https://b.example/x.txt?q=1"},
      {"http://bad host/", "x.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri + " + " + c.path);
    auto twter = MakeRef<Twter>(Who("bob", c.uri));
    auto af = types::NewArchivedFeed(twter, "abc1234", c.path);
    EXPECT_EQ(af->URL(), c.want);
    // The line carries the path as it was given, not the joined address, so it is complete even
    // where URL() is empty.
    EXPECT_EQ(af->String(), "# prev = abc1234 " + c.path);
    EXPECT_EQ(af->Twter(), twter);
  }
}

// The default author has the same address as the bob mention in Aggregates. Times are whole
// seconds, so two posts given the same number tie exactly.
Ref<Twt> PostAt(int64_t unix, std::vector<ElemRef> elems, Twter who = Who("bob", "https://b.example/t")) {
  return NewTwt(std::move(who), NewDateTime(Time::FromUnix(unix, 0), ""), std::move(elems));
}

TEST(Twts, Ordering) {
  types::Twts l{PostAt(100, {NewText("a")}), PostAt(200, {NewText("b")}), PostAt(100, {NewText("c")})};
  EXPECT_TRUE(l.Less(1, 0));  // later first
  EXPECT_FALSE(l.Less(0, 1));
  // Equal instants: the greater hash first.
  EXPECT_EQ(l.Less(0, 2), l[0]->Hash() > l[2]->Hash());
  // Two different twts of the same instant must be ordered one way and not the other, and a twt is
  // never less than itself; sorting needs both.
  EXPECT_NE(l.Less(0, 2), l.Less(2, 0));
  EXPECT_FALSE(l.Less(0, 0));
  l.Swap(0, 1);
  EXPECT_EQ(l[0]->Created().Unix(), 200);
  EXPECT_EQ(l.Len(), 3u);
}

TEST(Twts, Aggregates) {
  auto bob = NewMention("bob", "https://b.example/t");
  types::Twts l{
      PostAt(1, {NewSubjectTag("t1", ""), NewText(" "), NewTag("go", ""), NewMention("al", "https://a/t"),
                 NewLink("x", "https://x", LinkStandard)}),
      PostAt(2, {NewText("hi "), NewTag("", "https://t.example/go"), NewTag("go", "https://t/go"), bob,
                 NewLink("y", "https://x", LinkNaked)}),
      PostAt(3, {NewSubject("plain"), NewText(" z")}),
  };
  // Tags come in the order of the twts and, within a twt, of its elements, with duplicates kept.
  // The subject tag t1 counts as a tag, and a tag with only a target lists as an empty text.
  EXPECT_EQ(l.Tags().Tags(), (std::vector<std::string>{"t1", "go", "", "go"}));
  EXPECT_EQ(l.Mentions().size(), 2u);
  EXPECT_EQ(l.Links().Links(), (std::vector<std::string>{"[x](https://x)", "https://x"}));
  // There is one subject per twt, though the second has no subject element: its subject is made
  // from its own hash, as the count below shows.
  EXPECT_EQ(l.Subjects().size(), 3u);
  // The key is the tag's text, or its target when the text is empty. Both "go" tags therefore add
  // up to 2 although their targets differ.
  EXPECT_EQ(l.TagCount(), (std::map<std::string, int>{{"t1", 1}, {"go", 2}, {"https://t.example/go", 1}}));
  EXPECT_EQ(l.MentionCount(), (std::map<std::string, int>{{"al", 1}, {"bob", 1}}));
  // Links are counted by target, so the texts x and y fall under one key.
  EXPECT_EQ(l.LinkCount(), (std::map<std::string, int>{{"https://x", 2}}));
  const auto subjects = l.SubjectCount();
  EXPECT_EQ(subjects.at("(#t1)"), 1);
  EXPECT_EQ(subjects.at("(plain)"), 1);
  EXPECT_EQ(subjects.at("(#" + l[1]->Hash() + ")"), 1);

  const types::MentionList ml = l.Mentions();
  // A mention is matched by address: another nick at bob's address is found, and bob at another
  // address is not.
  EXPECT_TRUE(ml.IsMentioned(Who("whoever", "https://b.example/t")));
  EXPECT_FALSE(ml.IsMentioned(Who("bob", "https://other.example/t")));
  EXPECT_EQ(ml.Mentions(), (std::vector<std::string>{"@<al https://a/t>", "@<bob https://b.example/t>"}));

  const types::Twts copy = l.Clone();
  ASSERT_EQ(copy.size(), l.size());
  EXPECT_NE(copy[0], l[0]);
  EXPECT_EQ(copy[0]->String(), l[0]->String());
}

// Options apply in the order given and the last one wins: length 3, then 12, leaves 12.
TEST(HashOptions, Defaults) {
  const auto d = types::NewHashOptions();
  EXPECT_EQ(d.Length, 7);
  EXPECT_FALSE(d.NoCache);
  const auto o = types::NewHashOptions({types::HashLength(3), types::HashNoCache(), types::HashLength(12)});
  EXPECT_EQ(o.Length, 12);
  EXPECT_TRUE(o.NoCache);
}

TEST(NilTwt, AnswersWithoutState) {
  auto n = types::NilTwt();
  EXPECT_EQ(n, types::NilTwt());
  EXPECT_EQ(n->Clone(), n);
  EXPECT_TRUE(n->IsZero());
  EXPECT_TRUE(n->Twter().IsZero());
  EXPECT_EQ(n->Hash(), "");
  EXPECT_EQ(n->Subject(), nullptr);
  EXPECT_TRUE(n->Mentions().empty() && n->Tags().empty() && n->Links().empty());
  // The joined text is empty only if each of the four parts is.
  EXPECT_EQ(n->String() + n->Text() + n->FormatTwt() + n->FormatText(types::TextFormatHTML, nullptr), "");
  EXPECT_EQ(n->AsRecord(), nullptr);
  StringSink s("+");
  n->Format(s, 't');
  EXPECT_EQ(s.out, "");
  // The clock must be read before Created() is called, since the nil twt's time may not lie before
  // that reading.
  const Time before = Time::Now();
  EXPECT_FALSE(n->Created().Before(before));
}

// Does just enough to show that calls are forwarded: DecodeJSON fails for the text "bad" and
// otherwise gives the nil twt, and both parsers fail on any input.
class FakeManager : public types::TwtManager {
 public:
  Result<Ref<types::Twt>> DecodeJSON(std::string_view data) const override {
    if (data == "bad") return Error("bad json");
    return types::NilTwt();
  }
  Ref<types::Twt> MakeTwt(Twter, Time, std::string_view) const override { return types::NilTwt(); }
  Result<Ref<types::TwtFile>> ParseFile(Reader&, Ref<Twter>) const override { return Error("no"); }
  Result<Ref<types::Twt>> ParseLine(std::string_view, Ref<Twter>) const override { return Error("no"); }
};

TEST(TwtManager, FallbackIsFatalAndRegistrationForwards) {
  types::SetTwtManager(nullptr);
  // A death test runs its statement in a child process, so the fatal fallback does not end this
  // one and the test can go on to register a manager.
  EXPECT_DEATH((void)types::DecodeJSON("{}"), "twt manager not configured");
  types::SetTwtManager(std::make_shared<FakeManager>());
  EXPECT_EQ(types::DecodeJSON("{}").value(), types::NilTwt());
  EXPECT_EQ(types::DecodeJSON("bad").error().Text(), "bad json");
  // Leaves no fake behind for a test that runs later in the same process.
  types::SetTwtManager(nullptr);
}

}  // namespace
}  // namespace tessel
