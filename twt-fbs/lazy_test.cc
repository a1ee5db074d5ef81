// Posts whose messages are still unread: the encoder reads each one apart
// and leaves it unread, and gives the bytes an eager build gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/ast.h"
#include "tessel/tessel.h"
#include "twt-fbs/helper.h"
#include "types/io.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A registry text large enough for the encoder to size its buffer from a
// sample and to read the posts in several ranges: the example registry's
// posts many times over with shifted timestamps, then the corpus feeds when
// they are there.
std::string LargeRegistryText() {
  std::vector<std::string> rows;
  std::istringstream example(Slurp(fs::path(TESSEL_SOURCE_DIR) / "examples" / "registry.txt"));
  for (std::string line; std::getline(example, line);)
    if (!line.empty() && line[0] != '#') rows.push_back(line);
  std::string text = "# many posts\n\n";
  for (int copy = 0; copy < 1500; ++copy)
    for (const std::string& row : rows) {
      // Year 2024 becomes 2025..., so that copies differ.
      std::string r = row;
      if (const size_t at = r.find("\t2024-"); at != std::string::npos)
        r.replace(at + 1, 4, std::to_string(2025 + copy % 900));
      text += r + "\n";
    }
  const fs::path dir = fs::path(TESSEL_SHARED_DIR) / "corpus" / "feeds";
  if (fs::is_directory(dir)) {
    std::vector<fs::path> feeds;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".txt") feeds.push_back(e.path());
    std::sort(feeds.begin(), feeds.end());
    for (const fs::path& p : feeds) {
      const std::string prefix = p.stem().string() + "\thttps://feeds.example/" + p.filename().string() + "\t";
      std::istringstream feed(Slurp(p));
      for (std::string line; std::getline(feed, line);)
        if (!line.empty() && line[0] != '#') text += prefix + line + "\n";
    }
  }
  return text;
}

std::string Encode(const TwtRegistry& reg) {
  auto bytes = fbs::EncodeRegistry(reg);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes.ok() ? bytes.value() : std::string();
}

size_t PendingPosts(const TwtRegistry& reg) {
  size_t n = 0;
  for (const auto& t : reg.Twts()) n += t->AsRecord()->HasPendingMessage() ? 1 : 0;
  return n;
}

class FbsLazy : public ::testing::Test {
 protected:
  void SetUp() override {
    Init();
    fbs::Init();
  }
};

// The text reader leaves messages unread; encoding must read each apart
// (timestamp included) and keep none, and give what the built posts give.
TEST_F(FbsLazy, EncodingATextRegistryKeepsItsPostsUnread) {
  const std::string text = LargeRegistryText();
  auto lazy = ParseRegistryText(text);
  auto eager = ParseRegistryText(text);
  ASSERT_TRUE(lazy.ok() && eager.ok());
  const TwtRegistry& reg = *lazy.value();
  ASSERT_GT(reg.Twts().size(), size_t{10000});
  const size_t pending = PendingPosts(reg);
  ASSERT_EQ(pending, reg.Twts().size());

  BuildElements(*eager.value());
  ASSERT_EQ(PendingPosts(*eager.value()), 0u);
  const std::string want = Encode(*eager.value());
  EXPECT_EQ(Encode(reg), want);
  EXPECT_EQ(PendingPosts(reg), pending);
  // A second encoding reads the messages again, as unread as before.
  EXPECT_EQ(Encode(reg), want);
  EXPECT_EQ(PendingPosts(reg), pending);
}

}  // namespace
}  // namespace tessel
