// Posts whose messages are still unread: the encoder reads each one apart
// and leaves it unread, and gives the bytes an eager build gives; the
// decoder keeps each message packed, and what it builds from the packed
// bytes is what it built at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tessel/ast.h"
#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "twt-fbs/helper.h"
#include "types/io.h"
#include "tests/corpus.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

using testing::Slurp;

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
      // Year 2024 becomes another leap year, so that copies differ and
      // every day stays a day of its year.
      std::string r = row;
      if (const size_t at = r.find("\t2024-"); at != std::string::npos)
        r.replace(at + 1, 4, std::to_string(2028 + 4 * (copy % 18)));
      text += r + "\n";
    }
  return text + testing::CorpusRegistryText();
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
  // Nearly all: a line whose message holds a tab is read at once.
  const size_t pending = PendingPosts(reg);
  ASSERT_GT(pending, reg.Twts().size() * 9 / 10);

  BuildElements(*eager.value());
  ASSERT_EQ(PendingPosts(*eager.value()), 0u);
  const std::string want = Encode(*eager.value());
  EXPECT_TRUE(Encode(reg) == want);
  EXPECT_EQ(PendingPosts(reg), pending);
  // A second encoding reads the messages again, as unread as before.
  EXPECT_TRUE(Encode(reg) == want);
  EXPECT_EQ(PendingPosts(reg), pending);
}

// Empty when equal, else both texts around where they first differ (the
// texts are too long to print whole).
std::string Difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t from = at < 80 ? 0 : at - 80;
  return "at byte " + std::to_string(at) + ":\n got: " + got.substr(from, 160) + "\nwant: " + want.substr(from, 160);
}

std::string WrittenText(const TwtRegistry& reg) {
  StringWriter w;
  EXPECT_FALSE(reg.WriteTo(w).err);
  return w.out;
}

// What a post's message makes besides its elements: its attributes and
// its subject.
std::string DumpDerived(Twt& post) {
  std::string out = "attrs";
  for (const auto& a : post.Attrs()) out += " " + testing::DumpElem(a);
  return out + " subject " + testing::DumpElem(post.SubjectElem());
}

// The eager sources are the codec fixtures and a text registry whose posts
// are built; decoded, every post with elements is pending until asked, its
// message read apart equals its built one, and everything read from the
// decoded registry equals the source.
TEST_F(FbsLazy, DecodedPostsBuildTheElementsTheSourceHas) {
  std::vector<testing::RegistryFixture> cases = testing::CodecFixtures();
  // The encoding keeps instants, not the timestamps' literals (a fraction
  // or "+00:00" of a corpus feed comes back as whole seconds and "Z"): the
  // source is the text that one trip through the encoding writes, read
  // again from text and built.
  auto first = ParseRegistryText(LargeRegistryText());
  ASSERT_TRUE(first.ok());
  auto trip = fbs::DecodeRegistry(Encode(*first.value()));
  ASSERT_TRUE(trip.ok());
  auto text = ParseRegistryText(WrittenText(*trip.value()));
  ASSERT_TRUE(text.ok());
  BuildElements(*text.value());
  cases.push_back({"large text registry", text.value()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TwtRegistry& source = *c.registry;
    const std::string bytes = Encode(source);
    // The input is gone before any element is built.
    auto input = std::make_unique<std::string>(bytes);
    auto decoded = fbs::DecodeRegistry(*input);
    input.reset();
    ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
    const TwtRegistry& reg = *decoded.value();
    ASSERT_EQ(reg.Twts().size(), source.Twts().size());
    size_t withElems = 0;
    for (const auto& t : source.Twts()) withElems += t->AsRecord()->Elems().empty() ? 0 : 1;
    EXPECT_EQ(PendingPosts(reg), withElems);

    // Writers read the messages apart and keep none.
    EXPECT_TRUE(Encode(reg) == bytes);
    EXPECT_EQ(Difference(WrittenText(reg), WrittenText(source)), "");
    EXPECT_EQ(PendingPosts(reg), withElems);
    for (size_t i = 0; i < reg.Twts().size(); ++i) {
      const Twt& post = *reg.Twts()[i]->AsRecord();
      Ref<Twt> scratch;
      const Twt& once = post.MessageOnce(scratch);
      const auto& want = source.Twts()[i]->AsRecord()->Elems();
      ASSERT_EQ(once.Elems().size(), want.size()) << "post " << i;
      for (size_t k = 0; k < want.size(); ++k)
        EXPECT_EQ(testing::DumpElem(once.Elems()[k]), testing::DumpElem(want[k])) << "post " << i;
    }
    EXPECT_EQ(PendingPosts(reg), withElems);

    // Built in place, every post answers as its source does.
    EXPECT_EQ(Difference(testing::DumpRegistry(reg), testing::DumpRegistry(source)), "");
    EXPECT_EQ(PendingPosts(reg), 0u);
    for (size_t i = 0; i < reg.Twts().size(); ++i)
      EXPECT_EQ(DumpDerived(*reg.Twts()[i]->AsRecord()), DumpDerived(*source.Twts()[i]->AsRecord()))
          << "post " << i;
  }
}

}  // namespace
}  // namespace tessel
