/*
 * Checks the registry encoder and decoder against each other and against fixed bytes. Models are
 * encoded and then compared as hex, inspected through the generated accessors, or decoded again
 * and compared as text dumps. A failed `Encode` is reported and yields an empty string, and
 * references taken from `Root` point into the encoded string, so the string has to stay alive
 * while they are read. The later tests feed the decoder buffers built by hand, damaged buffers and
 * heavily shared ones, and give the encoder models it must refuse.
 */
#include "twt-fbs/helper.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/ast.h"
#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "tests/mention_cases.h"
#include "twt-fbs/encoder.h"
#include "twt-fbs/tessel_generated.h"

namespace tessel {
namespace {

namespace fb = ::flatbuffers;
namespace gen = ::tessel::fbs;  // the generated types
using ::tessel::testing::DumpElem;
using ::tessel::testing::DumpRegistry;
using ::tessel::testing::MakeRegistry;
using ::tessel::testing::Stamp;

// Tokens are split at whitespace, so the line breaks of a dump do not matter: "0a 10" gives two
// bytes. A token that does not start as a hex number makes std::stoi throw.
std::string FromHex(const std::string& hex) {
  std::string out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

// A file that cannot be opened yields an empty string, so it shows up as a mismatch in the
// comparisons and not as an error of its own.
std::string ReadHexFile(const std::string& name) {
  std::ifstream in(std::string(TESSEL_SOURCE_DIR) + "/twt-fbs/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return FromHex(ss.str());
}

// Sixteen bytes go on a row, so that when two dumps differ the failure output points to the row
// and not to one endless line.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A plain char may be signed; 0xff would then shift to -1 and index before the digits.
    const auto c = static_cast<unsigned char>(bytes[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
    out += (i % 16 == 15) ? '\n' : ' ';
  }
  return out;
}

// Nothing is copied or verified here: the reference points into `bytes`, so pass a named string
// that outlives it, not a temporary.
const gen::TwtRegistry& Root(const std::string& bytes) { return *gen::GetTwtRegistry(bytes.data()); }

// Whether a table stores the field at vtable offset `vt` (a default is not
// stored, so it has no vtable entry).
bool Stored(const void* table, fb::voffset_t vt) {
  // A table starts with a signed offset that is subtracted from the table's own address to find
  // its vtable.
  const auto* t = static_cast<const uint8_t*>(table);
  const uint8_t* vtable = t - fb::ReadScalar<fb::soffset_t>(t);
  // The vtable's first 16 bits are its size in bytes. A field past that size has no entry, and
  // testing this first keeps the second read inside the vtable. With size 4 there are no entries,
  // so the first field, at 4, already counts as absent.
  return vt < fb::ReadScalar<fb::voffset_t>(vtable) && fb::ReadScalar<fb::voffset_t>(vtable + vt) != 0;
}

// `dt` may be null, which makes a post without a timestamp. The preamble and the list of twters
// stay empty, so a test sees just the post it describes.
Ref<tesselRegistry> OnePost(Ref<DateTime> dt, std::vector<ElemRef> elems) {
  return MakeRegistry({}, {NewTwt(testing::Author("n", "u"), std::move(dt), std::move(elems))}, {});
}

// ASSERT macros cannot be used in a function that returns a value, so a failure is recorded and
// the caller goes on with an empty string.
std::string Encode(const ::tessel::TwtRegistry& reg) {
  auto bytes = fbs::EncodeRegistry(reg);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes.ok() ? bytes.value() : std::string();
}

// Elements follow each other without a separator, even across posts, which is why expected texts
// look like "ls{}link{4|||}".
std::string DumpElems(const ::tessel::TwtRegistry& reg) {
  std::string out;
  for (const auto& p : reg.Twts())
    for (const auto& e : p->AsRecord()->Elems()) out += DumpElem(e);
  return out;
}

class FbsCodec : public ::testing::Test {
 protected:
  // The framework calls this before each test, so both Init functions run many times in one
  // process.
  void SetUp() override {
    Init();
    fbs::Init();
  }
};

// The registry that testdata/derive_golden.py lays out by hand. Its second
// post has no timestamp; the buffer stores the zero instant for it, which
// reads back as a timestamp of its own (`read_back`).
Ref<tesselRegistry> EveryKindRegistry(bool read_back = false) {
  auto titled = NewLink("d", "l", LinkStandard);
  titled->SetTitle("T");
  std::vector<ElemRef> every = {
      NewSubjectTag("abc", ""),
      NewText(" hi "),
      NewMention("bo", "u2"),
      NewBangMention("x", ""),
      NewTag("t", ""),
      LineSeparator(),
      titled,
      NewMedia("c", "m", "M"),
      NewLink("", "p", LinkPlain),
      NewCode("x", CodeInline),
      NewCode("y", CodeBlock),
      NewCommentValue("", "k", "v"),
      NewSubject("s"),
  };
  // The two stamps cover different ground: 1700000000123 has a fraction of a second and its zone
  // fits 16 bits, while -1500 lies before 1970 and its zone, 36000, does not fit.
  return MakeRegistry({{"al", "u1"}, {"bo", "u2"}},
                      {NewTwt(testing::Author("al", "u1"), Stamp(1700000000123, 19800), every),
                       NewTwt(types::Twter{}, read_back ? NewDateTime(Time(), "") : nullptr,
                              {NewText("no author, no time")}),
                       NewTwt(testing::Author("bo", "u2"), Stamp(-1500, 36000), {NewText("z")})},
                      Comments{NewComment("# hi"), NewCommentValue("# a = b", "a", "b")});
}

TEST_F(FbsCodec, EmptyRegistryIsTheFixed44Bytes) {
  const std::string want = FromHex(
      "10 00 00 00 00 00 0a 00 10 00 04 00 08 00 0c 00 0a 00 00 00 0c 00 00 00 0c 00 00 00 0c 00 00 00"
      " 00 00 00 00 00 00 00 00 00 00 00 00");
  const std::string bytes = Encode(*MakeRegistry({}, {}, {}));
  EXPECT_EQ(Hex(bytes), Hex(want));
  // Ties the literal above to the golden file, so that neither can change without the other.
  EXPECT_EQ(Hex(want), Hex(ReadHexFile("empty.hex")));

  // Decodes the literal and not the encoder's output, so a fault shared by both directions cannot
  // cancel out.
  auto back = fbs::DecodeRegistry(want);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_TRUE(back.value()->Preamble().empty());
  EXPECT_TRUE(back.value()->Twters().empty());
  EXPECT_TRUE(back.value()->Twts().empty());
}

TEST_F(FbsCodec, EveryKindMatchesTheHandDerivedBytesAndReadsBack) {
  const std::string want = ReadHexFile("every_kind.hex");
  EXPECT_EQ(Hex(Encode(*EveryKindRegistry())), Hex(want));
  // A missing timestamp and an explicit zero instant must give the same bytes.
  EXPECT_EQ(Hex(Encode(*EveryKindRegistry(true))), Hex(want));

  auto back = fbs::DecodeRegistry(want);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // The comparison is with the `read_back` form because the missing timestamp does not come back
  // as null.
  EXPECT_EQ(DumpRegistry(*back.value()), DumpRegistry(*EveryKindRegistry(true)));
}

// Every stored vector holds the model's list last first.
TEST_F(FbsCodec, VectorsHoldItemsLastFirst) {
  const auto reg = MakeRegistry(
      {{"a", "ua"}, {"b", "ub"}},
      {NewTwt(testing::Author("a", "ua"), Stamp(1000, 0), {NewText("first"), LineSeparator(), NewTag("x", "")}),
       NewTwt(testing::Author("b", "ub"), Stamp(2000, 0), {NewText("second")})},
      Comments{NewComment("# one"), NewComment("# two")});
  const std::string bytes = Encode(*reg);
  const auto& root = Root(bytes);
  // The model lists a before b, so index 0 of each stored vector is b's entry.
  EXPECT_EQ(root.twts()->Get(0)->twter()->nick()->str(), "b");
  EXPECT_EQ(root.twts()->Get(1)->twter()->nick()->str(), "a");
  EXPECT_EQ(root.twters()->Get(0)->nick()->str(), "b");
  EXPECT_EQ(root.preamble()->Get(0)->comment()->str(), "# two");
  // Index 1 is the model's first post. Its elements were text, separator and tag, so they are
  // stored as tag, separator and text.
  const auto* msg = root.twts()->Get(1)->msg();
  ASSERT_EQ(msg->size(), 3u);
  EXPECT_EQ(msg->Get(0)->elem_type(), gen::Elem_Tag);
  EXPECT_EQ(msg->Get(1)->elem_type(), gen::Elem_LineSeparator);
  EXPECT_EQ(msg->Get(2)->elem_type(), gen::Elem_Text);

  // The dump is compared in the model's order, so the decoder has to undo the reversal.
  auto back = fbs::DecodeRegistry(bytes);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(DumpRegistry(*back.value()), DumpRegistry(*reg));
}

// What the writer stores for one post: defaults are left out, offsets keep
// their low 16 bits, absent parts are absent rather than empty.
TEST_F(FbsCodec, StoredFieldsOfOnePost) {
  struct Case {
    std::string name;
    Ref<tesselRegistry> reg;
    // Returns void, as the ASSERT macros inside the checks require. A failing ASSERT leaves just
    // that check, and the loop goes on with the next case.
    std::function<void(const gen::Twt&)> check;
  };
  // The model's first element is stored last. The subtraction needs at least one element, so every
  // case has to give its post one.
  auto first = [](const gen::Twt& t) { return t.msg()->Get(t.msg()->size() - 1); };
  const Case cases[] = {
      {"standard link stores no type", OnePost(Stamp(0, 0), {NewLink("a", "b", LinkStandard)}),
       [&](const gen::Twt& t) {
         const auto* l = first(t)->elem_as_Link();
         // The typed accessor gives null when the union holds another type, so this also checks
         // which kind was stored.
         ASSERT_NE(l, nullptr);
         // The getter returns the default for an absent field, so it cannot tell the two apart;
         // only the vtable can.
         EXPECT_FALSE(Stored(l, gen::Link::VT_TYPE));
         EXPECT_EQ(l->type(), gen::LinkType_Standard);
         EXPECT_EQ(l->alt()->str(), "a");
       }},
      {"media link stores its type", OnePost(Stamp(0, 0), {NewMedia("a", "b", "c")}),
       [&](const gen::Twt& t) {
         const auto* l = first(t)->elem_as_Link();
         ASSERT_NE(l, nullptr);
         EXPECT_TRUE(Stored(l, gen::Link::VT_TYPE));
         EXPECT_EQ(l->type(), gen::LinkType_Media);
         EXPECT_EQ(l->title()->str(), "c");
       }},
      {"inline code stores no type", OnePost(Stamp(0, 0), {NewCode("x", CodeInline)}),
       [&](const gen::Twt& t) {
         const auto* c = first(t)->elem_as_Code();
         ASSERT_NE(c, nullptr);
         EXPECT_FALSE(Stored(c, gen::Code::VT_TYPE));
         EXPECT_EQ(c->type(), gen::CodeType_Inline);
       }},
      {"block code stores its type", OnePost(Stamp(0, 0), {NewCode("x", CodeBlock)}),
       [&](const gen::Twt& t) { EXPECT_EQ(first(t)->elem_as_Code()->type(), gen::CodeType_Block); }},
      {"the epoch in UTC stores neither field", OnePost(Stamp(0, 0), {NewText("x")}),
       [&](const gen::Twt& t) {
         // Zero is the default of both fields, so the table is there but holds neither.
         EXPECT_FALSE(Stored(t.created(), gen::DateTime::VT_TIMESTAMP));
         EXPECT_FALSE(Stored(t.created(), gen::DateTime::VT_OFFSET));
       }},
      {"+05:30 stores 19800", OnePost(Stamp(1500, 19800), {NewText("x")}),
       [&](const gen::Twt& t) {
         EXPECT_EQ(t.created()->timestamp(), 1500);
         // 5 * 3600 + 30 * 60 = 19800, which fits a signed 16-bit field unchanged.
         EXPECT_EQ(t.created()->offset(), 19800);
       }},
      {"+10:00 stores -29536", OnePost(Stamp(0, 36000), {NewText("x")}),
       [&](const gen::Twt& t) { EXPECT_EQ(t.created()->offset(), -29536); }},
      {"before 1970 is negative, rounded towards the past", OnePost(Stamp(-1, -3600), {NewText("x")}),
       [&](const gen::Twt& t) {
         EXPECT_EQ(t.created()->timestamp(), -1);
         EXPECT_EQ(t.created()->offset(), -3600);
       }},
      {"no timestamp is the zero instant", OnePost(nullptr, {NewText("x")}),
       [&](const gen::Twt& t) {
         // A post without a timestamp still gets a `created` table, unlike the foreign post
         // further down that has none.
         EXPECT_EQ(t.created()->timestamp(), -62135596800000);
         EXPECT_FALSE(Stored(t.created(), gen::DateTime::VT_OFFSET));
       }},
      {"text subject has no tag", OnePost(Stamp(0, 0), {NewSubject("about")}),
       [&](const gen::Twt& t) {
         const auto* s = first(t)->elem_as_Subject();
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->subject()->str(), "about");
         // The null tag is what marks a text subject; an empty tag table would read as a tag
         // subject.
         EXPECT_EQ(s->tag(), nullptr);
       }},
      {"tag subject stores an empty subject and the tag", OnePost(Stamp(0, 0), {NewSubjectTag("abc", "u")}),
       [&](const gen::Twt& t) {
         const auto* s = first(t)->elem_as_Subject();
         ASSERT_NE(s, nullptr);
         ASSERT_NE(s->subject(), nullptr);
         EXPECT_EQ(s->subject()->str(), "");
         ASSERT_NE(s->tag(), nullptr);
         EXPECT_EQ(s->tag()->tag()->str(), "abc");
         EXPECT_EQ(s->tag()->target()->str(), "u");
       }},
      {"comment without key stores no key or value", OnePost(Stamp(0, 0), {NewComment("c")}),
       [&](const gen::Twt& t) {
         const auto* c = first(t)->elem_as_Comment();
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->comment()->str(), "c");
         // Null here means the field is absent. An empty string would be a pointer to a string of
         // length zero.
         EXPECT_EQ(c->key(), nullptr);
         EXPECT_EQ(c->value(), nullptr);
       }},
      {"empty strings are stored, not left out", OnePost(Stamp(0, 0), {NewMention("", "")}),
       [&](const gen::Twt& t) {
         const auto* m = first(t)->elem_as_Mention();
         ASSERT_NE(m, nullptr);
         EXPECT_NE(m->name(), nullptr);
         EXPECT_NE(m->target(), nullptr);
       }},
      {"line separator is a table without fields", OnePost(Stamp(0, 0), {NewText("a"), LineSeparator()}),
       [&](const gen::Twt& t) {
         // The separator comes last in the model, so it is at index 0.
         const auto* ls = t.msg()->Get(0)->elem_as_LineSeparator();
         ASSERT_NE(ls, nullptr);
         const auto* p = reinterpret_cast<const uint8_t*>(ls);
         // A vtable of 4 bytes holds its own size and the table's size and no field entries.
         EXPECT_EQ(fb::ReadScalar<fb::voffset_t>(p - fb::ReadScalar<fb::soffset_t>(p)), 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a local because the check reads through pointers into these bytes.
    const std::string bytes = Encode(*c.reg);
    ASSERT_EQ(Root(bytes).twts()->size(), 1u);
    c.check(*Root(bytes).twts()->Get(0));
  }
}

// The field keeps the offset's low 16 bits, so a stored value stands for offsets 65536 apart, and
// the whole-minute one is wanted. For +10:00, 36000 - 65536 = -29536 is stored; that is no
// multiple of 60, but adding 65536 again gives 36000, which is 600 minutes. For -12:00, -43200 +
// 65536 = 22336 goes the other way.
TEST_F(FbsCodec, ZoneOffsetFromItsLow16Bits) {
  struct Case {
    int16_t stored;
    int32_t want;
  };
  // 65536 is 16 more than a multiple of 60, so an odd stored value never reaches a whole minute.
  // -32768 does so first at 491520 and -491520, both beyond the 362340 seconds of 99 hours and 99
  // minutes.
  const Case cases[] = {
      {0, 0},       {19800, 19800}, {-19800, -19800},
      {-29536, 36000},  // +10:00
      {-15136, 50400},  // +14:00
      {22336, -43200},  // -12:00
      // No whole-minute zone has these low bits: the stored value stands.
      {1, 1},       {32767, 32767}, {-32768, -32768},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(fbs::ZoneOffsetFromStored(c.stored), c.want);
  }
  // Every whole-minute zone a text timestamp can name (up to 99 hours and
  // 99 minutes either way) comes back exactly.
  for (int32_t off = -(99 * 3600 + 99 * 60); off <= 99 * 3600 + 99 * 60; off += 60) {
    // The cast keeps the low 16 bits, as the writer does. The answer is unique because two
    // whole-minute offsets with the same low bits differ by at least 15 * 65536 = 983040, more
    // than the 724680 seconds this range spans. ASSERT stops at the first wrong offset, since
    // thousands could follow.
    ASSERT_EQ(fbs::ZoneOffsetFromStored(static_cast<int16_t>(off)), off) << off;
  }
}

// The schema keeps no domain: a mention's name is stored as
// MentionBase::WrittenName gives it, with its domain only when the text
// wrote it so.
TEST_F(FbsCodec, MentionNamesAsWritten) {
  for (const ElemRef& e : testing::MentionCases()) {
    SCOPED_TRACE(e->Literal());
    const std::string bytes = Encode(*OnePost(Stamp(0, 0), {e}));
    ASSERT_FALSE(bytes.empty());
    const auto* msgs = Root(bytes).twts()->Get(0)->msg();
    ASSERT_EQ(msgs->size(), 1u);
    const gen::Msg* m = msgs->Get(0);
    // A case that is not a Mention is taken for a bang mention; if the stored kind were another,
    // the accessor would give null and end in a failure below or a crash here.
    const fb::String* name = e->Kind() == ElemKind::Mention ? m->elem_as_Mention()->name()
                                                             : m->elem_as_BangMention()->name();
    ASSERT_NE(name, nullptr);
    // The cast is unchecked, so MentionCases may only yield elements derived from MentionBase.
    EXPECT_EQ(name->str(), static_cast<const MentionBase&>(*e).WrittenName());
  }
}

TEST_F(FbsCodec, ZonesBeyond16BitsSurviveWithTheirHash) {
  // Of these only 19800 fits a signed 16-bit field; the others wrap and have to be recovered,
  // -34200 for one from 31336.
  for (int32_t off : {36000, 50400, -43200, 19800, -34200}) {
    SCOPED_TRACE(off);
    const auto reg = OnePost(Stamp(1605280402000, off), {NewText("x")});
    // The encoded string is a temporary that ends with this statement, so the reads below need a
    // registry that holds its own bytes.
    auto back = fbs::DecodeRegistry(Encode(*reg));
    ASSERT_TRUE(back.ok()) << back.error().Text();
    const auto* t = back.value()->Twts()[0]->AsRecord();
    EXPECT_EQ(t->Created().Offset(), off);
    EXPECT_EQ(DumpRegistry(*back.value()), DumpRegistry(*reg));
  }
  // 1605280402 seconds is 15:13:22 UTC on 13 November, so ten hours later the local date is
  // already the 14th.
  auto back = fbs::DecodeRegistry(Encode(*OnePost(Stamp(1605280402000, 36000), {NewText("x")})));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(DateTimeLiteral(back.value()->Twts()[0]->AsRecord()->Timestamp()), "2020-11-14T01:13:22+10:00");
}

TEST_F(FbsCodec, EnumTextForms) {
  EXPECT_EQ(fbs::CodeTypeString(1), "Inline");
  EXPECT_EQ(fbs::CodeTypeString(2), "Block");
  // Zero is no named code type, so it prints as the type's name with the number, as a negative
  // value does below.
  EXPECT_EQ(fbs::CodeTypeString(0), "CodeType(0)");
  EXPECT_EQ(fbs::LinkTypeString(4), "Naked");
  EXPECT_EQ(fbs::LinkTypeString(-3), "LinkType(-3)");
}

// Buffers from another writer (the generated Create helpers, which order
// fields differently) with shapes our writer never makes.
class ForeignBuffer : public FbsCodec {
 protected:
  using MsgList = std::vector<fb::Offset<gen::Msg>>;

  // One post with the elements that `msgs` builds, decoded.
  Ref<::tessel::TwtRegistry> Decode(const std::function<MsgList(fb::FlatBufferBuilder&)>& msgs, bool twter = true,
                                    bool created = true) {
    // A builder cannot nest tables, strings or vectors, so the children are finished first and the
    // post and the registry last.
    fb::FlatBufferBuilder b;
    const auto list = b.CreateVector(msgs(b));
    // An offset of 0 makes the Create helper leave the field out, which is how the post loses its
    // author or timestamp.
    const auto who = twter ? gen::CreateTwterDirect(b, "n", "u") : 0;
    const auto when = created ? gen::CreateDateTime(b, 1000, 3600) : 0;
    const auto post = gen::CreateTwt(b, who, when, list);
    b.Finish(gen::CreateTwtRegistry(b, 0, 0, b.CreateVector(std::vector<fb::Offset<gen::Twt>>{post})));
    auto back = fbs::DecodeRegistry(std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize()));
    EXPECT_TRUE(back.ok()) << back.error().Text();
    // Null stands for a failure already reported above; callers have to test for it before they
    // read the registry.
    return back.ok() ? back.value() : nullptr;
  }

  static fb::Offset<gen::Msg> TextMsg(fb::FlatBufferBuilder& b, const char* s) {
    return gen::CreateMsg(b, gen::Elem_Text, gen::CreateTextDirect(b, s).Union());
  }
};

TEST_F(ForeignBuffer, ElementsAsRead) {
  struct Case {
    std::string name;
    std::function<MsgList(fb::FlatBufferBuilder&)> msgs;
    // Given in the model's order, the reverse of the list that `msgs` returns: messages a and b
    // are expected as "text{ba}".
    std::string want;
  };
  const Case cases[] = {
      {"tag 0 with a member, a tag above 9, no member: no element; texts join",
       [](fb::FlatBufferBuilder& b) {
         // Two messages share this table under tags that name no element, so its text must not
         // turn up in the dump.
         const auto t = gen::CreateTextDirect(b, "lost").Union();
         return MsgList{TextMsg(b, "a"), gen::CreateMsg(b, gen::Elem_NONE, t), gen::CreateMsg(b, static_cast<gen::Elem>(42), t),
                        gen::CreateMsg(b, gen::Elem_Text, 0), gen::CreateMsg(b), TextMsg(b, "b")};
       },
       "text{ba}"},
      {"subject with a tag is a tag subject whatever its text",
       [](fb::FlatBufferBuilder& b) {
         // The subject carries both a text and a tag; "ignored" must not appear in the dump.
         const auto tag = gen::CreateTagDirect(b, "abc", "https://t.example/");
         return MsgList{gen::CreateMsg(b, gen::Elem_Subject, gen::CreateSubjectDirect(b, "ignored", tag).Union())};
       },
       "subject{|tag{#<abc https://t.example/>|abc|https://t.example/}}"},
      {"comment with an empty key drops its value",
       [](fb::FlatBufferBuilder& b) {
         return MsgList{gen::CreateMsg(b, gen::Elem_Comment, gen::CreateCommentDirect(b, "# c", "", "v").Union())};
       },
       "comment{# c||}"},
      {"absent types are a standard link and inline code",
       [](fb::FlatBufferBuilder& b) {
         // Finishing a builder to which nothing was added leaves out every field, the type
         // included. The link has to be finished before the code table starts.
         gen::LinkBuilder l(b);
         const auto link = l.Finish();
         gen::CodeBuilder c(b);
         const auto code = c.Finish();
         return MsgList{gen::CreateMsg(b, gen::Elem_Code, code.Union()), gen::CreateMsg(b, gen::Elem_Link, link.Union())};
       },
       "link{1|||}code{1|}"},
      {"a titled link keeps its title whatever its kind",
       [](fb::FlatBufferBuilder& b) {
         // The three kinds are listed as plain, media, standard, so the dump shows them as 3, 2, 1
         // in reverse.
         return MsgList{gen::CreateMsg(b, gen::Elem_Link, gen::CreateLinkDirect(b, gen::LinkType_Plain, "", "https://p.example/", "P").Union()),
                        gen::CreateMsg(b, gen::Elem_Link, gen::CreateLinkDirect(b, gen::LinkType_Media, "m", "https://m.example/", "M").Union()),
                        gen::CreateMsg(b, gen::Elem_Link, gen::CreateLinkDirect(b, gen::LinkType_Standard, "s", "https://s.example/", "S").Union())};
       },
       "link{1|s|https://s.example/|S}link{2|m|https://m.example/|M}link{3||https://p.example/|P}"},
      {"an enum value without a name is kept",
       [](fb::FlatBufferBuilder& b) {
         // Inline code is 1 and is the default, so this 0 really is stored and has to come back as
         // 0, not as inline.
         return MsgList{gen::CreateMsg(b, gen::Elem_Code, gen::CreateCodeDirect(b, static_cast<gen::CodeType>(0), "z").Union())};
       },
       "code{0|z}"},
      {"absent strings read as empty",
       [](fb::FlatBufferBuilder& b) {
         // With only a type given, the helper stores no alt, target or title at all.
         return MsgList{gen::CreateMsg(b, gen::Elem_Link, gen::CreateLinkDirect(b, gen::LinkType_Naked).Union()),
                        gen::CreateMsg(b, gen::Elem_LineSeparator, gen::CreateLineSeparator(b).Union())};
       },
       "ls{}link{4|||}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reg = Decode(c.msgs);
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(DumpElems(*reg), c.want);
  }
}

TEST_F(ForeignBuffer, PostWithoutAuthorOrTimestamp) {
  const auto reg = Decode([](fb::FlatBufferBuilder& b) { return MsgList{TextMsg(b, "x")}; }, false, false);
  ASSERT_NE(reg, nullptr);
  const auto* t = reg->Twts()[0]->AsRecord();
  EXPECT_TRUE(t->Twter().IsZero());
  // Without a `created` table the timestamp stays null. Our own writer stores the zero instant
  // there, which reads back as a timestamp.
  EXPECT_EQ(t->Timestamp(), nullptr);

  const auto stamped = Decode([](fb::FlatBufferBuilder& b) { return MsgList{TextMsg(b, "x")}; });
  ASSERT_NE(stamped, nullptr);
  // The default post is stamped 1000 ms with an offset of 3600 seconds: one second past the epoch,
  // shown as 01:00:01 at +01:00.
  EXPECT_EQ(DateTimeLiteral(stamped->Twts()[0]->AsRecord()->Timestamp()), "1970-01-01T01:00:01+01:00");
}

TEST_F(FbsCodec, RejectsMalformedInput) {
  const std::string good = ReadHexFile("every_kind.hex");
  std::string huge_vector = good;
  // The root table's first field offset leads to the preamble vector;
  // give that vector a length far beyond the input.
  {
    // The position is measured in `good` and used in the copy, which has the same layout.
    const auto& root = Root(good);
    const auto at = reinterpret_cast<const char*>(root.preamble()) - good.data();
    // A vector starts with its length as a little-endian 32-bit number, so byte 3 is the highest:
    // 0x7f there claims at least 0x7f000000 items.
    huge_vector[at + 3] = '\x7f';
  }
  struct Case {
    std::string name;
    std::string data;
  };
  // Data with zero bytes is built with an explicit length, as a plain literal would end at its
  // first zero.
  const Case cases[] = {
      {"empty", ""},
      {"three bytes", std::string("\x04\x00\x00", 3)},
      {"root offset zero", std::string(8, '\0')},
      {"root offset past the end", std::string("\xff\x00\x00\x00\x00\x00\x00\x00", 8)},
      {"vector longer than the input", huge_vector},
      {"truncated", good.substr(0, good.size() / 2)},
      {"text, not a buffer", "hello world, this is not a flatbuffer at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fbs::DecodeRegistry(c.data);
    ASSERT_FALSE(r.ok());
    // Only the prefix is checked, so the wording of each message may change freely.
    EXPECT_NE(r.error().Text().find("fbs: "), std::string::npos) << r.error().Text();
  }
}

// Every cut and every flipped byte of a real buffer decodes or fails
// cleanly (the sanitizer builds watch the reads).
TEST_F(FbsCodec, DamagedBuffersNeverReadOutside) {
  const std::string good = ReadHexFile("every_kind.hex");
  // Covers every proper prefix, from the empty input to one byte short. The results are dropped,
  // since only the reads matter here.
  for (size_t n = 0; n < good.size(); ++n) (void)fbs::DecodeRegistry(good.substr(0, n));
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // Inverts all eight bits, so lengths and offsets change a lot. A flip inside a text may still
    // decode, which is why success is not ruled out.
    bad[i] = static_cast<char>(bad[i] ^ 0xff);
    auto r = fbs::DecodeRegistry(bad);
    // Decoding keeps messages packed, so encoding the result makes their bytes be read too.
    // `Encode` also expects success: what decodes has to encode.
    if (r.ok()) (void)Encode(*r.value());
  }
}

TEST_F(FbsCodec, ReadsFromAnUnalignedStart) {
  const std::string good = ReadHexFile("every_kind.hex");
  // One byte in front moves every offset and length in the buffer off its natural alignment.
  const std::string shifted = "x" + good;
  auto r = fbs::DecodeRegistry(std::string_view(shifted).substr(1));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(DumpRegistry(*r.value()), DumpRegistry(*EveryKindRegistry(true)));
}

// Offsets that point many times at the same tables or strings: the work
// and the memory stay bounded by the input, and the buffer is refused.
TEST_F(FbsCodec, SharedTablesAndStringsAreBounded) {
  {
    fb::FlatBufferBuilder b;
    const auto big = gen::CreateMsg(b, gen::Elem_Text, gen::CreateText(b, b.CreateString(std::string(65536, 'x'))).Union());
    // All 4096 entries lead to one text of 65536 bytes: 256 MiB if each were copied out, from a
    // buffer of roughly 80 KB.
    const auto list = b.CreateVector(std::vector<fb::Offset<gen::Msg>>(4096, big));
    const auto post = gen::CreateTwt(b, 0, 0, list);
    b.Finish(gen::CreateTwtRegistry(b, 0, 0, b.CreateVector(std::vector<fb::Offset<gen::Twt>>{post})));
    auto r = fbs::DecodeRegistry(std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize()));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find("strings"), std::string::npos) << r.error().Text();
  }
  {
    fb::FlatBufferBuilder b;
    const auto ls = gen::CreateMsg(b, gen::Elem_LineSeparator, gen::CreateLineSeparator(b).Union());
    // 2000 posts share one list of 2000 separators, which makes 4,000,000 elements without any
    // string, so a bound on string bytes alone would not stop it.
    const auto post = gen::CreateTwt(b, 0, 0, b.CreateVector(std::vector<fb::Offset<gen::Msg>>(2000, ls)));
    b.Finish(gen::CreateTwtRegistry(b, 0, 0, b.CreateVector(std::vector<fb::Offset<gen::Twt>>(2000, post))));
    auto r = fbs::DecodeRegistry(std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize()));
    EXPECT_FALSE(r.ok());
  }
}

TEST_F(FbsCodec, RegistryBeyondTheSizeLimitIsAnError) {
  std::vector<ElemRef> many(5000, LineSeparator());
  // The cases grow the buffer in different ways: through one string, through many small tables,
  // and through the preamble instead of the posts.
  const struct {
    std::string name;
    Ref<tesselRegistry> reg;
  } cases[] = {
      {"one long text", OnePost(Stamp(0, 0), {NewText(std::string(100000, 'x'))})},
      {"many elements without strings", OnePost(Stamp(0, 0), many)},
      {"a long preamble", MakeRegistry({}, {}, Comments(3000, NewComment("# c")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs more than 8192 bytes, and the error has to name that limit.
    auto small = fbs::EncodeBuffer(*c.reg, {}, 8192);
    ASSERT_FALSE(small.ok());
    EXPECT_NE(small.error().Text().find("8192"), std::string::npos) << small.error().Text();
    auto full = fbs::EncodeRegistry(*c.reg);
    ASSERT_TRUE(full.ok());
    // A limit a little above the finished size is enough, and it must not change the bytes.
    auto roomy = fbs::EncodeBuffer(*c.reg, {}, full.value().size() + 4096);
    ASSERT_TRUE(roomy.ok()) << roomy.error().Text();
    EXPECT_EQ(roomy.value(), full.value());
  }
}

TEST_F(FbsCodec, AbsentPostIsAnError) {
  auto reg = NewTwtRegistry({}, types::Twts{nullptr}, {});
  auto r = fbs::EncodeRegistry(*reg);
  ASSERT_FALSE(r.ok());
  // Posts are counted from 1 in the message, so the null at index 0 is "post 1".
  EXPECT_NE(r.error().Text().find("post 1"), std::string::npos);
}

}  // namespace
}  // namespace tessel
