// Posts whose elements are made on first need: the writer reads a pending
// message without keeping its elements, and writes the bytes it writes
// for the same posts built at once.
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
#include "twt-avro/helper.h"

namespace tessel::avro {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

class AvroLazy : public ::testing::Test {
 protected:
  void SetUp() override { avro::Init(); }
};

TEST_F(AvroLazy, WritingTextPostsKeepsThemPendingAndWritesTheSameBytes) {
  const std::string text = ManyExamplePosts();
  auto eager = ParseText(text);
  ASSERT_TRUE(eager);
  BuildElements(*eager);
  auto want = detail::EncodeRegistry(*eager, 0);
  ASSERT_TRUE(want.ok()) << want.error().Text();
  // One thread, pieces of one block, and of more blocks than there are.
  for (size_t grain : {size_t{0}, size_t{100}, size_t{300}, size_t{100000}}) {
    SCOPED_TRACE("grain " + std::to_string(grain));
    auto lazy = ParseText(text);
    ASSERT_TRUE(lazy);
    const std::vector<bool> before = PendingOf(*lazy);
    ASSERT_GT(lazy->Twts().size(), 300u);
    ASSERT_EQ(std::count(before.begin(), before.end(), true), static_cast<long>(before.size()));
    auto got = detail::EncodeRegistry(*lazy, grain);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(got.value() == want.value());
    EXPECT_EQ(PendingOf(*lazy), before);
  }
}

}  // namespace
}  // namespace tessel::avro
