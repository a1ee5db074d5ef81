// Posts whose elements are made on first need: the encoder reads such a
// post's message without keeping its elements, and must write exactly the
// bytes of a registry whose elements are built.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "twt-pb/helper.h"

namespace tessel::pb {
namespace {

namespace fs = std::filesystem;

constexpr size_t kWhole = SIZE_MAX;
constexpr size_t kEncodeGrains[] = {kWhole, 1, 7};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The example registry, then every line of every corpus feed there is.
std::string RegistryText() {
  std::string text = Slurp(fs::path(TESSEL_SOURCE_DIR) / "examples" / "registry.txt");
  const fs::path dir = fs::path(TESSEL_SHARED_DIR) / "corpus" / "feeds";
  if (!fs::is_directory(dir)) return text;
  std::vector<fs::path> feeds;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".txt") feeds.push_back(e.path());
  std::sort(feeds.begin(), feeds.end());
  for (const fs::path& p : feeds) {
    std::istringstream lines(Slurp(p));
    const std::string url = "https://feeds.example/" + p.filename().string();
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != '#') text += p.stem().string() + "\t" + url + "\t" + line + "\n";
  }
  return text;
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

TEST_F(PbLazy, EncodingReadsPendingPostsWithoutKeepingTheirElements) {
  const std::string text = RegistryText();
  auto lazy = ReadText(text), eager = ReadText(text);
  ASSERT_TRUE(lazy && eager);
  const size_t pending = PendingPosts(*lazy);
  ASSERT_GT(pending, 0u);
  BuildElements(*eager);
  ASSERT_EQ(PendingPosts(*eager), 0u);
  for (size_t grain : kEncodeGrains) {
    SCOPED_TRACE("ranges of " + std::to_string(grain));
    auto got = detail::EncodeRegistry(*lazy, grain), want = detail::EncodeRegistry(*eager, grain);
    ASSERT_TRUE(got.ok() && want.ok());
    EXPECT_TRUE(got.value() == want.value());
    EXPECT_EQ(PendingPosts(*lazy), pending);
  }
}

}  // namespace
}  // namespace tessel::pb
