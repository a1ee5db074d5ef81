// Posts whose elements are made on first need: the writer reads a pending
// message without keeping its elements, and writes the bytes it writes
// for the same posts built at once; the reader keeps each message's bytes
// for later, yet refuses exactly what it refused when it built them at
// once, and builds the same elements from them.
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
#include "twt-avro/gen.h"
#include "twt-avro/helper.h"
#include "twt-avro/test_ranges.h"
#include "types/io.h"
#include "tests/corpus.h"

namespace tessel::avro {
namespace {

namespace fs = std::filesystem;

using testing::Slurp;

// The example registry with its posts many times over: several blocks and
// pieces of the threaded writer, every element kind.
std::string ManyExamplePosts() {
  const std::string text = Slurp(fs::path(TESSEL_SOURCE_DIR) / "examples/registry.txt");
  const size_t body = text.find("\n\n");
  if (body == std::string::npos) return text;
  std::string many = text.substr(0, body + 2);
  for (int i = 0; i < 60; ++i) many += text.substr(body + 2);
  return many;
}

Ref<TwtRegistry> ParseText(const std::string& text) {
  auto reg = ParseRegistryText(text);
  EXPECT_TRUE(reg.ok()) << reg.error().Text();
  return reg.ok() ? Ref<TwtRegistry>(reg.value()) : nullptr;
}

std::vector<bool> PendingOf(const TwtRegistry& reg) {
  std::vector<bool> out;
  for (const auto& p : reg.Twts()) out.push_back(p && p->AsRecord() && p->AsRecord()->HasPendingMessage());
  return out;
}

// What the records reader makes of some bytes, every element built at
// once by the records' own conversion: the registry, or the error text.
std::string Eager(std::string_view data) {
  Registry rec;
  if (Error e = rec.Unmarshal(data)) return "error: " + e.Text();
  std::vector<Ref<types::Twter>> twters;
  for (const auto& t : rec.Twters) {
    auto w = MakeRef<types::Twter>();
    w->Nick = t.Nick;
    w->URI = t.URI;
    twters.push_back(w);
  }
  types::Twts posts;
  for (const auto& t : rec.Twts) posts.push_back(ToTessel(t));
  Comments preamble;
  for (const auto& c : rec.Preamble)
    preamble.push_back(c.Key.empty() ? NewComment(c.CommentText) : NewCommentValue(c.CommentText, c.Key, c.Value));
  return testing::DumpRegistry(*NewTwtRegistry(std::move(twters), std::move(posts), std::move(preamble)));
}

// The same from the registry reader, whose input is gone before any
// element is built (so a kept message must be a copy), with the text it
// writes; `pending` becomes which posts were pending after reading.
std::string Lazy(std::string data, size_t grain, std::vector<bool>& pending, std::string* text = nullptr) {
  auto reg = DecodeIn(data, grain);
  if (!reg.ok()) return "error: " + reg.error().Text();
  data.assign(data.size(), '\xff');
  data.clear();
  data.shrink_to_fit();
  pending = PendingOf(*reg.value());
  if (text) {
    StringWriter w;
    EXPECT_FALSE(reg.value()->WriteTo(w).err);
    *text = w.out;
  }
  return testing::DumpRegistry(*reg.value());
}

class AvroLazy : public ::testing::Test {
 protected:
  void SetUp() override { avro::Init(); }
};

TEST_F(AvroLazy, WritingTextPostsKeepsThemPendingAndWritesTheSameBytes) {
  const std::string text = ManyExamplePosts();
  auto eager = ParseText(text);
  ASSERT_TRUE(eager);
  BuildElements(*eager);
  auto want = EncodeIn(*eager, 0);
  ASSERT_TRUE(want.ok()) << want.error().Text();
  // One thread, pieces of one block, and of more blocks than there are.
  for (size_t grain : {size_t{0}, size_t{100}, size_t{300}, size_t{100000}}) {
    SCOPED_TRACE("grain " + std::to_string(grain));
    auto lazy = ParseText(text);
    ASSERT_TRUE(lazy);
    const std::vector<bool> before = PendingOf(*lazy);
    ASSERT_GT(lazy->Twts().size(), 300u);
    ASSERT_EQ(std::count(before.begin(), before.end(), true), static_cast<long>(before.size()));
    auto got = EncodeIn(*lazy, grain);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(got.value() == want.value());
    EXPECT_EQ(PendingOf(*lazy), before);
  }
}

TEST_F(AvroLazy, ReadPostsArePendingAndBuildWhatTheRecordsBuild) {
  auto text_reg = ParseText(ManyExamplePosts());
  ASSERT_TRUE(text_reg);
  struct Case {
    const char* name;
    Ref<TwtRegistry> reg;
  } cases[] = {
      {"every element kind", testing::CodecFixtures().back().registry},
      {"the example posts, read from text", text_reg},
  };
  for (const auto& c : cases) {
    auto bytes = EncodeIn(*c.reg, 0);
    ASSERT_TRUE(bytes.ok());
    Registry rec;
    ASSERT_FALSE(rec.Unmarshal(bytes.value()));
    StringWriter want_text;
    ASSERT_FALSE(c.reg->WriteTo(want_text).err);
    for (size_t grain : {size_t{0}, size_t{1}, size_t{64}}) {
      SCOPED_TRACE(std::string(c.name) + ", grain " + std::to_string(grain));
      std::vector<bool> pending;
      std::string text;
      EXPECT_EQ(Lazy(bytes.value(), grain, pending, &text), Eager(bytes.value()));
      EXPECT_EQ(text, want_text.out);
      // Every post with a message keeps it; an empty one has nothing to keep.
      ASSERT_EQ(pending.size(), rec.Twts.size());
      for (size_t i = 0; i < pending.size(); ++i) EXPECT_EQ(pending[i], !rec.Twts[i].Msg.empty()) << "post " << i;
      // Written again from the pending messages: the same bytes, and the
      // posts stay pending.
      auto reg = DecodeIn(bytes.value(), grain);
      ASSERT_TRUE(reg.ok());
      auto again = EncodeIn(*reg.value(), grain ? 100 : 0);
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(again.value() == bytes.value());
      EXPECT_EQ(PendingOf(*reg.value()), pending);
    }
  }
}

// Damaged messages are refused when the registry is read, with the error
// the records reader gives; what reads builds what the records build.
TEST_F(AvroLazy, DamagedMessagesFailAsWhenBuiltAtOnce) {
  auto bytes = EncodeIn(*testing::CodecFixtures().back().registry, 0);
  ASSERT_TRUE(bytes.ok());
  const std::string& good = bytes.value();
  size_t failed = 0;
  for (size_t at = 0; at < good.size(); ++at) {
    for (int b : {0x00, 0x01, 0x02, 0x7f, 0x80, 0xff}) {
      std::string bad = good;
      bad[at] = static_cast<char>(b);
      const std::string want = Eager(bad);
      failed += want.starts_with("error");
      std::vector<bool> pending;
      ASSERT_EQ(Lazy(bad, 0, pending), want) << "byte " << at << " set to " << b;
    }
    std::vector<bool> pending;
    ASSERT_EQ(Lazy(good.substr(0, at), 0, pending), Eager(good.substr(0, at))) << "cut to " << at;
  }
  EXPECT_GT(failed, good.size() / 2);
}

// Block byte sizes are not what the items take: a size that reaches past
// the message (into the posts after it) passes while the whole input is
// there, so such a post must still read.
TEST_F(AvroLazy, MessageBlocksWithOddSizesRead) {
  const auto L = [](int64_t v) {
    uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
    std::string s;
    for (; u >= 0x80; u >>= 7) s += static_cast<char>(u | 0x80);
    return s + static_cast<char>(u);
  };
  const auto S = [&](std::string_view s) { return L(static_cast<int64_t>(s.size())) + std::string(s); };
  const std::string head = S("n") + S("u") + L(0) + S("") + L(0);
  const std::string items = L(1) + S("hi") + L(6) + S("t") + S("");  // text, then a tag
  const std::string tail = L(0) + L(0);                                // no authors, no preamble
  const std::string next = head + L(1) + L(1) + S("next") + L(0);
  struct Case {
    const char* name;
    std::string msg;
  } cases[] = {
      {"the size of its items", L(-2) + L(static_cast<int64_t>(items.size())) + items + L(0)},
      {"a size too small", L(-2) + L(1) + items + L(0)},
      {"a size past the message", L(-2) + L(static_cast<int64_t>(items.size() + next.size())) + items + L(0)},
      {"blocks of one", L(1) + L(1) + S("hi") + L(-1) + L(20) + L(6) + S("t") + S("") + L(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = L(2) + head + c.msg + next + L(0) + tail;
    std::vector<bool> pending;
    const std::string got = Lazy(data, 0, pending);
    EXPECT_EQ(got, Eager(data));
    EXPECT_NE(got.find("text{hi}"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace tessel::avro
