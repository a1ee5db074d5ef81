/*
 * Pins down how posts are written to and read from JSON, comparing whole strings so that key
 * order, escapes and date forms all count. The writing tests start at string escaping and go on to
 * complete posts built from elements; the reading tests decode objects, reject malformed ones and
 * append arrays to an existing list. EveryKind() feeds both the exact-output test and the round
 * trip, so a change to it shows up in both. Tables name their rows through SCOPED_TRACE, which
 * tells a failing row from the others.
 */
#include "tessel/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

// Text that is not well-formed UTF-8 is replaced byte by byte, not sequence by sequence: the two
// bytes C0 AF and the three bytes ED A0 80 give five U+FFFD in all, and a cut-off E2 80 gives two.
// Control characters below 0x20 are escaped, but 0x7F is expected to pass through as it is. The
// split literals such as "a\xff" "b\xc3" keep the compiler from reading the letter b as another
// hex digit.
TEST(JSONString, Escaping) {
  const struct {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "hi there", "\"hi there\""},
      {"quotes and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"controls", "\n\r\t\x01\x1f\x7f", "\"\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"html specials", "<a href='x'>&</a>", "\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\""},
      {"line and paragraph separators", "a\u2028b\u2029c", "\"a\\u2028b\\u2029c\""},
      {"multi-byte kept", "caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"invalid bytes", "a\xff" "b\xc3", "\"a\uFFFDb\uFFFD\""},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\""},
      {"truncated sequence", "\xe2\x80", "\"\uFFFD\uFFFD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new string for each row, so that the comparison sees only what this row wrote.
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// One post holding every element kind, with texts that need escaping.
Ref<Twt> EveryKind() {
  types::Twter who;
  who.Nick = "alice";
  who.URI = "https://a.example/twtxt.txt";
  who.Avatar = "https://a.example/a.png";
  // The expected JSON has no key for the tagline, so this value turning up in the output would
  // fail the exact comparison.
  who.Tagline = "not written";
  // 120000000 ns is the .12 of the literal below, and an offset of 3600 s is its +01:00. Change
  // the two together, and the expected "created" with them.
  const Time at = Time::FromCivil(2026, 1, 2, 3, 4, 5, 120000000, Zone{"", 3600});
  return NewTwt(who, NewDateTime(at, "2026-01-02T03:04:05.12+01:00"),
                {NewSubjectTag("abc1234", ""), NewText(" "), NewCommentValue("", "lang", "en"), NewText(" hi "),
                 NewMention("bob", "https://b.example/twtxt.txt"), NewText(" "), NewBangMention("carol", ""),
                 NewText(" "), NewTag("go", ""), NewText(" see "),
                 NewLink("docs", "https://d.example/?a=1&b=2", LinkStandard), NewText(" "),
                 NewCode("x<y", CodeInline), LineSeparator(), NewCode("a\u2028b", CodeBlock),
                 NewText(" & done")});
}

TEST(MarshalJSON, EveryElementKind) {
  auto p = EveryKind();
  auto json = p->MarshalJSON();
  ASSERT_TRUE(json.ok()) << json.error().Text();
  // The text form keeps what the elements write in a feed: full mentions, "!carol" with its bang,
  // and U+2028 for line breaks, here in escaped form.
  const std::string text =
      "(#abc1234) [lang=en] hi @\\u003cbob https://b.example/twtxt.txt\\u003e !carol #go see "
      "[docs](https://d.example/?a=1\\u0026b=2) `x\\u003cy`\\u2028```a\\u2028b``` \\u0026 done";
  // The markdown form differs in three ways: a mention with a URL becomes a link, one without
  // becomes plain "@carol", and U+2028 turns into a line feed, inside the code block too.
  const std::string markdown =
      "(#abc1234) [lang=en] hi [@bob](https://b.example/twtxt.txt) @carol #go see "
      "[docs](https://d.example/?a=1\\u0026b=2) `x\\u003cy`\\n```a\\nb``` \\u0026 done";
  // The subject's tag is listed among the tags ahead of "go", while carol, who has no URL, is
  // absent from the mentions.
  EXPECT_EQ(json.value(),
            "{\"twter\":{\"nick\":\"alice\",\"uri\":\"https://a.example/twtxt.txt\",\"avatar\":\"https://a.example/a.png\"},"
            "\"text\":\"" + text + "\","
            "\"created\":\"2026-01-02T03:04:05.12+01:00\","
            "\"markdownText\":\"" + markdown + "\","
            "\"hash\":\"" + p->Hash() + "\","
            "\"tags\":[\"abc1234\",\"go\"],"
            "\"subject\":\"(#abc1234)\","
            "\"mentions\":[\"@\\u003cbob https://b.example/twtxt.txt\\u003e\"],"
            "\"links\":[\"[docs](https://d.example/?a=1\\u0026b=2)\"]}");
}

// A missing timestamp is written as the zero time, in year 1, and empty lists are written as []
// rather than null or left out. With no subject element, the subject is built from the post's own
// hash.
TEST(MarshalJSON, PostWithoutSubjectOrLists) {
  auto p = NewTwt({}, nullptr, {NewText("just words")});
  auto json = p->MarshalJSON();
  ASSERT_TRUE(json.ok());
  // Must come after MarshalJSON(): nothing else here asks for the hash, so a cached value of seven
  // characters shows that writing the post computed and stored it.
  const std::string hash = p->CachedHash();
  ASSERT_EQ(hash.size(), 7u);
  EXPECT_EQ(json.value(), "{\"twter\":{\"nick\":\"\",\"uri\":\"\",\"avatar\":\"\"},\"text\":\"just words\","
                          "\"created\":\"0001-01-01T00:00:00Z\",\"markdownText\":\"just words\",\"hash\":\"" +
                              hash + "\",\"tags\":[],\"subject\":\"(#" + hash + ")\",\"mentions\":[],\"links\":[]}");
  // The subject named by the hash is now the post's own, and not one of its tags.
  EXPECT_EQ(p->SubjectElem()->String(), "(#" + hash + ")");
  EXPECT_TRUE(p->TagElems().empty());
}

// RFC 3339 years have exactly four digits, so -1 and 10000 lie just beyond what can be written;
// the whole call has to fail instead of yielding a malformed date.
TEST(MarshalJSON, YearOutOfRange) {
  for (int64_t year : {-1, 10000}) {
    SCOPED_TRACE(year);
    auto p = NewTwt({}, NewDateTime(Time::FromCivil(year, 1, 1, 0, 0, 0, 0, Zone{}), "x"), {NewText("y")});
    auto json = p->MarshalJSON();
    EXPECT_FALSE(json.ok());
  }
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// `created` is the time with its fraction, `literal` the timestamp's own text, which drops it:
// 03:04:05.5 is expected as "05.5" in the first and "05" in the second.
struct Decoded {
  std::string nick, uri, avatar, text, created, literal, hash;
};

// A post that is not a record gives all-empty fields, which no row of the table expects, since
// even a missing date reads as year 1.
Decoded Describe(const Ref<types::Twt>& t) {
  const Twt* p = t->AsRecord();
  if (!p) return {};
  const types::Twter w = p->Twter();
  // CachedHash() leaves a hash absent from the JSON empty, so the rows can tell "not given" from
  // "given".
  return {w.Nick, w.URI, w.Avatar, p->LiteralText(), p->Created().FormatRFC3339Nano(),
          DateTimeLiteral(p->Timestamp()), p->CachedHash()};
}

// Keys match in any case and repeats count as the same key, the last one winning. A repeated
// "twter" replaces the whole author instead of merging: nick "x" followed by uri "y" leaves the
// nick empty. A null "created" is accepted and resets an earlier date.
TEST(DecodeJSON, Table) {
  const struct {
    const char* name;
    std::string json;
    Decoded want;
  } cases[] = {
      {"every key",
       R"({"twter":{"nick":"bob","uri":"https://b.example/twtxt.txt","avatar":"https://b.example/a.png"},)"
       R"("text":"hi @<al https://a.example/twtxt.txt>","created":"2026-01-02T03:04:05.5+01:00","hash":"abcdefg"})",
       {"bob", "https://b.example/twtxt.txt", "https://b.example/a.png", "hi @<al https://a.example/twtxt.txt>",
        "2026-01-02T03:04:05.5+01:00", "2026-01-02T03:04:05+01:00", "abcdefg"}},
      {"keys in any case", R"({"TEXT":"hi","Twter":{"NICK":"bob","Uri":"u"},"HaSh":"x","CREATED":"2026-01-02T03:04:05Z"})",
       {"bob", "u", "", "hi", "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z", "x"}},
      {"last repeated key wins", R"({"text":"a","TEXT":"b","text":"c","twter":{"nick":"x"},"twter":{"uri":"y"}})",
       {"", "y", "", "c", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", ""}},
      {"null created", R"({"text":"hi","created":null})",
       {"", "", "", "hi", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", ""}},
      {"later null created resets", R"({"created":"2026-01-02T03:04:05Z","created":null})",
       {"", "", "", "", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", ""}},
      {"missing everything", "{}", {"", "", "", "", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", ""}},
      {"unknown keys, nested, ignored",
       R"( {"x":{"a":[1,{"b":"}],\""}],"c":null},"text":"hi","twter":{"tagline":"t","nick":"n","follow":{}}} )",
       {"n", "", "", "hi", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", ""}},
      {"escapes in strings", R"({"text":"a \u003cb\u003e \u0026 \u2028 \"q\""})",
       {"", "", "", "a <b> & \u2028 \"q\"", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", ""}},
      {"nanoseconds", R"({"created":"2026-01-02T03:04:05.123456789-07:30"})",
       {"", "", "", "", "2026-01-02T03:04:05.123456789-07:30", "2026-01-02T03:04:05-07:30", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = DecodeJSON(c.json);
    // Stops the test at the first row that fails to decode, because value() is needed right after.
    ASSERT_TRUE(t.ok()) << t.error().Text();
    const Decoded got = Describe(t.value());
    EXPECT_EQ(got.nick, c.want.nick);
    EXPECT_EQ(got.uri, c.want.uri);
    EXPECT_EQ(got.avatar, c.want.avatar);
    EXPECT_EQ(got.text, c.want.text);
    EXPECT_EQ(got.created, c.want.created);
    EXPECT_EQ(got.literal, c.want.literal);
    EXPECT_EQ(got.hash, c.want.hash);
  }
}

// The rows cover bad syntax, wrong value types and dates outside strict RFC 3339: 2026 has no
// February 29, hour 24 is refused, and so are a missing offset, a fraction without digits and an
// offset without its colon. An empty "created" is an error although null is not. A raw invalid
// byte is refused here, while the writer replaces it with U+FFFD.
TEST(DecodeJSON, Errors) {
  const char* cases[] = {
      "",
      "{",
      "[]",
      "\"text\"",
      R"({"text":1})",
      R"({"text":"a"} x)",
      R"({"twter":"bob"})",
      R"({"twter":{"nick":5}})",
      R"({"hash":[]})",
      R"({"created":"yesterday"})",
      R"({"created":""})",
      R"({"created":5})",
      R"({"created":"2026-02-29T00:00:00Z"})",
      R"({"created":"2026-01-02T24:00:00Z"})",
      R"({"created":"2026-01-02T03:04:05"})",
      R"({"created":"2026-01-02T03:04:05.Z"})",
      R"({"created":"2026-01-02T03:04:05+0100"})",
      "{\"text\":\"\xff\"}",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(DecodeJSON(c).ok());
  }
}

TEST(DecodeJSON, KeepsTheHashItRead) {
  auto t = DecodeJSON(R"({"text":"hi","hash":"zzzzzzz"})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.value()->Hash(), "zzzzzzz");
  // HashNoCache bypasses the stored value and also overwrites it, so the plain Hash() has to be
  // checked before this call as well as after it.
  const std::string fresh = t.value()->Hash({types::HashNoCache()});
  EXPECT_NE(fresh, "zzzzzzz");
  EXPECT_EQ(t.value()->Hash(), fresh);
}

TEST(DecodeJSON, ReadsWhatMarshalJSONWrites) {
  auto p = EveryKind();
  auto json = p->MarshalJSON();
  ASSERT_TRUE(json.ok());
  auto back = DecodeJSON(json.value());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // q points into the post held by `back`, which has to outlive it.
  Twt* q = back.value()->AsRecord();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->LiteralText(), p->LiteralText());
  EXPECT_EQ(q->Twter().Nick, "alice");
  EXPECT_EQ(q->Twter().Avatar, "https://a.example/a.png");
  EXPECT_TRUE(q->Created().Equal(p->Created()));
  EXPECT_EQ(q->Hash(), p->Hash());
  // The hash is over whole seconds, so the fresh computation agrees too.
  EXPECT_EQ(q->Hash({types::HashNoCache()}), p->Hash());
  // Byte equality also covers what the hash cannot show, such as the .12 s fraction and the lists
  // derived from the text.
  EXPECT_EQ(q->MarshalJSON().value(), json.value());
}

// Gives "?" for a post that is not a record, so that the list keeps its length and order in a
// comparison.
std::vector<std::string> Texts(const types::Twts& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(t->AsRecord() ? t->AsRecord()->LiteralText() : "?");
  return out;
}

// Two kinds of failure leave different lists. Broken syntax adds nothing, even when a good item
// comes first, whereas an item of the wrong shape keeps those before it: "a" stays, and "c" is not
// reached.
TEST(UnmarshalJSON, AppendsToTheList) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    std::string json;
    bool ok;
    V want;
  } cases[] = {
      {"empty array", "[]", true, {"old"}},
      {"null", "null", true, {"old"}},
      {"two posts", R"([{"text":"a"}, {"text":"b"}])", true, {"old", "a", "b"}},
      {"raw items keep their repeated keys", R"([{"text":"a","TEXT":"b"}])", true, {"old", "b"}},
      {"not an array", R"({"text":"a"})", false, {"old"}},
      {"malformed", R"([{"text":"a"},)", false, {"old"}},
      {"a failing item stops the reading", R"([{"text":"a"},{"text":1},{"text":"c"}])", false, {"old", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with one post so that a reader replacing the list, also on [] or null, would be
    // noticed.
    types::Twts list{NewTwt({}, nullptr, {NewText("old")})};
    const Error err = UnmarshalJSON(&list, c.json);
    EXPECT_EQ(err.ok(), c.ok) << err.Text();
    EXPECT_EQ(Texts(list), c.want);
  }
  // A null list is reported as an error even when the array has nothing to add.
  EXPECT_EQ(UnmarshalJSON(nullptr, "[]").Text(), "uninitialized *Twts");
}

}  // namespace
}  // namespace tessel
