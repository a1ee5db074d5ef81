/*
 * Checks the two stored forms of a post: the tab-joined text a post writes and reads back for
 * itself, and the binary bytes that hold such a text behind the name of the post's type. A sample
 * post goes out through one form and comes back, and the copy must agree in its line, cached hash
 * and author. Damaged input is then tried on both, and the shared empty post must refuse them.
 */
#include "tessel/snapshot.h"

#include <gtest/gtest.h>

#include <string>

#include "tessel/tessel.h"

namespace tessel {
namespace {

// The last text element holds a tab on purpose: it lands in the message, past the fields, and must
// survive as part of the line.
Ref<Twt> Sample() {
  types::Twter who;
  who.Nick = "alice";
  who.URI = "https://a.example/twtxt.txt";
  who.Avatar = "https://a.example/a.png";
  const Time at = Time::FromCivil(2026, 1, 2, 3, 4, 5, 0, Zone{"", 3600});
  return NewTwt(who, NewDateTime(at, "2026-01-02T03:04:05+01:00"),
                {NewSubject("topic"), NewText(" hi "), NewMention("bob", "https://b.example/twtxt.txt"),
                 NewText(" #go\ttab")});
}

TEST(Snapshot, EncodeWritesFiveFields) {
  auto p = Sample();
  auto snap = p->EncodeSnapshot();
  ASSERT_TRUE(snap.ok());
  // The test never asks for the hash itself, so encoding must leave it cached.
  EXPECT_FALSE(p->CachedHash().empty());
  EXPECT_EQ(snap.value(), "alice\thttps://a.example/twtxt.txt\thttps://a.example/a.png\t" + p->CachedHash() +
                              "\t2026-01-02T03:04:05+01:00\t(topic) hi @<bob https://b.example/twtxt.txt> #go\ttab\n");
  // With no author and no date the first three fields are empty. The two tabs after the hash are
  // the field separator and the one that follows the empty timestamp.
  auto anonymous = NewTwt({}, nullptr, {NewText("x")});
  EXPECT_EQ(anonymous->EncodeSnapshot().value(), "\t\t\t" + anonymous->Hash() + "\t\tx\n");
}

TEST(Snapshot, DecodeRoundTrip) {
  auto p = Sample();
  auto q = MakeRef<Twt>(nullptr);
  ASSERT_TRUE(q->DecodeSnapshot(p->EncodeSnapshot().value()).ok());
  EXPECT_EQ(q->Literal(), p->Literal());
  EXPECT_EQ(q->CachedHash(), p->CachedHash());
  const types::Twter w = q->Twter();
  EXPECT_EQ(w.Nick, "alice");
  EXPECT_EQ(w.URI, "https://a.example/twtxt.txt");
  EXPECT_EQ(w.Avatar, "https://a.example/a.png");
  EXPECT_EQ(q->SubjectElem()->String(), "(topic)");
  ASSERT_EQ(q->MentionElems().size(), 1u);
  EXPECT_EQ(q->MentionElems()[0]->Name(), "bob");
  EXPECT_TRUE(q->Created().Equal(p->Created()));
}

TEST(Snapshot, DecodeEdgeCases) {
  const std::string line = "2026-01-02T03:04:05Z\thello\n";
  // In the first case the extra tab moves every field by one: "avatar" becomes the fourth field,
  // hence the hash, and the rest starts at "abcdefg", which is no twt line. The literal of an
  // unfilled post is a bare tab and line feed.
  const struct {
    const char* name;
    std::string data;
    std::string wantErr;  // empty: no error
    std::string wantHash, wantNick, wantLiteral;
  } cases[] = {
      {"a tab in the nick shifts the split", "al\tice\turi\tavatar\tabcdefg\t" + line,
       "empty Twt: abcdefg\t" + line, "avatar", "", "\t\n"},
      {"four tabs and nothing after", "n\tu\ta\tabcdefg\t", "", "abcdefg", "", "\t\n"},
      {"too few fields", "n\tu\ta\tabcdefg", "unable to decode twt: n\tu\ta\tabcdefg ", "", "", "\t\n"},
      {"not a twt line", "n\tu\ta\tabcdefg\tnot a twt", "empty Twt: not a twt", "abcdefg", "", "\t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = MakeRef<Twt>(nullptr);
    const Error err = q->DecodeSnapshot(c.data);
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(q->CachedHash(), c.wantHash);
    EXPECT_EQ(q->Twter().Nick, c.wantNick);
    EXPECT_EQ(q->Literal(), c.wantLiteral);
  }
}

TEST(Snapshot, EmptyPostHasNoExternalForms) {
  auto nil = types::NilTwt();
  EXPECT_EQ(nil->EncodeSnapshot().error().Text(), "not implemented");
  EXPECT_EQ(nil->DecodeSnapshot("a\tb\tc\td\te").Text(), "not implemented");
  EXPECT_EQ(nil->MarshalJSON().error().Text(), "not implemented");
  EXPECT_EQ(SerializeTwt(nil).error().Text(), "not implemented");
}

TEST(Serializer, RestoresThePostAsItsOwnType) {
  Init();
  auto p = Sample();
  auto bytes = SerializeTwt(p);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  auto back = DeserializeTwt(bytes.value());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  const Twt* q = back.value()->AsRecord();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->Literal(), p->Literal());
  EXPECT_EQ(q->CachedHash(), p->CachedHash());
  EXPECT_EQ(q->Twter().Avatar, "https://a.example/a.png");
}

TEST(Serializer, RefusesMalformedInput) {
  auto bytes = SerializeTwt(Sample()).value();
  // Every truncation fails cleanly.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(DeserializeTwt(std::string_view(bytes).substr(0, n)).ok());
  }
  // A length takes 8 bytes and the name starts at 12. With the 11 letters of the name and 4 more
  // bytes, the snapshot's length sits at 27 and its text at 35.
  const size_t nameLen = 4, name = nameLen + 8;
  const std::string typeName = "tessel::Twt";
  ASSERT_EQ(bytes.substr(name, typeName.size()), typeName);
  const size_t dataLen = name + typeName.size() + 4;
  auto patched = [&](size_t at, std::string_view with) {
    std::string b = bytes;
    b.replace(at, with.size(), with);
    return b;
  };
  // The last case keeps the lengths consistent: 3, lowest byte first, followed by the three bytes
  // of "a\tb". Only the snapshot's own shape, one tab instead of four, is left to refuse.
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"huge type name length", patched(nameLen, std::string(8, '\xff'))},
      {"huge snapshot length", patched(dataLen, std::string(8, '\x7f'))},
      {"unregistered type", patched(name, "tessel::Tvt")},
      {"trailing bytes", bytes + "x"},
      {"snapshot that does not read", patched(dataLen, std::string("\x03\0\0\0\0\0\0\0", 8)).substr(0, dataLen + 8) + "a\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DeserializeTwt(c.data).ok());
  }
}

}  // namespace
}  // namespace tessel
