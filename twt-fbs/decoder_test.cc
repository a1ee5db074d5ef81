// Reading the posts of a buffer in ranges on several threads gives the
// model the calling thread alone gives: the same posts, the same author
// records shared between the same posts, the same error for bad input.
#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tessel/ast.h"
#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "tessel/codec.h"
#include "twt-fbs/codec.h"
#include "twt-fbs/helper.h"
#include "twt-fbs/tessel_generated.h"
#include "types/io.h"
#include "tests/corpus.h"

namespace tessel {
namespace {

namespace fb = ::flatbuffers;
namespace fs = std::filesystem;
namespace gen = ::tessel::fbs;  // the generated types

using testing::Slurp;

std::string Bytes(const fb::FlatBufferBuilder& b) {
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

std::string Encode(const TwtRegistry& reg) {
  auto bytes = fbs::EncodeRegistry(reg);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes.ok() ? bytes.value() : std::string();
}

std::string Text(const TwtRegistry& reg) {
  StringWriter w;
  EXPECT_FALSE(reg.WriteTo(w).err);
  return w.out;
}

// Which author records are one: for the twters list and then every post,
// the position of the first entry holding the same record.
std::vector<size_t> SharedAuthors(const TwtRegistry& reg) {
  std::vector<const types::Twter*> records;
  for (const auto& t : reg.Twters()) records.push_back(t.get());
  for (const auto& p : reg.Twts()) records.push_back(p->AsRecord()->TwterRef().get());
  std::map<const types::Twter*, size_t> first;
  std::vector<size_t> out;
  for (size_t i = 0; i < records.size(); ++i) out.push_back(first.emplace(records[i], i).first->second);
  return out;
}

// `posts` per range on `threads` threads.
CodecOptions Ranges(size_t posts, unsigned threads) {
  CodecOptions o;
  o.postsPerRange = posts;
  o.threads = threads;
  return o;
}

// Decodes `bytes` on the calling thread and in ranges of several small
// sizes on several threads, and checks that every result is the same.
void ExpectSameInRanges(const std::string& bytes) {
  auto alone = fbs::kCodec.decode(bytes, Ranges(0, 1));
  for (const size_t grain : {size_t{1}, size_t{2}, size_t{7}, size_t{64}}) {
    SCOPED_TRACE("posts per range: " + std::to_string(grain));
    auto ranged = fbs::kCodec.decode(bytes, Ranges(grain, 4));
    ASSERT_EQ(ranged.ok(), alone.ok());
    if (!alone.ok()) {
      EXPECT_EQ(ranged.error().Text(), alone.error().Text());
      continue;
    }
    EXPECT_EQ(Text(*ranged.value()), Text(*alone.value()));
    EXPECT_EQ(Encode(*ranged.value()), Encode(*alone.value()));
    EXPECT_EQ(SharedAuthors(*ranged.value()), SharedAuthors(*alone.value()));
  }
}

class FbsRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    fbs::Init();
  }
};

// Posts without a Twter table, Twter tables without strings, and authors
// of the twters list, spread over the ranges.
TEST_F(FbsRanges, AuthorsMissingEmptyAndListed) {
  fb::FlatBufferBuilder b;
  const auto listed = gen::CreateTwter(b, b.CreateString("al"), b.CreateString("u1"));
  std::vector<fb::Offset<gen::Twt>> posts;
  for (int i = 0; i < 40; ++i) {
    fb::Offset<gen::Twter> who;
    switch (i % 5) {
      case 0: who = 0; break;
      case 1: who = gen::CreateTwter(b); break;
      case 2: who = gen::CreateTwter(b, b.CreateString("al"), b.CreateString("u1")); break;
      case 3: who = gen::CreateTwter(b, b.CreateString("al"), b.CreateString("u2")); break;
      default: who = gen::CreateTwter(b, b.CreateString("bo" + std::to_string(i % 3)), b.CreateString("u1")); break;
    }
    const auto text = gen::CreateMsg(b, gen::Elem_Text, gen::CreateText(b, b.CreateString("t" + std::to_string(i))).Union());
    posts.push_back(gen::CreateTwt(b, who, gen::CreateDateTime(b, 1000 * i, 0), b.CreateVector(&text, 1)));
  }
  const std::vector<fb::Offset<gen::Twter>> twters = {listed};
  b.Finish(gen::CreateTwtRegistry(b, 0, b.CreateVector(twters), b.CreateVector(posts)));
  ExpectSameInRanges(Bytes(b));
}

// Where a buffer shares one long string between its tables.
enum class SharedIn { kText, kPostNick, kPostUri, kListedNick };

// `uses` tables referring to one 60000-byte string held once: the text of
// one post's message shared by `uses` posts, the nick or URI of one Twter
// table shared by `uses` posts, or one Twter table listed `uses` times.
std::string SharedStringBuffer(SharedIn where, size_t uses) {
  fb::FlatBufferBuilder b;
  const auto big = b.CreateString(std::string(60000, 'x'));
  const auto small = b.CreateString("u");
  if (where == SharedIn::kListedNick) {
    const auto who = gen::CreateTwter(b, big, small);
    b.Finish(gen::CreateTwtRegistry(b, 0, b.CreateVector(std::vector<fb::Offset<gen::Twter>>(uses, who)), 0));
    return Bytes(b);
  }
  fb::Offset<gen::Twter> who = 0;
  fb::Offset<fb::Vector<fb::Offset<gen::Msg>>> msgs = 0;
  if (where == SharedIn::kText) {
    const auto text = gen::CreateMsg(b, gen::Elem_Text, gen::CreateText(b, big).Union());
    msgs = b.CreateVector(&text, 1);
  } else {
    who = where == SharedIn::kPostNick ? gen::CreateTwter(b, big, small) : gen::CreateTwter(b, small, big);
  }
  const auto post = gen::CreateTwt(b, who, 0, msgs);
  b.Finish(gen::CreateTwtRegistry(b, 0, 0, b.CreateVector(std::vector<fb::Offset<gen::Twt>>(uses, post))));
  return Bytes(b);
}

// Buffers the verifier refuses, and buffers whose shared strings add up to
// too many copies only when the ranges' copies are added together.
TEST_F(FbsRanges, BadBuffersFailAlike) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"root offset past the end", std::string("\xff\x00\x00\x00\x00\x00\x00\x00", 8)},
      {"text, not a buffer", "hello world, this is not a flatbuffer at all"},
  };
  const std::string good = Encode(*testing::CodecFixtures().back().registry);
  cases.push_back({"truncated", good.substr(0, good.size() / 2)});
  for (const size_t posts : {size_t{1}, size_t{40}})
    cases.push_back({std::to_string(posts) + " posts sharing one string", SharedStringBuffer(SharedIn::kText, posts)});
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    ExpectSameInRanges(data);
  }
}

// A string shared by many tables counts at every use, whichever table
// holds it: every writer writes it again for each use. A few uses are
// within the limit; forty uses of a string that is most of the buffer
// are not, on one thread or in ranges.
TEST_F(FbsRanges, SharedStringsCountAtEveryUse) {
  const std::pair<const char*, SharedIn> places[] = {
      {"message text", SharedIn::kText},
      {"post author's nick", SharedIn::kPostNick},
      {"post author's URI", SharedIn::kPostUri},
      {"listed author's nick", SharedIn::kListedNick},
  };
  for (const auto& [name, where] : places) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fbs::DecodeRegistry(SharedStringBuffer(where, 2)).ok());
    const std::string bomb = SharedStringBuffer(where, 40);
    for (const size_t grain : {size_t{0}, size_t{1}, size_t{7}}) {
      auto over = fbs::kCodec.decode(bomb, Ranges(grain, grain == 0 ? 1 : 4));
      ASSERT_FALSE(over.ok()) << "posts per range: " << grain;
      EXPECT_NE(over.error().Text().find("strings"), std::string::npos) << over.error().Text();
    }
  }
}

// A buffer with a string in every field that the reader copies: one
// twters entry, one preamble comment with a key, and `posts` posts (in the
// model's order) of every element kind by one author table each. The
// string of field `spoilt` ("Mention.name", "Subject>Tag.tag" for the tag
// of a subject) gets `bad` appended: in the twters entry, the comment, or
// the posts listed in `spoilt_posts`.
enum class Where { kTwters, kPreamble, kPosts };
std::string EveryStringField(size_t posts, Where where, std::string_view spoilt, const std::vector<size_t>& spoilt_posts,
                             const std::string& bad) {
  fb::FlatBufferBuilder b;
  size_t post = SIZE_MAX;  // the post being built; SIZE_MAX outside the posts
  auto str = [&](std::string_view field, Where in, std::string value) {
    const bool hit = field == spoilt && in == where &&
                     (in != Where::kPosts ||
                      std::find(spoilt_posts.begin(), spoilt_posts.end(), post) != spoilt_posts.end());
    return b.CreateString(hit ? value + bad : value);
  };
  const auto twter = gen::CreateTwter(b, str("Twter.nick", Where::kTwters, "tn"), str("Twter.uri", Where::kTwters, "tu"));
  const auto comment = gen::CreateComment(b, str("Comment.comment", Where::kPreamble, "c"),
                                          str("Comment.key", Where::kPreamble, "k"),
                                          str("Comment.value", Where::kPreamble, "v"));
  std::vector<fb::Offset<gen::Twt>> list;
  // The vector holds the last post first.
  for (post = posts; post-- > 0;) {
    const Where p = Where::kPosts;
    std::vector<fb::Offset<gen::Msg>> msg;
    auto add = [&](gen::Elem type, fb::Offset<void> e) { msg.push_back(gen::CreateMsg(b, type, e)); };
    add(gen::Elem_Text, gen::CreateText(b, str("Text.text", p, "text")).Union());
    add(gen::Elem_Comment,
        gen::CreateComment(b, str("Comment.comment", p, "cc"), str("Comment.key", p, "ck"), str("Comment.value", p, "cv"))
            .Union());
    add(gen::Elem_Mention, gen::CreateMention(b, str("Mention.name", p, "m"), str("Mention.target", p, "mt")).Union());
    add(gen::Elem_BangMention,
        gen::CreateBangMention(b, str("BangMention.name", p, "b"), str("BangMention.target", p, "bt")).Union());
    add(gen::Elem_Tag, gen::CreateTag(b, str("Tag.tag", p, "h"), str("Tag.target", p, "ht")).Union());
    add(gen::Elem_Subject, gen::CreateSubject(b, str("Subject.subject", p, "s")).Union());
    const auto tag = gen::CreateTag(b, str("Subject>Tag.tag", p, "st"), str("Subject>Tag.target", p, "stt"));
    add(gen::Elem_Subject, gen::CreateSubject(b, 0, tag).Union());
    add(gen::Elem_Link, gen::CreateLink(b, gen::LinkType_Standard, str("Link.alt", p, "la"), str("Link.target", p, "lt"),
                                        str("Link.title", p, "ltt"))
                            .Union());
    add(gen::Elem_Code, gen::CreateCode(b, gen::CodeType_Inline, str("Code.code", p, "code")).Union());
    std::reverse(msg.begin(), msg.end());  // item 0 is the last element
    const auto who = gen::CreateTwter(b, str("Twter.nick", p, "n" + std::to_string(post % 3)), str("Twter.uri", p, "u"));
    list.push_back(gen::CreateTwt(b, who, gen::CreateDateTime(b, 1000 * static_cast<int64_t>(post), 0),
                                  b.CreateVector(msg)));
  }
  b.Finish(gen::CreateTwtRegistry(b, b.CreateVector(&comment, 1), b.CreateVector(&twter, 1), b.CreateVector(list)));
  return Bytes(b);
}

// A string that is not UTF-8 in any field is refused, naming the list
// entry (in the model's order) and the field, with the same error whatever
// the ranges; of several posts with one, the first is named. The messages
// are kept packed, yet checked while reading.
TEST_F(FbsRanges, RefusesStringsThatAreNotUTF8) {
  const std::string good = EveryStringField(9, Where::kPosts, "", {}, "");
  ASSERT_TRUE(fbs::DecodeRegistry(good).ok());
  struct Case {
    Where where;
    const char* field;
    std::vector<size_t> posts;
    std::string error;
  } cases[] = {
      {Where::kTwters, "Twter.nick", {}, "twters[0]: Twter.nick"},
      {Where::kTwters, "Twter.uri", {}, "twters[0]: Twter.uri"},
      {Where::kPreamble, "Comment.comment", {}, "preamble[0]: Comment.comment"},
      {Where::kPreamble, "Comment.key", {}, "preamble[0]: Comment.key"},
      {Where::kPreamble, "Comment.value", {}, "preamble[0]: Comment.value"},
      {Where::kPosts, "Twter.nick", {4}, "twts[4]: Twter.nick"},
      {Where::kPosts, "Twter.uri", {4}, "twts[4]: Twter.uri"},
      {Where::kPosts, "Text.text", {0}, "twts[0]: Text.text"},
      {Where::kPosts, "Comment.comment", {8}, "twts[8]: Comment.comment"},
      {Where::kPosts, "Comment.key", {3}, "twts[3]: Comment.key"},
      {Where::kPosts, "Comment.value", {3}, "twts[3]: Comment.value"},
      {Where::kPosts, "Mention.name", {3}, "twts[3]: Mention.name"},
      {Where::kPosts, "Mention.target", {3}, "twts[3]: Mention.target"},
      {Where::kPosts, "BangMention.name", {3}, "twts[3]: BangMention.name"},
      {Where::kPosts, "BangMention.target", {3}, "twts[3]: BangMention.target"},
      {Where::kPosts, "Tag.tag", {3}, "twts[3]: Tag.tag"},
      {Where::kPosts, "Tag.target", {3}, "twts[3]: Tag.target"},
      {Where::kPosts, "Subject.subject", {3}, "twts[3]: Subject.subject"},
      {Where::kPosts, "Subject>Tag.tag", {3}, "twts[3]: Tag.tag"},
      {Where::kPosts, "Subject>Tag.target", {3}, "twts[3]: Tag.target"},
      {Where::kPosts, "Link.alt", {3}, "twts[3]: Link.alt"},
      {Where::kPosts, "Link.target", {3}, "twts[3]: Link.target"},
      {Where::kPosts, "Link.title", {3}, "twts[3]: Link.title"},
      {Where::kPosts, "Code.code", {3}, "twts[3]: Code.code"},
      {Where::kPosts, "Mention.name", {7, 2, 5}, "twts[2]: Mention.name"},
      {Where::kPosts, "Twter.nick", {8, 6}, "twts[6]: Twter.nick"},
  };
  const std::vector<std::string> bad = testing::NotUTF8();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.field) + " in " + c.error);
    const std::string bytes = EveryStringField(9, c.where, c.field, c.posts, bad[i % bad.size()]);
    auto reg = fbs::DecodeRegistry(bytes);
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().Text(), "fbs: " + c.error + " is not valid UTF-8");
    ExpectSameInRanges(bytes);
  }
}

// Whether the library's own verifier, with the limits the decoder sets,
// takes the buffer.
bool LibraryVerifies(const std::string& bytes) {
  fb::Verifier::Options opts;
  opts.max_depth = 64;
  opts.max_tables = static_cast<fb::uoffset_t>(bytes.size() / 4 + 1);
  fb::Verifier v(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), opts);
  return gen::VerifyTwtRegistryBuffer(v);
}

// Verifying the posts in ranges takes what the library's verifier takes
// and refuses what it refuses: every byte of a buffer damaged in turn, and
// buffers whose shared tables are visited about as often as the limit on
// tables allows, below and above it.
TEST_F(FbsRanges, VerifiesAsTheLibraryVerifier) {
  std::vector<std::pair<std::string, std::string>> cases;
  const std::string good = Encode(*testing::CodecFixtures().back().registry);
  ASSERT_LT(good.size(), 4096u);
  for (size_t at = 0; at < good.size(); ++at)
    for (const uint8_t x : {uint8_t{0x01}, uint8_t{0xff}}) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ x);
      cases.push_back({"byte " + std::to_string(at) + " ^ " + std::to_string(x), bad});
    }
  const size_t damaged = cases.size();
  for (size_t shares = 0; shares < 40; ++shares) {
    // Three posts that share one list of `shares` entries, all the same Msg.
    fb::FlatBufferBuilder b;
    const auto text = gen::CreateMsg(b, gen::Elem_Text, gen::CreateText(b, b.CreateString("t")).Union());
    const auto msgs = b.CreateVector(std::vector<fb::Offset<gen::Msg>>(shares, text));
    std::vector<fb::Offset<gen::Twt>> posts;
    for (int i = 0; i < 3; ++i) posts.push_back(gen::CreateTwt(b, 0, 0, msgs));
    b.Finish(gen::CreateTwtRegistry(b, 0, 0, b.CreateVector(posts)));
    cases.push_back({std::to_string(shares) + " shared entries", Bytes(b)});
  }
  size_t refused = 0, sharedRefused = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, bytes] = cases[i];
    SCOPED_TRACE(name);
    const bool want = LibraryVerifies(bytes);
    (i < damaged ? refused : sharedRefused) += !want;
    for (const size_t grain : {size_t{1}, size_t{0}}) {
      SCOPED_TRACE("posts per range: " + std::to_string(grain));
      auto got = fbs::kCodec.decode(bytes, Ranges(grain, 4));
      const bool refusedHere = !got.ok() && got.error().Text().find("not a twt registry buffer") != std::string::npos;
      EXPECT_EQ(!refusedHere, want);
    }
  }
  // Both sides of each boundary are met.
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, damaged);
  EXPECT_GT(sharedRefused, 0u);
  EXPECT_LT(sharedRefused, cases.size() - damaged);
}

}  // namespace
}  // namespace tessel
