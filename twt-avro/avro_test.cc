// The "avro" codec: the bytes it writes, the layouts it reads, the records'
// own operations and the inputs it must refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "tessel/codec.h"
#include "tessel/registry.h"
#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "tests/mention_cases.h"
#include "tests/test_doubles.h"
#include "twt-avro/test_ranges.h"
#include "twt-avro/codec.h"
#include "twt-avro/gen.h"
#include "twt-avro/helper.h"
#include "types/io.h"

namespace tessel::avro {
namespace {

using namespace std::string_literals;

using testing::Author;
using testing::DumpElem;
using testing::DumpRegistry;
using testing::MakeRegistry;
using testing::Stamp;


// The loop variable is an unsigned char because a plain char may be signed, and a byte such as
// 0xff would then give a negative index into the digits. The bytes 0x00 0xff come out as "00 ff".
std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

using testing::MentionCases;

class Avro : public ::testing::Test {
 protected:
  // Runs before each test, so Init is called many times in one process.
  void SetUp() override { avro::Init(); }

  // Encode and Decode return values, which rules out the ASSERT macros. A failure is recorded and
  // an empty string or a null registry comes back, so callers check the result of Decode before
  // they use it.
  static std::string Encode(const TwtRegistry& reg) {
    auto bytes = EncodeRegistry(reg);
    EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
    return bytes.ok() ? bytes.value() : std::string();
  }

  static Ref<TwtRegistry> Decode(std::string_view data) {
    auto reg = DecodeRegistry(data);
    EXPECT_TRUE(reg.ok()) << reg.error().Text();
    return reg.ok() ? reg.value() : nullptr;
  }

  // The elements of the only post of `reg` after a round trip.
  static std::string RoundTripElems(std::vector<ElemRef> elems) {
    auto reg = MakeRegistry({}, {NewTwt(Author("a", "b"), Stamp(0, 0), std::move(elems))}, {});
    auto back = Decode(Encode(*reg));
    // A failed round trip gives a text that matches no expected dump, so the caller's comparison
    // fails without touching a null registry or a post that isn't there.
    if (!back || back->Twts().size() != 1) return "<no post>";
    std::string out;
    for (const auto& e : back->Twts()[0]->AsRecord()->Elems()) out += DumpElem(e);
    return out;
  }
};

TEST_F(Avro, WritesTheKnownVectors) {
  // A registry is three arrays in a row: posts, authors, preamble. An empty array is just its end
  // marker, a zero byte, hence three zeros.
  EXPECT_EQ(Hex(Encode(*MakeRegistry({}, {}, {}))), "00 00 00");
  // Numbers are zigzag-coded, so -1 is 01, 4 is 08 and 1 is 02. The bytes read: no posts; a block
  // of one author (01) taking 4 bytes (08), "a" as 02 61 and "b" as 02 62; the end of the authors;
  // no preamble.
  EXPECT_EQ(Hex(Encode(*MakeRegistry({{"a", "b"}}, {}, {}))), "00 01 08 02 61 02 62 00 00");

  // 101 authors: a block of 100 (count -100, then its byte size), a block of
  // one, then the end of the array.
  std::vector<std::pair<std::string, std::string>> authors(101, {"a", "b"});
  const std::string bytes = Encode(*MakeRegistry(authors, {}, {}));
  std::string want = "\x00"s;
  // Each author takes 4 bytes, a length and a letter for the nick and the same for the URI, so the
  // full block's size is 100 * 4 = 400 and that of the last block is 4.
  want += L(-100) + L(400);
  for (int i = 0; i < 100; ++i) want += S("a") + S("b");
  want += L(-1) + L(4) + S("a") + S("b");
  // The `s` suffix matters here: without it the literal would be read as a C string and end at its
  // first zero byte, adding nothing.
  want += "\x00\x00"s;
  EXPECT_EQ(Hex(bytes), Hex(want));
}

TEST_F(Avro, WritesAPostFieldByField) {
  // The quarter of a second shows that milliseconds are kept, and the offset of two hours shows
  // that the instant is written in UTC with the offset beside it.
  auto when = Time::FromCivil(2024, 5, 1, 9, 30, 0, 250000000, Zone{"", 7200});
  auto post = NewTwt(Author("n", "u"), NewDateTime(when, ""), {NewText("hi"), LineSeparator(), NewCode("c", CodeBlock)});
  const std::string bytes = Encode(*MakeRegistry({}, {post}, {}));
  // 09:30:00.250 at +02:00 is 07:30:00.250 UTC, which is 1714548600250 ms after the epoch. The
  // zone's name, here empty, and its offset in seconds follow as fields of their own.
  std::string body = S("n") + S("u") + L(1714548600250) + S("") + L(7200);
  // The three items take 9 bytes: the text has its union index and "hi" with a length (1 + 3), the
  // line separator has its index alone (1), and the code has its index, "c" with a length and its
  // type (1 + 2 + 1). The zero byte ends the message.
  body += L(-3) + L(9) + L(1) + S("hi") + L(2) + L(9) + S("c") + L(2) + "\x00"s;
  // The post stands in a block of one with its size in bytes. The three zeros end the posts and
  // stand for the empty authors and the empty preamble.
  const std::string want = L(-1) + L(static_cast<int64_t>(body.size())) + body + "\x00\x00\x00"s;
  EXPECT_EQ(Hex(bytes), Hex(want));
}

TEST_F(Avro, TimestampsComeBackInTheirFixedZone) {
  // `created` is in milliseconds. In the row before the epoch, -1 s plus 999600000 ns is -0.4 ms,
  // which becomes -1 and not 0. For the lowest long, INT64_MIN / 1000 truncates towards zero, so
  // one more second is taken off and 192 ms are added back to land exactly on INT64_MIN.
  struct Case {
    Time when;
    int64_t created;
    int32_t offset;
    std::string literal;
  } cases[] = {
      {Time::FromCivil(2024, 5, 1, 9, 30, 0, 250000000, Zone{"CEST", 7200}), 1714548600250, 7200,
       "2024-05-01T09:30:00+02:00"},
      {Time::FromCivil(2024, 5, 1, 7, 30, 0, 0, Zone::UTC()), 1714548600000, 0, "2024-05-01T07:30:00Z"},
      {Time::FromCivil(2020, 1, 1, 0, 0, 0, 0, Zone{"", -19800}), 1577856600000, -19800, "2020-01-01T00:00:00-05:30"},
      // Milliseconds round towards the past, also before the epoch.
      {Time::FromUnix(-1, 999600000), -1, 0, "1969-12-31T23:59:59Z"},
      {Time(), -62135596800000, 0, "0001-01-01T00:00:00Z"},
      // The ends of a long's range.
      // The ends of a long's range (their literal is not the point here).
      {Time::FromUnix(INT64_MIN / 1000 - 1, 192000000), INT64_MIN, 0, ""},
      {Time::FromUnix(INT64_MAX / 1000, 807000000), INT64_MAX, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created);
    auto post = NewTwt(Author("n", "u"), NewDateTime(c.when, "as written"), {NewText("x")});
    // The text "as written" has no place in the record, nor has the zone's name: CEST turns into
    // an empty name with the offset 7200. The literal checked after decoding is therefore made
    // anew from the instant and the offset, without the fraction of a second.
    const Twt rec = FromTessel(post);
    EXPECT_EQ(rec.Created, c.created);
    EXPECT_EQ(rec.CreatedOffset, c.offset);
    EXPECT_EQ(rec.CreatedZone, "");

    auto back = Decode(Encode(*MakeRegistry({}, {post}, {})));
    ASSERT_TRUE(back);
    const auto* t = back->Twts().at(0)->AsRecord();
    if (!c.literal.empty()) {
      EXPECT_EQ(DateTimeLiteral(t->Timestamp()), c.literal);
    }
    // Converts the decoded post back into a record, so an instant that moved in either direction
    // would show. FromTessel takes an owning reference while AsRecord gives a plain pointer, hence
    // shared_from_this.
    EXPECT_EQ(FromTessel(back->Twts()[0]->AsRecord()->shared_from_this()).Created, c.created);
    EXPECT_EQ(t->Created().Offset(), c.offset);
    EXPECT_EQ(t->Created().ZoneName(), "");
  }
  // A post without timestamp is written at the zero instant.
  EXPECT_EQ(FromTessel(NewTwt(Author("n", "u"), nullptr, {})).Created, -62135596800000);
  // A zone name in the record names the rebuilt zone.
  Twt rec;
  // The epoch seen from five hours west, -18000 s, is 19:00 on the day before, as the literal
  // below shows.
  rec.Created = 0;
  rec.CreatedZone = "EST";
  rec.CreatedOffset = -18000;
  auto post = ToTessel(rec);
  EXPECT_EQ(post->Created().ZoneName(), "EST");
  EXPECT_EQ(DateTimeLiteral(post->Timestamp()), "1969-12-31T19:00:00-05:00");
}

// A mention's record holds its domain as Domain gives it, and its name
// bare when it has no target (the domain is then the record's to say), else
// as MentionBase::WrittenName gives it.
TEST_F(Avro, MentionNamesAndDomainsAsWritten) {
  for (const ElemRef& e : MentionCases()) {
    SCOPED_TRACE(e->Literal());
    const auto& m = *As<MentionBase>(e);
    auto who = MakeRef<types::Twter>();
    auto reg = NewTwtRegistry({}, {NewTwtShared(who, Stamp(1605280402000, 0), {e})}, {});
    Registry rec;
    // Reads the bytes into plain records and not into posts, so the names and domains are compared
    // as they stand on the wire, before a mention is rebuilt from them.
    ASSERT_FALSE(rec.Unmarshal(Encode(*reg)));
    ASSERT_EQ(rec.Twts.size(), 1u);
    ASSERT_EQ(rec.Twts[0].Msg.size(), 1u);
    const Item& item = rec.Twts[0].Msg[0];
    // Only a mention's record has a field for the domain. A bang mention's has just name and
    // target, so its name is expected as WrittenName gives it, with or without a target.
    if (e->Kind() == ElemKind::Mention) {
      ASSERT_TRUE(std::holds_alternative<Mention>(item));
      EXPECT_EQ(std::get<Mention>(item).Name, m.Target().empty() ? m.Name() : m.WrittenName());
      EXPECT_EQ(std::get<Mention>(item).Domain, m.Domain());
    } else {
      ASSERT_TRUE(std::holds_alternative<Bangmention>(item));
      EXPECT_EQ(std::get<Bangmention>(item).Name, m.WrittenName());
    }
  }
}

// A mention read from text keeps no domain; its record's domain is the
// target's host as the URL parser gives it, for plain targets and for
// every other kind.
TEST_F(Avro, MentionDomainsAreTheTargetsHost) {
  // The list mixes plain hosts with ports, user parts, an IPv6 host, broken percent escapes, an
  // empty host and characters outside ASCII. No expected hosts are listed: the Domain of the
  // mention that was read is the reference for each row.
  const char* targets[] = {
      "https://bob.example/twtxt.txt", "http://bob.example", "https://Bob.EXAMPLE/x", "https://bob.example:8080/t",
      "https://bob.example:/t", "https://1.2.3.4/t", "https://a-b_c~d.example/t?q=1&r=2#frag", "gopher://g.example/",
      "https://bob.example/%41%zz", "https://bob.example/a%4", "https://bob.example/%C3%A9", "https://bob.example/a#b#c",
      "https://bob.example/{x}", "https://bob.example/ü", "https://user@bob.example/t", "https://user:pw@bob.example/",
      "https://[::1]/t", "https://%62ob.example/t", "https:///t", "https://bob.example?x", "https://bob.example#y",
      "https://bob.example:80x/t", "https://bob.example/a:b@c/!$&'*+,;=", "https://bob.example/\\x",
      "https://b!o.example/", "https://bob.example/\"q\"",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    // The text starts with a newline for the empty preamble, followed by one row of nick, URI,
    // timestamp and message, separated by tabs.
    const std::string text = std::string("\na\thttps://a.example/twtxt.txt\t2024-05-01T09:30:00Z\t@<bob ") + target + ">\n";
    StringReader in(text);
    auto reg = ParseRegistry(in);
    ASSERT_TRUE(reg.ok());
    ASSERT_EQ(reg.value()->Twts().size(), 1u);
    const auto& elems = reg.value()->Twts()[0]->AsRecord()->Elems();
    ASSERT_EQ(elems.size(), 1u);
    ASSERT_EQ(elems[0]->Kind(), ElemKind::Mention);
    const auto& m = *As<MentionBase>(elems[0]);
    // The target must come through the text reader unchanged. Otherwise the domains compared below
    // would belong to some other target than the one listed.
    ASSERT_EQ(m.Target(), target);
    Registry rec;
    ASSERT_FALSE(rec.Unmarshal(Encode(*reg.value())));
    ASSERT_TRUE(std::holds_alternative<Mention>(rec.Twts[0].Msg[0]));
    EXPECT_EQ(std::get<Mention>(rec.Twts[0].Msg[0]).Domain, m.Domain());
  }
}

// The same for targets put together from the pieces that decide how a
// URI reads: wherever a mention with such a target is read from text, its
// record's domain is what the URL parser says.
TEST_F(Avro, MentionDomainsAreTheTargetsHostForManyShapes) {
  const char* pieces[] = {"https://", "http://", "h", "a.example", "B-c_d~e.", ":", "80", "/", "?", "#", "%",
                          "4", "1", "g", "@", "[", "]", "!", "'", "=", "é", "\\", "\"", "{", "^", "|", "*", ";"};
  // A fixed seed and unsigned arithmetic, which wraps around by definition, give the same 3000
  // targets on each run and platform, so a failure can be repeated.
  uint64_t state = 12345;
  size_t checked = 0;
  for (int n = 0; n < 3000; ++n) {
    // Each odd round starts with a scheme, so half of the targets look like full URIs while the
    // others start with any of the pieces.
    std::string target = n % 2 ? "https://" : "";
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Adds one to eight pieces: the top four bits give 0 to 15, the remainder by 8 gives 0 to 7,
    // and one is added. High bits are used here and below because the low bits of such a generator
    // repeat after few steps.
    for (uint64_t k = 1 + (state >> 60) % 8; k > 0; --k) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      target += pieces[(state >> 33) % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    const std::string text = "\na\thttps://a.example/twtxt.txt\t2024-05-01T09:30:00Z\t@<bob " + target + ">\n";
    StringReader in(text);
    auto reg = ParseRegistry(in);
    // Many random targets don't read as one mention, or read with another target, as when a piece
    // ends the mention early or splits the message. Those rounds are skipped, for the rule under
    // test is about mentions that were read with exactly this target.
    if (!reg.ok() || reg.value()->Twts().size() != 1) continue;
    const auto& elems = reg.value()->Twts()[0]->AsRecord()->Elems();
    if (elems.size() != 1 || elems[0]->Kind() != ElemKind::Mention || As<MentionBase>(elems[0])->Target() != target)
      continue;
    SCOPED_TRACE(target);
    Registry rec;
    ASSERT_FALSE(rec.Unmarshal(Encode(*reg.value())));
    EXPECT_EQ(std::get<Mention>(rec.Twts[0].Msg[0]).Domain, As<MentionBase>(elems[0])->Domain());
    ++checked;
  }
  // At least a third of the rounds must get past the filters above; a reader that took few of
  // these targets as mentions would otherwise leave the test with nothing to check.
  EXPECT_GT(checked, 1000u);
}

// A mention without target names its domain in the record's domain, not in
// its name, and reads back with it; one with a target derives its domain
// from the target as before. The first rows are a real feed's mention and
// records as a peer writes them; the name@domain record is what earlier
// versions of this codec wrote.
TEST_F(Avro, MentionDomainsInTheirOwnField) {
  const struct {
    const char* name;
    // In the order name, domain, target, as the record is laid out.
    Mention record;
    const char* literal;  // as read back
    const char* nick;
    const char* domain;
  } cases[] = {
      {"nick and domain", {"mingueo", "bolha.one", ""}, "@mingueo@bolha.one", "mingueo", "bolha.one"},
      {"peer's record", {"bob", "example.com", ""}, "@bob@example.com", "bob", "example.com"},
      {"bare nick", {"bob", "", ""}, "@bob", "bob", ""},
      {"domain in the name as well", {"bob@example.com", "example.com", ""}, "@bob@example.com", "bob", "example.com"},
      {"target gives the domain", {"bob", "stale.example", "https://bob.example/t.txt"},
       "@<bob https://bob.example/t.txt>", "bob", "bob.example"},
      {"target and domain in the name", {"bob@x.example", "x.example", "https://bob.example/t.txt"},
       "@<bob@x.example https://bob.example/t.txt>", "bob", "x.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry rec;
    rec.Twts.emplace_back();
    rec.Twts[0].Msg.emplace_back(c.record);
    // Marshalling the records directly puts each row's fields on the wire just as given, even
    // where they disagree, such as the domain "stale.example" beside a target at bob.example.
    auto bytes = rec.Marshal();
    ASSERT_TRUE(bytes.ok());
    auto back = Decode(bytes.value());
    ASSERT_TRUE(back);
    ASSERT_EQ(back->Twts().size(), 1u);
    const auto& elems = back->Twts()[0]->AsRecord()->Elems();
    ASSERT_EQ(elems.size(), 1u);
    ASSERT_EQ(elems[0]->Kind(), ElemKind::Mention);
    const auto& m = *As<MentionBase>(elems[0]);
    EXPECT_EQ(m.Literal(), c.literal);
    EXPECT_EQ(m.Name(), c.nick);
    EXPECT_EQ(m.Domain(), c.domain);
  }

  // Written from text: the bare nick and the domain apart when there is no
  // target, and each message reads back as it was written.
  const struct {
    const char* msg;
    Mention want;
  } written[] = {
      {"@mingueo@bolha.one", {"mingueo", "bolha.one", ""}},
      {"@bare", {"bare", "", ""}},
      {"@<bob https://bob.example/twtxt.txt>", {"bob", "bob.example", "https://bob.example/twtxt.txt"}},
      {"@<bob@bob.example https://bob.example/twtxt.txt>",
       {"bob@bob.example", "bob.example", "https://bob.example/twtxt.txt"}},
  };
  for (const auto& w : written) {
    SCOPED_TRACE(w.msg);
    const std::string text = std::string("\na\thttps://a.example/twtxt.txt\t2024-05-01T09:30:00Z\t") + w.msg + "\n";
    StringReader in(text);
    auto reg = ParseRegistry(in);
    ASSERT_TRUE(reg.ok());
    const std::string bytes = Encode(*reg.value());
    Registry rec;
    ASSERT_FALSE(rec.Unmarshal(bytes));
    ASSERT_EQ(rec.Twts.size(), 1u);
    ASSERT_EQ(rec.Twts[0].Msg.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Mention>(rec.Twts[0].Msg[0]));
    const Mention& got = std::get<Mention>(rec.Twts[0].Msg[0]);
    EXPECT_EQ(got.Name, w.want.Name);
    EXPECT_EQ(got.Domain, w.want.Domain);
    EXPECT_EQ(got.Target, w.want.Target);
    // The same bytes are also read as a registry and written out as text, which must equal the
    // whole input, so moving the domain to its own field loses nothing of the message.
    auto back = Decode(bytes);
    ASSERT_TRUE(back);
    StringWriter out;
    ASSERT_FALSE(back->WriteTo(out).err);
    EXPECT_EQ(out.out, text);
  }
}

TEST_F(Avro, EveryElementKindComesBack) {
  // The title is set afterwards because NewLink takes none. Its quotes belong to the stored title
  // and must come back with it.
  auto titled = [](LinkType type) {
    auto l = NewLink("t", "https://x.example/", type);
    l->SetTitle("\"T\"");
    return l;
  };
  auto mention = NewMention("bob", "https://bob.example/tw.txt");
  mention->SetDomain("stored.example");  // not read back: the mention derives its own
  struct Case {
    const char* name;
    std::vector<ElemRef> elems;
    // The dump names the kind and then the parts, separated by bars: a mention shows its literal,
    // nick, domain and target. An empty part still leaves its bar, so a value that lands in the
    // wrong field changes the dump.
    std::string want;
  } cases[] = {
      {"text", {NewText("hello")}, "text{hello}"},
      {"line separator", {NewText("a"), LineSeparator(), NewText("b")}, "text{a}ls{}text{b}"},
      {"mention domain derived", {mention}, "mention{@<bob https://bob.example/tw.txt>|bob|bob.example|https://bob.example/tw.txt}"},
      {"mention domain from nick", {NewMention("carol@carol.example", "")}, "mention{@carol@carol.example|carol|carol.example|}"},
      {"mention domain in name and target", {NewMention("bob@x.example", "https://bob.example/tw.txt")}, "mention{@<bob@x.example https://bob.example/tw.txt>|bob|x.example|https://bob.example/tw.txt}"},
      {"bang mention with domain", {NewBangMention("dave@d.example", "")}, "bang{!dave@d.example|dave|d.example|}"},
      {"bang mention", {NewBangMention("dave", "https://d.example/")}, "bang{!<dave https://d.example/>|dave|d.example|https://d.example/}"},
      {"tag", {NewTag("topic", "https://tags.example/topic")}, "tag{#<topic https://tags.example/topic>|topic|https://tags.example/topic}"},
      {"text subject", {NewSubject("about this")}, "subject{about this|-}"},
      {"tag subject", {NewSubjectTag("abc", "https://t.example/abc")}, "subject{|tag{#<abc https://t.example/abc>|abc|https://t.example/abc}}"},
      {"standard link with title", {titled(LinkStandard)}, "link{1|t|https://x.example/|\"T\"}"},
      {"media link with title", {NewMedia("cat", "https://img.example/c.png", "'Cat'")}, "link{2|cat|https://img.example/c.png|'Cat'}"},
      {"plain link with title", {titled(LinkPlain)}, "link{3|t|https://x.example/|\"T\"}"},
      {"naked link with title", {titled(LinkNaked)}, "link{4|t|https://x.example/|\"T\"}"},
      {"inline code", {NewCode("x := 1", CodeInline)}, "code{1|x := 1}"},
      {"code block", {NewCode("a\u2028b", CodeBlock)}, "code{2|a\u2028b}"},
      {"attribute", {NewCommentValue("", "lang", "en")}, "comment{|lang|en}"},
      {"comment with text and key", {NewCommentValue("# a = b", "a", "b")}, "comment{# a = b|a|b}"},
      {"comment with text only", {NewComment("# note")}, "comment{# note||}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RoundTripElems(c.elems), c.want);
  }
}

TEST_F(Avro, PreambleAuthorsAndPostsKeepOrderAndText) {
  auto reg = MakeRegistry(
      {{"a", "https://a.example/"}, {"b", "https://b.example/"}, {"c", "https://c.example/"}},
      {NewTwt(Author("c", "https://c.example/"), Stamp(3000, 0), {NewText("3")}),
       NewTwt(Author("a", "https://a.example/"), Stamp(1000, 0), {NewText("1")}),
       NewTwt(Author("c", "https://c.example/"), Stamp(2000, 0), {NewText("2")})},
      Comments{NewComment("# first"), NewCommentValue("# nick = reg", "nick", "reg"), NewComment("#")});
  // Two nicks under one URI stay two authors.
  reg = MakeRegistry({{"a", "https://a.example/"}, {"b", "https://b.example/"}, {"c", "https://c.example/"}},
                     {NewTwt(Author("c", "https://c.example/"), Stamp(3000, 0), {NewText("3")}),
                      NewTwt(Author("a", "https://a.example/"), Stamp(1000, 0), {NewText("1")}),
                      NewTwt(Author("c", "https://c.example/"), Stamp(2000, 0), {NewText("2")}),
                      NewTwt(Author("d", "https://c.example/"), Stamp(2000, 0), {NewText("4")})},
                     reg->Preamble());
  auto back = Decode(Encode(*reg));
  ASSERT_TRUE(back);
  // The posts stand at 3000, 1000 and 2000, out of order by time, so a codec that sorted them or
  // grouped them by author would fail here or in the checks by index below.
  EXPECT_EQ(DumpRegistry(*back), DumpRegistry(*reg));
  // The posts of one author share one record.
  EXPECT_EQ(back->Twts()[0]->AsRecord()->TwterRef(), back->Twts()[2]->AsRecord()->TwterRef());
  // These comparisons are of references, not of contents: two equal but separate author records
  // for posts 0 and 2 would fail the check above. Post 3 has the same URI as they do but another
  // nick, and must keep its own author.
  EXPECT_NE(back->Twts()[0]->AsRecord()->TwterRef(), back->Twts()[1]->AsRecord()->TwterRef());
  EXPECT_EQ(back->Twts()[3]->AsRecord()->TwterRef()->Nick, "d");
}

TEST_F(Avro, RegistryWriterMatchesTheRecords) {
  for (const auto& fx : testing::CodecFixtures()) {
    SCOPED_TRACE(fx.name);
    // Builds by hand the records that the registry writer stands for, field by field and in the
    // registry's order. The two ways of encoding must then agree byte for byte, block counts and
    // sizes included.
    Registry rec;
    for (const auto& c : fx.registry->Preamble()) rec.Preamble.push_back({c->Text(), c->KeyRef(), c->Value()});
    for (const auto& t : fx.registry->Twters()) rec.Twters.push_back({t->Nick, t->URI});
    for (const auto& p : fx.registry->Twts()) rec.Twts.push_back(FromTwt(p));
    auto bytes = rec.Marshal();
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    EXPECT_EQ(Hex(bytes.value()), Hex(Encode(*fx.registry)));

    Registry again;
    ASSERT_TRUE(again.Unmarshal(bytes.value()).ok());
    // Reading the bytes and writing them again gives the same bytes, so the records lose nothing
    // that the encoding holds.
    EXPECT_EQ(again.Marshal().value(), bytes.value());
    ASSERT_EQ(again.Twts.size(), rec.Twts.size());
    for (size_t i = 0; i < rec.Twts.size(); ++i) {
      std::string a, b;
      // Turns each record back into a post and compares its elements with those of the fixture's
      // own post, which covers FromTwt and ToTessel without the bytes in between.
      const auto post = ToTessel(rec.Twts[i]);
      for (const auto& e : post->Elems()) a += DumpElem(e);
      for (const auto& e : fx.registry->Twts()[i]->AsRecord()->Elems()) b += DumpElem(e);
      EXPECT_EQ(a, b);
    }
  }
}

TEST_F(Avro, RecordsEncodeAndDecodeOnTheirOwn) {
  Link link{2, "t", "u", "\"x\""};
  auto lb = link.Marshal();
  ASSERT_TRUE(lb.ok());
  // A record on its own is just its fields in order, with no count, size or name around them.
  EXPECT_EQ(lb.value(), L(2) + S("t") + S("u") + S("\"x\""));
  Link back;
  ASSERT_TRUE(back.Unmarshal(lb.value()).ok());
  EXPECT_EQ(back.LinkType, 2);
  EXPECT_EQ(back.Title, "\"x\"");

  // A line separator has no fields and so encodes to nothing. Inside a message only its union
  // index marks it.
  EXPECT_EQ(Linesep{}.Marshal().value(), "");
  Twter tw{"n", "u"};
  EXPECT_EQ(tw.Marshal().value(), S("n") + S("u"));

  Twt t;
  t.Nick = "n";
  // The index of the variant is the union index on the wire: 0 for null, 1 for a string, 9 for
  // code. Reordering the alternatives of Item would thus change the format.
  t.Msg = {Item(std::in_place_index<0>), Item(std::in_place_index<1>, "x"),
           Item(std::in_place_index<9>, Code{"c", 1})};
  auto tb = t.Marshal();
  ASSERT_TRUE(tb.ok());
  Twt t2;
  ASSERT_TRUE(t2.Unmarshal(tb.value()).ok());
  ASSERT_EQ(t2.Msg.size(), 3u);
  EXPECT_EQ(t2.Msg[0].index(), 0u);
  EXPECT_EQ(std::get<1>(t2.Msg[1]), "x");
  EXPECT_EQ(std::get<9>(t2.Msg[2]).CodeText, "c");
  // A "null" item adds no element.
  EXPECT_EQ(ToTessel(t2)->Elems().size(), 2u);

  // An int field holds 32 bits on the wire.
  Code big{"c", int64_t{1} << 40};
  // The field in memory is wider than the one on the wire, so 2^40 can be stored and is refused
  // only when the record is marshalled, instead of being cut down silently.
  EXPECT_FALSE(big.Marshal().ok());

  // Each record's schema is the parsed text of its own.
  EXPECT_TRUE(Registry::Schema().Text().starts_with(R"({"name":"social.orlen.tessel.registry",)"));
  EXPECT_TRUE(Twt::Schema().Text().starts_with(R"({"name":"social.orlen.tessel.twt",)"));
  EXPECT_NE(Registry::Schema().Parsed(), nullptr);
}

TEST_F(Avro, ReadsEveryBlockLayout) {
  const std::string twter = S("a") + S("b");
  struct Case {
    const char* name;
    // A positive count is followed directly by the items, a negative one by the size of the block
    // in bytes and then the items. An author takes 4 bytes here, so a block of two has the size 8.
    // Both forms may follow each other in one array, and a zero count ends it.
    std::string twters;  // the twters array
    size_t count;
  } cases[] = {
      {"positive counts, one item a block", L(1) + twter + L(1) + twter + L(1) + twter + L(0), 3},
      {"positive count, one block", L(3) + twter + twter + twter + L(0), 3},
      {"negative counts with sizes", L(-2) + L(8) + twter + twter + L(-1) + L(4) + twter + L(0), 3},
      {"mixed", L(2) + twter + twter + L(-1) + L(4) + twter + L(1) + twter + L(0), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The authors stand between an empty array of posts and an empty preamble.
    auto reg = Decode(L(0) + c.twters + L(0));
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->Twters().size(), c.count);
    for (const auto& t : reg->Twters()) EXPECT_EQ(t->Nick + t->URI, "ab");
  }

  // A message split over several positive blocks, with bytes after the datum.
  std::string post = S("n") + S("u") + L(0) + S("") + L(0);
  // The first block holds the string "a"; the second holds the string "b" and a tag (union index
  // 6) with the text "t" and an empty target.
  post += L(1) + L(1) + S("a") + L(2) + L(1) + S("b") + L(6) + S("t") + S("") + L(0);
  auto reg = Decode(L(1) + post + L(0) + L(0) + L(0) + "trailing bytes");
  ASSERT_TRUE(reg);
  std::string elems;
  for (const auto& e : reg->Twts().at(0)->AsRecord()->Elems()) elems += DumpElem(e);
  // The two strings are neighbours in the message although they lie in different blocks, and they
  // come back as one text, "ab". What follows the preamble's end is left unread and is no error.
  EXPECT_EQ(elems, "text{ab}tag{#t|t|}");
}

TEST_F(Avro, LongStringsReadBack) {
  // Three MiB, whose length alone takes four bytes: zigzag doubles 3145728 to 6291456, which needs
  // 23 bits, and each byte carries 7.
  const std::string big(3 << 20, 'x');
  auto reg = MakeRegistry({}, {NewTwt(Author("n", "u"), Stamp(0, 0), {NewText(big)})}, {});
  auto back = Decode(Encode(*reg));
  ASSERT_TRUE(back);
  EXPECT_EQ(As<Text>(back->Twts()[0]->AsRecord()->Elems()[0])->Lit(), big);
}

TEST_F(Avro, EveryTruncationIsAnError) {
  auto every = testing::CodecFixtures().back().registry;
  const std::string bytes = Encode(*every);
  // Makes sure that the fixture is big enough for the cuts below to fall in many different places.
  ASSERT_GT(bytes.size(), 100u);
  // Even the longest prefix must fail, because the last byte is needed to end the final array. The
  // whole datum is read after the loop, to show that the errors come from the cuts alone.
  for (size_t n = 0; n < bytes.size(); ++n) {
    auto reg = DecodeRegistry(std::string_view(bytes).substr(0, n));
    EXPECT_FALSE(reg.ok()) << "a datum cut to " << n << " of " << bytes.size() << " bytes decoded";
  }
  EXPECT_TRUE(DecodeRegistry(bytes).ok());
}

TEST_F(Avro, RefusesBadInput) {
  // A post up to its message, so that a case can go on with the blocks and items it wants to
  // spoil.
  const std::string post_head = S("n") + S("u") + L(0) + S("") + L(0);
  // In the case of a block size under its items, the bytes 0 to 2 hold the empty posts, the count
  // -1 and the size 3. The items start at byte 3 and take 4 bytes, one more than stated. A size
  // that is too large is refused just the same, since the size must match the items exactly.
  struct Case {
    const char* name;
    // Of the overlong numbers, one has too many bytes and the other too many bits: nine bytes of
    // 0xff already give 63 bits, so the tenth may add only one, and 0x7f carries seven. A 32-bit
    // number has at most five bytes, so a sixth is refused even though its value is zero.
    std::string data;
    // The most negative count has an error of its own, as INT64_MIN has no positive counterpart in
    // 64 bits.
    std::string error;  // a part of the error text
  } cases[] = {
      {"empty", "", "ends early"},
      {"end where a number is due", L(0) + L(1) + S("a"), "ends early"},
      {"end inside a string", L(0) + L(1) + S("a") + L(3) + "ab", "runs past the end"},
      {"negative string length", L(0) + L(1) + L(-1) + "xx", "negative string length -1"},
      {"string longer than the input", L(0) + L(1) + L(1000) + "abc", "string length 1000"},
      {"union index 10", L(1) + post_head + L(1) + L(10) + L(0) + L(0) + L(0) + L(0), "union index 10"},
      {"union index -1", L(1) + post_head + L(1) + L(-1) + L(0) + L(0) + L(0) + L(0), "union index -1"},
      {"varint of 11 bytes", std::string(10, '\x80') + "\x01", "longer than its encoding allows"},
      {"varint beyond 64 bits", std::string(9, '\xff') + "\x7f", "longer than its encoding allows"},
      {"int beyond 32 bits", L(1) + S("n") + S("u") + L(0) + S("") + L(int64_t{1} << 33), "does not fit 32 bits"},
      {"int of 6 bytes", L(1) + S("n") + S("u") + L(0) + S("") + "\x80\x80\x80\x80\x80\x00", "longer than"},
      {"huge block count", L(0) + L(INT64_MAX / 2) + S("a") + S("b"), "cannot fit"},
      {"negative block size", L(0) + L(-1) + L(-4) + S("a") + S("b"), "negative block size"},
      {"block size beyond the input", L(0) + L(-1) + L(400) + S("a") + S("b"), "block size 400"},
      {"most negative block count", L(0) + L(INT64_MIN), "out of range"},
      {"block size under its items", L(0) + L(-1) + L(3) + S("a") + S("b") + L(0) + L(0),
       "block size 3 of the items from byte 3 disagrees with the 4 bytes they take"},
      {"block size over its items", L(0) + L(-1) + L(5) + S("a") + S("b") + L(0) + L(0) + L(0),
       "block size 5 of the items from byte 3 disagrees with the 4 bytes they take"},
      {"message block size over its items",
       L(1) + post_head + L(-1) + L(4) + L(1) + S("a") + L(0) + L(0) + L(0) + L(0) + L(0), "block size 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reg = DecodeRegistry(c.data);
    ASSERT_FALSE(reg.ok());
    EXPECT_NE(reg.error().Text().find(c.error), std::string::npos) << reg.error().Text();
    // The record reader has to refuse the same data, though its error text is not compared here.
    Registry rec;
    EXPECT_FALSE(rec.Unmarshal(c.data).ok());
  }
}

// A registry record with a string in every field of every record, three
// posts, one author and one comment.
Registry EveryStringField() {
  Registry r;
  r.Preamble = {Comment{"c", "k", "v"}};
  r.Twters = {Twter{"tn", "tu"}};
  // The cases of the test below reach into the middle post by position: 0 is the string, 2 the
  // comment, and 3 to 8 run from the mention to the code. If this order changes, std::get throws
  // there.
  for (int i = 0; i < 3; ++i)
    r.Twts.push_back(Twt{"n", "u", 1000 * i, "", 0,
                         {std::string("text"), Linesep{}, Comment{"cc", "ck", "cv"}, Mention{"m", "d", "mt"},
                          Bangmention{"b", "bt"}, Hashtag{"h", "ht"}, Subject{"s", "st", "stt"},
                          Link{1, "lt", "ltg", "ltt"}, Code{"code", 1}}});
  return r;
}

// A string that is not UTF-8 in any field is refused by the registry
// reader and the records alike, naming the field, whatever the ranges:
// the posts' messages are kept as bytes, yet checked while reading.
TEST_F(Avro, RefusesStringsThatAreNotUTF8) {
  using Spoil = void (*)(Registry&, const std::string&);
  struct Case {
    // The name used in the error, made of record and field. The comment fields occur twice, once
    // spoiled in the preamble and once inside a message, and both must be reported under the same
    // name.
    const char* field;
    Spoil spoil;
  } cases[] = {
      {"twt.nick", [](Registry& r, const std::string& x) { r.Twts[1].Nick += x; }},
      {"twt.uri", [](Registry& r, const std::string& x) { r.Twts[1].URI += x; }},
      {"twt.createdZone", [](Registry& r, const std::string& x) { r.Twts[1].CreatedZone += x; }},
      {"twter.nick", [](Registry& r, const std::string& x) { r.Twters[0].Nick += x; }},
      {"twter.uri", [](Registry& r, const std::string& x) { r.Twters[0].URI += x; }},
      {"comment.comment", [](Registry& r, const std::string& x) { r.Preamble[0].CommentText += x; }},
      {"comment.key", [](Registry& r, const std::string& x) { r.Preamble[0].Key += x; }},
      {"comment.value", [](Registry& r, const std::string& x) { r.Preamble[0].Value += x; }},
      {"twt.msg string", [](Registry& r, const std::string& x) { std::get<std::string>(r.Twts[1].Msg[0]) += x; }},
      {"comment.comment", [](Registry& r, const std::string& x) { std::get<Comment>(r.Twts[1].Msg[2]).CommentText += x; }},
      {"comment.key", [](Registry& r, const std::string& x) { std::get<Comment>(r.Twts[1].Msg[2]).Key += x; }},
      {"comment.value", [](Registry& r, const std::string& x) { std::get<Comment>(r.Twts[1].Msg[2]).Value += x; }},
      {"mention.name", [](Registry& r, const std::string& x) { std::get<Mention>(r.Twts[1].Msg[3]).Name += x; }},
      {"mention.domain", [](Registry& r, const std::string& x) { std::get<Mention>(r.Twts[1].Msg[3]).Domain += x; }},
      {"mention.target", [](Registry& r, const std::string& x) { std::get<Mention>(r.Twts[1].Msg[3]).Target += x; }},
      {"bangmention.name", [](Registry& r, const std::string& x) { std::get<Bangmention>(r.Twts[1].Msg[4]).Name += x; }},
      {"bangmention.target",
       [](Registry& r, const std::string& x) { std::get<Bangmention>(r.Twts[1].Msg[4]).Target += x; }},
      {"hashtag.tag", [](Registry& r, const std::string& x) { std::get<Hashtag>(r.Twts[1].Msg[5]).Tag += x; }},
      {"hashtag.target", [](Registry& r, const std::string& x) { std::get<Hashtag>(r.Twts[1].Msg[5]).Target += x; }},
      {"subject.subject",
       [](Registry& r, const std::string& x) { std::get<Subject>(r.Twts[1].Msg[6]).SubjectText += x; }},
      {"subject.tag", [](Registry& r, const std::string& x) { std::get<Subject>(r.Twts[1].Msg[6]).Tag += x; }},
      {"subject.target", [](Registry& r, const std::string& x) { std::get<Subject>(r.Twts[1].Msg[6]).Target += x; }},
      {"link.text", [](Registry& r, const std::string& x) { std::get<Link>(r.Twts[1].Msg[7]).Text += x; }},
      {"link.target", [](Registry& r, const std::string& x) { std::get<Link>(r.Twts[1].Msg[7]).Target += x; }},
      {"link.title", [](Registry& r, const std::string& x) { std::get<Link>(r.Twts[1].Msg[7]).Title += x; }},
      {"code.code", [](Registry& r, const std::string& x) { std::get<Code>(r.Twts[1].Msg[8]).CodeText += x; }},
  };
  const auto good = EveryStringField().Marshal();
  ASSERT_TRUE(good.ok());
  // The unspoiled registry must be readable, so that each refusal below can only come from the
  // bytes that were added.
  ASSERT_TRUE(DecodeRegistry(good.value()).ok());
  const std::vector<std::string> bad = testing::NotUTF8();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The bad sequences are handed out in turn, so each field meets one of them and not the whole
    // list. The trace names the pair in a failure.
    const std::string& x = bad[i % bad.size()];
    SCOPED_TRACE(std::string(c.field) + " + " + Hex(x));
    Registry r = EveryStringField();
    c.spoil(r, x);
    const auto bytes = r.Marshal();
    // The writer accepts such a string; it is the reader that checks.
    ASSERT_TRUE(bytes.ok());
    const auto reg = DecodeRegistry(bytes.value());
    ASSERT_FALSE(reg.ok());
    const std::string& text = reg.error().Text();
    // The start and the end of the message are fixed while the position between them is left open
    // here. The comparisons below then hold the other ways of reading to this whole text, position
    // included.
    EXPECT_TRUE(text.starts_with("avro: string field "s + c.field + " at byte ")) << text;
    EXPECT_TRUE(text.ends_with(" is not valid UTF-8")) << text;
    // The grain changes how the input is divided for reading, and must change nothing in which
    // error is reported.
    for (const size_t grain : {size_t{1}, size_t{2}}) {
      const auto ranged = DecodeIn(bytes.value(), grain);
      ASSERT_FALSE(ranged.ok());
      EXPECT_EQ(ranged.error().Text(), text);
    }
    Registry back;
    const Error e = back.Unmarshal(bytes.value());
    // If the record reader wrongly accepted the data, an empty string would be compared with the
    // message and the check would fail.
    EXPECT_EQ(e ? e.Text() : "", text);
  }
}

// A single post's record keeps a foreign post's author and time (the
// registry writer refuses such a post; see the suites over every codec).
TEST_F(Avro, RecordOfAForeignPostKeepsItsAuthorAndTime) {
  const Ref<types::Twt> foreign = MakeRef<testing::ForeignTwt>();
  // FromTwt takes a post through its interface, so it works for this one too, which is not the
  // library's own record. The 60 s of its time become 60000 ms.
  const Twt rec = FromTwt(foreign);
  EXPECT_EQ(rec.Nick, "f");
  EXPECT_EQ(rec.Created, 60000);
}

}  // namespace
}  // namespace tessel::avro
