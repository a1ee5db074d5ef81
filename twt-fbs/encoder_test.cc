// Writing the posts in ranges on several threads, each range into a piece
// of its own that is placed once the ranges below it are, gives the bytes
// that one range on the calling thread gives: the same paddings, the same
// vtables written once and shared, the same error for a registry that
// cannot be encoded. Releasing the posts as they are encoded changes none
// of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tessel/ast.h"
#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "tests/corpus.h"
#include "tessel/codec.h"
#include "twt-fbs/codec.h"
#include "twt-fbs/encoder.h"
#include "twt-fbs/helper.h"
#include "types/io.h"
#include "types/nil_twt.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using testing::Stamp;

// One range on the calling thread: the layout every other split must give.
constexpr size_t kOneRange = SIZE_MAX;

struct Split {
  size_t grain;
  unsigned threads;
  CodecOptions Options(bool release = false) const {
    CodecOptions o;
    o.threads = threads;
    o.postsPerRange = grain;
    o.release = release;
    return o;
  }
};
// Ranges of one post (each placed after a first post whose vtable ends it
// off 4-aligned), ranges of a few posts whose starts are guessed wrongly
// modulo 8 about half the time, and the encoder's own choice.
const Split kSplits[] = {{1, 1}, {1, 8}, {2, 3}, {3, 8}, {5, 4}, {16, 8}, {0, 8}, {0, 1}};

std::string Name(const Split& s) {
  return "posts per range " + std::to_string(s.grain) + ", threads " + std::to_string(s.threads);
}

Result<std::string> Alone(const TwtRegistry& reg, size_t limit = fbs::kMaxBufferSize) {
  return fbs::EncodeBuffer(reg, Split{kOneRange, 1}.Options(), limit);
}

// Encodes `reg` in every split and checks each result against one range.
void ExpectSameInRanges(const TwtRegistry& reg, size_t limit = fbs::kMaxBufferSize) {
  const auto want = Alone(reg, limit);
  for (const Split& s : kSplits) {
    SCOPED_TRACE(Name(s));
    const auto got = fbs::EncodeBuffer(reg, s.Options(), limit);
    ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().Text() : got.error().Text());
    if (want.ok())
      EXPECT_TRUE(got.value() == want.value()) << "the bytes differ";
    else
      EXPECT_EQ(got.error().Text(), want.error().Text());
  }
}

types::Twter Who(size_t i) { return testing::Author("n" + std::to_string(i % 7), "https://f" + std::to_string(i % 5) + ".example/twtxt.txt"); }

// Posts whose strings leave every residue modulo 4, whose timestamps take
// every shape (no milliseconds, no offset, both, neither, none at all) so
// that their 8-byte padding is 0 or 4, and whose element kinds first turn
// up late, in ranges far from the first: their vtables are written there.
Ref<tesselRegistry> Mixed(size_t posts) {
  std::vector<Ref<Twt>> out;
  for (size_t i = 0; i < posts; ++i) {
    Ref<DateTime> when;
    switch (i < 60 ? i % 2 : i % 5) {
      case 0: when = Stamp(1605280402000 + static_cast<int64_t>(i) * 1001, 0); break;
      case 1: when = Stamp(0, 0); break;
      case 2: when = Stamp(1605280402000 + static_cast<int64_t>(i), 3600); break;
      case 3: when = Stamp(0, -19800); break;
      default: break;  // none
    }
    std::vector<ElemRef> elems = {NewText(std::string(i * 7 % 13, 'x'))};
    if (i % 3 == 0) elems.push_back(NewMention("bob" + std::string(i % 4, 'b'), "https://bob.example/tw.txt"));
    if (i % 4 == 1) elems.push_back(LineSeparator());
    if (i >= 90 && i % 11 == 0) elems.push_back(NewCode("block " + std::to_string(i), CodeBlock));
    if (i >= 120 && i % 13 == 0) {
      auto titled = NewLink("alt", "https://t.example/" + std::to_string(i), LinkMedia);
      titled->SetTitle("a title");
      elems.push_back(titled);
    }
    if (i >= 150 && i % 17 == 0) elems.push_back(NewCommentValue("", "lang", "en"));
    if (i == 170) elems.insert(elems.begin(), NewSubjectTag("abcdefg", "https://tags.example/abcdefg"));
    if (i % 9 == 4) elems.push_back(NewTag("t" + std::to_string(i), ""));
    out.push_back(NewTwt(Who(i), std::move(when), std::move(elems)));
  }
  return testing::MakeRegistry({{"n1", "https://f1.example/twtxt.txt"}}, std::move(out),
                               Comments{NewComment("# mixed"), NewCommentValue("# k = v", "k", "v")});
}

Ref<tesselRegistry> Parse(const std::string& text) {
  StringReader in(text);
  auto reg = ParseRegistry(in);
  EXPECT_TRUE(reg.ok()) << reg.error().Text();
  return reg.ok() ? reg.value() : nullptr;
}

class FbsEncodeRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    fbs::Init();
  }
};

TEST_F(FbsEncodeRanges, SameBytesForEverySplit) {
  std::vector<testing::RegistryFixture> cases = testing::CodecFixtures();
  cases.push_back({"mixed posts", Mixed(240)});
  cases.push_back({"examples/registry.txt", Parse(testing::Slurp(fs::path(TESSEL_SOURCE_DIR) / "examples" / "registry.txt"))});
  const std::string corpus = testing::CorpusRegistryText();
  if (!corpus.empty()) cases.push_back({"the corpus feeds", Parse(corpus)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.registry, nullptr);
    ExpectSameInRanges(*c.registry);
    // And the plain convenience and the codec as the converter calls it.
    const auto alone = Alone(*c.registry);
    const auto whole = fbs::EncodeRegistry(*c.registry);
    const auto written = EncodeToString(fbs::kCodec, *c.registry);
    ASSERT_TRUE(whole.ok() && alone.ok() && written.ok());
    EXPECT_TRUE(whole.value() == alone.value());
    EXPECT_TRUE(written.value() == alone.value());
  }
}

// A registry too large for the limit fails alike wherever the ranges fall,
// and so does one whose post is not the library's own, and of the two the
// one met first in the order of writing is reported.
TEST_F(FbsEncodeRanges, SameErrorForEverySplit) {
  const auto reg = Mixed(120);
  const auto full = Alone(*reg);
  ASSERT_TRUE(full.ok());
  const size_t size = full.value().size();
  // Around the smallest limit that holds the buffer (the writer keeps room
  // for small tables after each check), and well under it.
  std::vector<size_t> limits = {size / 3, size / 2, size + 4096};
  for (size_t l = size + 1000; l <= size + 1040; ++l) limits.push_back(l);
  for (const size_t limit : limits) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ExpectSameInRanges(*reg, limit);
  }
  for (const size_t at : {size_t{0}, size_t{1}, size_t{57}, size_t{119}}) {
    SCOPED_TRACE("absent post " + std::to_string(at + 1));
    auto holed = Mixed(120);
    holed->ReleasableTwts()[at].reset();
    ExpectSameInRanges(*holed);
    const auto e = Alone(*holed);
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().Text().find("post " + std::to_string(at + 1) + " "), std::string::npos) << e.error().Text();
    for (const size_t limit : {size / 4, size / 2}) ExpectSameInRanges(*holed, limit);
  }
}

// The converter's encoder resets every post as it goes; the bytes are the
// same, for registries read from text (posts that keep their line) and
// built in memory alike.
TEST_F(FbsEncodeRanges, ReleasingGivesTheSameBytes) {
  const std::string text = testing::Slurp(fs::path(TESSEL_SOURCE_DIR) / "examples" / "registry.txt");
  struct Case {
    const char* name;
    std::function<Ref<tesselRegistry>()> make;
  };
  const Case cases[] = {
      {"read from text", [&] { return Parse(text); }},
      {"built in memory", [] { return Mixed(200); }},
      // Every post's tables are those of the first, which ends 2 bytes
      // past a 4-byte boundary (its vtable follows it): the next range
      // starts where no range assumed it to, so it is written again.
      {"alike posts without timestamps",
       [] {
         std::vector<Ref<Twt>> posts;
         for (int i = 0; i < 30; ++i) posts.push_back(NewTwt(Who(0), nullptr, {NewText("same")}));
         return testing::MakeRegistry({}, std::move(posts), {});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = Alone(*c.make());
    ASSERT_TRUE(want.ok());
    for (const Split& s : kSplits) {
      SCOPED_TRACE(Name(s));
      auto reg = c.make();
      const size_t posts = reg->Twts().size();
      ASSERT_GT(posts, 0u);
      StringWriter got;
      const Error e = fbs::kCodec.encode(*reg, got, s.Options(/*release=*/true));
      ASSERT_FALSE(e) << e.Text();
      EXPECT_TRUE(got.out == want.value()) << "the bytes differ";
      size_t kept = 0;
      for (const auto& p : reg->Twts()) kept += p != nullptr;
      EXPECT_EQ(kept, 0u);
      EXPECT_EQ(reg->Twts().size(), posts);
    }
    // Without release the registry is only read.
    auto reg = c.make();
    StringWriter kept;
    ASSERT_FALSE(fbs::kCodec.encode(*reg, kept, {}));
    EXPECT_TRUE(kept.out == want.value());
    for (const auto& p : reg->Twts()) EXPECT_NE(p, nullptr);
  }
}

// Handed to a writer piece by piece, the buffer is the same bytes; a
// registry that does not encode writes nothing, and a failed write stops
// the rest.
TEST_F(FbsEncodeRanges, WrittenPieceByPieceGivesTheSameBytes) {
  struct Limited final : Writer {
    size_t writes = 0, failAt = SIZE_MAX;
    std::string out;
    WriteResult Write(std::string_view data) override {
      if (writes++ == failAt) return {0, Error("disk full")};
      out.append(data);
      return {static_cast<int64_t>(data.size()), {}};
    }
  };
  const auto want = Alone(*Mixed(200));
  ASSERT_TRUE(want.ok());
  for (const Split& s : kSplits) {
    SCOPED_TRACE(Name(s));
    auto reg = Mixed(200);
    Limited w;
    const Error e = fbs::kCodec.encode(*reg, w, s.Options(/*release=*/true));
    ASSERT_FALSE(e) << e.Text();
    EXPECT_TRUE(w.out == want.value()) << "the bytes differ";
    if (s.grain == 1) {
      EXPECT_GT(w.writes, 1u);
    }
    for (const auto& p : reg->Twts()) EXPECT_EQ(p, nullptr);
  }
  {
    auto reg = Mixed(200);
    Limited w;
    const Error e = fbs::EncodeTo(*reg, w, Split{1, 8}.Options(/*release=*/true), want.value().size() / 2);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), Alone(*Mixed(200), want.value().size() / 2).error().Text());
    EXPECT_EQ(w.writes, 0u);
  }
  {
    auto reg = Mixed(200);
    Limited w;
    w.failAt = 2;
    const Error e = fbs::kCodec.encode(*reg, w, Split{1, 8}.Options(/*release=*/true));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), "disk full");
    EXPECT_EQ(w.writes, 3u);
  }
  auto reg = Mixed(200);
  StringWriter whole;
  CodecOptions release;
  release.release = true;
  ASSERT_FALSE(fbs::kCodec.encode(*reg, whole, release));
  EXPECT_TRUE(whole.out == want.value());
}

// Finished pieces kept in a file until they are written give the same
// bytes, all of them or those past a first stretch kept in memory, pieces
// larger than a read of the file too; a directory that cannot take the file
// keeps them in memory, and a failed write stops the rest.
TEST_F(FbsEncodeRanges, PiecesKeptInAFileGiveTheSameBytes) {
  struct Case {
    const char* name;
    std::function<Ref<tesselRegistry>()> make;
  };
  const Case cases[] = {
      {"mixed posts", [] { return Mixed(400); }},
      {"posts of several kilobytes",
       [] {
         std::vector<Ref<Twt>> posts;
         for (int i = 0; i < 1500; ++i)
           posts.push_back(NewTwt(Who(static_cast<size_t>(i)), Stamp(1605280402000 + i, 0), {NewText(std::string(4000 + static_cast<size_t>(i), 'x'))}));
         return testing::MakeRegistry({}, std::move(posts), {});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = Alone(*c.make());
    ASSERT_TRUE(want.ok());
    for (const size_t from : {size_t{0}, want.value().size() / 3}) {
      SCOPED_TRACE("kept in memory up to " + std::to_string(from) + " bytes");
      for (const Split& s : kSplits) {
        SCOPED_TRACE(Name(s));
        auto reg = c.make();
        StringWriter w;
        const Error e = fbs::EncodeTo(*reg, w, s.Options(/*release=*/true), fbs::kMaxBufferSize, from);
        ASSERT_FALSE(e) << e.Text();
        EXPECT_TRUE(w.out == want.value()) << "the bytes differ";
      }
    }
  }
  const auto want = Alone(*Mixed(400));
  {
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    setenv("TMPDIR", "/nonexistent/dir", 1);
    auto reg = Mixed(400);
    StringWriter w;
    const Error e = fbs::EncodeTo(*reg, w, Split{2, 3}.Options(/*release=*/true), fbs::kMaxBufferSize, 0);
    if (old)
      setenv("TMPDIR", saved.c_str(), 1);
    else
      unsetenv("TMPDIR");
    ASSERT_FALSE(e) << e.Text();
    EXPECT_TRUE(w.out == want.value()) << "the bytes differ";
  }
  struct Failing final : Writer {
    size_t writes = 0;
    WriteResult Write(std::string_view) override {
      return ++writes == 3 ? WriteResult{0, Error("disk full")} : WriteResult{0, {}};
    }
  };
  auto reg = Mixed(400);
  Failing w;
  const Error e = fbs::EncodeTo(*reg, w, Split{1, 8}.Options(/*release=*/true), fbs::kMaxBufferSize, 0);
  EXPECT_EQ(e.Text(), "disk full");
  EXPECT_EQ(w.writes, 3u);
}

}  // namespace
}  // namespace tessel
