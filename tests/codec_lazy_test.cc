// For every codec: posts whose elements are made on first need. An encoder
// reads such a post's message without keeping its elements and writes the
// bytes it writes for the same posts built at once; a decoder keeps each
// message for later (as a copy: the input may be gone), and what it builds
// from it is what the source had: elements, text, hash, attributes and
// subject.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec_splits.h"

namespace tessel {
namespace {

using testing::Split;
using testing::WithSplit;

class CodecLazy : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitCodecs(); }
};

std::vector<bool> PendingOf(const TwtRegistry& reg) {
  std::vector<bool> out;
  for (const auto& p : reg.Twts()) out.push_back(p && p->AsRecord() && p->AsRecord()->HasPendingMessage());
  return out;
}

size_t Pending(const TwtRegistry& reg) {
  size_t n = 0;
  for (const bool b : PendingOf(reg)) n += b;
  return n;
}

// What a post's message makes besides its elements.
std::string DumpDerived(Twt& post) {
  std::string out = "attrs";
  for (const auto& a : post.Attrs()) out += " " + testing::DumpElem(a);
  return out + " subject " + testing::DumpElem(post.SubjectElem());
}

// The example registry many times over (several blocks and ranges of
// every writer), then the corpus feeds when they are there.
std::string LargeRegistryText() { return testing::ManyExamplePosts(200) + testing::CorpusRegistryText(); }

const std::vector<Split> kLazySplits = {
    testing::kOnePass,
    {"ranges of 1, 8 threads", 8, 1, 1},
    {"ranges of 7 posts or 64 bytes, 4 threads", 4, 7, 64},
    {"the codec's own ranges and threads", 0, 0, 0},
};

// Posts read from text keep their line; every encoder reads each apart,
// keeps none of their elements and writes what the built posts give.
TEST_F(CodecLazy, EncodingPendingPostsKeepsThemPending) {
  const std::string text = LargeRegistryText();
  auto eager = ParseRegistryText(text);
  ASSERT_TRUE(eager.ok());
  BuildElements(*eager.value());
  ASSERT_EQ(Pending(*eager.value()), 0u);
  for (const auto& codec : testing::Codecs()) {
    const tessel::Codec& row = *codec.row;
    const std::string want = testing::Encoded(row, *eager.value());
    ASSERT_FALSE(want.starts_with("error: ")) << want;
    auto lazy = ParseRegistryText(text);
    ASSERT_TRUE(lazy.ok());
    const TwtRegistry& reg = *lazy.value();
    const std::vector<bool> before = PendingOf(reg);
    ASSERT_GT(Pending(reg), reg.Twts().size() * 9 / 10);  // a line with a tab in its message is read at once
    for (const Split& s : kLazySplits) {
      SCOPED_TRACE(codec.name + ": " + s.name);
      WithSplit(s, [&](const CodecOptions& o) {
        EXPECT_EQ(testing::Difference(testing::Encoded(row, reg, o), want), "");
      });
      EXPECT_EQ(PendingOf(reg), before);
    }
  }
}

// Decoded, each post that has elements keeps its message pending until
// something asks; writers read it apart and leave it pending; built in
// place, every post answers as its source does.
TEST_F(CodecLazy, DecodedPostsBuildTheElementsTheSourceHas) {
  for (const auto& codec : testing::Codecs()) {
    const tessel::Codec& row = *codec.row;
    std::vector<testing::RegistryFixture> sources = testing::CodecFixtures();
    // What the encoding keeps of a large text registry: one trip through
    // the codec, written as text, read again and built.
    {
      auto first = ParseRegistryText(LargeRegistryText());
      ASSERT_TRUE(first.ok());
      auto trip = row.decode(testing::Encoded(row, *first.value()), {});
      ASSERT_TRUE(trip.ok()) << trip.error().Text();
      auto text = ParseRegistryText(testing::WrittenText(*trip.value()));
      ASSERT_TRUE(text.ok());
      BuildElements(*text.value());
      sources.push_back({"large text registry", text.value()});
    }
    for (const auto& src : sources) {
      const TwtRegistry& source = *src.registry;
      const std::string bytes = testing::Encoded(row, source);
      ASSERT_FALSE(bytes.starts_with("error: ")) << bytes;
      const std::string source_text = testing::WrittenText(source);
      const std::string source_dump = testing::DumpRegistry(source, codec.keeps_millis);
      for (const Split& s : kLazySplits) {
        SCOPED_TRACE(codec.name + ": " + src.name + ", " + s.name);
        // The input is overwritten and gone before anything is built.
        auto input = std::make_unique<std::string>(bytes);
        Result<Ref<TwtRegistry>> decoded = Error("not run");
        WithSplit(s, [&](const CodecOptions& o) { decoded = row.decode(*input, o); });
        input->assign(input->size(), '\xa5');
        input.reset();
        ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
        const TwtRegistry& reg = *decoded.value();
        ASSERT_EQ(reg.Twts().size(), source.Twts().size());
        const std::vector<bool> pending = PendingOf(reg);
        for (size_t i = 0; i < pending.size(); ++i)
          if (pending[i]) {
            EXPECT_FALSE(source.Twts()[i]->AsRecord()->Elems().empty()) << "post " << i << " pending without a message";
          } else if (codec.name != "txt") {
            // The text reader reads some lines at once (a tab in the
            // message); the binary decoders keep every message.
            EXPECT_TRUE(source.Twts()[i]->AsRecord()->Elems().empty()) << "post " << i << " built at once";
          }

        // Writers read the messages apart and keep none.
        EXPECT_TRUE(testing::Encoded(row, reg) == bytes) << "encoded again, the bytes differ";
        EXPECT_EQ(testing::Difference(testing::WrittenText(reg), source_text), "");
        EXPECT_EQ(PendingOf(reg), pending);
        for (size_t i = 0; i < reg.Twts().size(); ++i) {
          const Twt& post = *reg.Twts()[i]->AsRecord();
          Ref<Twt> scratch;
          const Twt& once = post.MessageOnce(scratch);
          const auto& want = source.Twts()[i]->AsRecord()->Elems();
          ASSERT_EQ(once.Elems().size(), want.size()) << "post " << i;
          for (size_t k = 0; k < want.size(); ++k)
            EXPECT_EQ(testing::DumpElem(once.Elems()[k]), testing::DumpElem(want[k])) << "post " << i;
        }
        EXPECT_EQ(PendingOf(reg), pending);

        EXPECT_EQ(testing::Difference(testing::DumpRegistry(reg, codec.keeps_millis), source_dump), "");
        EXPECT_EQ(Pending(reg), 0u);
        for (size_t i = 0; i < reg.Twts().size(); ++i)
          EXPECT_EQ(DumpDerived(*reg.Twts()[i]->AsRecord()), DumpDerived(*source.Twts()[i]->AsRecord())) << "post " << i;
      }
    }
  }
}

}  // namespace
}  // namespace tessel
