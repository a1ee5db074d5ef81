#include "tessel/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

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
  who.Tagline = "not written";
  const Time at = Time::FromCivil(2026, 1, 2, 3, 4, 5, 120000000, Zone{"", 3600});
  return NewTwt(who, NewDateTime(at, "2026-01-02T03:04:05.12+01:00"),
                {NewCommentValue("", "lang", "en"), NewSubjectTag("abc1234", ""), NewText(" hi "),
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
  const std::string text =
      "[lang=en](#abc1234) hi @\\u003cbob https://b.example/twtxt.txt\\u003e !carol #go see "
      "[docs](https://d.example/?a=1\\u0026b=2) `x\\u003cy`\\u2028```a\\u2028b``` \\u0026 done";
  const std::string markdown =
      "[lang=en](#abc1234) hi [@bob](https://b.example/twtxt.txt) @carol #go see "
      "[docs](https://d.example/?a=1\\u0026b=2) `x\\u003cy`\\n```a\\nb``` \\u0026 done";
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

TEST(MarshalJSON, PostWithoutSubjectOrLists) {
  auto p = NewTwt({}, nullptr, {NewText("just words")});
  auto json = p->MarshalJSON();
  ASSERT_TRUE(json.ok());
  const std::string hash = p->CachedHash();
  ASSERT_EQ(hash.size(), 7u);
  EXPECT_EQ(json.value(), "{\"twter\":{\"nick\":\"\",\"uri\":\"\",\"avatar\":\"\"},\"text\":\"just words\","
                          "\"created\":\"0001-01-01T00:00:00Z\",\"markdownText\":\"just words\",\"hash\":\"" +
                              hash + "\",\"tags\":[],\"subject\":\"(#" + hash + ")\",\"mentions\":[],\"links\":[]}");
  // The subject named by the hash is now the post's own, and not one of its tags.
  EXPECT_EQ(p->SubjectElem()->String(), "(#" + hash + ")");
  EXPECT_TRUE(p->TagElems().empty());
}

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
