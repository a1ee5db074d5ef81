// A kept message written straight from its bytes gives the text its built
// elements give, for every item kind and odd field values, for real feeds'
// posts and for generated messages; bytes that do not read are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessel/registry.h"
#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "tests/corpus.h"
#include "twt-avro/helper.h"
#include "twt-avro/message.h"
#include "twt-avro/test_ranges.h"

namespace tessel::avro {
namespace {

// The text the elements built from `bytes` write.
std::string Built(std::string_view bytes) { return ReadKeptMessage(bytes)->LiteralText(); }

// A block of `count` items with its byte size, and the message of one.
std::string Block(int64_t count, const std::string& items) {
  return L(-count) + L(static_cast<int64_t>(items.size())) + items;
}
std::string Sized(int64_t count, const std::string& items) { return Block(count, items) + L(0); }

// Items by union member (the schema's order: null, string, linesep,
// comment, mention, bangmention, hashtag, subject, link, code).
std::string Null() { return L(0); }
std::string Str(std::string_view s) { return L(1) + S(s); }
std::string Linesep() { return L(2); }
std::string Comment(std::string_view text, std::string_view key, std::string_view value) {
  return L(3) + S(text) + S(key) + S(value);
}
std::string Mention(std::string_view name, std::string_view domain, std::string_view target) {
  return L(4) + S(name) + S(domain) + S(target);
}
std::string Bang(std::string_view name, std::string_view target) { return L(5) + S(name) + S(target); }
std::string Tag(std::string_view tag, std::string_view target) { return L(6) + S(tag) + S(target); }
std::string Subject(std::string_view text, std::string_view tag, std::string_view target) {
  return L(7) + S(text) + S(tag) + S(target);
}
std::string Link(int64_t type, std::string_view text, std::string_view target, std::string_view title) {
  return L(8) + L(type) + S(text) + S(target) + S(title);
}
std::string Code(std::string_view code, int64_t type) { return L(9) + S(code) + L(type); }

class AvroKeptText : public ::testing::Test {
 protected:
  void SetUp() override { avro::Init(); }
};

// Each item kind with the field values that change its literal, alone and
// after other items (a comment's line end looks at what came before it).
TEST_F(AvroKeptText, EveryItemKindWritesWhatItBuilds) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string want;
  } cases[] = {
      {"texts join", {Str("a"), Str(""), Str("b")}, "ab"},
      {"null items are left out", {Null(), Str("x"), Null()}, "x"},
      {"line separator", {Str("a"), Linesep(), Str("b")}, "a\u2028b"},
      {"comment text", {Comment("# note", "", "")}, "# note\n"},
      {"comment text after a carriage return", {Str("a\r"), Comment("# c", "k", "v")}, "a\r# c\n"},
      {"comment text ending in a carriage return", {Comment("# c\r", "", "")}, "# c\r\r\n"},
      {"attribute", {Comment("", "lang", "en")}, "[lang=en]"},
      {"attribute without value", {Comment("", "k", "")}, "[k]"},
      {"value without key is dropped", {Comment("", "", "v")}, ""},
      {"comment with text and a value only", {Comment("# t", "", "v")}, "# t\n"},
      {"mention", {Mention("bob", "", "https://bob.example/tw.txt")}, "@<bob https://bob.example/tw.txt>"},
      {"mention domain beside a target", {Mention("bob", "x.example", "https://b.example/")}, "@<bob https://b.example/>"},
      {"mention domain joined", {Mention("carol", "carol.example", "")}, "@carol@carol.example"},
      {"mention domain in the name", {Mention("carol@c.example", "d.example", "")}, "@carol@c.example"},
      {"mention with only a domain", {Mention("", "d.example", "")}, "@@d.example"},
      {"mention without name", {Mention("", "", "https://n.example/")}, "@<https://n.example/>"},
      {"empty mention", {Mention("", "", "")}, ""},
      {"bang mention", {Bang("dave", "https://d.example/")}, "!<dave https://d.example/>"},
      {"bang mention bare", {Bang("dave@d.example", "")}, "!dave@d.example"},
      {"empty bang mention", {Bang("", "")}, ""},
      {"tag", {Tag("topic", "")}, "#topic"},
      {"tag with target", {Tag("topic", "https://t.example/")}, "#<topic https://t.example/>"},
      {"tag with target only", {Tag("", "https://t.example/")}, "#<https://t.example/>"},
      {"empty tag", {Tag("", "")}, "#"},
      {"text subject", {Subject("about", "ignored", "https://ignored.example/")}, "(about)"},
      {"tag subject", {Subject("", "abc", "https://t.example/abc")}, "(#<abc https://t.example/abc>)"},
      {"empty subject", {Subject("", "", "")}, "(#)"},
      {"standard link", {Link(1, "docs", "https://d.example/", "")}, "[docs](https://d.example/)"},
      {"media link with title", {Link(2, "cat", "https://i.example/c.png", "\"Cat\"")}, "![cat](https://i.example/c.png \"Cat\")"},
      {"plain link", {Link(3, "dropped", "https://p.example/", "dropped")}, "<https://p.example/>"},
      {"naked link", {Link(4, "dropped", "https://n.example/", "")}, "https://n.example/"},
      {"link of no kind", {Link(0, "t", "u", "")}, "[t](u)"},
      {"link of an unknown kind", {Link(-7, "t", "u", "x")}, "[t](u x)"},
      {"inline code", {Code("x := 1", 1)}, "`x := 1`"},
      {"code block", {Code("a\u2028b", 2)}, "```a\u2028b```"},
      {"code of an unknown kind", {Code("c", 99)}, "`c`"},
      {"strings are taken as kept", {Str("\xff\xfe"), Tag("\xc0", "")}, "\xff\xfe#\xc0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string items;
    for (const auto& i : c.items) items += i;
    const std::string bytes = Sized(static_cast<int64_t>(c.items.size()), items);
    std::string out = "before:";
    ASSERT_TRUE(WriteKeptMessage(bytes, out));
    EXPECT_EQ(out, "before:" + c.want);
    EXPECT_EQ(Built(bytes), c.want);
  }
}

// Blocks of any layout read as the registry reader reads them; bytes that
// do not read (every cut of a message, a member outside the union) are
// refused, where building gives an empty message.
TEST_F(AvroKeptText, ReadsEveryBlockLayoutAndRefusesWhatDoesNotRead) {
  const std::string a = Str("a"), tag = Tag("t", ""), ls = Linesep();
  for (const std::string& bytes : {L(0), L(3) + a + tag + ls + L(0), L(1) + a + L(2) + tag + ls + L(0),
                                   Block(2, a + tag) + L(1) + ls + L(0)}) {
    std::string out;
    ASSERT_TRUE(WriteKeptMessage(bytes, out));
    EXPECT_EQ(out, Built(bytes));
  }
  const std::string whole = Sized(4, Str("hello ") + Mention("bob", "", "https://b.example/") + Linesep() +
                                         Link(1, "x", "https://x.example/", "\"T\""));
  for (size_t n = 0; n < whole.size(); ++n) {
    std::string out;
    EXPECT_FALSE(WriteKeptMessage(whole.substr(0, n), out)) << "cut to " << n;
    EXPECT_EQ(Built(whole.substr(0, n)), "");
  }
  std::string out;
  EXPECT_FALSE(WriteKeptMessage(L(1) + L(10) + L(0), out));
  EXPECT_FALSE(WriteKeptMessage(L(1) + L(-1) + L(0), out));
}

// A small deterministic generator of messages: every item kind, strings
// from a pool of the shapes that matter (empty, carriage returns, '@',
// line feeds, non-ASCII, bytes that are not UTF-8), numbers of every kind
// and a few unknown ones, in blocks of every layout.
class MessageGen {
 public:
  explicit MessageGen(uint64_t seed) : state_(seed) {}

  std::string Message() {
    std::string bytes;
    for (size_t blocks = Below(4); blocks > 0; --blocks) {
      const int64_t count = 1 + static_cast<int64_t>(Below(6));
      std::string items;
      for (int64_t i = 0; i < count; ++i) items += Item();
      bytes += Below(2) ? Block(count, items) : L(count) + items;
    }
    return bytes + L(0);
  }

 private:
  uint64_t Below(uint64_t n) {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return (state_ >> 33) % n;
  }
  std::string_view Pick() {
    static const char* const pool[] = {"", "", "a", "hello world", "\r", "x\r", "bob@b.example", "@", "#",
                                       "https://e.example/p?q=1", "line\nfeed", "ünï ✓", "\xff", "(", ")", "]"};
    return pool[Below(std::size(pool))];
  }
  int64_t Kind() {
    static const int64_t kinds[] = {0, 1, 2, 3, 4, 5, -1, 2147483647};
    return kinds[Below(std::size(kinds))];
  }
  std::string Item() {
    switch (Below(10)) {
      case 0: return Null();
      case 1: return Str(Pick());
      case 2: return Linesep();
      case 3: return Comment(Pick(), Pick(), Pick());
      case 4: return Mention(Pick(), Pick(), Pick());
      case 5: return Bang(Pick(), Pick());
      case 6: return Tag(Pick(), Pick());
      case 7: return Subject(Pick(), Pick(), Pick());
      case 8: return Link(Kind(), Pick(), Pick(), Pick());
      default: return Code(Pick(), Kind());
    }
  }
  uint64_t state_;
};

TEST_F(AvroKeptText, GeneratedMessagesWriteWhatTheyBuild) {
  MessageGen gen(14);
  for (int i = 0; i < 3000; ++i) {
    const std::string bytes = gen.Message();
    std::string out;
    ASSERT_TRUE(WriteKeptMessage(bytes, out)) << "message " << i;
    ASSERT_EQ(out, Built(bytes)) << "message " << i;
  }
}

// Through the registry reader: every post whose message it keeps writes,
// without building its elements, the text they write once built.
TEST_F(AvroKeptText, DecodedPostsWriteWhatTheirElementsWrite) {
  std::vector<Ref<TwtRegistry>> sources;
  for (auto& f : testing::CodecFixtures()) sources.push_back(f.registry);
  const std::string corpus = testing::CorpusRegistryText();
  if (!corpus.empty()) {
    auto parsed = ParseRegistryText(corpus);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    sources.push_back(parsed.value());
  }
  size_t kept = 0;
  for (const auto& source : sources) {
    auto bytes = EncodeIn(*source, 0);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    for (size_t grain : {size_t{0}, size_t{7}}) {
      auto reg = DecodeIn(bytes.value(), grain);
      ASSERT_TRUE(reg.ok()) << reg.error().Text();
      for (const auto& p : reg.value()->Twts()) {
        const tessel::Twt* t = p->AsRecord();
        if (!t->HasPendingMessage()) continue;
        ++kept;
        const std::string direct = t->LiteralText();
        ASSERT_TRUE(t->HasPendingMessage());  // written without building
        (void)t->Elems();
        ASSERT_FALSE(t->HasPendingMessage());
        ASSERT_EQ(direct, t->LiteralText());
      }
    }
  }
  EXPECT_GT(kept, 4u);
}

// What a post answers of its timestamp: the line's stamp (and whether a
// line can hold it), the literal, and the instant with its zone.
std::string StampOf(const tessel::Twt& t) {
  std::string line;
  const bool fits = t.AppendLineStamp(line);
  std::string stamp;
  t.AppendStamp(stamp);
  const Time when = t.Created();
  return line + (fits ? "" : " (no line)") + " | " + stamp + " | " + DateTimeLiteral(t.Timestamp()) + " | " +
         std::to_string(when.Unix()) + "." + std::to_string(when.Nanosecond()) + " " + when.ZoneName() + " " +
         std::to_string(when.Offset());
}

// A post whose kept message holds its timestamp answers, before and after
// its elements are built, what the post built at once from its record
// answers: for zones named or not (and too long to keep beside the
// message), instants no line can hold, runs of equal timestamps and posts
// without message among them.
TEST_F(AvroKeptText, KeptTimestampsAnswerAsBuiltOnes) {
  struct Stamp {
    int64_t created;
    std::string zone;
    int32_t offset;
  } stamps[] = {
      {1714548600250, "CEST", 7200},
      {1714548600250, "CEST", 7200},  // a run
      {1714548600250, "CEST", 7200},
      {1714548600250, "", 7200},
      {-1, "", 0},
      {1577856600000, "", -19800},
      {0, std::string(300, 'z'), -18000},
      {INT64_MAX, "", 0},
      {INT64_MIN, "", 0},
      {253402300800000, "", 0},  // the year 10000
      {1600000000000, "", 90000},  // more than a day east
      {1600000000000, "", 7},
  };
  Registry rec;
  for (size_t i = 0; i < std::size(stamps); ++i) {
    for (bool empty : {false, true}) {
      avro::Twt t;
      t.Nick = "n";
      t.URI = "u";
      t.Created = stamps[i].created;
      t.CreatedZone = stamps[i].zone;
      t.CreatedOffset = stamps[i].offset;
      if (!empty) t.Msg.push_back(Item(std::in_place_index<1>, "post " + std::to_string(i)));
      rec.Twts.push_back(std::move(t));
    }
  }
  auto bytes = rec.Marshal();
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  for (size_t grain : {size_t{0}, size_t{3}}) {
    auto reg = DecodeIn(bytes.value(), grain);
    ASSERT_TRUE(reg.ok()) << reg.error().Text();
    const auto& posts = reg.value()->Twts();
    ASSERT_EQ(posts.size(), rec.Twts.size());
    for (size_t i = 0; i < posts.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string want = StampOf(*ToTessel(rec.Twts[i]));
      const tessel::Twt& t = *posts[i]->AsRecord();
      // The line's stamp is written before the elements are built.
      EXPECT_EQ(t.HasPendingMessage(), i % 2 == 0);
      EXPECT_EQ(StampOf(t), want);
    }
  }
}

}  // namespace
}  // namespace tessel::avro
