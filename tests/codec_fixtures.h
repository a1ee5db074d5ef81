// Fixture registries for the codec tests, and a compact dump of a model that
// two registries can be compared by. The fixtures are built with the model's
// constructors and hold only what every encoding carries (whole-millisecond
// timestamps whose literal is their RFC 3339 form, authors as nick and URI),
// so each must survive every round trip unchanged, hashes included.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tessel/ast.h"
#include "tessel/registry.h"

namespace tessel::testing {

inline Time At(int64_t unix_ms, int32_t offset) {
  return Time::FromUnixMilli(unix_ms, Zone{"", offset});
}

inline Ref<DateTime> Stamp(int64_t unix_ms, int32_t offset) { return NewDateTime(At(unix_ms, offset), ""); }

inline std::string DumpElem(const ElemRef& e) {
  if (!e) return "nil{}";
  switch (e->Kind()) {
    case ElemKind::Text:
      return "text{" + As<Text>(e)->Lit() + "}";
    case ElemKind::LineSeparator:
      return "ls{}";
    case ElemKind::Mention:
    case ElemKind::BangMention: {
      auto m = As<MentionBase>(e);
      return std::string(e->Kind() == ElemKind::Mention ? "mention{" : "bang{") + m->Lit() + "|" + m->Name() + "|" +
             m->Domain() + "|" + m->Target() + "}";
    }
    case ElemKind::Tag: {
      auto t = As<Tag>(e);
      return "tag{" + t->Lit() + "|" + t->Text() + "|" + t->Target() + "}";
    }
    case ElemKind::Subject: {
      auto s = As<Subject>(e);
      std::string tag = s->TagElem() ? DumpElem(s->TagElem()) : "-";
      return "subject{" + s->SubjectText() + "|" + tag + "}";
    }
    case ElemKind::Link: {
      auto l = As<Link>(e);
      return "link{" + std::to_string(l->LinkType()) + "|" + l->TextRef() + "|" + l->TargetRef() + "|" + l->Title() + "}";
    }
    case ElemKind::Code: {
      auto c = As<Code>(e);
      return "code{" + std::to_string(c->CodeType()) + "|" + c->Text() + "}";
    }
    case ElemKind::Comment: {
      auto c = As<Comment>(e);
      return "comment{" + c->Text() + "|" + c->KeyRef() + "|" + c->Value() + "}";
    }
  }
  return "unknown{}";
}

// One line per preamble comment, twter and post; posts with their author,
// instant (in milliseconds, or whole seconds for encodings that keep only
// the written timestamp), offset, literal timestamp, elements and hash.
inline std::string DumpRegistry(const TwtRegistry& reg, bool millis = true) {
  std::string out;
  for (const auto& c : reg.Preamble()) out += "preamble " + DumpElem(c) + "\n";
  for (const auto& t : reg.Twters()) out += "twter " + t->Nick + " " + t->URI + "\n";
  for (const auto& p : reg.Twts()) {
    Twt* t = p ? p->AsRecord() : nullptr;
    if (!t) {
      out += "foreign post\n";
      continue;
    }
    const auto who = t->Twter();
    const Time when = t->Created();
    out += "twt " + who.Nick + " " + who.URI + " " + std::to_string(millis ? when.UnixMilli() : when.Unix()) + " " +
           std::to_string(when.Offset()) + " " + DateTimeLiteral(t->Timestamp()) + " #" + t->Hash() + "\n";
    for (const auto& e : t->Elems()) out += "  " + DumpElem(e) + "\n";
  }
  return out;
}

struct RegistryFixture {
  std::string name;
  Ref<tesselRegistry> registry;
};

inline Ref<tesselRegistry> MakeRegistry(std::vector<std::pair<std::string, std::string>> authors,
                                        std::vector<Ref<Twt>> posts, Comments preamble) {
  std::vector<Ref<types::Twter>> twters;
  for (auto& [nick, uri] : authors) {
    auto t = MakeRef<types::Twter>();
    t->Nick = nick;
    t->URI = uri;
    twters.push_back(t);
  }
  types::Twts twts(posts.begin(), posts.end());
  return NewTwtRegistry(std::move(twters), std::move(twts), std::move(preamble));
}

inline types::Twter Author(std::string nick, std::string uri) {
  types::Twter t;
  t.Nick = std::move(nick);
  t.URI = std::move(uri);
  return t;
}

// The fixtures every codec must carry through unchanged.
inline std::vector<RegistryFixture> CodecFixtures() {
  std::vector<RegistryFixture> out;
  const auto alice = Author("alice", "https://alice.example/twtxt.txt");
  const auto bob = Author("bob@bob.example", "https://bob.example/tw.txt");

  out.push_back({"empty", MakeRegistry({}, {}, {})});

  out.push_back({"preamble only",
                 MakeRegistry({}, {},
                              Comments{NewComment("# registry of two feeds"),
                                       NewCommentValue("# nick = reg", "nick", "reg"), NewComment("#")})});

  out.push_back({"plain texts",
                 MakeRegistry({{alice.Nick, alice.URI}},
                              {NewTwt(alice, Stamp(1714548600000, 0), {NewText("Hello World!")}),
                               NewTwt(alice, Stamp(1714548600250, 7200), {NewText("ünïcödé ✓ and emoji 🐦")}),
                               NewTwt(alice, Stamp(-62135596800000, 0), {NewText("year one")})},
                              {})});

  std::vector<ElemRef> every = {
      NewSubjectTag("abcdefg", ""),
      NewText(" "),
      NewMention("bob", "https://bob.example/tw.txt"),
      NewText(" hi "),
      NewMention("carol@carol.example", ""),
      NewText(" and "),
      NewBangMention("dave", ""),
      NewText(" "),
      NewTag("tag", ""),
      NewText(" "),
      NewTag("topic", "https://tags.example/topic"),
      NewText(" see "),
      NewLink("the docs", "https://docs.example/a?b=c", LinkStandard),
      NewText(" "),
      NewMedia("a cat", "https://img.example/cat.png", "\"Cat\""),
      NewText(" "),
      NewLink("", "https://plain.example/", LinkPlain),
      NewText(" "),
      NewLink("", "https://naked.example/path", LinkNaked),
      LineSeparator(),
      NewCode("x := 1", CodeInline),
      NewText(" "),
      NewCode("block\u2028code", CodeBlock),
      NewText(" "),
      NewCommentValue("", "lang", "en"),
  };
  auto titled = NewLink("titled", "https://t.example/", LinkStandard);
  titled->SetTitle("'with title'");
  every.push_back(NewText(" "));
  every.push_back(titled);

  out.push_back({"every element kind",
                 MakeRegistry({{alice.Nick, alice.URI}, {bob.Nick, bob.URI}},
                              {NewTwt(alice, Stamp(1605280402000, 3600), every),
                               NewTwt(bob, Stamp(1605280402123, -19800),
                                      {NewSubject("a text subject"), NewText(" reply")}),
                               NewTwt(bob, Stamp(1605280402000, 36000), {NewText("ten hours east")}),
                               NewTwt(bob, Stamp(1605280402000, 50400), {NewText("fourteen hours east")})},
                              Comments{NewCommentValue("# url = https://reg.example/", "url",
                                                       "https://reg.example/")})});
  return out;
}

// Strings that are not well-formed UTF-8, one of each way to fail: a
// byte that begins nothing, an overlong form, a surrogate, a value above
// U+10FFFF, a sequence cut short, and a long string (the validator's other
// path) with one stray continuation byte at its end.
inline std::vector<std::string> NotUTF8() {
  return {"\xff", "a\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80z", "ab\xe2\x82", std::string(40, 'x') + "\x80"};
}

}  // namespace tessel::testing
