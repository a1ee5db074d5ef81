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
