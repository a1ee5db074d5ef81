// Apache Avro for Python (Debian's python3-avro) as a peer of the "avro"
// codec: it decodes every datum we write with our schema text, and a datum
// laid out as standard writers lay arrays out converts to the expected
// registry text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "codec_fixtures.h"
#include "tessel/tessel.h"
#include "twt-avro/helper.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// Debian's interpreter, where python3-avro lives (a python3 earlier on the
// PATH may be another installation).
constexpr const char* kPython = "/usr/bin/python3";

// Asks the interpreter itself by importing the module with its output discarded. The status is 0
// only if the shell could start the interpreter and the import succeeded, so a missing interpreter
// and a missing module both count as no peer.
bool HavePeer() {
  const std::string probe = std::string(kPython) + " -c 'import avro.io' >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

// Reads in binary mode so that the bytes arrive unchanged. A file that can't be opened yields an
// empty string, not an error, so it shows up only in what the caller does with the result.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The stream is flushed and closed on return, so a process
// started afterwards finds the whole content. A failed write isn't reported here.
void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs `cmd` and returns its standard output; `ok` tells whether it exited
// with status 0.
std::string RunCommand(const std::string& cmd, bool& ok) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // Null means that no shell could be started. A command the shell can't find shows up in the exit
  // status from pclose instead.
  if (!p) {
    ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe has been read to its end before this wait; a child still blocked on a full pipe would
  // never exit. Death by a signal also gives a nonzero status and so clears `ok`.
  ok = pclose(p) == 0;
  return out;
}

// The lines the peer script prints for a registry record.
std::string PeerDump(const avro::Registry& r) {
  // The text must equal the script's output byte for byte: preamble, then twters, then each twt
  // followed by its items, indented by two spaces. Fields are joined with "|" and not escaped.
  std::string out;
  for (const auto& c : r.Preamble) out += "preamble " + c.CommentText + "|" + c.Key + "|" + c.Value + "\n";
  for (const auto& t : r.Twters) out += "twter " + t.Nick + "|" + t.URI + "\n";
  for (const auto& t : r.Twts) {
    out += "twt " + t.Nick + "|" + t.URI + "|" + std::to_string(t.Created) + "|" + t.CreatedZone + "|" +
           std::to_string(t.CreatedOffset) + "\n";
    for (const auto& item : t.Msg) {
      std::string line;
      // The index is the alternative's position in the item variant, so reordering the
      // alternatives means changing these cases, the std::get calls and the labels together.
      switch (item.index()) {
        case 0:
          line = "null";
          break;
        case 1:
          line = "string{" + std::get<1>(item) + "}";
          break;
        case 2:
          line = "linesep{}";
          break;
        case 3: {
          const auto& c = std::get<3>(item);
          line = "comment{" + c.CommentText + "|" + c.Key + "|" + c.Value + "}";
          break;
        }
        case 4: {
          const auto& m = std::get<4>(item);
          line = "mention{" + m.Name + "|" + m.Domain + "|" + m.Target + "}";
          break;
        }
        case 5: {
          const auto& m = std::get<5>(item);
          line = "bangmention{" + m.Name + "|" + m.Target + "}";
          break;
        }
        case 6: {
          const auto& h = std::get<6>(item);
          line = "hashtag{" + h.Tag + "|" + h.Target + "}";
          break;
        }
        case 7: {
          const auto& s = std::get<7>(item);
          line = "subject{" + s.SubjectText + "|" + s.Tag + "|" + s.Target + "}";
          break;
        }
        case 8: {
          const auto& l = std::get<8>(item);
          line = "link{" + std::to_string(l.LinkType) + "|" + l.Text + "|" + l.Target + "|" + l.Title + "}";
          break;
        }
        case 9: {
          const auto& c = std::get<9>(item);
          line = "code{" + c.CodeText + "|" + std::to_string(c.Codetype) + "}";
          break;
        }
      }
      out += "  " + line + "\n";
    }
  }
  return out;
}

// Skips a test when the peer is absent; otherwise it prepares a directory in the build tree and
// writes our schema text there, which the peer is given for both reading and writing.
class AvroPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HavePeer()) GTEST_SKIP() << "python3-avro is not installed";
    avro::Init();
    dir_ = fs::path(TESSEL_BINARY_DIR) / "avro_peer";
    fs::create_directories(dir_);
    schema_ = dir_ / "registry.avsc";
    WriteFile(schema_, avro::Registry::Schema().Text());
  }

  // The start of a command line; callers append the mode, "dump" or "write", then the schema path
  // and the datum path.
  std::string Script() const { return std::string(kPython) + " " + TESSEL_SOURCE_DIR + "/tests/avro_peer.py"; }

  fs::path dir_, schema_;
};

// Fixtures with many posts and a long message, so that arrays span blocks.
std::vector<testing::RegistryFixture> PeerFixtures() {
  auto fixtures = testing::CodecFixtures();
  std::vector<std::pair<std::string, std::string>> authors;
  std::vector<Ref<Twt>> posts;
  for (int i = 0; i < 230; ++i) {
    authors.push_back({"n" + std::to_string(i), "https://" + std::to_string(i) + ".example/"});
    std::vector<ElemRef> elems;
    // Post 7 gets 130 pairs of tag and text, 260 elements in all; every other post gets 3 pairs, 6
    // elements.
    for (int k = 0; k < (i == 7 ? 130 : 3); ++k) {
      elems.push_back(NewTag("t" + std::to_string(k), ""));
      elems.push_back(NewText(" "));
    }
    // `authors.back()` is the entry pushed in this round, so post i belongs to author i and each
    // author has one post.
    posts.push_back(NewTwt(testing::Author(authors.back().first, authors.back().second),
                           testing::Stamp(1000LL * i, 60 * i), std::move(elems)));
  }
  fixtures.push_back({"many blocks", testing::MakeRegistry(authors, posts, {})});
  return fixtures;
}

// The same bytes are decoded twice, by the peer and by our own Unmarshal, and the two results are
// compared as text.
TEST_F(AvroPeer, DecodesEveryDatumWeWrite) {
  for (const auto& fx : PeerFixtures()) {
    SCOPED_TRACE(fx.name);
    auto bytes = avro::EncodeRegistry(*fx.registry);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    const fs::path datum = dir_ / "ours.avro";
    WriteFile(datum, bytes.value());
    avro::Registry rec;
    ASSERT_TRUE(rec.Unmarshal(bytes.value()).ok());

    bool ok = false;
    const std::string got = RunCommand(Script() + " dump " + schema_.string() + " " + datum.string(), ok);
    ASSERT_TRUE(ok) << "the peer could not decode the datum";
    EXPECT_EQ(got, PeerDump(rec));
  }
}

// The peer sees a mention's bare nick and its domain in their own fields.
TEST_F(AvroPeer, SeesMentionNicksAndDomainsApart) {
  StringReader in("\nalice\thttps://alice.example/twtxt.txt\t2024-05-01T09:30:00Z\thi @bob@example.com\n");
  auto reg = ParseRegistry(in);
  ASSERT_TRUE(reg.ok());
  auto bytes = avro::EncodeRegistry(*reg.value());
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  const fs::path datum = dir_ / "mention.avro";
  WriteFile(datum, bytes.value());
  bool ok = false;
  const std::string got = RunCommand(Script() + " dump " + schema_.string() + " " + datum.string(), ok);
  ASSERT_TRUE(ok) << "the peer could not decode the datum";
  // 09:30:00Z on that day is 1714555800 seconds after the epoch, printed in milliseconds. The
  // empty field after it is the zone, 0 the offset, and the mention's target is empty.
  EXPECT_EQ(got,
            "twter alice|https://alice.example/twtxt.txt\n"
            "twt alice|https://alice.example/twtxt.txt|1714555800000||0\n"
            "  string{hi }\n"
            "  mention{bob|example.com|}\n");
}

// The opposite direction: the peer writes the datum and our decoder reads it, first in process and
// then through the converter.
TEST_F(AvroPeer, StandardLayoutConvertsToTheRegistryText) {
  const fs::path datum = dir_ / "theirs.avro";
  bool ok = false;
  RunCommand(Script() + " write " + schema_.string() + " " + datum.string(), ok);
  ASSERT_TRUE(ok) << "the peer could not write its datum";

  // Bob's two posts are one second apart, since 09:43:23-05:30 is 15:13:23Z. The line break inside
  // his first post is U+2028, which keeps the post on one line of the file.
  const std::string want =
      "# a registry\n"
      "# nick = reg\n"
      "\n"
      "alice\thttps://alice.example/twtxt.txt\t2024-05-01T09:30:00+02:00\tHello World\n"
      "bob\thttps://bob.example/tw.txt\t2020-11-13T15:13:22Z\t(#topic) hi @<alice "
      "https://alice.example/twtxt.txt> !carol\u2028#tag ![cat](https://img.example/cat.png \"Cat\") `x := 1`\n"
      "bob\thttps://bob.example/tw.txt\t2020-11-13T09:43:23-05:30\t[lang=en]with an attribute for @bob@example.com\n";

  auto reg = avro::DecodeRegistry(ReadFile(datum));
  ASSERT_TRUE(reg.ok()) << reg.error().Text();
  StringWriter w;
  ASSERT_FALSE(reg.value()->WriteTo(w).err);
  EXPECT_EQ(w.out, want);
  // Three posts but two authors, as bob wrote two of them.
  EXPECT_EQ(reg.value()->Twters().size(), 2u);

  // The converter, as a process, gives the same text.
  const fs::path out = dir_ / "theirs.txt";
  const std::string cmd =
      std::string(TESSEL_REGISTRY_BIN) + " avro txt < " + datum.string() + " > " + out.string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(out), want);
}

}  // namespace
}  // namespace tessel
