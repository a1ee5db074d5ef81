// Posts whose elements are made on first need. The encoder reads such a
// post's message without keeping its elements, and must write exactly the
// bytes of a registry whose elements are built; the decoder keeps each
// post's message as bytes, which must make exactly the elements that
// building them at once makes.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/registry.h"
#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "twt-pb/codec.h"
#include "twt-pb/helper.h"
#include "types/io.h"
#include "tests/corpus.h"
#include "twt-pb/messages.h"

namespace tessel::pb {
namespace {

namespace fs = std::filesystem;
namespace gpb = google::protobuf;

constexpr size_t kWhole = SIZE_MAX;
constexpr size_t kDecodeGrains[] = {kWhole, 1, 64};

using testing::Slurp;

// The example registry, then every line of every corpus feed there is.
std::string RegistryText() {
  std::string text = Slurp(fs::path(TESSEL_SOURCE_DIR) / "examples" / "registry.txt");
  return text + testing::CorpusRegistryText();
}

Ref<tesselRegistry> ReadText(std::string_view text) {
  auto reg = ParseRegistryText(text);
  EXPECT_TRUE(reg.ok()) << reg.error().Text();
  return reg.ok() ? reg.value() : nullptr;
}

size_t PendingPosts(const TwtRegistry& reg) {
  size_t n = 0;
  for (const auto& p : reg.Twts())
    if (const Twt* t = p ? p->AsRecord() : nullptr; t && t->HasPendingMessage()) ++n;
  return n;
}

class PbLazy : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    tessel::Init();
  }
};

// Registries in this encoding: the encoder's own, and messages shaped as
// other writers may shape them.
std::vector<std::pair<std::string, std::string>> EncodedRegistries() {
  std::vector<std::pair<std::string, std::string>> out;
  auto text = ReadText(RegistryText());
  auto bytes = EncodeRegistry(*text);
  EXPECT_TRUE(bytes.ok());
  out.emplace_back("example and corpus", bytes.value());
  for (const auto& fx : testing::CodecFixtures()) {
    auto b = EncodeRegistry(*fx.registry);
    EXPECT_TRUE(b.ok());
    out.emplace_back(fx.name, b.value());
  }
  // Elements between and after the other fields of their post, and
  // fields the schema does not know among them: the kept message is the
  // elements' fields joined in order.
  ::Twt m;
  m.add_msg()->mutable_text()->set_text("first ");
  m.mutable_twter()->set_nick("z");
  m.add_msg()->mutable_tag()->set_tag("middle");
  m.mutable_created()->set_timestamp(1605280402000000);
  std::string post = std::string("\x1a\x05\x4a\x03\x0a\x01", 6) + "0" + m.SerializeAsString();
  post += std::string("\x78\x05", 2);                                // field 15, varint
  post += std::string("\x1a\x05\x4a\x03\x0a\x01", 6) + "x";        // msg: text "x"
  post += std::string("\x1a\x02\x22\x00", 4);                       // msg: line separator
  post += std::string("\x1a\x00", 2);                               // msg: an Elem without a case
  post += std::string("\x1a\x08\x32\x06\x0a\x04", 6) + "bob!";      // msg: mention
  std::string reg = std::string("\x1a", 1);
  reg += static_cast<char>(post.size());
  reg += post;
  out.emplace_back("foreign shapes", reg + reg);
  return out;
}

// What decoding `bytes` at once gives: every element built while decoding.
Ref<tesselRegistry> EagerDecode(const std::string& bytes) {
  ::TwtRegistry m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return ToTessel(std::move(m));
}

std::string Text(const TwtRegistry& reg) {
  StringWriter w;
  EXPECT_FALSE(reg.WriteTo(w).err);
  return w.out;
}

TEST_F(PbLazy, DecodedPostsBuildTheirElementsOnFirstNeed) {
  for (const auto& [name, bytes] : EncodedRegistries()) {
    SCOPED_TRACE(name);
    auto eager = EagerDecode(bytes);
    size_t with_elems = 0;
    for (const auto& p : eager->Twts()) with_elems += !p->AsRecord()->Elems().empty();
    const std::string dump = testing::DumpRegistry(*eager), text = Text(*eager);
    auto encoded = EncodeRegistry(*eager);
    ASSERT_TRUE(encoded.ok());
    for (size_t grain : kDecodeGrains) {
      SCOPED_TRACE("ranges of " + std::to_string(grain));
      // The posts must not point into the input, which the converter
      // gives back as it goes.
      auto input = std::make_unique<std::string>(bytes);
      CodecOptions o;
      o.bytesPerRange = grain;
      auto lazy = kCodec.decode(*input, o);
      input.reset();
      ASSERT_TRUE(lazy.ok()) << lazy.error().Text();
      const TwtRegistry& reg = *lazy.value();
      EXPECT_EQ(PendingPosts(reg), with_elems);
      // Writers that read each message once, then everything that builds
      // the elements and keeps them.
      auto again = EncodeRegistry(reg);
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(again.value() == encoded.value());
      EXPECT_TRUE(Text(reg) == text);
      EXPECT_EQ(PendingPosts(reg), with_elems);
      EXPECT_TRUE(testing::DumpRegistry(reg) == dump);
      EXPECT_EQ(PendingPosts(reg), 0u);
    }
  }
}

// The message is checked in full as the post is decoded: a fault in an
// element fails the decode, not the first read of the elements.
TEST_F(PbLazy, DamagedElementsFailTheDecode) {
  gpb::LogSilencer quiet;
  auto text = ReadText(Slurp(fs::path(TESSEL_SOURCE_DIR) / "examples" / "registry.txt"));
  auto posts = EncodeRegistry(*NewTwtRegistry({}, text->Twts(), {}));
  ASSERT_TRUE(posts.ok());
  const std::string& good = posts.value();
  size_t failed = 0;
  // Every byte replaced by a few values: each outcome is that of decoding
  // at once.
  for (size_t i = 0; i < good.size(); ++i) {
    for (unsigned char v : {0x00, 0x80, 0xff, 0x1a}) {
      std::string bad = good;
      bad[i] = static_cast<char>(v);
      ::TwtRegistry m;
      const bool parses = m.ParseFromString(bad);
      auto lazy = DecodeRegistry(bad);
      failed += !lazy.ok();
      if (!parses) {
        EXPECT_FALSE(lazy.ok()) << "byte " << i << " = " << int(v);
        continue;
      }
      ASSERT_TRUE(lazy.ok()) << "byte " << i << " = " << int(v) << ": " << lazy.error().Text();
      EXPECT_TRUE(testing::DumpRegistry(*lazy.value()) == testing::DumpRegistry(*ToTessel(std::move(m))))
          << "byte " << i << " = " << int(v);
    }
  }
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace tessel::pb
