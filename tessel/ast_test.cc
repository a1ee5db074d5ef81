/*
 * Pins down how message elements, posts and comment lists behave, from the strings they give to
 * which objects they share. The element tests look at single objects through Literal, String,
 * Format and Clone. The post tests join elements with NewTwt or append, then check that the
 * derived lists point at the very objects held in Elems(). The kept-message tests instead hand a
 * post raw bytes through Keep and follow it from pending to built; order matters there, because
 * calling Elems() ends the pending state. The last group looks up keys, reads follow entries and
 * writes comments back. Tables use SCOPED_TRACE so that a failure tells which row broke.
 */
#include "tessel/ast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tessel {
namespace {

// Flags reach the element through the sink, not through Format, so a test that needs "-" or "+"
// has to set them when the sink is made.
std::string Render(const Elem& e, char verb, std::string_view flags = {}) {
  StringSink s(flags);
  e.Format(s, verb);
  // The explicit move is needed because out is a member of a local: a plain return would copy the
  // string.
  return std::move(s.out);
}

// Literal() gives the form that fits on one line, with U+2028 for a line break, while String()
// shows a real line feed. They also part for a subject with a tag target, where String() keeps
// just "(#abc1234)", and for an attribute built without line text, where String() is a bare line
// feed.
TEST(Elements, LiteralAndStringForms) {
  const struct {
    const char* name;
    ElemRef e;
    std::string literal, string;
  } cases[] = {
      {"text", NewText(" hi "), " hi ", " hi "},
      {"line separator", LineSeparator(), "\u2028", "\n"},
      {"mention name", NewMention("bob", ""), "@bob", "@bob"},
      {"mention target", NewMention("", "https://x.example/t.txt"), "@<https://x.example/t.txt>",
       "@<https://x.example/t.txt>"},
      {"mention both", NewMention("bob", "https://x.example/t.txt"), "@<bob https://x.example/t.txt>",
       "@<bob https://x.example/t.txt>"},
      {"mention empty", NewMention("", ""), "", ""},
      {"bang both", NewBangMention("bob", "https://x.example/t.txt"), "!<bob https://x.example/t.txt>",
       "!<bob https://x.example/t.txt>"},
      {"bang name", NewBangMention("bob@x.example", ""), "!bob@x.example", "!bob@x.example"},
      {"tag", NewTag("go", ""), "#go", "#go"},
      {"tag target", NewTag("", "https://t.example/go"), "#<https://t.example/go>", "#<https://t.example/go>"},
      {"tag both", NewTag("go", "https://t.example/go"), "#<go https://t.example/go>",
       "#<go https://t.example/go>"},
      {"subject text", NewSubject("re: lunch"), "(re: lunch)", "(re: lunch)"},
      {"subject tag", NewSubjectTag("abc1234", "https://t.example/abc1234"),
       "(#<abc1234 https://t.example/abc1234>)", "(#abc1234)"},
      {"link standard", NewLink("site", "https://s.example", LinkStandard), "[site](https://s.example)",
       "[site](https://s.example)"},
      {"link unset", NewLink("site", "https://s.example", 0), "[site](https://s.example)",
       "[site](https://s.example)"},
      {"link plain", NewLink("site", "https://s.example", LinkPlain), "<https://s.example>", "<https://s.example>"},
      {"link naked", NewLink("site", "https://s.example", LinkNaked), "https://s.example", "https://s.example"},
      {"media", NewMedia("cat", "https://i.example/c.png", ""), "![cat](https://i.example/c.png)",
       "![cat](https://i.example/c.png)"},
      {"media title", NewMedia("cat", "https://i.example/c.png", "'Cat'"), "![cat](https://i.example/c.png 'Cat')",
       "![cat](https://i.example/c.png 'Cat')"},
      {"code inline", NewCode("x := 1", CodeInline), "`x := 1`", "`x := 1`"},
      {"code unset", NewCode("x", 0), "`x`", "`x`"},
      {"code block", NewCode("a\u2028b", CodeBlock), "```a\u2028b```", "```a\nb```"},
      {"comment line", NewComment("# nick = bob"), "# nick = bob\n", "# nick = bob\n"},
      {"attribute", NewCommentValue("", "lang", "en"), "[lang=en]", "\n"},
      {"attribute key only", NewCommentValue("", "draft", ""), "[draft]", "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e->Literal(), c.literal);
    EXPECT_EQ(c.e->String(), c.string);
    // Starting from a non-empty buffer proves that AppendLiteral adds to what is there: for " hi "
    // the result must be "< hi ", not " hi ".
    std::string appended = "<";
    c.e->AppendLiteral(appended);
    EXPECT_EQ(appended, "<" + c.literal);
  }
}

TEST(Elements, LinkTitleSurvivesInEveryBracketForm) {
  // A parsed standard link may carry a title; dropping it would lose text.
  auto std = MakeRef<Link>(LinkStandard, "a", "https://s.example", "\"T\"");
  EXPECT_EQ(std->Literal(), "[a](https://s.example \"T\")");
  // Kind 0 is written in the bracket form too, yet it is stored as given, so IsStandard() stays
  // false and can't be used to ask how a link will be written.
  auto unset = MakeRef<Link>(0, "a", "https://s.example", "\"T\"");
  EXPECT_EQ(unset->Literal(), "[a](https://s.example \"T\")");
  EXPECT_FALSE(unset->IsStandard());
}

// The text becomes the title only when the title is empty. It is put in double quotes with inner
// quotes escaped, so say "hi" turns into "say \"hi\"". An existing title keeps its own quote
// style, and empty text leaves the title empty instead of making a pair of quotes.
TEST(Elements, TextToTitle) {
  const struct {
    std::string text, title, want;
  } cases[] = {
      {"say \"hi\"", "", "\"say \\\"hi\\\"\""},
      {"cat", "'kept'", "'kept'"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto l = NewMedia(c.text, "https://i.example/c.png", c.title);
    l->TextToTitle();
    EXPECT_EQ(l->Title(), c.want);
  }
}

// With no target, the name is split at its first "@", so a@b@c gives name a and domain b@c. With a
// target, the domain is the host alone: the port goes, and so do the brackets of an IPv6 address,
// as in [::1]:80 giving ::1.
TEST(Elements, MentionConstruction) {
  const struct {
    std::string name, target;
    std::string lit, wantName, wantDomain;
    bool parsed;  // whether the URL caches were filled
  } cases[] = {
      {"bob@x.example", "", "@bob@x.example", "bob", "x.example", false},
      {"bob", "https://h.example:8080/twtxt.txt", "@<bob https://h.example:8080/twtxt.txt>", "bob", "h.example",
       true},
      {"bob", "https://[::1]:80/t.txt", "@<bob https://[::1]:80/t.txt>", "bob", "::1", true},
      {"a@b@c", "", "@a@b@c", "a", "b@c", false},
      {"", "", "", "", "", false},
      {"bob", "not a url", "@<bob not a url>", "bob", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.target);
    auto m = NewMention(c.name, c.target);
    EXPECT_EQ(m->Lit(), c.lit);
    EXPECT_EQ(m->Name(), c.wantName);
    EXPECT_EQ(m->DomainField(), c.wantDomain);
    // This holds for the row with empty name and target as well: a mention that writes as nothing
    // is still not nil.
    EXPECT_FALSE(IsNil(ElemRef(m)));
    // A target that can't be parsed does not stop construction. Literal and name are still set;
    // the failure shows as a null URL, an empty domain and an error in Err().
    if (c.target == "not a url") {
      EXPECT_EQ(m->URL(), nullptr);
      EXPECT_FALSE(m->Err().ok());
    }
  }
}

TEST(Elements, MentionCachesAndSetTarget) {
  auto m = NewMention("bob", "https://a.example/twtxt.txt");
  // Kept for pointer comparison below, so that a match means the same parsed object and not merely
  // an equal address.
  const auto url = m->URL();
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(m->URL(), url);  // cached
  auto clone = As<Mention>(m->Clone());
  EXPECT_EQ(clone->URL(), url);  // shared with the copy

  // SetTarget replaces the parsed URL but leaves the literal and an already filled domain alone.
  // Afterwards the mention still writes a.example while URL() has host b.example, so code that
  // changes a target must not expect the other fields to follow.
  m->SetTarget("https://b.example/twtxt.txt");
  EXPECT_EQ(m->Lit(), "@<bob https://a.example/twtxt.txt>");  // literal untouched
  EXPECT_EQ(m->Domain(), "a.example");                        // domain was already set
  ASSERT_NE(m->URL(), nullptr);
  EXPECT_EQ(m->URL()->host, "b.example");
  // The copy shared the parsed URL but holds its own target, so changing the original does not
  // reach it.
  EXPECT_EQ(clone->Target(), "https://a.example/twtxt.txt");

  // An empty domain is derived from the target on demand.
  auto bare = MakeRef<Mention>("@<https://c.example/t>", "", "", "https://c.example/t");
  // Domain() is asked first so that the next check sees the field after the host has been derived;
  // the mention was built with that field empty.
  EXPECT_EQ(bare->Domain(), "c.example");
  EXPECT_EQ(bare->DomainField(), "c.example");
  EXPECT_EQ(bare->Twter().URI, "https://c.example/t");
}

// Cloning has to go deep: a subject holds a tag, and if both subjects shared it, setting the
// target on one would change the other.
TEST(Elements, CloneIndependence) {
  auto s = NewSubjectTag("abc", "https://t.example/abc");
  auto c = As<Subject>(s->Clone());
  c->TagElem()->SetTarget("https://other.example");
  EXPECT_EQ(s->TagElem()->Target(), "https://t.example/abc");
  EXPECT_NE(s->TagElem(), c->TagElem());

  // The line separator is one shared object and its clone is that same object, so a pointer
  // comparison holds here where it fails for the other clones in this test.
  EXPECT_EQ(LineSeparator()->Clone(), LineSeparator());
  // The free clone functions accept null and give null back, so optional parts can be copied
  // without a check first.
  EXPECT_EQ(CloneTag(nullptr), nullptr);
  EXPECT_EQ(CloneDateTime(nullptr), nullptr);

  auto t = NewText("a");
  auto tc = As<Text>(t->Clone());
  // MutableLit() gives access to the stored text itself, so appending here would show in t if the
  // two shared their string.
  tc->MutableLit() += "b";
  EXPECT_EQ(t->Lit(), "a");
}

TEST(Elements, IsNilAndIsSpace) {
  EXPECT_TRUE(IsNil(ElemRef()));
  EXPECT_FALSE(IsNil(LineSeparator()));
  // For a comment, nil means that it has neither line text nor a key. A value does not count, and
  // the post drops such an element when it is added.
  EXPECT_TRUE(IsNil(ElemRef(NewCommentValue("", "", "v"))));   // value alone
  EXPECT_FALSE(IsNil(ElemRef(NewCommentValue("", "k", ""))));  // key alone
  EXPECT_FALSE(IsNil(ElemRef(NewComment("#"))));

  // Blankness is judged on decoded characters, not bytes, and the empty string counts as blank.
  // Malformed bytes such as a lone 0xff are never blank, which keeps them from being treated as
  // padding.
  const struct {
    std::string lit;
    bool space;
  } cases[] = {
      {"", true},
      {" \t\n", true},
      {"\u2028\u00a0\u3000", true},
      {" x ", false},
      {"\xff", false},
      {"\xc0\xa0", false},  // an overlong blank is no blank
      {"\u200b", false},     // zero width is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lit);
    EXPECT_EQ(NewText(c.lit)->IsSpace(), c.space);
  }
}

TEST(Elements, DateTime) {
  // The offset is given in seconds, here -19800, and must come out as -05:30 with both hours and
  // minutes right. The 500 after the seconds does not show in the literal.
  const Time t = Time::FromCivil(2024, 2, 29, 23, 5, 9, 500, Zone{"", -(5 * 3600 + 30 * 60)});
  EXPECT_EQ(NewDateTime(t, "")->Literal(), "2024-02-29T23:05:09-05:30");
  // A literal that is passed in wins over formatting and isn't checked against the time, so a
  // stamp is written back just as it was read.
  EXPECT_EQ(NewDateTime(t, "as written")->Literal(), "as written");
  // Both helpers take a null reference, giving a zero time and an empty string, which is what lets
  // a post go without a timestamp.
  EXPECT_TRUE(DateTimeOf(nullptr).IsZero());
  EXPECT_EQ(DateTimeLiteral(nullptr), "");
}

TEST(Elements, Renderings) {
  // The two mentions reach the domain x.example by different routes: this one from the host of its
  // target, the next from the part of its name after "@". Together they show which verbs need a
  // target: 'c' gives nothing without one, while 'h' drops just the anchor.
  auto mention = NewMention("bob", "https://x.example/twtxt.txt");
  auto named = NewMention("bob@x.example", "");
  auto tag = NewTag("go", "https://t.example/go");
  auto bare = NewTag("go", "");
  auto subj = NewSubjectTag("go", "");
  const struct {
    const char* name;
    ElemRef e;
    char verb;
    // Only the hidden subject row sets a flag: "-" makes a subject render as nothing.
    const char* flags;
    std::string want;
  } cases[] = {
      {"mention text", mention, 't', "", "@<bob https://x.example/twtxt.txt>"},
      {"mention default", named, 'v', "", "@bob@x.example"},
      {"mention markdown", mention, 'm', "", "[@bob](https://x.example/twtxt.txt)"},
      {"mention compact", mention, 'c', "", "@bob@x.example"},
      {"mention compact no target", named, 'c', "", ""},
      {"mention html", mention, 'h', "", "<a href=\"https://x.example/twtxt.txt\">@bob<em>@x.example</em></a>"},
      {"mention html no target", named, 'h', "", "@bob<em>@x.example</em>"},
      {"mention hcard", mention, 'a', "",
       "<span class=\"h-card\"><a href=\"https://x.example/twtxt.txt\" class=\"u-url mention\" "
       "rel=\"nofollow noreferrer noopener\" target=\"_blank\">@<span>bob</span></a></span>"},
      {"bang compact", NewBangMention("bob", "https://x.example/t"), 'c', "", "!bob@x.example"},
      {"tag default", tag, 'v', "", "#go"},
      {"tag text", tag, 't', "", "#<go https://t.example/go>"},
      {"tag markdown", tag, 'm', "", "[#go](https://t.example/go)"},
      {"tag markdown no text", NewTag("", "https://t.example:81/search?q=go"), 'm', "",
       "[t.example/search](https://t.example:81/search?q=go)"},
      {"tag html", tag, 'h', "", "<a href=\"https://t.example/go\">#go</a>"},
      {"tag html bare", bare, 'h', "", "#go"},
      {"subject", subj, 't', "", "(#go)"},
      {"subject hidden", subj, 't', "-", ""},
      {"subject text", NewSubject("hi"), 'm', "", "(hi)"},
      {"link text", NewLink("site", "https://s.example", LinkStandard), 't', "", "site"},
      {"link literal", NewLink("site", "https://s.example", LinkStandard), 'h', "", "[site](https://s.example)"},
      {"code block literal", NewCode("a\u2028b", CodeBlock), 'l', "", "```a\u2028b```"},
      {"code block text", NewCode("a\u2028b", CodeBlock), 't', "", "```a\nb```"},
      {"line sep literal", LineSeparator(), 'l', "", "\u2028"},
      {"line sep text", LineSeparator(), 'h', "", "\n"},
      {"attribute", NewCommentValue("", "lang", "en"), 't', "", "[lang=en]"},
      {"comment without key", NewComment("# hi"), 't', "", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A verb that an element has no special form for can fall back to its literal, as the link row
    // with 'h' shows: it expects markdown brackets, not an anchor.
    EXPECT_EQ(Render(*c.e, c.verb, c.flags), c.want);
  }
}

// ---- the post record ----

// A compact dump of a post's elements: kind{literal} ...
std::string Dump(const std::vector<ElemRef>& elems) {
  std::string out;
  for (const auto& e : elems) {
    // With no default case, an element of a kind not listed here would show as braces with no
    // name, which fails the comparison instead of passing unseen.
    switch (e->Kind()) {
      case ElemKind::Text: out += "text"; break;
      case ElemKind::LineSeparator: out += "nl"; break;
      case ElemKind::Mention: out += "mention"; break;
      case ElemKind::BangMention: out += "bang"; break;
      case ElemKind::Tag: out += "tag"; break;
      case ElemKind::Subject: out += "subject"; break;
      case ElemKind::Link: out += "link"; break;
      case ElemKind::Code: out += "code"; break;
      case ElemKind::Comment: out += "attr"; break;
    }
    // The literal is used so that a line separator appears as U+2028 and does not break the dump
    // over two lines.
    out += "{" + e->Literal() + "}";
  }
  return out;
}

// A subject counts as the post's own only in the leading stretch, where blank text, mentions and
// attributes may come before it. Text that starts with a word closes the stretch, and so does a
// bang mention. Blank text followed by a word does not: " " and "word" merge into " word", and the
// subject after them is still taken.
TEST(Post, AppendAndSubjectDetection) {
  auto mention = [] { return NewMention("bob", ""); };
  auto attr = [] { return NewCommentValue("", "lang", "en"); };
  auto subj = [] { return NewSubject("topic"); };
  const struct {
    const char* name;
    std::vector<ElemRef> elems;
    std::string dump;
    bool ownSubject;  // the Subject element became the post's subject
    // Attributes are counted just in the leading stretch: after "hi " the attribute stays among
    // the elements but Attrs() is empty. Mentions and tags have no such limit, and the tag inside
    // a subject counts as a tag.
    size_t attrs, mentions, tags;
  } cases[] = {
      {"leading stretch", {NewText(" "), mention(), attr(), subj(), NewText(" x")},
       "text{ }mention{@bob}attr{[lang=en]}subject{(topic)}text{ x}", true, 1, 1, 0},
      {"blank text merges, detection stays open", {NewText(" "), NewText("word"), subj()},
       "text{ word}subject{(topic)}", true, 0, 0, 0},
      {"first word closes", {NewText("hi "), subj()}, "text{hi }subject{(topic)}", false, 0, 0, 0},
      {"attribute after the first word", {NewText("hi "), attr()}, "text{hi }attr{[lang=en]}", false, 0, 0, 0},
      {"bang mention closes and is not listed", {NewBangMention("bob", ""), subj()}, "bang{!bob}subject{(topic)}",
       false, 0, 0, 0},
      {"tag of a late subject is listed", {NewText("x "), NewSubjectTag("t1", ""), NewTag("t2", "")},
       "text{x }subject{(#t1)}tag{#t2}", false, 0, 0, 2},
      {"nil elements are dropped", {nullptr, NewCommentValue("", "", "v"), NewText("a")}, "text{a}", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Points into the row's own vector, which outlives the post. It stays null for rows without a
    // subject, and those skip the identity check below.
    const ElemRef* subject = nullptr;
    for (const auto& e : c.elems)
      if (e && e->Kind() == ElemKind::Subject) subject = &e;
    auto t = NewTwt({}, nullptr, c.elems);
    EXPECT_EQ(Dump(t->Elems()), c.dump);
    EXPECT_EQ(t->Attrs().size(), c.attrs);
    EXPECT_EQ(t->MentionElems().size(), c.mentions);
    EXPECT_EQ(t->TagElems().size(), c.tags);
    if (subject) {
      // Compares objects, not text: the post must hold the very element that was passed in, or,
      // for a late subject, something other than it.
      EXPECT_EQ(t->SubjectElem() == *subject, c.ownSubject);
    }
  }
}

// Adjacent texts are joined by extending the first object in place, so the caller's own reference
// changes from "a" to "abc". A text element given to a post must therefore not be reused where its
// old content is expected.
TEST(Post, MergedTextKeepsFirstObject) {
  auto first = NewText("a");
  auto t = NewTwt({}, nullptr, {first, NewText("b"), NewText("c")});
  ASSERT_EQ(t->Elems().size(), 1u);
  EXPECT_EQ(t->Elems()[0], first);
  EXPECT_EQ(first->Lit(), "abc");
}

TEST(Post, DerivedListsShareElements) {
  auto m = NewMention("bob", "");
  auto t = NewTwt({}, nullptr, {m, NewText(" hi")});
  // The change is made through the list and read back through Elems(), which works only if the
  // list holds references to the same objects and not copies.
  t->MentionElems()[0]->SetName("alice");
  EXPECT_EQ(As<Mention>(t->Elems()[0])->Name(), "alice");
  EXPECT_EQ(t->Mentions().size(), 1u);
}

// The lists are filled on first use; a list read before further appends
// must take them in, in message order, whenever it was first read.
TEST(Post, DerivedListsFollowAppendsWhenReadEarly) {
  // These objects are shared by the eight posts built below. No two texts are adjacent, so no
  // merge can change an element between rounds.
  const std::vector<ElemRef> elems = {NewMention("a", ""), NewText(" "), NewSubjectTag("s", ""),
                                      NewLink("l", "https://x.example/", LinkStandard), NewTag("t", ""),
                                      NewMention("b", ""), NewText(" y")};
  auto build = [&](size_t readAfter) {
    auto t = MakeRef<Twt>(nullptr);
    const std::vector<Ref<Mention>>* held = nullptr;
    for (size_t i = 0; i < elems.size(); ++i) {
      // Reading before append number i forces the list to be filled at that point. At 0 it is
      // filled while the post is still empty.
      if (i == readAfter) held = &t->MentionElems();
      t->append(elems[i]);
    }
    if (held) {
      // Later appends must extend the same vector, so that a reference taken early stays valid and
      // sees the new entries.
      EXPECT_EQ(held, &t->MentionElems());
    }
    return t;
  };
  // The tag inside the subject must be listed itself, not a copy, and ahead of the plain tag
  // because the subject comes first in the message.
  const auto subjectTag = As<Subject>(elems[2])->TagElem();
  // The last round, with readAfter equal to 7, never matches an index from 0 to 6. It is the plain
  // case where the list is first read after the appends.
  for (size_t readAfter = 0; readAfter <= elems.size(); ++readAfter) {
    SCOPED_TRACE(readAfter);
    auto t = build(readAfter);
    ASSERT_EQ(t->MentionElems().size(), 2u);
    EXPECT_EQ(t->MentionElems()[0], elems[0]);
    EXPECT_EQ(t->MentionElems()[1], elems[5]);
    ASSERT_EQ(t->TagElems().size(), 2u);
    EXPECT_EQ(t->TagElems()[0], subjectTag);
    EXPECT_EQ(t->TagElems()[1], elems[4]);
    ASSERT_EQ(t->LinkElems().size(), 1u);
    EXPECT_EQ(t->LinkElems()[0], elems[3]);
    EXPECT_EQ(t->SubjectElem(), elems[2]);
  }
}

TEST(Post, DerivedSubject) {
  types::Twter who;
  who.URI = "https://example.com/twtxt.txt";
  // Author, time and text are fixed so that the derived tag can be compared with a constant; a
  // change in how it is computed shows up here.
  const Time ts = Time::FromCivil(2025, 4, 29, 12, 0, 0, 0, Zone{});
  auto t = NewTwt(who, NewDateTime(ts, ""), {NewText("Hello World!")});
  auto s = t->Subject();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->String(), "(#om5qesa)");
  EXPECT_EQ(s->Text(), "#om5qesa");
  EXPECT_EQ(t->Subject(), s);  // the same object every time
  // The derived subject is kept beside the elements, not added to them, so asking for it does not
  // alter what the post writes.
  EXPECT_EQ(t->Elems().size(), 1u);
}

// The forms differ in two choices. LiteralText and Literal keep U+2028, the others use a line
// feed; Text and FormatTwt reduce the link to its text "l", the others keep its markup. Literal,
// String and FormatTwt also put the stamp and a tab in front and a line feed at the end.
TEST(Post, TextForms) {
  types::Twter who;
  who.Nick = "bob";
  const Time ts = Time::FromCivil(2025, 1, 2, 3, 4, 5, 0, Zone{});
  auto t = NewTwt(who, NewDateTime(ts, "2025-01-02T03:04:05Z"),
                  {NewText("a"), LineSeparator(), NewMention("al", "https://al.example/t"), NewText(" "),
                   NewLink("l", "https://l.example", LinkStandard)});
  EXPECT_EQ(t->LiteralText(), "a\u2028@<al https://al.example/t> [l](https://l.example)");
  EXPECT_EQ(t->Literal(), "2025-01-02T03:04:05Z\ta\u2028@<al https://al.example/t> [l](https://l.example)\n");
  EXPECT_EQ(t->String(), "2025-01-02T03:04:05Z\ta\n@<al https://al.example/t> [l](https://l.example)\n");
  EXPECT_EQ(t->Text(), "a\n@<al https://al.example/t> l");
  EXPECT_EQ(t->FormatTwt(), "2025-01-02T03:04:05Z\ta\n@<al https://al.example/t> l\n");
  EXPECT_TRUE(t->Created().Equal(ts));
  EXPECT_EQ(t->Twter().Nick, "bob");
  EXPECT_FALSE(t->IsZero());

  // Without a timestamp the tab is still written, so the line keeps its two fields with the first
  // one empty.
  auto bare = NewTwt({}, nullptr, {NewText("x")});
  EXPECT_EQ(bare->Literal(), "\tx\n");
  EXPECT_EQ(bare->FormatTwt(), "\tx\n");
  // IsZero depends on the time, not the content: this post has text and is still zero, as is one
  // whose timestamp holds the zero time.
  EXPECT_TRUE(bare->IsZero());
  EXPECT_TRUE(bare->Created().IsZero());
  EXPECT_TRUE(NewTwt({}, NewDateTime(Time(), ""), {})->IsZero());
  // A post made with a null author answers with an empty author instead of following the null
  // reference.
  EXPECT_TRUE(MakeRef<Twt>(nullptr)->Twter().IsZero());
}

// Both "+" and "#" put the stamp and a tab in front. "-" removes the subject alone, so the space
// that followed it remains and the result is " x".
TEST(Post, FormatFlags) {
  auto t = NewTwt({}, NewDateTime(Time::FromUnix(0, 0), ""), {NewSubject("s"), NewText(" x")});
  const struct {
    char verb;
    const char* flags;
    std::string want;
  } cases[] = {
      {'t', "", "(s) x"},
      {'t', "+", "1970-01-01T00:00:00Z\t(s) x"},
      {'m', "#", "1970-01-01T00:00:00Z\t(s) x"},
      {'h', "-", " x"},
  };
  for (const auto& c : cases) {
    // The verb is turned into a string first, since adding a char to a const char* would move the
    // pointer instead of joining text.
    SCOPED_TRACE(std::string(1, c.verb) + c.flags);
    StringSink s(c.flags);
    t->Format(s, c.verb);
    EXPECT_EQ(s.out, c.want);
  }
}

TEST(Post, CloneTwt) {
  auto dt = NewDateTime(Time::FromUnix(1700000000, 0), "");
  auto m = NewMention("bob", "https://b.example/t");
  auto t = NewTwt({}, dt, {NewText(" "), m, NewSubject("s"), NewText(" x")});
  // Set to a value other than the default, so that the check for 0 on the copy shows that the
  // position is not carried over.
  t->SetFilePos(42);
  // Hashing before the clone gives the original a cached value that the copy could wrongly take
  // along.
  const std::string h = t->Hash();
  auto c = t->CloneTwt();
  // This has to be checked before c->Hash() runs below, because that call computes the hash for
  // the copy.
  EXPECT_EQ(c->CachedHash(), "");
  EXPECT_EQ(c->FilePos(), 0);
  // The timestamp object is shared between the two posts, unlike the elements and the author, so a
  // change made to it through one would show in the other.
  EXPECT_EQ(c->Timestamp(), dt);
  EXPECT_EQ(c->Literal(), t->Literal());
  EXPECT_EQ(c->Hash(), h);
  ASSERT_EQ(c->MentionElems().size(), 1u);
  EXPECT_NE(c->MentionElems()[0], m);
  // The lists of the copy must lead to its own elements. Index 1 is the copied mention and index 2
  // the copied subject, after the leading blank text.
  EXPECT_EQ(c->MentionElems()[0], c->Elems()[1]);
  EXPECT_EQ(c->SubjectElem(), c->Elems()[2]);
  EXPECT_NE(c->TwterRef(), t->TwterRef());
}

TEST(Post, NewTwtOwnsOrSharesTheAuthor) {
  types::Twter who;
  who.Nick = "bob";
  auto own = NewTwt(who, nullptr, {});
  // Changing the caller's record after the call shows that NewTwt took its own copy; the post
  // still answers "bob".
  who.Nick = "changed";
  EXPECT_EQ(own->Twter().Nick, "bob");

  auto shared = MakeRef<types::Twter>(who);
  auto a = NewTwtShared(shared, nullptr, {});
  auto b = NewTwtShared(shared, nullptr, {});
  // NewTwtShared keeps the reference it is given, so posts of one author can use a single record,
  // and a change to that record reaches them both.
  EXPECT_EQ(a->TwterRef(), b->TwterRef());
}

// ---- kept messages ----

// A kept message whose bytes are the message's text: it builds one text
// element, writes back as its bytes unless they start with "!", and holds
// the timestamp "2024-05-01T09:30:00Z" when Aux() is 1.
class PlainMessage final : public KeptMessage {
 public:
  explicit PlainMessage(uint16_t withStamp) : KeptMessage(withStamp) {}
  static constexpr std::string_view kStamp = "2024-05-01T09:30:00Z";
  Ref<Twt> Build() const override {
    // Null is how a message reports that it can't be read. The post then settles with no elements
    // and empty text.
    if (Bytes() == "unreadable") return nullptr;
    auto t = MakeRef<Twt>(nullptr);
    // The number and kStamp name the same moment, so they must be changed together. Without the
    // flag no timestamp is set, and the post goes on using its own.
    if (Aux()) t->SetTimestamp(NewDateTime(Time::FromUnix(1714555800, 0), std::string(kStamp)));
    t->append(NewText(std::string(Bytes())));
    return t;
  }
  // True promises that the text can be written without building anything. The view points into the
  // message's bytes and is good only while the message lives. On false the argument is left
  // untouched and the caller has to build.
  bool WritesBackAs(std::string_view& text) const override {
    if (!Bytes().empty() && Bytes()[0] == '!') return false;
    text = Bytes();
    return true;
  }
  // An empty view means that the message has no stamp, and the post then answers with the
  // timestamp it was given itself.
  std::string_view Stamp() const override { return Aux() ? kStamp : std::string_view(); }
  bool MayHoldLineFeed() const override { return Bytes().find('\n') != std::string_view::npos; }
};

// Asks the same questions three times: while the message is pending, through a one-time build, and
// after settling. The stamp must agree throughout. In the unreadable row the kept bytes are
// written as they are, while the built text is empty.
TEST(Post, KeptMessageAnswersAsItsElements) {
  const struct {
    const char* name;
    std::string bytes;
    bool withStamp;
    const char* literal;  // AppendKeptLiteral's; null: it must build
    const char* text;     // the message's literal text once built
    bool noLineFeed;
  } cases[] = {
      {"writes back, own stamp", "hi there", false, "2000-01-01T00:00:00Z\thi there\n", "hi there", true},
      {"writes back, kept stamp", "hi", true, "2024-05-01T09:30:00Z\thi\n", "hi", true},
      {"must build", "!bang", true, nullptr, "!bang", true},
      {"line feed", "a\nb", false, "2000-01-01T00:00:00Z\ta\nb\n", "a\nb", false},
      {"unreadable", "unreadable", false, "2000-01-01T00:00:00Z\tunreadable\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = MakeRef<Twt>(nullptr);
    // The post gets its own stamp before Keep, so each row shows which one wins: the message's
    // when it has one, else this one from 2000.
    t->SetTimestamp(NewDateTime(Time::FromUnix(946684800, 0), "2000-01-01T00:00:00Z"));
    t->Keep(KeptMessage::Make<PlainMessage>({c.bytes}, uint16_t(c.withStamp)));
    ASSERT_TRUE(t->HasPendingMessage());
    EXPECT_EQ(t->PendingHasNoLineFeed(), c.noLineFeed);
    std::string lit;
    EXPECT_EQ(t->AppendKeptLiteral(lit), c.literal != nullptr);
    // When the message refuses to be written from its bytes, nothing may have been appended, not
    // even the stamp.
    EXPECT_EQ(lit, c.literal ? c.literal : "");
    std::string stamp;
    t->AppendStamp(stamp);
    EXPECT_EQ(stamp, c.withStamp ? "2024-05-01T09:30:00Z" : "2000-01-01T00:00:00Z");
    // Read once without building the elements here.
    Ref<Twt> scratch;
    const Twt& once = t->MessageOnce(scratch);
    // While the message is pending the result is a separate post owned by scratch, so scratch must
    // outlive the reference.
    EXPECT_NE(&once, t.get());
    EXPECT_EQ(once.LiteralText(), c.text);
    EXPECT_EQ(DateTimeLiteral(once.Timestamp()), stamp);
    // Reading once must leave the post as it was; only the call to Elems() that follows settles
    // it.
    EXPECT_TRUE(t->HasPendingMessage());
    // Built: the kept message is gone and the post answers the same.
    EXPECT_EQ(t->Elems().size(), std::string(c.text).empty() ? 0u : 1u);
    EXPECT_FALSE(t->HasPendingMessage());
    // False here does not mean that there is a line feed. The question is answered for a pending
    // message only, and there is none any more.
    EXPECT_FALSE(t->PendingHasNoLineFeed());
    EXPECT_EQ(t->LiteralText(), c.text);
    EXPECT_EQ(DateTimeLiteral(t->Timestamp()), stamp);
    lit.clear();
    EXPECT_FALSE(t->AppendKeptLiteral(lit));
  }
  // A post with elements keeps no message.
  auto full = NewTwt(types::Twter(), nullptr, {NewText("x")});
  // Elements take precedence: a message offered to a post that already has some is ignored, so "x"
  // is neither replaced nor extended.
  full->Keep(KeptMessage::Make<PlainMessage>({"y"}, uint16_t{0}));
  EXPECT_FALSE(full->HasPendingMessage());
  EXPECT_EQ(full->LiteralText(), "x");
}

// Readers that build from the kept message while others settle the post
// (which frees it) each get the whole message.
TEST(Post, KeptMessageReadWhileSettling) {
  // One round could easily miss the moment when a reader and the freeing of the message overlap,
  // so the race is run many times on fresh posts.
  for (int round = 0; round < 50; ++round) {
    auto t = MakeRef<Twt>(nullptr);
    // The leading "!" makes WritesBackAs refuse, so readers can't take the text from the bytes and
    // have to build it.
    t->Keep(KeptMessage::Make<PlainMessage>({"!shared message"}, uint16_t{0}));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int k = 0; k < 4; ++k)
      threads.emplace_back([&, k] {
        // Threads 1 and 3 settle the post through Elems(), threads 0 and 2 read it through
        // MessageOnce, so both kinds of access meet on one post.
        if (k % 2) {
          if (t->Elems().size() != 1) ++wrong;
          return;
        }
        // Each reader has its own scratch, which keeps its result alive even when another thread
        // settles the post meanwhile.
        Ref<Twt> scratch;
        if (t->MessageOnce(scratch).LiteralText() != "!shared message") ++wrong;
      });
    // The threads use t and wrong by reference, so they must end before the count is read and
    // before the round's locals go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(t->LiteralText(), "!shared message");
  }
}

// A decoder's kept message: a function of the bytes.
Ref<Twt> ReadAsText(std::string_view bytes) {
  auto t = MakeRef<Twt>(nullptr);
  // The bytes are copied into a string of its own, so the built post does not depend on the
  // message that it came from.
  t->append(NewText(std::string(bytes)));
  return t;
}

TEST(Post, KeepsAFunctionOfTheBytes) {
  for (bool noLineFeed : {false, true}) {
    auto t = MakeRef<Twt>(nullptr);
    // The pieces are joined into one run of bytes, "from bytes". The last argument says whether a
    // line feed may occur, the opposite of noLineFeed. It is believed as given: these bytes hold
    // no line feed, yet with true the post does not claim so.
    t->Keep(KeptMessage::Make<BytesMessage<ReadAsText>>({"from ", "bytes"}, !noLineFeed));
    ASSERT_TRUE(t->HasPendingMessage());
    EXPECT_EQ(t->PendingHasNoLineFeed(), noLineFeed);
    std::string lit;
    EXPECT_FALSE(t->AppendKeptLiteral(lit));  // such a message is always built to be written
    EXPECT_EQ(t->LiteralText(), "from bytes");  // read, not kept
    EXPECT_TRUE(t->HasPendingMessage());
    // Settling happens here, after the read above has shown that LiteralText() alone leaves the
    // message pending.
    EXPECT_EQ(t->Elems().size(), 1u);
    EXPECT_FALSE(t->HasPendingMessage());
    EXPECT_EQ(t->LiteralText(), "from bytes");
  }
}

// A writer that answers for some bytes only: "w:" bytes write as the rest
// upper-cased (unlike what they build, so that the test sees which ran).
bool WriteUpper(std::string_view bytes, std::string& out) {
  // Refusing must happen before anything is written to out. For bytes shorter than two, substr
  // gives what there is, so they are refused as well and the substr(2) below can't be out of
  // range.
  if (bytes.substr(0, 2) != "w:") return false;
  // Only ASCII letters are changed, by the distance of 32 between the cases: "w:abc" becomes
  // "ABC".
  for (char c : bytes.substr(2)) out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  return true;
}

TEST(Post, WritesAKeptMessageStraightFromItsBytes) {
  auto t = MakeRef<Twt>(nullptr);
  t->Keep(KeptMessage::Make<BytesMessage<ReadAsText, WriteUpper>>({"w:", "abc"}, false));
  EXPECT_EQ(t->LiteralText(), "ABC");  // the writer's, with nothing built
  EXPECT_TRUE(t->HasPendingMessage());
  EXPECT_EQ(t->Elems().size(), 1u);  // building still reads the bytes
  // Once elements exist the writer is no longer asked, so the same post now gives its text
  // element, prefix included.
  EXPECT_EQ(t->LiteralText(), "w:abc");

  // Bytes the writer refuses are built to be written.
  auto u = MakeRef<Twt>(nullptr);
  u->Keep(KeptMessage::Make<BytesMessage<ReadAsText, WriteUpper>>({"abc"}, false));
  EXPECT_EQ(u->LiteralText(), "abc");
  // The build made for writing was temporary, so the post still holds its bytes afterwards.
  EXPECT_TRUE(u->HasPendingMessage());
}

// ---- comments ----

Comments Sample() {
  // The order and the near misses matter to the tests below: two nicks for counting from either
  // end, a key that merely begins with "follow", an entry without an address, and a second alice
  // with a tab and another address.
  return {NewCommentValue("# nick = bob", "nick", "bob"),
          NewComment("# just text"),
          NewCommentValue("# follow = alice https://a.example/twtxt.txt extra", "follow",
                          "alice https://a.example/twtxt.txt extra"),
          NewCommentValue("# follow = lonely", "follow", "lonely"),
          NewCommentValue("# following = 2", "following", "2"),
          NewCommentValue("# follow = alice\thttps://a2.example/twtxt.txt", "follow",
                          "alice\thttps://a2.example/twtxt.txt"),
          NewCommentValue("# nick = robert", "nick", "robert")};
}

// Counting starts at 1, with 0 standing for the first as well, and negative numbers count from the
// end. With two nicks, 2 and -1 give robert, -2 gives bob, and 3 and -3 find nothing. The key must
// match in full: "nic" does not find "nick".
TEST(Comments, GetN) {
  const Comments c = Sample();
  const struct {
    const char* key;
    int n;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"nick", 0, "bob"},   {"nick", 1, "bob"},      {"nick", 2, "robert"}, {"nick", 3, nullptr},
      {"nick", -1, "robert"}, {"nick", -2, "bob"},   {"nick", -3, nullptr}, {"nic", 0, nullptr},
      {"following", -1, "2"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.key) + " " + std::to_string(k.n));
    const auto [v, found] = c.GetN(k.key, k.n);
    EXPECT_EQ(found, k.want != nullptr);
    if (k.want) {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->Val(), k.want);
    } else {
      EXPECT_EQ(v, nullptr);
    }
  }
}

TEST(Comments, LookupsAndFollows) {
  const Comments c = Sample();
  EXPECT_EQ(c.GetAll("").size(), 6u);  // every comment with a key
  // GetAll matches by prefix, unlike GetN: three "follow" comments and the one "following" make
  // four. That is also why the empty key above matches every key.
  EXPECT_EQ(c.GetAll("follow").size(), 4u);
  const auto values = c.Values();
  EXPECT_EQ(values.size(), 3u);
  EXPECT_EQ(values.at("nick"), (std::vector<std::string>{"bob", "robert"}));

  const auto following = c.Following();
  // Two of the three follow comments count, since "lonely" has no address. The word "extra" after
  // the first address is dropped.
  ASSERT_EQ(following.size(), 2u);
  EXPECT_EQ(following[0].Nick, "alice");
  EXPECT_EQ(following[0].URI, "https://a.example/twtxt.txt");
  EXPECT_EQ(following[1].URI, "https://a2.example/twtxt.txt");
  const auto map = c.FollowMap();
  ASSERT_EQ(map.size(), 1u);
  // Entries are keyed by nick and a later one replaces an earlier one, so alice keeps the second
  // address while Following() lists both.
  EXPECT_EQ(map.at("alice").URI, "https://a2.example/twtxt.txt");
}

// The nick of a follow entry may have several words; it then ends at the
// first absolute address. The first row is a real feed's line.
TEST(Comments, FollowEntries) {
  const struct {
    const char* value;
    const char* nick;  // nullptr: the entry is skipped
    const char* uri;
  } cases[] = {
      {"Gopher Chat http://magical.fish:70/feeds/twtxt/twtxt.txt", "Gopher Chat",
       "http://magical.fish:70/feeds/twtxt/twtxt.txt"},
      {"bob https://bob.example/twtxt.txt", "bob", "https://bob.example/twtxt.txt"},
      {"bob bob.example/twtxt.txt", "bob", "bob.example/twtxt.txt"},  // two fields: as written
      {"alice https://a.example/t.txt Alice B", "alice", "https://a.example/t.txt"},
      {"Big  Bad\tWolf gemini://w.example/t.txt later", "Big Bad Wolf", "gemini://w.example/t.txt"},
      {"Jane Doe mailto:j@d.example git+ssh://d.example/t.txt", "Jane Doe mailto:j@d.example",
       "git+ssh://d.example/t.txt"},
      {"https://x.example/t.txt my old feed", "", "https://x.example/t.txt"},
      {"no address here", nullptr, nullptr},
      {"a b ://x.example/t.txt 1a://x.example/t.txt", nullptr, nullptr},
      {"lonely", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Comments comments{NewCommentValue("", "follow", c.value)};
    const auto following = comments.Following();
    if (!c.nick) {
      EXPECT_TRUE(following.empty());
      continue;
    }
    ASSERT_EQ(following.size(), 1u);
    EXPECT_EQ(following[0].Nick, c.nick);
    EXPECT_EQ(following[0].URI, c.uri);
    // The map takes an empty nick as a key too, which the row that begins with its address relies
    // on.
    EXPECT_EQ(comments.FollowMap().at(c.nick).URI, c.uri);
  }
}

// A blank line ends the output even when there are no comments. A comment that has a key but no
// line text is written as "# key = value", so it can be read back as a comment line.
TEST(Comments, WriteTo) {
  const struct {
    const char* name;
    Comments c;
    std::string want;
  } cases[] = {
      {"empty", {}, "\n"},
      {"lines", {NewComment("# a"), NewCommentValue("# k = v", "k", "v")}, "# a\n# k = v\n\n"},
      {"key without line text", {NewCommentValue("", "lang", "en")}, "# lang = en\n\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    StringWriter w;
    const WriteResult res = k.c.WriteTo(w);
    EXPECT_TRUE(res.err.ok());
    // The count is in bytes and includes the closing blank line: the "lines" row gives 4 + 8 + 1 =
    // 13.
    EXPECT_EQ(res.n, static_cast<int64_t>(k.want.size()));
    EXPECT_EQ(w.out, k.want);
    EXPECT_EQ(k.c.String(), k.want);
  }
}

}  // namespace
}  // namespace tessel
