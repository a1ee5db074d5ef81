/*
 * Builds post elements and whole posts, renders them, and compares the result with exact strings,
 * so a changed space, escape or bracket shows up as a failure. The first tests pick a rendering by
 * a one-letter verb and by flags on a string sink, and check that the elements' own writer methods
 * give the same output. The later ones pass posts through FormatText, ExpandTags and
 * ExpandMentions, using fake options and a fake feed lookup whose answers are built plainly from
 * their arguments or from a small table. The two Expand calls change the post's elements in place
 * while FormatText must not, which is why fresh posts are built where state could carry over.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tessel/ast.h"
#include "tessel/tessel.h"

namespace tessel {
namespace {

std::string Render(const Elem& e, char verb, std::string_view flags = {}) {
  // Each call gets its own sink, so output and flags from one rendering cannot leak into the next
  // comparison.
  StringSink s(flags);
  e.Format(s, verb);
  // The output is a member of the local sink, not a local itself, so a plain return would copy it;
  // the explicit move hands the string over.
  return std::move(s.out);
}

// One row per element: its rendering under each verb, 'v' standing for any
// verb without a rendering of its own.
TEST(Render, EveryElementUnderEveryVerb) {
  const std::string bobURL = "https://example.com/bob/twtxt.txt";
  // Shared by the plain and the bang mention, because the h-card form writes "@" for both. A bang
  // mention shows its "!" in the compact, literal, text and default forms, but not under 'a', 'h'
  // or 'm'.
  const std::string hcardBob = "<span class=\"h-card\"><a href=\"" + bobURL +
                               "\" class=\"u-url mention\" rel=\"nofollow noreferrer noopener\" "
                               "target=\"_blank\">@<span>bob</span></a></span>";
  // A mention without a target still gets its anchor under 'a', with an empty href, and its domain
  // is left out. Under 'h' the same mention has no anchor at all but does show the domain.
  const std::string hcardEmpty = "<span class=\"h-card\"><a href=\"\" class=\"u-url mention\" "
                                 "rel=\"nofollow noreferrer noopener\" target=\"_blank\">@<span>bob</span></a></span>";
  const std::string link = "[docs](https://example.com/d)";
  struct Row {
    const char* name;
    ElemRef e;
    // The rows below are positional initialisers in this order, so inserting or moving a member
    // shifts the expectations of all rows. A value left off the end would silently become an empty
    // string.
    std::string a, c, h, l, m, t, v;
  };
  const Row rows[] = {
      {"text", NewText("**hi** _there_"), "**hi** _there_", "hi there", "**hi** _there_", "**hi** _there_",
       "**hi** _there_", "**hi** _there_", "**hi** _there_"},
      {"line separator", LineSeparator(), "\n", "\n", "\n", "\u2028", "\n", "\n", "\n"},
      {"mention", NewMention("bob", bobURL), hcardBob, "@bob@example.com",
       "<a href=\"" + bobURL + "\">@bob<em>@example.com</em></a>", "@<bob " + bobURL + ">",
       "[@bob](" + bobURL + ")", "@<bob " + bobURL + ">", "@<bob " + bobURL + ">"},
      {"mention with domain, no target", NewMention("bob@example.org", ""), hcardEmpty, "",
       "@bob<em>@example.org</em>", "@bob@example.org", "@bob", "@bob@example.org", "@bob@example.org"},
      {"mention with target only", NewMention("", bobURL),
       "<span class=\"h-card\"><a href=\"" + bobURL +
           "\" class=\"u-url mention\" rel=\"nofollow noreferrer noopener\" target=\"_blank\">@<span></span></a>"
           "</span>",
       "", "<a href=\"" + bobURL + "\">@example.com<em>@example.com</em></a>", "@<" + bobURL + ">",
       "<" + bobURL + ">", "@<" + bobURL + ">", "@<" + bobURL + ">"},
      {"bang mention", NewBangMention("bob", bobURL), hcardBob, "!bob@example.com",
       "<a href=\"" + bobURL + "\">@bob<em>@example.com</em></a>", "!<bob " + bobURL + ">",
       "[@bob](" + bobURL + ")", "!<bob " + bobURL + ">", "!<bob " + bobURL + ">"},
      {"tag", NewTag("go", ""), "#go", "#go", "#go", "#go", "#go", "#go", "#go"},
      {"tag with target", NewTag("go", "https://t.example/go"), "#&lt;go https://t.example/go&gt;", "#go",
       "<a href=\"https://t.example/go\">#go</a>", "#<go https://t.example/go>", "[#go](https://t.example/go)",
       "#<go https://t.example/go>", "#go"},
      {"tag with target only", NewTag("", "https://t.example:81/s"), "#&lt;https://t.example:81/s&gt;", "#",
       "<a href=\"https://t.example:81/s\">#</a>", "#<https://t.example:81/s>",
       "[t.example/s](https://t.example:81/s)", "#<https://t.example:81/s>", "#"},
      {"subject", NewSubject("lunch?"), "(lunch?)", "(lunch?)", "(lunch?)", "(lunch?)", "(lunch?)", "(lunch?)",
       "(lunch?)"},
      {"subject with tag", NewSubjectTag("abc", "https://t.example/abc"), "(#&lt;abc https://t.example/abc&gt;)",
       "(#abc)", "(<a href=\"https://t.example/abc\">#abc</a>)", "(#<abc https://t.example/abc>)",
       "([#abc](https://t.example/abc))", "(#<abc https://t.example/abc>)", "(#abc)"},
      {"link", NewLink("docs", "https://example.com/d", LinkStandard), link, "docs", link, link, link, "docs",
       link},
      {"media", NewMedia("a cat", "https://i.example/c.png", ""), "![a cat](https://i.example/c.png)", "a cat",
       "![a cat](https://i.example/c.png)", "![a cat](https://i.example/c.png)", "![a cat](https://i.example/c.png)",
       "a cat", "![a cat](https://i.example/c.png)"},
      {"plain link", NewLink("https://example.com/", "https://example.com/", LinkPlain), "&lt;https://example.com/&gt;",
       "https://example.com/", "&lt;https://example.com/&gt;", "<https://example.com/>", "<https://example.com/>",
       "https://example.com/", "<https://example.com/>"},
      {"naked link", NewLink("https://example.com/", "https://example.com/", LinkNaked), "https://example.com/",
       "https://example.com/", "https://example.com/", "https://example.com/", "https://example.com/",
       "https://example.com/", "https://example.com/"},
      {"inline code", NewCode("x *y*", CodeInline), "`x *y*`", "`x *y*`", "`x *y*`", "`x *y*`", "`x *y*`", "`x *y*`",
       "`x *y*`"},
      {"code block", NewCode("a\u2028b", CodeBlock), "```a\nb```", "```a\nb```", "```a\nb```", "```a\u2028b```",
       "```a\nb```", "```a\nb```", "```a\nb```"},
      {"attribute", NewCommentValue("", "lang", "en"), "[lang=en]", "[lang=en]", "[lang=en]", "[lang=en]",
       "[lang=en]", "[lang=en]", "[lang=en]"},
      {"attribute without value", NewCommentValue("", "draft", ""), "[draft]", "[draft]", "[draft]", "[draft]",
       "[draft]", "[draft]", "[draft]"},
  };
  for (const auto& r : rows) {
    // The pairs point at the row's strings instead of copying them; the row outlives this array,
    // so the pointers stay valid through the inner loop.
    const std::pair<char, const std::string*> verbs[] = {{'a', &r.a}, {'c', &r.c}, {'h', &r.h}, {'l', &r.l},
                                                         {'m', &r.m}, {'t', &r.t}, {'v', &r.v}};
    for (const auto& [verb, want] : verbs) {
      // All comparisons fail on the same source line, so the trace with row name and verb is what
      // identifies the broken cell.
      SCOPED_TRACE(std::string(r.name) + " '" + verb + "'");
      EXPECT_EQ(Render(*r.e, verb), *want);
    }
  }
}

// The flag removes the whole subject, parentheses included, for a text subject and for a tag
// subject alike. It wins over the verb: even the literal form, which otherwise reproduces the
// source text, comes out empty.
TEST(Render, SubjectHiddenByMinusFlag) {
  for (char verb : {'a', 'c', 'h', 'l', 'm', 't', 'v'}) {
    SCOPED_TRACE(verb);
    // The element is a temporary that lives until the end of the full expression, and Render has
    // returned a string of its own by then.
    EXPECT_EQ(Render(*NewSubject("x"), verb, "-"), "");
    EXPECT_EQ(Render(*NewSubjectTag("abc", ""), verb, "-"), "");
  }
}

// Checks that the typed writer methods and the verb dispatch agree. Both sides are computed, so a
// mistake made identically in both would pass here; the fixed strings in the other tests catch
// that.
TEST(Render, ElementWriters) {
  auto m = NewMention("bob", "https://example.com/twtxt.txt");
  auto t = NewTag("go", "https://t.example/go");
  const struct {
    const char* name;
    // Lambdas without captures convert to plain function pointers, which lets writers of different
    // element types share one column. Each lambda casts down without a check, so a row must pair a
    // Mention lambda with the mention and a Tag lambda with the tag; a mismatch is undefined
    // behaviour.
    void (*write)(const Elem&, Writer&);
    // Borrowed from the two references above, which must stay alive until the loop is done.
    const Elem* e;
    char verb;
  } cases[] = {
      {"mention text", [](const Elem& e, Writer& w) { static_cast<const Mention&>(e).FormatText(w); }, m.get(), 't'},
      {"mention markdown", [](const Elem& e, Writer& w) { static_cast<const Mention&>(e).FormatMarkdown(w); },
       m.get(), 'm'},
      {"mention html", [](const Elem& e, Writer& w) { static_cast<const Mention&>(e).FormatHTML(w); }, m.get(), 'h'},
      {"mention hcard", [](const Elem& e, Writer& w) { static_cast<const Mention&>(e).FormatAS(w); }, m.get(), 'a'},
      {"mention compact", [](const Elem& e, Writer& w) { static_cast<const Mention&>(e).FormatCompact(w); },
       m.get(), 'c'},
      {"tag text", [](const Elem& e, Writer& w) { static_cast<const Tag&>(e).FormatText(w); }, t.get(), 't'},
      {"tag markdown", [](const Elem& e, Writer& w) { static_cast<const Tag&>(e).FormatMarkdown(w); }, t.get(), 'm'},
      {"tag html", [](const Elem& e, Writer& w) { static_cast<const Tag&>(e).FormatHTML(w); }, t.get(), 'h'},
      {"tag compact", [](const Elem& e, Writer& w) { static_cast<const Tag&>(e).FormatCompact(w); }, t.get(), 'c'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter w;
    c.write(*c.e, w);
    EXPECT_EQ(w.out, Render(*c.e, c.verb));
  }
  // The code block has no row above, so its expected bytes are spelled out: the U+2028 between a
  // and b has to come out as a newline.
  StringWriter w;
  NewCode("a\u2028b", CodeBlock)->FormatMarkdown(w);
  EXPECT_EQ(w.out, "```a\nb```");
}

// Every text that came from a feed is escaped in the HTML renderings, in
// element text and in attribute values; the other renderings keep it.
TEST(Render, HTMLEscaping) {
  // Holds the five characters that HTML escaping replaces: both angle brackets, the apostrophe,
  // the ampersand and the double quote.
  const std::string evil = "<script>alert('x')</script>&\"";
  // Each character is escaped exactly once. Replacing ampersands after the brackets would turn the
  // "&lt;" already written into "&amp;lt;" and fail this comparison.
  const std::string esc = "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;";
  // The quote and bracket would end an href attribute early if written as they are, so the
  // expected form keeps them inside the attribute as entities.
  const std::string hrefEvil = "https://e.example/\"><script>";
  const std::string hrefEsc = "https://e.example/&quot;&gt;&lt;script&gt;";
  // Besides escaping, the rows cover two other rules. A mention is split at its "@" before
  // escaping, so a&b@ followed by a bracketed i escapes name and domain separately. And a
  // javascript: or data: target is replaced by "#" in the HTML and h-card forms, also when it has
  // a leading space, mixed case or a tab inside the scheme. Markdown writes such a target
  // unchanged.
  const struct {
    const char* name;
    ElemRef e;
    char verb;
    std::string want;
  } cases[] = {
      {"text html", NewText(evil), 'h', esc},
      {"text hcard", NewText(evil), 'a', esc},
      {"text markdown", NewText(evil), 'm', evil},
      {"text plain", NewText(evil), 't', evil},
      {"text literal", NewText(evil), 'l', evil},
      {"mention html", NewMention("<b>", hrefEvil), 'h',
       "<a href=\"" + hrefEsc + "\">@&lt;b&gt;</a>"},
      {"mention html without target", NewMention("a&b@<i>", ""), 'h', "@a&amp;b<em>@&lt;i&gt;</em>"},
      {"mention hcard", NewMention("<b>", hrefEvil), 'a',
       "<span class=\"h-card\"><a href=\"" + hrefEsc +
           "\" class=\"u-url mention\" rel=\"nofollow noreferrer noopener\" target=\"_blank\">@<span>&lt;b&gt;"
           "</span></a></span>"},
      {"mention markdown", NewMention("<b>", hrefEvil), 'm', "[@<b>](" + hrefEvil + ")"},
      {"tag html", NewTag("a'b", hrefEvil), 'h', "<a href=\"" + hrefEsc + "\">#a&#39;b</a>"},
      {"tag hcard", NewTag("<i>", ""), 'a', "#&lt;i&gt;"},
      {"tag plain", NewTag("<i>", ""), 't', "#<i>"},
      {"subject html", NewSubject(evil), 'h', "(" + esc + ")"},
      {"link html", NewLink("<b>", "https://e.example/?a=1&b=2", LinkStandard), 'h',
       "[&lt;b&gt;](https://e.example/?a=1&amp;b=2)"},
      {"link text", NewLink("<b>", "https://e.example/", LinkStandard), 't', "<b>"},
      {"code html", NewCode("a<b", CodeInline), 'h', "`a&lt;b`"},
      {"code literal", NewCode("a<b", CodeInline), 'l', "`a<b`"},
      {"attribute html", NewCommentValue("", "k", "<v>"), 'a', "[k=&lt;v&gt;]"},
      {"script mention html", NewMention("x", "javascript:alert(1)"), 'h', "<a href=\"#\">@x</a>"},
      {"script mention hcard", NewMention("x", " JavaScript:alert(1)"), 'a',
       "<span class=\"h-card\"><a href=\"#\" class=\"u-url mention\" rel=\"nofollow noreferrer noopener\" "
       "target=\"_blank\">@<span>x</span></a></span>"},
      {"script tag html", NewTag("t", "java\tscript:alert(1)"), 'h', "<a href=\"#\">#t</a>"},
      {"data tag html", NewTag("t", "data:text/html,<b>"), 'h', "<a href=\"#\">#t</a>"},
      {"script tag markdown", NewTag("t", "javascript:x"), 'm', "[#t](javascript:x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(*c.e, c.verb), c.want);
  }
}

TEST(Render, PostFormat) {
  // One element of each kind that reacts differently: a subject for the minus flag, a bracket for
  // escaping, a separator for the literal form and emphasis for the compact form.
  auto t = NewTwt({}, NewDateTime(Time::FromUnix(0, 0), "1970-01-01T00:00:00Z"),
                  {NewSubject("s"), NewText(" a<b"), LineSeparator(), NewText("**c**")});
  // Without flags the time is left out; "+" and "#" both put it in front, followed by a tab. With
  // "-" the subject disappears but the text after it keeps its leading space, so the last row
  // starts with a blank. Emphasis marks survive everywhere except under 'c'.
  const struct {
    char verb;
    const char* flags;
    std::string want;
  } cases[] = {
      {'t', "", "(s) a<b\n**c**"},
      {'t', "+", "1970-01-01T00:00:00Z\t(s) a<b\n**c**"},
      {'m', "#", "1970-01-01T00:00:00Z\t(s) a<b\n**c**"},
      {'l', "", "(s) a<b\u2028**c**"},
      {'c', "", "(s) a<b\nc"},
      {'h', "+", "1970-01-01T00:00:00Z\t(s) a&lt;b\n**c**"},
      {'a', "-", " a&lt;b\n**c**"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.verb) + c.flags);
    StringSink s(c.flags);
    t->Format(s, c.verb);
    EXPECT_EQ(s.out, c.want);
  }
  // A post without a date still writes the tab that separates time from text, and the closing
  // newline, so the line keeps its two fields with the first one empty.
  EXPECT_EQ(NewTwt({}, nullptr, {NewText("x")})->FormatTwt(), "\tx\n");
}

// A link without text (a bare address, one in angle brackets, an image
// without alternative text) shows its address in plain text and in the
// compact form; a link with text shows the text; every other rendering
// writes the link as before. Messages from real feeds, and two made up for
// the kinds they lack.
TEST(Render, LinksWithoutTextShowTheirAddress) {
  const struct {
    const char* msg;
    // The columns here run t, c, m, h, unlike the alphabetical order of the first table. In the
    // first message the compact form also drops the mention, since it has no target, and the blank
    // that followed it remains at the start.
    std::string t, c, m, h;
  } cases[] = {
      {"@ruebot did you add a post_tweet_hook like this? http://edsu.github.io/twtxt/config.txt",
       "@ruebot did you add a post_tweet_hook like this? http://edsu.github.io/twtxt/config.txt",
       " did you add a post_tweet_hook like this? http://edsu.github.io/twtxt/config.txt",
       "@ruebot did you add a post_tweet_hook like this? http://edsu.github.io/twtxt/config.txt",
       "@ruebot did you add a post_tweet_hook like this? http://edsu.github.io/twtxt/config.txt"},
      {"I made <https://johanbove.info/twtxt.html> with a couple of lines of JS today.",
       "I made https://johanbove.info/twtxt.html with a couple of lines of JS today.",
       "I made https://johanbove.info/twtxt.html with a couple of lines of JS today.",
       "I made <https://johanbove.info/twtxt.html> with a couple of lines of JS today.",
       "I made &lt;https://johanbove.info/twtxt.html&gt; with a couple of lines of JS today."},
      {"![](https://twtxt.net/media/FwiuHprXBp2e9cjqHbH5cC.png)   At least we can try and try again! ;-)",
       "https://twtxt.net/media/FwiuHprXBp2e9cjqHbH5cC.png   At least we can try and try again! ;-)",
       "https://twtxt.net/media/FwiuHprXBp2e9cjqHbH5cC.png   At least we can try and try again! ;-)",
       "![](https://twtxt.net/media/FwiuHprXBp2e9cjqHbH5cC.png)   At least we can try and try again! ;-)",
       "![](https://twtxt.net/media/FwiuHprXBp2e9cjqHbH5cC.png)   At least we can try and try again! ;-)"},
      {"see [](https://e.example/a) or [docs](https://e.example/d)", "see https://e.example/a or docs",
       "see https://e.example/a or docs", "see [](https://e.example/a) or [docs](https://e.example/d)",
       "see [](https://e.example/a) or [docs](https://e.example/d)"},
      {"![a cat](https://i.example/c.png) <x://y>", "a cat x://y", "a cat x://y",
       "![a cat](https://i.example/c.png) <x://y>", "![a cat](https://i.example/c.png) &lt;x://y&gt;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto elems = ParseText(c.msg);
    // The result must be checked before its value is taken. A failed assertion leaves the whole
    // test, so the messages after a bad one are not tried.
    ASSERT_TRUE(elems.ok()) << elems.error().Text();
    auto post = NewTwt({}, nullptr, elems.value());
    // Confirms that parsing lost nothing before any rendering is judged: the elements put together
    // again must equal the message.
    ASSERT_EQ(post->LiteralText(), c.msg);
    // The literal and the default form reuse the markdown column, because for these messages all
    // three give back the source text. The HTML column differs just where angle brackets become
    // entities.
    const std::pair<char, const std::string*> verbs[] = {{'t', &c.t}, {'c', &c.c}, {'m', &c.m},
                                                         {'h', &c.h}, {'l', &c.m}, {'v', &c.m}};
    for (const auto& [verb, want] : verbs) {
      SCOPED_TRACE(verb);
      StringSink s;
      post->Format(s, verb);
      EXPECT_EQ(s.out, *want);
    }
    // Text() and FormatText without options must match the 't' verb, so the three ways to plain
    // text cannot drift apart.
    EXPECT_EQ(post->Text(), c.t);
    EXPECT_EQ(post->FormatText(types::TextFormatPlain, nullptr), c.t);
  }
}

// ---- FormatText, ExpandTags, ExpandMentions ----

// A host whose pages live at pod.example; its own feeds are under
// https://pod.example/, its base address carries a port.
class FakeOpts : public types::FmtOpts {
 public:
  // The arguments are joined in without percent-encoding, so expected strings can be put together
  // by hand. The "&" matters: it must appear as an entity in HTML attributes and as itself in
  // markdown.
  std::string ExternalURL(std::string_view nick, std::string_view uri) const override {
    return "https://pod.example/external?nick=" + std::string(nick) + "&uri=" + std::string(uri);
  }
  // 20 is the length of the prefix, 8 for the scheme and slashes, 11 for the host and 1 for the
  // final slash. A shorter address yields a shorter piece and compares unequal.
  bool IsLocalURL(std::string_view url) const override { return url.substr(0, 20) == "https://pod.example/"; }
  // A different host from pod.example on purpose for the comparisons: a domain taken from here
  // reads local.example, without the port, and cannot be confused with one taken from the
  // mention's own address.
  std::string LocalURL() const override { return "https://local.example:8000/"; }
  std::string URLForTag(std::string_view tag) const override {
    return "https://pod.example/tag/" + std::string(tag);
  }
  std::string URLForUser(std::string_view nick) const override {
    return "https://pod.example/user/" + std::string(nick) + "/twtxt.txt";
  }
  // The full address follows the question mark, so an expected link shows both that this method
  // was used and which target it was given.
  std::string UserURL(std::string_view uri) const override { return "https://pod.example/page?" + std::string(uri); }
};

// Offers the nick resolver as a second interface of the same options object. Callers pass it as a
// plain FmtOpts pointer, so whether names get resolved depends on the object's actual type.
class FakeOptsWithNicks : public FakeOpts, public types::NickForURLResolver {
 public:
  // Ignores the address and gives a fixed name, so "known" in a result can have come from nowhere
  // else.
  std::string NickForURL(std::string_view) const override { return "known"; }
};

class FormatTextTest : public ::testing::Test {
 protected:
  // (#topic) @<alice https://a.example/twtxt.txt> hi @<https://pod.example/u/bob/twtxt.txt>
  // @<https://pod.example/u/x.txt> #go #<rust https://tags.example/rust> & <b>
  // The second and third mentions are built without a domain, as a mention
  // read from a feed may be.
  Ref<Twt> Post() const {
    // Builds new elements on each call, so one case cannot see targets or names filled in by
    // another. MakeRef takes literal, name, domain and target directly, whereas NewMention would
    // work out the domain from the target.
    return NewTwt({}, NewDateTime(Time::FromUnix(0, 0), ""),
                  {NewSubjectTag("topic", ""), NewText(" "), NewMention("alice", "https://a.example/twtxt.txt"),
                   NewText(" hi "),
                   MakeRef<Mention>("@<https://pod.example/u/bob/twtxt.txt>", "", "",
                                    "https://pod.example/u/bob/twtxt.txt"),
                   NewText(" "), MakeRef<Mention>("@<https://pod.example/u/x.txt>", "", "", "https://pod.example/u/x.txt"),
                   NewText(" "), NewTag("go", ""), NewText(" "), NewTag("rust", "https://tags.example/rust"),
                   NewText(" & <b>")});
  }
  // Members of the fixture, so the option pointers stored in the case tables stay valid for the
  // whole test.
  FakeOpts opts;
  FakeOptsWithNicks nicks;
};

TEST_F(FormatTextTest, Table) {
  const std::string alice = "https://pod.example/external?nick=alice&uri=https://a.example/twtxt.txt";
  // The same address as above with its "&" as an entity, since HTML writes it inside an href.
  const std::string aliceHTML = "https://pod.example/external?nick=alice&amp;uri=https://a.example/twtxt.txt";
  const std::string bobPage = "https://pod.example/page?https://pod.example/u/bob/twtxt.txt";
  // A mention without a name is given its host as nick, hence nick=pod.example. The address is
  // local, but its last part is x.txt and not twtxt.txt, so it goes through ExternalURL.
  const std::string xExt = "https://pod.example/external?nick=pod.example&uri=https://pod.example/u/x.txt";
  // The html and h-card results begin with a blank because the subject is dropped and the text
  // after it is not. A tag that has its own target keeps it, as rust does, while topic and go get
  // theirs from URLForTag. The format 99 matches no named format and falls back to the literal
  // form, though with names and targets already resolved.
  const struct {
    const char* name;
    types::TwtTextFormat format;
    const types::FmtOpts* opts;
    std::string want;
  } cases[] = {
      // A local feed named twtxt.txt takes the host of LocalURL as its domain
      // and links to UserURL; every other address to ExternalURL.
      {"markdown", types::TextFormatMarkdown, &opts,
       "([#topic](https://pod.example/tag/topic)) [@alice](" + alice + ") hi [@local.example](" + bobPage + ") [@pod.example](" +
           xExt + ") [#go](https://pod.example/tag/go) [#rust](https://tags.example/rust) & <b>"},
      {"html", types::TextFormatHTML, &opts,
       " <a href=\"" + aliceHTML + "\">@alice<em>@a.example</em></a> hi <a href=\"" + bobPage +
           "\">@local.example<em>@local.example</em></a> <a href=\"" +
           "https://pod.example/external?nick=pod.example&amp;uri=https://pod.example/u/x.txt" +
           "\">@pod.example<em>@pod.example</em></a> <a href=\"https://pod.example/tag/go\">#go</a> "
           "<a href=\"https://tags.example/rust\">#rust</a> &amp; &lt;b&gt;"},
      {"hcard keeps targets", types::TextFormatAS, &opts,
       " <span class=\"h-card\"><a href=\"https://a.example/twtxt.txt\" class=\"u-url mention\" rel=\"nofollow "
       "noreferrer noopener\" target=\"_blank\">@<span>alice</span></a></span> hi <span class=\"h-card\"><a "
       "href=\"https://pod.example/u/bob/twtxt.txt\" class=\"u-url mention\" rel=\"nofollow noreferrer noopener\" "
       "target=\"_blank\">@<span>local.example</span></a></span> <span class=\"h-card\"><a "
       "href=\"https://pod.example/u/x.txt\" class=\"u-url mention\" rel=\"nofollow noreferrer noopener\" "
       "target=\"_blank\">@<span>pod.example</span></a></span> #&lt;go https://pod.example/tag/go&gt; "
       "#&lt;rust https://tags.example/rust&gt; &amp; &lt;b&gt;"},
      {"plain", types::TextFormatPlain, &opts,
       "(#topic) @alice@a.example hi @local.example@local.example @pod.example@pod.example #go #rust & <b>"},
      {"literal", 99, &opts,
       "(#<topic https://pod.example/tag/topic>) @<alice https://a.example/twtxt.txt> hi "
       "@<local.example https://pod.example/u/bob/twtxt.txt> @<pod.example https://pod.example/u/x.txt> "
       "#<go https://pod.example/tag/go> #<rust https://tags.example/rust> & <b>"},
      {"nick resolver names mentions", types::TextFormatPlain, &nicks,
       "(#topic) @alice@a.example hi @known@local.example @known@pod.example #go #rust & <b>"},
      // Without options nothing is resolved: targets stay, so plain text shows
      // a tag with a target in its bracket form.
      {"markdown without options", types::TextFormatMarkdown, nullptr,
       "(#topic) [@alice](https://a.example/twtxt.txt) hi <https://pod.example/u/bob/twtxt.txt> "
       "<https://pod.example/u/x.txt> #go [#rust](https://tags.example/rust) & <b>"},
      {"plain without options", types::TextFormatPlain, nullptr,
       "(#topic) @<alice https://a.example/twtxt.txt> hi @<https://pod.example/u/bob/twtxt.txt> "
       "@<https://pod.example/u/x.txt> #go #<rust https://tags.example/rust> & <b>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new post per case keeps the order of the rows irrelevant.
    EXPECT_EQ(Post()->FormatText(c.format, c.opts), c.want);
  }
}

// Uses the options with the resolver, as they change the most: if FormatText worked on the post's
// own elements, the nameless mentions would now be called "known" and the tags would have targets.
TEST_F(FormatTextTest, LeavesThePostUntouched) {
  auto p = Post();
  // Taken before formatting, which also fills the cache that is compared afterwards; a formatting
  // step that cleared or recomputed it differently would show.
  const std::string hash = p->Hash();
  const std::string before = p->Literal();
  for (auto format : {types::TextFormatMarkdown, types::TextFormatAS, types::TextFormatHTML, types::TextFormatPlain}) {
    (void)p->FormatText(format, &nicks);
  }
  EXPECT_EQ(p->Literal(), before);
  EXPECT_EQ(p->CachedHash(), hash);
  // Stops the test before the indexing below could run past the end of a shorter list.
  ASSERT_EQ(p->MentionElems().size(), 3u);
  EXPECT_EQ(p->MentionElems()[1]->Name(), "");
  EXPECT_EQ(p->MentionElems()[1]->Target(), "https://pod.example/u/bob/twtxt.txt");
  std::vector<std::string> tagTargets;
  for (const auto& t : p->TagElems()) tagTargets.push_back(t->Target());
  // The list starts with the subject's tag, so the entries are topic, go and rust; just the last
  // was built with a target.
  EXPECT_EQ(tagTargets, (std::vector<std::string>{"", "", "https://tags.example/rust"}));
}

TEST_F(FormatTextTest, SubjectLeftOutOfHTMLWhereverItStands) {
  // The subject stands in the middle, so dropping it leaves the blank before it and the blank
  // after it side by side: "first  end" has two spaces, and they are not merged.
  auto p = NewTwt({}, nullptr, {NewText("first "), NewSubject("later"), NewText(" end")});
  EXPECT_EQ(p->FormatText(types::TextFormatHTML, &opts), "first  end");
  EXPECT_EQ(p->FormatText(types::TextFormatAS, &opts), "first  end");
  EXPECT_EQ(p->FormatText(types::TextFormatMarkdown, &opts), "first (later) end");
}

TEST_F(FormatTextTest, ExpandTags) {
  auto p = Post();
  // Null options are accepted and change nothing; the go tag, second in the list, still has an
  // empty target.
  p->ExpandTags(nullptr);
  EXPECT_EQ(p->TagElems()[1]->Target(), "");
  p->ExpandTags(&opts);
  std::vector<std::string> targets, lits;
  for (const auto& t : p->TagElems()) {
    targets.push_back(t->Target());
    lits.push_back(t->Lit());
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"https://pod.example/tag/topic", "https://pod.example/tag/go",
                                               "https://tags.example/rust"}));
  // Expanding fills the target but leaves the literal as it was read, so afterwards the two can
  // disagree: go has a target while its literal is still #go.
  EXPECT_EQ(lits, (std::vector<std::string>{"#topic", "#go", "#<rust https://tags.example/rust>"}));
}

class FakeLookup : public types::FeedLookup {
 public:
  types::Twter Lookup(std::string_view name) const override {
    // Recorded before the search, so names that are not found are listed too; the tests rely on
    // this to see the fallback attempts.
    asked.emplace_back(name);
    // The transparent comparator lets find take the string_view as it is, without building a
    // string for each lookup.
    static const std::map<std::string, std::string, std::less<>> known = {
        {"alice@a.example", "https://a.example/twtxt.txt"},
        {"carol", "https://c.example/twtxt.txt"},
    };
    // A miss returns this value with Nick and URI still empty, which is how the caller can tell
    // that the feed is unknown.
    types::Twter found;
    if (const auto it = known.find(name); it != known.end()) {
      found.Nick = it->first;
      found.URI = it->second;
    }
    return found;
  }
  // Mutable because Lookup is const in the interface but has to note its calls.
  mutable std::vector<std::string> asked;
};

TEST_F(FormatTextTest, ExpandMentions) {
  // The lookup is asked first for name@domain and, if that fails, for the bare name. Carol has no
  // domain, so the questions are "carol@" and then "carol", which is found. Dave is missed twice
  // and gets URLForUser when there are options, or stays without a target when there are none. A
  // mention that already has a target causes no question at all, though the resolver may still
  // name it.
  const struct {
    const char* name;
    // The post made from this reference shares the mention, so the changes ExpandMentions makes
    // through the post can be read back here. It also means each row needs a mention of its own.
    Ref<Mention> m;
    const types::FmtOpts* opts;
    std::string wantName, wantDomain, wantTarget;
    std::vector<std::string> wantAsked;
  } cases[] = {
      {"found with domain", NewMention("alice@a.example", ""), &opts, "alice", "a.example",
       "https://a.example/twtxt.txt", {"alice@a.example"}},
      {"found by bare name", NewMention("carol", ""), &opts, "carol", "", "https://c.example/twtxt.txt",
       {"carol@", "carol"}},
      {"unknown becomes a local user", NewMention("dave", ""), &opts, "dave", "",
       "https://pod.example/user/dave/twtxt.txt", {"dave@", "dave"}},
      {"unknown without options", NewMention("dave", ""), nullptr, "dave", "", "", {"dave@", "dave"}},
      {"nameless unknown loses its domain", MakeRef<Mention>("@@x.example", "", "x.example", ""), &opts, "", "", "",
       {"@x.example", ""}},
      {"a target is not looked up", NewMention("erin", "https://e.example/twtxt.txt"), &opts, "erin", "e.example",
       "https://e.example/twtxt.txt", {}},
      {"resolver names a nameless target", NewMention("", "https://e.example/twtxt.txt"), &nicks, "known",
       "e.example", "https://e.example/twtxt.txt", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lit = c.m->Lit();
    auto p = NewTwt({}, nullptr, {c.m});
    // One lookup per case, so the recorded questions start empty and can be compared in full,
    // including their order.
    FakeLookup lookup;
    p->ExpandMentions(c.opts, &lookup);
    EXPECT_EQ(c.m->Name(), c.wantName);
    EXPECT_EQ(c.m->DomainField(), c.wantDomain);
    EXPECT_EQ(c.m->Target(), c.wantTarget);
    EXPECT_EQ(lookup.asked, c.wantAsked);
    // As with tags, filling in name, domain and target must leave the literal text alone.
    EXPECT_EQ(c.m->Lit(), lit);
  }
}

}  // namespace
}  // namespace tessel
