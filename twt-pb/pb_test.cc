/*
 * Checks the protobuf codec of a registry in both directions: built registries are encoded and
 * compared with protobuf's own serialization or with exact bytes, and encoded or handmade bytes
 * are decoded and compared as dump strings. Names with a leading :: are the generated messages,
 * while the same names without it are the library's types. The tests share no registry; helpers
 * build a fresh one, and the fixture calls Init() before each test. Tables of named cases drive
 * the larger tests, with SCOPED_TRACE putting the case name into a failure.
 */
#include "twt-pb/helper.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tessel.pb.h"
#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "tests/mention_cases.h"
#include "twt-pb/codec.h"
#include "types/io.h"

namespace tessel::pb {
namespace {

using testing::DumpElem;
using testing::DumpRegistry;

// Sets nick and URI and leaves the remaining fields at their defaults. The arguments are C
// strings, so a text with a zero byte inside would be cut there.
Ref<types::Twter> Who(const char* nick, const char* uri) {
  auto t = MakeRef<types::Twter>();
  t->Nick = nick;
  t->URI = uri;
  return t;
}

// Alice stands both in the registry's author list and as the author of the post. The default
// timestamp applies only when the argument is left out: an explicit nullptr is passed on and gives
// a post without a timestamp, which Timestamps relies on.
Ref<tesselRegistry> OnePost(std::vector<ElemRef> elems, Ref<DateTime> dt = testing::Stamp(1605280402000, 0)) {
  auto alice = Who("alice", "https://a.example/twtxt.txt");
  return NewTwtRegistry({alice}, {NewTwtShared(alice, std::move(dt), std::move(elems))}, {});
}

// Uses EXPECT and not ASSERT because gtest's ASSERT macros return without a value and so do not
// compile in a function that returns one. After a failure it returns nullptr, so callers must
// ASSERT the result before they dereference it.
Ref<TwtRegistry> RoundTrip(const TwtRegistry& reg) {
  auto bytes = EncodeRegistry(reg);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  if (!bytes.ok()) return nullptr;
  auto back = DecodeRegistry(bytes.value());
  EXPECT_TRUE(back.ok()) << back.error().Text();
  return back.ok() ? back.value() : nullptr;
}

// The pointer is borrowed from the registry, which must outlive it. Null means that there are no
// posts; callers that have not checked the number of posts must test for it.
Twt* FirstPost(const TwtRegistry& reg) {
  return reg.Twts().empty() ? nullptr : reg.Twts()[0]->AsRecord();
}

// Joins the dumps without a separator. The braces keep elements apart, so text{a}text{b} and
// text{ab} differ, and a missing or wrongly joined element shows up in the comparison.
std::string DumpElems(const Twt& t) {
  std::string out;
  for (const auto& e : t.Elems()) out += DumpElem(e);
  return out;
}

// The elements of the first post after decoding `bytes`.
std::string DecodedElems(const std::string& bytes) {
  // Turns a decoding error or a missing post into a string, so that a failed case shows as a
  // mismatch with its reason and the loop goes on to the next case.
  auto reg = DecodeRegistry(bytes);
  if (!reg.ok()) return "error: " + reg.error().Text();
  Twt* t = FirstPost(*reg.value());
  return t ? DumpElems(*t) : "no post";
}

using testing::MentionCases;

class PbCodec : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }
};

// In protobuf a message with no fields set has no bytes, so the empty string is a valid registry
// and must not be taken for truncated input.
TEST_F(PbCodec, EmptyRegistryIsZeroBytesBothWays) {
  auto bytes = EncodeRegistry(*NewTwtRegistry({}, {}, {}));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), "");
  auto reg = DecodeRegistry("");
  ASSERT_TRUE(reg.ok());
  EXPECT_TRUE(reg.value()->Preamble().empty());
  EXPECT_TRUE(reg.value()->Twters().empty());
  EXPECT_TRUE(reg.value()->Twts().empty());
}

// The entry-by-entry encoder and decoder must agree byte for byte with
// protobuf's own handling of the whole TwtRegistry message.
TEST_F(PbCodec, AgreesWithTheWholeMessage) {
  for (const auto& fx : testing::CodecFixtures()) {
    SCOPED_TRACE(fx.name);
    ::TwtRegistry whole;
    // This message is the reference: it goes through protobuf's serializer, while EncodeRegistry
    // below writes the same registry entry by entry. Equal bytes mean that field order, omitted
    // defaults and length prefixes all agree.
    FromTessel(*fx.registry, &whole);
    auto bytes = EncodeRegistry(*fx.registry);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    EXPECT_EQ(bytes.value(), whole.SerializeAsString());

    ::TwtRegistry parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes.value()));
    // Takes the message by move, so `parsed` must not be read after this.
    auto via_message = ToTessel(std::move(parsed));
    auto decoded = DecodeRegistry(bytes.value());
    ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
    EXPECT_EQ(DumpRegistry(*decoded.value()), DumpRegistry(*via_message));
    // The comparison above would pass if both decoders lost the same thing, so the result is also
    // held against the source. A fixture must therefore hold nothing that DumpRegistry shows but
    // the wire drops, such as the value of a comment without a key.
    EXPECT_EQ(DumpRegistry(*decoded.value()), DumpRegistry(*fx.registry));
  }
}

// A mention's name is written as MentionBase::WrittenName gives it, as the
// whole message has it.
TEST_F(PbCodec, MentionNamesAsWritten) {
  for (const ElemRef& e : MentionCases()) {
    SCOPED_TRACE(e->Literal());
    auto reg = OnePost({e});
    ::TwtRegistry whole;
    FromTessel(*reg, &whole);
    // Must hold before msg(0) is read, because protobuf does not promise a usable result for an
    // index out of range.
    ASSERT_EQ(whole.twts(0).msg_size(), 1);
    const ::Elem& m = whole.twts(0).msg(0);
    // The two kinds of mention are separate cases of Elem. Were neither set, bangmention() would
    // return the default message with an empty name, so the comparison would still fail for a
    // mention whose written name is not empty.
    EXPECT_EQ(m.has_mention() ? m.mention().name() : m.bangmention().name(), As<MentionBase>(e)->WrittenName());
    auto bytes = EncodeRegistry(*reg);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    EXPECT_EQ(bytes.value(), whole.SerializeAsString());
  }
}

TEST_F(PbCodec, ElementsRoundTrip) {
  // Sets the title after construction, so links of each kind differ in nothing but their type
  // number.
  auto titled = [](LinkType type) {
    auto l = NewLink("t", "https://x.example/", type);
    l->SetTitle("A title");
    return l;
  };
  const struct {
    const char* name;
    std::vector<ElemRef> elems;
    std::string want;
  } cases[] = {
      {"text subject", {NewSubject("re: hello"), NewText(" hi")}, "subject{re: hello|-}text{ hi}"},
      {"tag subject", {NewSubjectTag("abcdefg", ""), NewText(" hi")}, "subject{|tag{#abcdefg|abcdefg|}}text{ hi}"},
      {"tag subject with target",
       {NewSubjectTag("abc", "https://t.example/abc")},
       "subject{|tag{#<abc https://t.example/abc>|abc|https://t.example/abc}}"},
      {"empty text subject", {NewSubject("")}, "subject{|-}"},
      {"titles survive for every kind",
       {titled(LinkStandard), titled(LinkMedia), titled(LinkPlain), titled(LinkNaked)},
       "link{1|t|https://x.example/|A title}link{2|t|https://x.example/|A title}"
       "link{3|t|https://x.example/|A title}link{4|t|https://x.example/|A title}"},
      {"unknown link kind keeps its number and title", {titled(9)}, "link{9|t|https://x.example/|A title}"},
      {"unknown code kind keeps its number", {NewCode("x", 7), NewCode("y", -3)}, "code{7|x}code{-3|y}"},
      {"attribute without key loses its value",
       {NewText("a"), NewCommentValue("# c", "", "dropped"), NewCommentValue("", "k", "v")},
       "text{a}comment{# c||}comment{|k|v}"},
      {"mention domain comes from the written name or the target",
       {NewMention("bob@b.example", ""), NewMention("carol", "https://c.example/tw.txt"), NewBangMention("d", "")},
       "mention{@bob@b.example|bob|b.example|}"
       "mention{@<carol https://c.example/tw.txt>|carol|c.example|https://c.example/tw.txt}bang{!d|d||}"},
      {"line separator copies stay line separators",
       {NewText("a"), LineSeparator(), LineSeparator()->Clone(), NewText("b")},
       "text{a}ls{}ls{}text{b}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = RoundTrip(*OnePost(c.elems));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->Twts().size(), 1u);
    EXPECT_EQ(DumpElems(*FirstPost(*back)), c.want);
  }
}

TEST_F(PbCodec, SubjectsOnTheWire) {
  ::Elem text_subject, tag_subject;
  // Calls the element conversion directly and looks at the message fields, because a round trip
  // would not show in which field a subject travels. The presence of the tag tells the two forms
  // apart: a text subject must leave it unset, and a tag subject must leave the text empty.
  fromElem(NewSubject("re: hello").get(), &text_subject);
  fromElem(NewSubjectTag("abcdefg", "").get(), &tag_subject);
  EXPECT_EQ(text_subject.subject().subject(), "re: hello");
  EXPECT_FALSE(text_subject.subject().has_tag());
  EXPECT_TRUE(tag_subject.subject().has_tag());
  EXPECT_EQ(tag_subject.subject().tag().tag(), "abcdefg");
  EXPECT_EQ(tag_subject.subject().tag().target(), "");
  EXPECT_EQ(tag_subject.subject().subject(), "");
}

// Messages that only another writer would produce.
TEST_F(PbCodec, ReadsForeignShapes) {
  // Fills a post through the generated classes and returns its registry as bytes. The message owns
  // the post and dies with the call, so `fill` must not keep the pointer.
  auto post = [](std::function<void(::Twt*)> fill) {
    ::TwtRegistry m;
    fill(m.add_twts());
    return m.SerializeAsString();
  };
  // An Elem without a case leaves no trace, not even a boundary: the texts a and b around it are
  // joined as if they were neighbours, giving text{ab}.
  const struct {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"adjacent texts are joined", post([](::Twt* t) {
         t->add_msg()->mutable_text()->set_text("Hello ");
         t->add_msg()->mutable_text()->set_text("World");
       }),
       "text{Hello World}"},
      {"an empty Elem yields nothing", post([](::Twt* t) {
         t->add_msg()->mutable_text()->set_text("a");
         t->add_msg();
         t->add_msg()->mutable_text()->set_text("b");
       }),
       "text{ab}"},
      {"subject message without tag or text", post([](::Twt* t) { t->add_msg()->mutable_subject(); }),
       "subject{|-}"},
      {"unknown enum numbers", post([](::Twt* t) {
         auto* l = t->add_msg()->mutable_link();
         // Enums in proto3 are open, so the setter stores a number that has no name and the
         // serializer writes it. The decoder must carry 42 through and not map it to a known kind.
         l->set_type(static_cast<::Link_Type>(42));
         l->set_target("https://u.example/");
         t->add_msg()->mutable_code()->set_type(static_cast<::Code_Type>(5));
       }),
       "link{42||https://u.example/|}code{5|}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodedElems(c.bytes), c.want);
  }
}

// The wire holds microseconds, an offset in seconds and a zone name, but not the literal. The
// literal wanted after decoding is therefore rebuilt in whole seconds, although the instant keeps
// its microseconds: .123456789 becomes 123456 in back_us and vanishes from back_literal. One
// nanosecond before 1970 is -1 second plus 999999999 ns, which rounds down to -1 microsecond;
// cutting towards zero would give 0.
TEST_F(PbCodec, Timestamps) {
  const struct {
    const char* name;
    Ref<DateTime> dt;  // nullptr: the post has none
    int64_t wire_us;
    int32_t wire_offset;
    const char* wire_zone;
    int64_t back_us;
    const char* back_literal;
  } cases[] = {
      {"fraction dropped below the microsecond",
       NewDateTime(Time::FromUnix(1614830767, 123456789, Zone{"", 3600}), "2021-03-04T05:06:07.123456789+01:00"),
       1614830767123456, 3600, "", 1614830767123456, "2021-03-04T05:06:07+01:00"},
      {"UTC by name", NewDateTime(Time::FromUnix(1614830767, 0, Zone{"UTC", 0}), ""), 1614830767000000, 0, "UTC",
       1614830767000000, "2021-03-04T04:06:07Z"},
      {"west of UTC", NewDateTime(Time::FromUnix(1614830767, 0, Zone{"", -19800}), ""), 1614830767000000, -19800, "",
       1614830767000000, "2021-03-03T22:36:07-05:30"},
      {"before 1970 rounds towards the past", NewDateTime(Time::FromUnix(-1, 999999999, Zone{"", 0}), ""), -1, 0, "",
       -1, "1969-12-31T23:59:59Z"},
      {"no timestamp is the zero instant", nullptr, -62135596800000000, 0, "UTC", -62135596800000000,
       "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = OnePost({NewText("x")}, c.dt);
    auto bytes = EncodeRegistry(*reg);
    ASSERT_TRUE(bytes.ok());
    ::TwtRegistry m;
    ASSERT_TRUE(m.ParseFromString(bytes.value()));
    ASSERT_EQ(m.twts_size(), 1);
    const ::DateTime& d = m.twts(0).created();
    EXPECT_EQ(d.timestamp(), c.wire_us);
    EXPECT_EQ(d.offset(), c.wire_offset);
    EXPECT_EQ(d.zone(), c.wire_zone);

    auto back = DecodeRegistry(bytes.value());
    ASSERT_TRUE(back.ok());
    Twt* t = FirstPost(*back.value());
    EXPECT_EQ(t->Created().UnixMicro(), c.back_us);
    // Offset and zone come back as they stood on the wire, so the wire columns serve for both
    // checks.
    EXPECT_EQ(t->Created().Offset(), c.wire_offset);
    EXPECT_EQ(t->Created().ZoneName(), c.wire_zone);
    EXPECT_EQ(DateTimeLiteral(t->Timestamp()), c.back_literal);
  }
}

// Differs from the nullptr case of Timestamps, where the encoder writes the zero instant in UTC
// and decoding yields a timestamp. Here the field is absent from the bytes, so the post keeps a
// null timestamp, while Created() and Twter() still return zero values that can be read.
TEST_F(PbCodec, PostWithoutCreatedOrTwter) {
  ::TwtRegistry m;
  m.add_twts()->add_msg()->mutable_text()->set_text("bare");
  auto reg = DecodeRegistry(m.SerializeAsString());
  ASSERT_TRUE(reg.ok());
  Twt* t = FirstPost(*reg.value());
  EXPECT_TRUE(t->Twter().IsZero());
  // No timestamp, as a post of the other encodings without one: the zero
  // instant, which every writer writes for it.
  EXPECT_EQ(t->Timestamp(), nullptr);
  EXPECT_TRUE(t->Created().IsZero());
}

// What the wire must hold for the smallest messages.
TEST_F(PbCodec, ZeroLengthMessages) {
  const struct {
    const char* name;
    Ref<tesselRegistry> reg;
    // The lengths are given explicitly because the literals hold zero bytes, at which a plain C
    // string would end. In the first, 1a opens twts with 8 bytes: 0a 00 is an empty twter, 12 00
    // an empty created, and 1a 02 22 00 a msg holding an empty lineseparator. Instant 0, offset 0
    // and an empty zone are proto3 defaults and take no bytes, yet the empty messages around them
    // must still be written.
    std::string want;
  } cases[] = {
      // twts{ twter{} created{} msg{lineseparator{}} }
      {"epoch in a nameless zone, line separator",
       NewTwtRegistry({}, {NewTwtShared(nullptr, NewDateTime(Time::FromUnix(0, 0, Zone{"", 0}), ""), {LineSeparator()})},
                      {}),
       std::string("\x1a\x08\x0a\x00\x12\x00\x1a\x02\x22\x00", 10)},
      // preamble{} twters{}
      {"empty comment and author", NewTwtRegistry({Who("", "")}, {}, {NewComment("")}),
       std::string("\x0a\x00\x12\x00", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = EncodeRegistry(*c.reg);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes.value(), c.want);
  }
}

// Between a post that is not the library's own (see the suites over every
// codec) and a string that is not UTF-8, the earlier in entry order is the
// error, on one thread or many, with the posts released or kept, and
// nothing is written.
TEST_F(PbCodec, RefusesTheFirstOfAForeignPostAndBadText) {
  const std::string bad_utf8 = "no \xff";
  enum Kind { kForeign, kAbsent, kBadText };
  const struct {
    const char* name;
    // Listed by rising post index, since the check takes bad[0] as the post whose error must win.
    std::vector<std::pair<size_t, Kind>> bad;  // post index, what stands there
    std::string want;  // the error; empty: ForeignPostError of the first bad post
  } cases[] = {
      {"after a string that is not UTF-8", {{1, kBadText}, {4, kForeign}},
       "pb: cannot encode twts[1]: Text.text is not valid UTF-8"},
      {"before a string that is not UTF-8", {{1, kForeign}, {4, kBadText}}, ""},
      {"no post before a string that is not UTF-8", {{2, kAbsent}, {4, kBadText}}, ""},
  };
  // With one post per range and four threads, the bad posts fall into different ranges, so a later
  // one may fail first in time. The error must still be that of the lower index.
  const struct {
    const char* name;
    unsigned threads;
    size_t postsPerRange;
  } runs[] = {{"one thread", 1, 0}, {"many threads, a post per range", 4, 1}};
  auto alice = Who("alice", "https://a.example/twtxt.txt");
  for (const auto& c : cases) {
    for (const auto& r : runs) {
      for (const bool release : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", " + r.name + (release ? ", released" : ""));
        // Built anew for each run, because the registry takes the vector by move and a releasing
        // encode may give the posts up.
        types::Twts posts;
        for (int i = 0; i < 7; ++i)
          posts.push_back(NewTwtShared(alice, testing::Stamp(1605280402000 + i, 0), {NewText("post")}));
        for (const auto& [at, kind] : c.bad) {
          if (kind == kForeign) posts[at] = types::NilTwt();
          if (kind == kAbsent) posts[at] = nullptr;
          if (kind == kBadText) posts[at] = NewTwtShared(alice, testing::Stamp(0, 0), {NewText(bad_utf8)});
        }
        auto reg = NewTwtRegistry({alice}, std::move(posts), {});
        CodecOptions options;
        options.threads = r.threads;
        options.postsPerRange = r.postsPerRange;
        options.release = release;
        StringWriter out;
        const Error err = kCodec.encode(*reg, out, options);
        // An Error is true when it holds a failure, so this asserts that the encoder refused.
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), c.want.empty() ? ForeignPostError("pb", c.bad[0].first).Text() : c.want);
        // The posts before the bad one are good, yet even they must not reach the writer.
        EXPECT_EQ(out.out, "");
      }
    }
  }
}

TEST_F(PbCodec, OnlyNickAndUriCross) {
  auto rich = Who("alice", "https://a.example/twtxt.txt");
  rich->Avatar = "https://a.example/me.png";
  rich->Tagline = "hi";
  rich->HashingURI = "https://old.example/twtxt.txt";
  rich->Metadata["lang"] = {"en"};
  auto reg = NewTwtRegistry({rich}, {NewTwtShared(rich, testing::Stamp(0, 0), {NewText("a")})}, {});
  auto back = RoundTrip(*reg);
  ASSERT_TRUE(back);
  // Looks at the author both in the registry's list and on the post, as each is decoded from its
  // own place on the wire. The braces copy both records, and the loop keeps the copies alive.
  for (const types::Twter& t : {*back->Twters()[0], FirstPost(*back)->Twter()}) {
    EXPECT_EQ(t.Nick, "alice");
    EXPECT_EQ(t.URI, "https://a.example/twtxt.txt");
    EXPECT_EQ(t.Avatar, "");
    EXPECT_EQ(t.Tagline, "");
    EXPECT_EQ(t.HashingURI, "");
    EXPECT_TRUE(t.Metadata.empty());
  }
}

// Each post carries its author's fields on the wire, so sharing has to be restored while decoding.
// Pointers are compared, not values, and the author list is left empty so that the sharing comes
// from the posts alone. Posts 0 and 2 have the same nick and URI and get one record; post 3 has
// the same nick with another URI and must get its own.
TEST_F(PbCodec, PostsOfOneAuthorShareOneRecord) {
  auto a = Who("a", "https://a.example/"), b = Who("b", "https://b.example/"), a2 = Who("a", "https://a2.example/");
  auto post = [](Ref<types::Twter> w) { return NewTwtShared(std::move(w), testing::Stamp(0, 0), {NewText("x")}); };
  auto back = RoundTrip(*NewTwtRegistry({}, {post(a), post(b), post(a), post(a2)}, {}));
  ASSERT_TRUE(back);
  const auto& twts = back->Twts();
  auto rec = [&](size_t i) { return twts[i]->AsRecord()->TwterRef().get(); };
  EXPECT_EQ(rec(0), rec(2));
  EXPECT_NE(rec(0), rec(1));
  EXPECT_NE(rec(0), rec(3));  // same nick, other feed
}

// The comment itself survives with its text; just the value goes, since a value belongs to a key.
TEST_F(PbCodec, PreambleCommentWithoutKeyLosesItsValue) {
  auto reg = NewTwtRegistry({}, {}, {NewCommentValue("# a", "", "v"), NewCommentValue("# k = v", "k", "v")});
  auto back = RoundTrip(*reg);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Preamble().size(), 2u);
  EXPECT_EQ(DumpElem(back->Preamble()[0]), "comment{# a||}");
  EXPECT_EQ(DumpElem(back->Preamble()[1]), "comment{# k = v|k|v}");
}

TEST_F(PbCodec, EncodeRejectsInvalidUTF8) {
  const std::string bad = "ok \xff no";
  auto post = [&](std::vector<ElemRef> elems, Ref<types::Twter> who = Who("a", "u"),
                  Ref<DateTime> dt = testing::Stamp(0, 0)) {
    return NewTwtRegistry({}, {NewTwtShared(std::move(who), std::move(dt), std::move(elems))}, {});
  };
  auto link = NewLink("t", "https://x.example/", LinkPlain);
  link->SetTitle(bad);
  // Each wanted string names the entry by its list and index, then the message and field. In
  // preamble[1] the index counts the good comment before the bad one. The byte cases cover
  // distinct rules of UTF-8: ed a0 80 would be the surrogate U+D800, c0 af spells a slash in two
  // bytes where one suffices, and e2 82 lacks the third byte it announces.
  const struct {
    const char* name;
    Ref<tesselRegistry> reg;
    std::string want;
  } cases[] = {
      {"text", post({NewText(bad)}), "twts[0]: Text.text"},
      {"link title", post({link}), "twts[0]: Link.title"},
      {"tag", post({NewTag(bad, "")}), "twts[0]: Tag.tag"},
      {"author", post({}, Who(bad.c_str(), "u")), "twts[0]: Twter.nick"},
      {"zone", post({}, Who("a", "u"), NewDateTime(Time::FromUnix(0, 0, Zone{bad, 0}), "x")), "twts[0]: DateTime.zone"},
      {"surrogate", post({NewText("\xed\xa0\x80")}), "twts[0]: Text.text"},
      {"overlong", post({NewText("\xc0\xaf")}), "twts[0]: Text.text"},
      {"truncated sequence", post({NewText("\xe2\x82")}), "twts[0]: Text.text"},
      {"preamble", NewTwtRegistry({}, {}, {NewComment("# ok"), NewComment(bad)}), "preamble[1]: Comment.comment"},
      {"twters", NewTwtRegistry({Who("a", bad.c_str())}, {}, {}), "twters[0]: Twter.uri"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = EncodeRegistry(*c.reg);
    ASSERT_FALSE(bytes.ok());
    EXPECT_NE(bytes.error().Text().find(c.want), std::string::npos) << bytes.error().Text();
  }
  // Valid multi-byte text of every length passes.
  auto fine = EncodeRegistry(*post({NewText("\u00e9\u2028\U0001F426 \U0010FFFF")}));
  EXPECT_TRUE(fine.ok()) << fine.error().Text();
  // A bad byte anywhere in a text of any length, in whole words and in the
  // last bytes; the same texts all ASCII pass.
  for (size_t n = 1; n <= 24; ++n) {
    EXPECT_TRUE(EncodeRegistry(*post({NewText(std::string(n, 'a'))})).ok()) << n;
    for (size_t at = 0; at < n; ++at) {
      std::string text(n, 'a');
      text[at] = '\xff';
      EXPECT_FALSE(EncodeRegistry(*post({NewText(text)})).ok()) << n << " bytes, bad at " << at;
    }
  }
}

TEST_F(PbCodec, EncodeRejectsInstantsBeyondMicroseconds) {
  // About 9.2e15 seconds fit into 64 bits, but a million times as many microseconds do not. The
  // encoder must report this, as a wrapped product would be written as a plausible but wrong
  // instant.
  auto reg = OnePost({NewText("x")}, NewDateTime(Time::FromUnix(INT64_MAX / 1000, 0, Zone{"", 0}), "far"));
  auto bytes = EncodeRegistry(*reg);
  ASSERT_FALSE(bytes.ok());
  EXPECT_NE(bytes.error().Text().find("DateTime.timestamp is out of range"), std::string::npos);
}

// Takes ints because values such as 0x9a inside braces would be a narrowing error where char is
// signed. Appending byte by byte also keeps zero bytes.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST_F(PbCodec, DecodeRejectsBadInput) {
  // twts{ msg{ text{ text: "hi" } } } is 1a 08 1a 06 4a 04 0a 02 68 69.
  const struct {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"truncated tag", B({0x9a}), "byte 0: truncated tag"},
      {"truncated length", B({0x1a}), "byte 1: truncated length"},
      {"length past the end", B({0x1a, 0x08, 0x1a, 0x06}), "field 3 is 8 bytes long, but only 2 bytes remain"},
      {"hostile length", B({0x1a, 0xff, 0xff, 0xff, 0xff, 0x07, 0x00}), "field 3 is 2147483647 bytes long"},
      {"length beyond 2 GiB", B({0x1a, 0xff, 0xff, 0xff, 0xff, 0x0f}), "too large"},
      {"nested length past the end", B({0x1a, 0x04, 0x1a, 0x7f, 0x4a, 0x00}), "twts[0]"},
      {"nested hostile length", B({0x1a, 0x06, 0x1a, 0xff, 0xff, 0xff, 0xff, 0x07}), "twts[0]"},
      {"wire type 7", B({0x0f}), "invalid wire type 7"},
      {"wire type 6 inside a post", B({0x1a, 0x02, 0x0e, 0x00}), "invalid wire type 6"},
      {"end group without start", B({0x0c}), "end of group 1 without its start"},
      {"group not closed", B({0x0b, 0x08, 0x01}), "group 1 is not closed"},
      {"field number 0", B({0x02, 0x00}), "field number 0"},
      {"zero tag", B({0x00}), "field number 0"},
      {"varint too long", B({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), "malformed varint"},
      {"truncated fixed64", B({0x09, 0x01, 0x02}), "truncated fixed-size value"},
      {"invalid UTF-8 in a text",
       B({0x1a, 0x08, 0x1a, 0x06, 0x4a, 0x04, 0x0a, 0x02, 0x68, 0xff}),
       "byte 8: string field twts[0].msg[0].text.text is not valid UTF-8"},
      {"invalid UTF-8 in a nick", B({0x12, 0x03, 0x0a, 0x01, 0x80}), "string field twters[0].nick is not valid UTF-8"},
      {"invalid UTF-8 in the preamble", B({0x0a, 0x00, 0x0a, 0x03, 0x1a, 0x01, 0xc0}),
       "string field preamble[1].value is not valid UTF-8"},
      {"surrogate in a zone", B({0x1a, 0x07, 0x12, 0x05, 0x1a, 0x03, 0xed, 0xa0, 0x80}),
       "twts[0].created.zone is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = DecodeRegistry(c.bytes);
    ASSERT_FALSE(reg.ok());
    EXPECT_NE(reg.error().Text().find(c.want), std::string::npos) << reg.error().Text();
    // Searching backwards from position 0 can match only at the start, so this demands the prefix
    // and not just its presence.
    EXPECT_EQ(reg.error().Text().rfind("pb: ", 0), 0u) << reg.error().Text();
  }
}

// Fields a reader does not know, or known fields with another wire type,
// are skipped as the format demands.
TEST_F(PbCodec, DecodeSkipsUnknownFields) {
  // One post with the text hi, to which the cases add fields before or after. The last case builds
  // its own bytes, because a field inside the text raises the three enclosing lengths by two each.
  const std::string post = B({0x1a, 0x08, 0x1a, 0x06, 0x4a, 0x04, 0x0a, 0x02, 0x68, 0x69});
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"unknown varint before", B({0x20, 0x96, 0x01}) + post},
      {"unknown fixed32 and fixed64 after", post + B({0x2d, 1, 2, 3, 4, 0x31, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"unknown group with a nested group", B({0x2b, 0x33, 0x08, 0x01, 0x34, 0x2c}) + post},
      {"twts with the varint wire type", B({0x18, 0x05}) + post},
      {"unknown field inside a text", B({0x1a, 0x0a, 0x1a, 0x08, 0x4a, 0x06, 0x0a, 0x02, 0x68, 0x69, 0x10, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = DecodeRegistry(c.bytes);
    ASSERT_TRUE(reg.ok()) << reg.error().Text();
    // Still one post: 18 05 has the field number of twts but is a varint, so it must be passed
    // over and not counted as an entry.
    ASSERT_EQ(reg.value()->Twts().size(), 1u);
    EXPECT_EQ(DumpElems(*FirstPost(*reg.value())), "text{hi}");
  }
}

TEST_F(PbCodec, SchemaIsRegisteredAsDeclared) {
  // Looks the schema up in the pool of compiled-in files by its exact name; a null result would
  // make the checks below dereference nothing, hence the ASSERT.
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("tessel.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  std::string order;
  // Top-level messages come in the order of their declaration, so moving, renaming or adding one
  // in the schema breaks this comparison. Each name is followed by a space, the last one too.
  for (int i = 0; i < file->message_type_count(); ++i) order += file->message_type(i)->name() + " ";
  EXPECT_EQ(order,
            "LatestTwts TwtRegistry BangMention Code Comment DateTime LineSeparator Link Mention Subject Tag Text "
            "Twter Elem Twt ");
  ASSERT_EQ(file->service_count(), 1);
  const auto* rpc = file->service(0)->FindMethodByName("latestTwts");
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->input_type()->name(), "LatestTwts");
  EXPECT_EQ(rpc->output_type()->name(), "TwtRegistry");
  // The call must stay unary, one request and one reply, with no stream on either side.
  EXPECT_FALSE(rpc->client_streaming() || rpc->server_streaming());
}

}  // namespace
}  // namespace tessel::pb
