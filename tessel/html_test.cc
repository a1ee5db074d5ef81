/*
 * Renders posts to HTML and judges the result in two ways: against exact markup, and with
 * HTMLFaults, which returns an empty string when it finds nothing wrong. Page takes a message
 * through ParseLine and FormatHTMLPage, so the tables cover parser and renderer together.
 * Hand-written ordinary and hostile messages come first, then generated ones, and the corpus comes
 * last. Since so much rests on HTMLFaults, it has a test of its own with markup it must refuse.
 */
#include "tessel/html.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tessel/tessel.h"
#include "tests/corpus.h"
#include "tests/html_check.h"

namespace tessel {
namespace {

using testing::HTMLFaults;

// The HTML of the post whose message is `msg`.
std::string Page(const std::string& msg) {
  // The message is parsed as a feed line, so that subjects, mentions and links are already
  // elements when FormatHTMLPage gets them. The fixed time does not show in the rendering.
  auto twt = ParseLine("2026-01-01T00:00:00Z\t" + msg, MakeRef<types::Twter>());
  EXPECT_TRUE(twt.ok()) << twt.error().Text();
  // EXPECT_TRUE records the failure but does not return, and there is no post to render.
  if (!twt.ok()) return {};
  auto html = FormatHTMLPage(*twt.value()->AsRecord());
  EXPECT_TRUE(html.ok()) << html.error().Text();
  return html.ok() ? html.value() : std::string();
}

const std::string kBob = "https://b.example/twtxt.txt";

// What the rendering adds to the post's Markdown: the subject and its blanks
// left out, breaks, naked addresses linked, and nothing lost on the way.
TEST(FormatHTMLPage, Shapes) {
  // The subject after a mention shows how PageCopy trims: the mention turns trimming off, so the
  // blank before (#abc) stays, and the subject turns it on again, so the blank after it goes. A
  // separator becomes two blanks and a line feed, hence a hard break; two in a row leave a blank
  // line, hence two paragraphs. The gemini and gopher addresses become links because PageCopy
  // makes them autolinks; md4c links bare addresses of only a few schemes.
  const struct {
    const char* name;
    std::string msg, want;
  } cases[] = {
      {"markdown", "**hi** _there_ ~~old~~", "<p><strong>hi</strong> <em>there</em> <del>old</del></p>\n"},
      {"subject and its blank left out", "(#abc) hi", "<p>hi</p>\n"},
      {"text subject and several blanks", "(re: lunch)   hi", "<p>hi</p>\n"},
      {"subject after a mention: one blank stays", "@<bob " + kBob + "> (#abc) hi",
       "<p><a href=\"" + kBob + "\">@bob</a> hi</p>\n"},
      {"subject alone", "(#abc)", ""},
      {"leading blanks are no code block", "    indented", "<p>indented</p>\n"},
      {"line separator", "one\u2028two", "<p>one<br>\ntwo</p>\n"},
      {"empty line between paragraphs", "one\u2028\u2028two", "<p>one</p>\n<p>two</p>\n"},
      {"naked address", "see http://edsu.github.io/a_b_c done",
       "<p>see <a href=\"http://edsu.github.io/a_b_c\">http://edsu.github.io/a_b_c</a> done</p>\n"},
      {"naked address of another scheme", "gemini://g.example/a and gopher://g.example/1/",
       "<p><a href=\"gemini://g.example/a\">gemini://g.example/a</a> and "
       "<a href=\"gopher://g.example/1/\">gopher://g.example/1/</a></p>\n"},
      {"plain link", "<https://e.example/x>", "<p><a href=\"https://e.example/x\">https://e.example/x</a></p>\n"},
      {"mention with a domain and no target", "@bob@example.org and !bob@example.org",
       "<p>@bob@example.org and !bob@example.org</p>\n"},
      {"tag with a target", "#<go https://t.example/go>", "<p><a href=\"https://t.example/go\">#go</a></p>\n"},
      {"code keeps its text", "`<b> & *x*`", "<p><code>&lt;b&gt; &amp; *x*</code></p>\n"},
      {"relative and safe targets",
       "[a](/p) [b](page.html) [c](#f) <mailto:a@b.example>",
       "<p><a href=\"/p\">a</a> <a href=\"page.html\">b</a> <a href=\"#f\">c</a> "
       "<a href=\"mailto:a@b.example\">mailto:a@b.example</a></p>\n"},
      {"image", "![a cat](https://i.example/c.png \"Cat\")",
       "<p><img src=\"https://i.example/c.png\" alt=\"a cat\" title=\"Cat\"></p>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = Page(c.msg);
    EXPECT_EQ(html, c.want);
    EXPECT_EQ(HTMLFaults(html), "");
  }
}

// Hostile messages: no raw tag, no address that runs script, every
// attribute quoted. `want` is the exact rendering where it shows the
// fault; every rendering must pass the markup check.
TEST(FormatHTMLPage, HostileInput) {
  // An empty want leaves the exact markup open, and the row is held only to the two checks that
  // end the loop. Where an address is refused, the visible text may still spell it, as in the
  // autolink row: only href and src values are rewritten.
  const struct {
    const char* name;
    std::string msg, want;
  } cases[] = {
      {"script tag", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n"},
      {"event attribute", "<img src=x onerror=alert(1)>", "<p>&lt;img src=x onerror=alert(1)&gt;</p>\n"},
      {"raw anchor", "<a href='javascript:alert(1)'>x</a>",
       "<p>&lt;a href='javascript:alert(1)'&gt;x&lt;/a&gt;</p>\n"},
      {"html comment", "<!-- x --> <?php ?> <![CDATA[x]]>", "<p>&lt;!-- x --&gt; &lt;?php ?&gt; &lt;![CDATA[x]]&gt;</p>\n"},
      {"javascript link", "[x](javascript:alert(1))", "<p><a href=\"#\">x</a></p>\n"},
      {"javascript in capitals", "[x](JaVaScRiPt:alert(1))", "<p><a href=\"#\">x</a></p>\n"},
      {"javascript after a blank", "[x]( javascript:alert(1))", "<p><a href=\"#\">x</a></p>\n"},
      {"javascript in angle brackets", "[x](<javascript:alert(1)>)", "<p><a href=\"#\">x</a></p>\n"},
      {"javascript spelt with a reference", "[x](&#106;avascript:alert(1))", "<p><a href=\"#\">x</a></p>\n"},
      {"javascript with a tab reference", "[x](java&#x09;script:alert(1))", "<p><a href=\"#\">x</a></p>\n"},
      {"javascript with a colon reference", "[x](javascript&colon;alert(1))", "<p><a href=\"#\">x</a></p>\n"},
      {"javascript autolink", "<javascript:alert(1)>", "<p><a href=\"#\">javascript:alert(1)</a></p>\n"},
      {"javascript naked address", "javascript://%0aalert(1)",
       "<p><a href=\"#\">javascript://%0aalert(1</a>)</p>\n"},
      {"javascript mention target", "@<bob javascript://x> hi", "<p><a href=\"#\">@bob</a> hi</p>\n"},
      {"javascript tag target", "#<go javascript://x>", "<p><a href=\"#\">#go</a></p>\n"},
      {"javascript reference definition", "[x]\u2028\u2028[x]: javascript:alert(1)", "<p><a href=\"#\">x</a></p>\n"},
      {"vbscript and file", "[x](vbscript:msgbox(1)) [y](file:///etc/passwd)",
       "<p><a href=\"#\">x</a> <a href=\"#\">y</a></p>\n"},
      {"data link", "[x](data:text/html,<script>alert(1)</script>)", ""},
      {"data image", "![i](data:image/svg+xml;base64,PHN2Zz4=)", "<p><img src=\"#\" alt=\"i\"></p>\n"},
      {"javascript image", "![i](javascript:alert(1))", "<p><img src=\"#\" alt=\"i\"></p>\n"},
      {"quotes in an address", "[x](https://e.example/\"onmouseover=\"alert(1))",
       "<p><a href=\"https://e.example/%22onmouseover=%22alert(1)\">x</a></p>\n"},
      {"quotes in a title and alt text", "![a\"b](https://i.example/p.png \"t'\\\"x\")",
       "<p><img src=\"https://i.example/p.png\" alt=\"a&quot;b\" title=\"t'&quot;x\"></p>\n"},
      {"quotes in a nick", "@<bo\"b " + kBob + ">", ""},
      {"quote in a mention name with a target", "@<x\"onclick=\"y " + kBob + ">", ""},
      {"markdown in a mention", "@<x](javascript:alert(1))[y " + kBob + ">", ""},
      {"link text with markup", "[<b onclick=x>](https://e.example/)",
       "<p><a href=\"https://e.example/\">&lt;b onclick=x&gt;</a></p>\n"},
      {"code fence with an info string", "```\"><script>\u2028x\u2028```", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = Page(c.msg);
    if (!c.want.empty()) {
      EXPECT_EQ(html, c.want);
    }
    EXPECT_EQ(HTMLFaults(html), "") << html;
    // In escaped text a character reference stands in place of the angle bracket, so this finds
    // only a tag that reached the output raw.
    EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  }
}

// Generated messages that pile up what the parser and the renderer treat
// specially, joined in every order of a few pieces.
TEST(FormatHTMLPage, GeneratedHostileMessages) {
  const std::string pieces[] = {"<",      ">",      "\"",   "'",         "[",   "](",    ")",
                                "javascript:", "data:", "`",    "\u2028",   "<script>", "&#58;", "@<",
                                "#<",     "https://e.example/", " ", "![", "onerror=", "(#x) "};
  const size_t n = std::size(pieces);
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b < n; ++b)
      for (size_t c = 0; c < n; ++c) {
        // Twenty pieces in three free places make 8000 messages. The first piece comes again at
        // the end so that what it opens can close: a backtick, data: and a single quote give
        // x`data:'`y. The x in front keeps the pieces off the message's start, where PageCopy
        // would drop leading blanks.
        const std::string msg = "x" + pieces[a] + pieces[b] + pieces[c] + pieces[a] + "y";
        SCOPED_TRACE(msg);
        const std::string html = Page(msg);
        // Ends the test at the first fault, since one cause could otherwise fail a great many
        // messages.
        ASSERT_EQ(HTMLFaults(html), "") << html;
      }
}

// The markup check the tests above rely on finds what it is there to find.
TEST(HTMLFaults, FindsWhatAPageMustNotGet) {
  // A bare double quote in text counts as a fault too: SafeAddresses finds attributes by searching
  // for their name and opening quote, which works only while md4c escapes quotes in text. The
  // iframe has a relative address, so there the tag itself must be refused.
  const std::string bad[] = {
      "<script>x</script>",        "<p onclick=\"x\">a</p>", "<a href=\"javascript:x\">a</a>",
      "<img src=\"data:x\" alt=\"\">", "<a href=x>a</a>",      "<iframe src=\"/\"></iframe>",
      "<p>a\"b</p>",               "<p>a>b</p>",               "<a href=\" javascript:x\">a</a>",
  };
  for (const std::string& html : bad) {
    SCOPED_TRACE(html);
    EXPECT_NE(HTMLFaults(html), "");
  }
  // The check must also accept good markup, or the loop above would pass with one that refuses
  // everything.
  EXPECT_EQ(HTMLFaults("<p><a href=\"/x\" title=\"t\">a</a> &amp; <img src=\"https://i.example/\" alt=\"\"></p>\n"),
            "");
}

TEST(IsSafeURL, Schemes) {
  // The first of : / ? # & decides. In p/q:r the slash comes before the colon, so the value is
  // relative; a&amp;b is refused although it names no scheme, because a reference could stand for
  // a colon. A leading blank or a %09 stays part of the scheme, which then matches none in the
  // list.
  const struct {
    std::string url;
    bool safe;
  } cases[] = {
      {"https://e.example/", true}, {"HTTP://e.example/", true}, {"mailto:a@b.example", true},
      {"gemini://g.example/", true}, {"gopher://g.example/", true}, {"/p", true},
      {"p/q:r", true},           {"?q=a:b", true},            {"#f:g", true},
      {"", true},                {"javascript:x", false},     {"JAVASCRIPT:x", false},
      {" javascript:x", false},  {"java%09script:x", false},  {"data:text/html,x", false},
      {"vbscript:x", false},     {"javascript&#58;x", false}, {"a&amp;b", false},
      {"unknown:x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(IsSafeURL(c.url), c.safe);
  }
}

TEST(AppendEscapedHTML, EveryMarkupCharacter) {
  std::string out = "kept ";
  // The input is taken as plain text, so the ampersand of a reference already in it is escaped
  // again. The accented letter matches none of the five characters and passes through unchanged.
  AppendEscapedHTML(out, "<a href=\"x\" title='y'>&amp;</a> \u00e9");
  EXPECT_EQ(out, "kept &lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt; \u00e9");
}

// Every post of every corpus feed renders, and what it renders passes the
// markup check.
TEST(FormatHTMLPage, EveryCorpusPost) {
  namespace fs = std::filesystem;
  const fs::path dir = testing::CorpusFeedDir();
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  size_t posts = 0, linked = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".txt") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = testing::Slurp(entry.path());
    StringReader r(text);
    auto twter = MakeRef<types::Twter>();
    twter->URI = "https://feeds.example/" + entry.path().filename().string();
    auto feed = ParseTessel(r, twter);
    if (!feed) continue;  // refused feeds are the reader's tests
    for (const auto& t : feed.value()->Twts()) {
      const Twt& twt = *t->AsRecord();
      auto html = FormatHTMLPage(twt);
      ASSERT_TRUE(html.ok()) << html.error().Text();
      const std::string& h = html.value();
      ASSERT_EQ(HTMLFaults(h), "") << twt.Literal() << h;
      if (!twt.LinkElems().empty()) {
        // A link element may come out as an image, so either tag counts; a link whose address was
        // replaced by # still passes.
        EXPECT_TRUE(h.find("<a href=") != std::string::npos || h.find("<img src=") != std::string::npos)
            << twt.Literal() << h;
        ++linked;
      }
      ++posts;
    }
  }
  // Without these floors a nearly empty corpus, or one whose feeds were mostly refused, would pass
  // with little checked.
  EXPECT_GT(posts, 1000u);
  EXPECT_GT(linked, 100u);
}

}  // namespace
}  // namespace tessel
