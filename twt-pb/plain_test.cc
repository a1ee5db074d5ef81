// The plain reader against protobuf: whatever it reads, protobuf reads
// alike (same fields, same elements, same literal text), and whatever
// protobuf refuses, it refuses. Entries come from the corpus, from posts
// with every element kind and odd field values, and from damaging those.
#include "twt-pb/plain.h"

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tessel/registry.h"
#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "tests/corpus.h"
#include "twt-pb/decoder.h"
#include "twt-pb/helper.h"
#include "twt-pb/messages.h"
#include "twt-pb/wire.h"

namespace tessel::pb {
namespace {

namespace fs = std::filesystem;

// ---- wire bytes, built by hand so that any shape can be made ----

std::string Varint(uint64_t v) {
  // Seven bits go out at a time, lowest first, and each byte but the last has its top bit set: 300
  // becomes AC 02. The cast to char drops the bits above the eighth, which later rounds write. The
  // last push stands outside the loop so that zero still gives one byte.
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
// The field number sits above three bits of wire type, so Key(3, 2) is 0x1A, the byte that
// ForEachElem asks for. From field 16 on the key takes two bytes and is no longer a plain tag.
std::string Key(uint32_t field, uint32_t wire) { return Varint(field << 3 | wire); }
// Writes the length in its shortest form; entries that need a padded length put the bytes together
// by hand.
std::string Len(uint32_t field, const std::string& body) { return Key(field, 2) + Varint(body.size()) + body; }
// Takes the full 64 bits, so a negative value has to come sign-extended and then fills ten bytes.
std::string Var(uint32_t field, uint64_t v) { return Key(field, 0) + Varint(v); }

// Elem cases by field number.
enum : uint32_t { kBang = 1, kCode, kComment, kSep, kLink, kMention, kSubject, kTag, kText };

// Two layers: msg is field 3 of the entry, and the Elem inside it holds its case as a field
// numbered `kind`.
std::string Elem(uint32_t kind, const std::string& body) { return Len(3, Len(kind, body)); }
std::string Text(const std::string& s) { return Elem(kText, Len(1, s)); }
std::string Twter(const std::string& nick, const std::string& uri) { return Len(1, Len(1, nick) + Len(2, uri)); }
std::string Created(int64_t us, int32_t offset, const std::string& zone) {
  // The offset is widened as a signed number before the cast, so that -3600 goes out as a ten-byte
  // varint, the way protobuf writes a negative int32.
  return Len(2, Var(1, static_cast<uint64_t>(us)) + Var(2, static_cast<uint64_t>(static_cast<int64_t>(offset))) +
                    Len(3, zone));
}

// Twt bodies with every element kind, odd values, and the shapes protobuf
// merges or replaces.
std::vector<std::string> CraftedEntries() {
  const std::string who = Twter("alice", "https://a.example/twtxt.txt");
  const std::string when = Created(1605280402000000, 3600, "CET");
  std::vector<std::string> elems = {
      Text("plain words"),
      Text(""),
      Elem(kText, ""),
      Text("line\nfeed"),
      Text("ends in\r"),
      Text("grüße ✓ \xF0\x9F\x98\x80"),
      Elem(kMention, Len(1, "bob") + Len(2, "https://b.example/twtxt.txt")),
      Elem(kMention, Len(1, "bob@b.example") + Len(2, "https://b.example/twtxt.txt")),
      Elem(kMention, Len(1, "bob")),
      Elem(kMention, Len(2, "https://b.example/twtxt.txt")),
      Elem(kMention, ""),
      Elem(kBang, Len(1, "carol") + Len(2, "https://c.example/")),
      Elem(kBang, Len(1, "carol")),
      Elem(kTag, Len(1, "news")),
      Elem(kTag, Len(1, "news") + Len(2, "https://search.example/?q=news")),
      Elem(kTag, Len(2, "https://search.example/")),
      Elem(kTag, ""),
      Elem(kSubject, Len(1, "#abcdefg")),
      Elem(kSubject, Len(2, Len(1, "abcdefg") + Len(2, "https://t.example/abcdefg"))),
      Elem(kSubject, Len(2, "")),
      Elem(kSubject, Len(1, "ignored") + Len(2, Len(1, "kept"))),
      Elem(kSubject, Len(2, Len(1, "first")) + Len(2, Len(2, "https://merged.example/"))),
      Elem(kSubject, ""),
      Elem(kLink, Var(1, 1) + Len(2, "alt") + Len(3, "https://l.example/")),
      Elem(kLink, Var(1, 2) + Len(2, "a picture") + Len(3, "https://l.example/p.png") + Len(4, "\"a title\"")),
      Elem(kLink, Var(1, 3) + Len(3, "https://l.example/plain")),
      Elem(kLink, Var(1, 4) + Len(3, "https://l.example/naked")),
      Elem(kLink, Len(2, "no type") + Len(3, "https://l.example/") + Len(4, "title")),
      Elem(kLink, Var(1, 7) + Len(3, "https://l.example/")),
      Elem(kLink, Var(1, static_cast<uint64_t>(-1)) + Len(3, "https://l.example/")),
      Elem(kLink, Var(1, uint64_t{1} << 40 | 2) + Len(3, "https://l.example/")),
      Elem(kCode, Var(1, 1) + Len(2, "x := 1")),
      Elem(kCode, Var(1, 2) + Len(2, "block\xE2\x80\xA8of code")),
      Elem(kCode, Len(2, "untyped")),
      Elem(kCode, Var(1, 5)),
      Elem(kComment, Len(1, "# a comment")),
      Elem(kComment, Len(1, "# ends in\r")),
      Elem(kComment, Len(2, "lang") + Len(3, "en")),
      Elem(kComment, Len(2, "flag")),
      Elem(kComment, Len(3, "value without key")),
      Elem(kComment, Len(1, "text") + Len(2, "key") + Len(3, "value")),
      Elem(kComment, ""),
      Elem(kSep, ""),
      Elem(kSep, Var(1, 9) + Len(2, "ignored")),
      Len(3, ""),
      Len(3, Var(12, 5)),
      // Another case replaces the one held; the same case again merges.
      Len(3, Len(kText, Len(1, "replaced")) + Len(kLink, Var(1, 1) + Len(3, "https://won.example/"))),
      Len(3, Len(kText, Len(1, "a")) + Len(kLink, Len(3, "x")) + Len(kText, Len(1, "b"))),
      Len(3, Len(kMention, Len(1, "dave")) + Len(kMention, Len(2, "https://d.example/"))),
      Len(3, Len(kText, Len(1, "kept")) + Len(kText, "")),
      Len(3, Len(kText, Len(1, "first")) + Len(kText, Len(1, "second"))),
      // Unknown fields of every wire type inside a case.
      Elem(kText, Len(1, "x") + Var(2, 1) + Key(3, 1) + std::string(8, 'f') + Key(4, 5) + std::string(4, 'g') +
                      Len(5, "y")),
      Elem(kMention, Key(1, 0) + Varint(3) + Len(2, "https://wrong-wire.example/")),
  };
  std::vector<std::string> out;
  // Each element gets an entry of its own, so that one which is not plain does not keep the others
  // from being compared.
  for (const std::string& e : elems) out.push_back(who + when + e);
  std::string all = who + when;
  // All elements in one entry as well: ForEachElem reuses a single ElemView, and here a field left
  // over from one Elem would show up in the next.
  for (const std::string& e : elems) all += e;
  out.push_back(all);
  out.push_back(who + when);  // no message
  // No bytes at all is a valid message to protobuf, with every field at its default.
  out.push_back("");
  out.push_back(Text("only a message"));
  // Fields out of order, met twice, or between runs of msg fields.
  out.push_back(Text("a") + who + Text("b") + when + Text("c"));
  // The second twter holds only a uri, so merging keeps the nick "x" and replaces "y".
  out.push_back(Twter("x", "y") + Len(1, Len(2, "https://merged.example/")) + Text("t"));
  // The second created writes an offset of 0 explicitly: it replaces 60, while timestamp 5 and
  // zone "A" stay.
  out.push_back(Created(5, 60, "A") + Len(2, Var(2, 0)) + Text("t"));
  out.push_back(Created(-1, -3600, "") + Text("negative"));
  // A zone of 300 bytes needs a two-byte length, AC 02, both for itself and for a created message
  // of over 127 bytes around it.
  out.push_back(Created(1605280402123456, -34200, std::string(300, 'Z')) + Text("a long zone"));
  out.push_back(Created(1605280402000001, 37, "odd") + Text("an offset of seconds"));
  // The first instant of the year 10000 in UTC, in microseconds.
  out.push_back(Created(253402300800000000, 0, "") + Text("past year 9999"));
  out.push_back(Created(INT64_MIN, INT32_MIN, "UTC") + Text("extremes"));
  // An int32 keeps the low 32 bits of its varint, so this offset reads as 1; the timestamp, all
  // ones, reads as -1.
  out.push_back(Len(2, Var(1, ~uint64_t{0}) + Var(2, uint64_t{0xFFFFFFFF00000001})) + Text("truncated offset"));
  // Unknown fields in the four wire types that are not groups: a varint, four bytes, eight bytes
  // and a length-delimited one. Both readers have to step over them and still find the text.
  out.push_back(who + Var(9, 7) + Key(4, 5) + "abcd" + Key(5, 1) + "abcdefgh" + Len(15, "unknown") + Text("u"));
  // Field 1 with the wire type of a varint is not a twter but an unknown field, so the twter
  // before it stands.
  out.push_back(who + Key(1, 0) + Varint(1) + Text("twter with a varint"));
  // Shapes the plain reader leaves to protobuf, which reads them.
  out.push_back(who + Key(100, 0) + Varint(1) + Text("long tag"));
  out.push_back(who + Key(5, 3) + Var(1, 1) + Key(5, 4) + Text("group"));
  // The length 5 spread over five bytes, one more than Length takes. The string is built with an
  // explicit count because its last byte is zero, which would otherwise end the literal.
  out.push_back(who + Key(3, 2) + std::string("\x85\x80\x80\x80\x00", 5) + Len(kText, Len(1, "x")));
  out.push_back(Len(3, Key(kText, 2) + std::string("\x83\x80\x00", 3) + Len(1, "x")));
  // Shapes protobuf refuses.
  out.push_back(who + Text("bad \xC0\xAF UTF-8"));
  // The text holds an encoded surrogate and is replaced by the tag after it. Protobuf checks the
  // string while parsing, so the entry is refused even though the bad text would not be kept.
  out.push_back(who + Len(3, Len(kText, Len(1, "\xED\xA0\x80")) + Len(kTag, Len(1, "t"))));
  out.push_back(Twter("\xFF", "u") + Text("t"));
  // A three-byte sequence that ends after two bytes.
  out.push_back(Created(1, 0, "\xE2\x82") + Text("t"));
  // Field number 0 is not allowed in the wire format.
  out.push_back(who + Key(0, 0) + Varint(1));
  // The end of a group that was never begun.
  out.push_back(who + Key(5, 4));
  // Wire type 6 does not exist.
  out.push_back(who + Key(5, 6) + Varint(1));
  // The case is 4A 03 0A 01 78; cut to three bytes, it announces three bytes of content and has
  // one. The msg length around it is right, so only the inner walk can notice.
  out.push_back(who + Len(3, Len(kText, Len(1, "x")).substr(0, 3)));
  return out;
}

// The Twt entries of the example registry and every corpus feed.
std::vector<std::string> CorpusEntries() {
  std::string text = testing::Slurp(fs::path(TESSEL_SOURCE_DIR) / "examples" / "registry.txt");
  text += testing::CorpusRegistryText();
  auto reg = ParseRegistryText(text);
  EXPECT_TRUE(reg.ok());
  // Without a registry there is nothing to encode; the failed expectation above has already marked
  // the test.
  if (!reg.ok()) return {};
  auto bytes = EncodeRegistry(*reg.value());
  EXPECT_TRUE(bytes.ok());
  if (!bytes.ok()) return {};
  std::vector<std::string> out;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.value().data());
  (void)WalkRegistry(b, b, b + bytes.value().size(), [&](uint32_t field, const uint8_t*, const uint8_t* body, size_t n) {
    // Field 3 of the registry holds the twts. The body is copied, since `bytes` goes away when
    // this function returns.
    if (field == 3) out.emplace_back(reinterpret_cast<const char*>(body), n);
    return true;
  });
  return out;
}

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  // Read as unsigned char, because a byte from 0x80 on could be negative as a plain char and index
  // before the digits.
  for (unsigned char c : s) {
    h.push_back(digits[c >> 4]);
    h.push_back(digits[c & 15]);
  }
  return h;
}

std::string DumpElems(const tessel::Twt& t) {
  std::string out;
  for (const auto& e : t.Elems()) out += testing::DumpElem(e) + "\n";
  return out;
}

// The post protobuf makes of msg fields, as the decoder made it before.
Ref<tessel::Twt> ByProtobuf(const std::string& msg, bool* ok) {
  auto post = MakeRef<tessel::Twt>(nullptr);
  ::Twt m;
  *ok = m.ParseFromString(msg);
  // A refused parse leaves the post without elements, so callers have to look at `ok` before
  // comparing anything with it.
  if (*ok) Decoder::AppendElems(m, *post);
  return post;
}

// The plain writer and builder over msg fields, against protobuf.
void ExpectMessageAgrees(const std::string& msg) {
  bool parsed;
  const Ref<tessel::Twt> want = ByProtobuf(msg, &parsed);
  // Text already in the string shows that AppendText adds behind it, and leaves it alone when it
  // answers false.
  std::string text = "before";
  const bool wrote = plain::AppendText(msg, text);
  std::vector<ElemRef> elems;
  // Each element is built inside the callback, since the view is overwritten by the next msg
  // field.
  const bool read = plain::ForEachElem(msg, [&](const plain::ElemView& v) { elems.push_back(plain::BuildElem(v)); });
  EXPECT_EQ(wrote, read) << Hex(msg);
  // Not plain says nothing about whether protobuf accepts the bytes, so `parsed` is not looked at
  // here, and the elements collected so far are dropped.
  if (!wrote) {
    EXPECT_EQ(text, "before") << Hex(msg);
    return;
  }
  // Fields whose strings are known to be good read alike without checking
  // them again.
  std::vector<ElemRef> unchecked;
  // Skipping the UTF-8 check is allowed only because the checked walk above has accepted the same
  // bytes.
  ASSERT_TRUE(plain::ForEachElem<false>(msg, [&](const plain::ElemView& v) { unchecked.push_back(plain::BuildElem(v)); }));
  std::string unchecked_text;
  ASSERT_TRUE(plain::AppendCheckedText(msg, unchecked_text));
  EXPECT_EQ("before" + unchecked_text, text);
  auto built = MakeRef<tessel::Twt>(nullptr), built_unchecked = MakeRef<tessel::Twt>(nullptr);
  for (ElemRef& e : elems) built->append(std::move(e));
  for (ElemRef& e : unchecked) built_unchecked->append(std::move(e));
  EXPECT_EQ(DumpElems(*built_unchecked), DumpElems(*built)) << Hex(msg);
  ASSERT_TRUE(parsed) << "read what protobuf refuses: " << Hex(msg);
  EXPECT_EQ(text, "before" + want->LiteralText()) << Hex(msg);
  EXPECT_EQ(DumpElems(*built), DumpElems(*want)) << Hex(msg);
  // The attributes are compared by number only.
  EXPECT_EQ(built->Attrs().size(), want->Attrs().size()) << Hex(msg);
}

void ExpectEntryAgrees(const std::string& body) {
  plain::TwtView v;
  const bool ours = plain::ReadTwt(reinterpret_cast<const uint8_t*>(body.data()), body.size(), &v);
  ::Twt m;
  const bool theirs = m.ParseFromString(body);
  if (!theirs) {
    EXPECT_FALSE(ours) << "read what protobuf refuses: " << Hex(body);
    return;
  }
  // The agreement is one-sided: the plain reader may pass up what protobuf accepts, but may not
  // accept what protobuf refuses.
  if (!ours) return;  // left to protobuf
  EXPECT_EQ(v.nick, m.twter().nick()) << Hex(body);
  EXPECT_EQ(v.uri, m.twter().uri()) << Hex(body);
  EXPECT_EQ(v.timestamp, m.created().timestamp()) << Hex(body);
  EXPECT_EQ(v.offset, m.created().offset()) << Hex(body);
  EXPECT_EQ(v.zone, m.created().zone()) << Hex(body);
  // Counts msg fields, not elements: an empty Elem counts here though BuildElem gives null for it.
  EXPECT_EQ(v.elems, static_cast<size_t>(m.msg_size())) << Hex(body);
  // A copy, because the view may lie in the thread's buffer that the next ReadTwt reuses, as when
  // a twter stands between two msg fields.
  const std::string msg(v.msg);
  bool parsed;
  const Ref<tessel::Twt> want = ByProtobuf(msg, &parsed);
  ASSERT_TRUE(parsed) << Hex(body);
  std::string text;
  ASSERT_TRUE(plain::AppendText(msg, text)) << Hex(body);
  // The kept fields alone make the elements of the whole entry.
  auto whole = MakeRef<tessel::Twt>(nullptr);
  Decoder::AppendElems(m, *whole);
  EXPECT_EQ(text, whole->LiteralText()) << Hex(body);
  // Only a "no" can be tested, since the flag may say yes without a line feed in the text.
  if (!v.may_hold_lf) {
    EXPECT_EQ(text.find('\n'), std::string::npos) << Hex(body);
  }
  ExpectMessageAgrees(msg);
}

class PlainRead : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    tessel::Init();
  }
  // A fixture is made anew for each test, so the silence lasts exactly as long as the test.
  google::protobuf::LogSilencer quiet_;  // protobuf logs the bad UTF-8 it refuses
};

TEST_F(PlainRead, AgreesWithProtobufOnCraftedAndCorpusEntries) {
  std::vector<std::string> entries = CraftedEntries();
  const std::vector<std::string> corpus = CorpusEntries();
  // An empty corpus would let the count at the end pass without testing anything.
  EXPECT_FALSE(corpus.empty());
  entries.insert(entries.end(), corpus.begin(), corpus.end());
  size_t plain = 0;
  for (const std::string& e : entries) {
    ExpectEntryAgrees(e);
    plain::TwtView v;
    // Adds 1 for each entry read. The variable does not hide the namespace of the same name,
    // because lookup before `::` ignores variables.
    plain += plain::ReadTwt(reinterpret_cast<const uint8_t*>(e.data()), e.size(), &v);
  }
  // Everything an encoder writes is plain.
  EXPECT_GE(plain, corpus.size());
}

TEST_F(PlainRead, AgreesWithProtobufOnDamagedEntries) {
  std::vector<std::string> entries = CraftedEntries();
  const std::vector<std::string> corpus = CorpusEntries();
  // One corpus entry in 97 is enough here, as each is damaged forty times.
  for (size_t i = 0; i < corpus.size(); i += 97) entries.push_back(corpus[i]);
  // A fixed seed, so that a failure comes back when the test is run again.
  std::mt19937 rng(20261221);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (const std::string& e : entries) {
    // pick(0) would divide by zero.
    if (e.empty()) continue;
    for (int round = 0; round < 40; ++round) {
      // Every round damages a fresh copy, so damage does not add up; each of the four kinds gets
      // ten rounds.
      std::string d = e;
      switch (round % 4) {
        case 0:
          d[pick(d.size())] ^= static_cast<char>(1u << pick(8));
          break;
        case 1:
          // The new length is below the old one, and may be zero.
          d.resize(pick(d.size()));
          break;
        case 2:
          // One position more than there are bytes, so that the new byte can also land at the end.
          d.insert(pick(d.size() + 1), 1, static_cast<char>(rng()));
          break;
        default:
          d[pick(d.size())] = static_cast<char>(rng());
          break;
      }
      ExpectEntryAgrees(d);
      // The same bytes taken as msg fields: a twter in front, 0x0A, is not a msg tag, so both
      // walks have to refuse it and leave the text untouched.
      ExpectMessageAgrees(d);
    }
  }
}

// Every one- and two-byte string and the three- and four-byte ones that
// decide (leads against every second byte): accepted exactly when protobuf
// accepts it as a string field.
TEST_F(PlainRead, ChecksUTF8AsProtobufDoes) {
  std::vector<std::string> strings;
  for (int a = 0; a < 256; ++a) {
    strings.push_back(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; ++b) strings.push_back({static_cast<char>(a), static_cast<char>(b)});
  }
  // The third bytes are the two ends of the continuation range, 80 and BF, and a value outside it
  // on either side. The second byte is tried in full because it decides for E0 (from A0) and ED
  // (up to 9F).
  for (int a = 0xE0; a <= 0xEF; ++a)
    for (int b = 0; b < 256; ++b)
      for (int c : {0x41, 0x80, 0xBF, 0xC0}) strings.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
  // The limits again lie in the second byte: F0 needs 90 or more, F4 at most 8F. Leads from F5 on
  // are never valid.
  for (int a = 0xF0; a <= 0xFF; ++a)
    for (int b = 0; b < 256; ++b)
      for (int d : {0x41, 0x80}) strings.push_back({static_cast<char>(a), static_cast<char>(b), '\x80', static_cast<char>(d)});
  // Long strings take the other path of the check.
  const std::string pad(70, 'x');
  // Last valid characters beside their invalid neighbours: F4 8F BF BF is U+10FFFF and F4 90 80 80
  // lies past it; ED 9F BF is U+D7FF and ED A0 80 a surrogate. Each is put at the end and at the
  // start of the padding.
  for (const char* s : {"\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x90\x80\x80", "\xED\x9F\xBF", "\xED\xA0\x80", "\xC2"})
    strings.push_back(pad + s), strings.push_back(s + pad);
  for (const std::string& s : strings) {
    const std::string body = Text(s);
    plain::TwtView v;
    const bool ours = plain::ReadTwt(reinterpret_cast<const uint8_t*>(body.data()), body.size(), &v);
    ::Twt m;
    // Equality in both directions, unlike ExpectEntryAgrees: the structure around the string is
    // plain here, so only its bytes can cause a refusal.
    ASSERT_EQ(ours, m.ParseFromString(body)) << Hex(s);
    if (ours && s.find('\n') != std::string::npos) {
      EXPECT_TRUE(v.may_hold_lf) << Hex(s);
    }
  }
}

// The decoder, which reads plain entries itself, makes the registry that
// protobuf's parse of the whole message makes, and writes the same text.
TEST_F(PlainRead, DecodedRegistryIsProtobufs) {
  std::string bytes;
  for (const std::string& e : CraftedEntries()) {
    ::Twt m;
    // One refused entry would make protobuf refuse the whole registry, so those are left out.
    if (m.ParseFromString(e)) bytes += Len(3, e);
  }
  for (const std::string& e : CorpusEntries()) bytes += Len(3, e);
  auto ours = DecodeRegistry(bytes);
  ASSERT_TRUE(ours.ok()) << ours.error().Text();
  ::TwtRegistry whole;
  ASSERT_TRUE(whole.ParseFromString(bytes));
  auto theirs = ToTessel(std::move(whole));
  const auto& a = ours.value()->Twts();
  const auto& b = theirs->Twts();
  ASSERT_EQ(a.size(), b.size());
  size_t kept = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const tessel::Twt& x = *a[i]->AsRecord();
    const tessel::Twt& y = *b[i]->AsRecord();
    // Counted before anything below asks the post for its text.
    kept += x.HasPendingMessage();
    // Written first, while the post still keeps its message.
    std::string xs, ys;
    ASSERT_EQ(x.AppendLineStamp(xs), y.AppendLineStamp(ys)) << i;
    x.AppendLiteralText(xs);
    y.AppendLiteralText(ys);
    EXPECT_EQ(xs, ys) << i;
    const Time a_when = x.Created(), b_when = y.Created();
    int64_t a_us = 0, b_us = 0;
    EXPECT_EQ(UnixMicros(a_when, &a_us), UnixMicros(b_when, &b_us)) << i;
    EXPECT_EQ(a_us, b_us) << i;
    EXPECT_EQ(a_when.Offset(), b_when.Offset()) << i;
    EXPECT_EQ(a_when.ZoneName(), b_when.ZoneName()) << i;
    EXPECT_EQ(DateTimeLiteral(x.Timestamp()), DateTimeLiteral(y.Timestamp())) << i;
  }
  // More than half of the posts must have kept their message, or the comparison would say little
  // about the decoder's own reading.
  EXPECT_GT(kept, a.size() / 2);
  EXPECT_EQ(testing::DumpRegistry(*ours.value()), testing::DumpRegistry(*theirs));
}

}  // namespace
}  // namespace tessel::pb
