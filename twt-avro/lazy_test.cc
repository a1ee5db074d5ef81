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

// A message block's byte size must be what its items take: a size that
// reaches past the message (into the posts after it), or falls short of
// it, is refused when the registry is read, as when built at once; blocks
// of one item with their true sizes read.
TEST_F(AvroLazy, MessageBlocksOfAWrongSizeFail) {
  const auto L = [](int64_t v) {
    uint64_t u = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
    std::string s;
    for (; u >= 0x80; u >>= 7) s += static_cast<char>(u | 0x80);
    return s + static_cast<char>(u);
  };
  const auto S = [&](std::string_view s) { return L(static_cast<int64_t>(s.size())) + std::string(s); };
  const std::string head = S("n") + S("u") + L(0) + S("") + L(0);
  const std::string items = L(1) + S("hi") + L(6) + S("t") + S("");  // text, then a tag
  const std::string tag = L(6) + S("t") + S("");
  const std::string tail = L(0) + L(0);                                // no authors, no preamble
  const std::string next = head + L(1) + L(1) + S("next") + L(0);
  struct Case {
    const char* name;
    std::string msg;
    bool reads;
  } cases[] = {
      {"the size of its items", L(-2) + L(static_cast<int64_t>(items.size())) + items + L(0), true},
      {"blocks of one", L(1) + L(1) + S("hi") + L(-1) + L(static_cast<int64_t>(tag.size())) + tag + L(0), true},
      {"a size too small", L(-2) + L(1) + items + L(0), false},
      {"a size past the message", L(-2) + L(static_cast<int64_t>(items.size() + next.size())) + items + L(0), false},
      {"a second block's size past the message", L(1) + L(1) + S("hi") + L(-1) + L(20) + tag + L(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = L(2) + head + c.msg + next + L(0) + tail;
    std::vector<bool> pending;
    const std::string got = Lazy(data, 0, pending);
    EXPECT_EQ(got, Eager(data));
    if (c.reads)
      EXPECT_NE(got.find("text{hi}"), std::string::npos) << got;
    else
      EXPECT_NE(got.find("disagrees with the"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace tessel::avro
