// For every codec: splitting the work into ranges for several threads
// changes nothing. The bytes written, the model read (down to which posts
// share an author record) and the error given are those of one pass on the
// calling thread, whatever the ranges, the threads, and whether the
// encoder releases the posts it has written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codec_splits.h"
#include "test_doubles.h"
#include "types/nil_twt.h"

namespace tessel {
namespace {

using testing::Encoded;
using testing::Outcome;
using testing::Source;
using testing::Split;
using testing::WithSplit;

class CodecRanges : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitCodecs(); }
};

// The releasing encoder gives the bytes, or the error, of the one that
// keeps the posts; afterwards every post is gone and the authors and
// preamble are as they were (after an error some posts may be left).
void ExpectReleasingChangesNothing(const tessel::Codec& codec, const Source& src, const std::string& want) {
  std::vector<Split> splits = testing::Splits();
  splits.insert(splits.begin(), testing::kOnePass);
  for (const Split& s : splits) {
    SCOPED_TRACE(std::string("released, ") + s.name);
    const auto reg = src.make();
    ASSERT_TRUE(reg);
    const size_t posts = reg->Twts().size();
    const auto twters = reg->Twters();
    const auto preamble = reg->Preamble();
    StringWriter out;
    Error e;
    WithSplit(s, [&](CodecOptions o) {
      o.release = true;
      e = codec.encode(*reg, out, o);
    });
    if (e) {
      EXPECT_EQ("error: " + e.Text(), want);
      continue;
    }
    EXPECT_EQ(testing::Difference(out.out, want), "");
    EXPECT_EQ(reg->Twts().size(), posts);
    // The text writer is free to keep them; the binary encoders hand each
    // post back once it is encoded.
    if (codec.name != "txt") {
      EXPECT_EQ(std::count(reg->Twts().begin(), reg->Twts().end(), nullptr), static_cast<long>(posts))
          << "posts left after release";
    }
    EXPECT_EQ(reg->Twters(), twters);
    EXPECT_EQ(reg->Preamble(), preamble);
  }
}

TEST_F(CodecRanges, SameBytesAndModelForEverySplit) {
  for (const Source& src : testing::Sources()) {
    const auto reg = src.make();
    ASSERT_TRUE(reg) << src.name;
    for (const auto& codec : testing::Codecs()) {
      SCOPED_TRACE(codec.name + ": " + src.name);
      const tessel::Codec& row = *codec.row;
      std::string want;
      WithSplit(testing::kOnePass, [&](const CodecOptions& o) { want = Encoded(row, *reg, o); });
      ASSERT_FALSE(want.starts_with("error: ")) << want;
      for (const Split& s : testing::Splits()) {
        SCOPED_TRACE(std::string("encoded, ") + s.name);
        WithSplit(s, [&](const CodecOptions& o) { EXPECT_EQ(testing::Difference(Encoded(row, *reg, o), want), ""); });
      }
      ExpectReleasingChangesNothing(row, src, want);

      std::string model;
      WithSplit(testing::kOnePass, [&](const CodecOptions& o) { model = Outcome(row.decode(want, o)); });
      ASSERT_FALSE(model.starts_with("error: ")) << model;
      EXPECT_EQ(model.find("foreign post"), std::string::npos);
      for (const Split& s : testing::Splits()) {
        SCOPED_TRACE(std::string("decoded, ") + s.name);
        WithSplit(s, [&](const CodecOptions& o) { EXPECT_EQ(testing::Difference(Outcome(row.decode(want, o)), model), ""); });
      }
      // The stream reader, which a pipe goes through, reads the same.
      StringReader in(want);
      EXPECT_EQ(testing::Difference(Outcome(row.read(in, {})), model), "");
    }
  }
}

// A post that is not the library's record (or none at all), a text that is
// not UTF-8, an instant out of range, a line feed where the text cannot
// carry one: whichever of them a codec refuses, it refuses with the same
// error for every split and when releasing, and a codec that takes them
// writes the same bytes for every split.
TEST_F(CodecRanges, SameErrorForEverySplit) {
  const std::string bad = "no \xff";
  const auto far = NewDateTime(Time::FromUnix(INT64_MAX / 1000, 0, Zone{"", 0}), "far");
  using Change = std::function<void(tesselRegistry&)>;
  const auto post = [](size_t i, Ref<types::Twt> p) -> Change {
    return [=](tesselRegistry& r) { r.ReleasableTwts()[i] = p; };
  };
  const auto text = [](size_t i, ElemRef e) -> Change {
    return [=](tesselRegistry& r) {
      r.ReleasableTwts()[i] = NewTwt(testing::Author("ok", "https://ok.example/t"),
                                      testing::Stamp(1600000000000 + static_cast<int64_t>(i), 0), {NewText("a "), e});
    };
  };
  const auto author = [](size_t i, std::string nick, std::string uri) -> Change {
    return [=](tesselRegistry& r) {
      r.ReleasableTwts()[i] =
          NewTwt(testing::Author(nick, uri), testing::Stamp(1600000000000 + static_cast<int64_t>(i), 0), {NewText("m")});
    };
  };
  const auto when = [](size_t i, Ref<DateTime> t) -> Change {
    return [=](tesselRegistry& r) { r.ReleasableTwts()[i] = NewTwt(testing::Author("ok", "u"), t, {NewText("m")}); };
  };
  const struct {
    const char* name;
    std::vector<Change> changes;
    Comments preamble;
    std::vector<std::pair<std::string, std::string>> twters;
  } cases[] = {
      {"an absent first post", {post(0, nullptr)}, {}, {}},
      {"absent posts mid-range and last", {post(57, nullptr), post(119, nullptr)}, {}, {}},
      {"foreign posts", {post(43, MakeRef<testing::ForeignTwt>()), post(51, MakeRef<testing::ForeignTwt>())}, {}, {}},
      {"a foreign post after an absent one", {post(90, MakeRef<testing::ForeignTwt>()), post(20, nullptr)}, {}, {}},
      {"two texts not UTF-8", {text(7, NewText(bad)), text(33, NewTag(bad, ""))}, {}, {}},
      {"an instant out of range before a bad text", {text(41, NewText(bad)), when(40, far)}, {}, {}},
      {"a bad author late", {text(46, NewText(bad)), author(44, bad, "u")}, {}, {}},
      {"a bad twter before every post", {text(2, NewText(bad))}, {}, {{"ok", "u"}, {bad, "u"}}},
      {"a bad preamble comment", {text(0, NewText(bad))}, Comments{NewComment("# ok"), NewComment(bad)}, {}},
      {"a line feed in a message", {text(13, NewText("x\ny")), text(70, NewText("\n"))}, {}, {}},
      {"a tab in a nick and a URI", {author(8, "a\tb", "u"), author(9, "n", "u\tv")}, {}, {}},
      {"a nick that begins a comment", {author(18, "#x", "u")}, {}, {}},
      {"a line feed in a preamble comment", {}, Comments{NewComment("# a\n# b")}, {}},
      {"a comment line inside a message", {text(12, NewComment("# c"))}, {}, {}},
  };
  const auto bob = testing::Author("bob", "https://b.example/twtxt.txt");
  for (const auto& c : cases) {
    const auto make = [&]() -> Ref<tesselRegistry> {
      std::vector<Ref<Twt>> posts;
      for (int i = 0; i < 120; ++i)
        posts.push_back(NewTwt(bob, testing::Stamp(1600000000000 + i, 0), {NewText("post " + std::to_string(i))}));
      Comments pre = c.preamble;
      auto reg = testing::MakeRegistry(c.twters, std::move(posts), std::move(pre));
      for (const Change& change : c.changes) change(*reg);
      return reg;
    };
    const Source src{c.name, make};
    const auto reg = make();
    for (const auto& codec : testing::Codecs()) {
      SCOPED_TRACE(codec.name + ": " + c.name);
      const tessel::Codec& row = *codec.row;
      std::string want;
      WithSplit(testing::kOnePass, [&](const CodecOptions& o) { want = Encoded(row, *reg, o); });
      for (const Split& s : testing::Splits()) {
        SCOPED_TRACE(s.name);
        WithSplit(s, [&](const CodecOptions& o) { EXPECT_EQ(Encoded(row, *reg, o), want); });
      }
      ExpectReleasingChangesNothing(row, src, want);
    }
  }
}

// A failed write stops the rest: the encoder returns the writer's error
// and what got out is the start of the bytes it would have written.
// Every writer encodes the library's own post records only: a post of
// another implementation, or an absent one, is refused with the one error
// that names the format and the first such post, wherever it stands,
// however the posts are split and whether or not the registry is given up,
// and the writer sees no bytes.
TEST_F(CodecRanges, EveryWriterRefusesAPostNotItsOwn) {
  struct Counting final : Writer {
    size_t writes = 0, bytes = 0;
    WriteResult Write(std::string_view data) override {
      ++writes;
      bytes += data.size();
      return {static_cast<int64_t>(data.size()), {}};
    }
  };
  // Enough posts that each codec's own choice splits them too.
  const auto plain = testing::CodecFixtures()[2].registry;
  types::Twts own;
  while (own.size() < 5000)
    for (const auto& p : plain->Twts()) own.push_back(p);
  const size_t last = own.size() - 1, middle = own.size() / 2;
  const Ref<types::Twt> foreign = types::NilTwt();
  const struct {
    const char* name;
    std::vector<std::pair<size_t, Ref<types::Twt>>> bad;
    size_t named;
  } cases[] = {
      {"another implementation's post first", {{0, foreign}}, 0},
      {"another implementation's post in the middle", {{middle, foreign}}, middle},
      {"another implementation's post last", {{last, foreign}}, last},
      {"an absent post first", {{0, nullptr}}, 0},
      {"an absent post in the middle", {{middle, nullptr}}, middle},
      {"an absent post last", {{last, nullptr}}, last},
      {"absent before foreign", {{middle, nullptr}, {last, foreign}}, middle},
      {"foreign before absent", {{1, foreign}, {middle, nullptr}}, 1},
  };
  const Split splits[] = {
      {"one thread, the codec's own ranges", 1, 0, 0},
      {"4 threads, the codec's own ranges", 4, 0, 0},
      {"4 threads, small ranges", 4, 7, 1000},
      {"one thread, small ranges", 1, 100, 4096},
  };
  for (const auto& codec : testing::Codecs()) {
    const tessel::Codec& row = *codec.row;
    for (const auto& c : cases) {
      for (const Split& s : splits) {
        for (const bool release : {false, true}) {
          SCOPED_TRACE(codec.name + ": " + c.name + ", " + s.name + (release ? ", released" : ""));
          types::Twts posts = own;
          for (const auto& [at, post] : c.bad) posts[at] = post;
          auto reg = NewTwtRegistry(plain->Twters(), std::move(posts), plain->Preamble());
          const std::string want = ForeignPostError(codec.name, c.named).Text();
          WithSplit(s, [&](CodecOptions o) {
            o.release = release;
            Counting w;
            const Error e = row.encode(*reg, w, o);
            EXPECT_EQ(e.Text(), want);
            EXPECT_EQ(w.writes, 0u);
            EXPECT_EQ(w.bytes, 0u);
          });
        }
      }
    }
  }
}

TEST_F(CodecRanges, FailedWriteStopsTheRest) {
  const Source src = testing::FromModel("mixed posts", testing::MixedRegistry(300));
  for (const auto& codec : testing::Codecs()) {
    SCOPED_TRACE(codec.name);
    const tessel::Codec& row = *codec.row;
    const std::string full = Encoded(row, *src.make());
    ASSERT_FALSE(full.starts_with("error: ")) << full;
    for (const bool release : {false, true})
      for (const Split& s : {testing::kOnePass, testing::Splits()[1], testing::Splits()[4]})
        for (const size_t limit : {size_t{0}, size_t{100}, full.size() / 2, full.size() - 1}) {
          SCOPED_TRACE(std::string(s.name) + (release ? ", released" : "") + ", limit " + std::to_string(limit));
          auto reg = src.make();
          testing::LimitedWriter w(limit);
          Error e;
          WithSplit(s, [&](CodecOptions o) {
            o.release = release;
            e = row.encode(*reg, w, o);
          });
          EXPECT_EQ(e.Text(), "disk full");
          ASSERT_LE(w.out.size(), full.size());
          EXPECT_TRUE(w.out == full.substr(0, w.out.size())) << "what got out is not the start of the bytes";
        }
  }
}

// The decoders tell of the input they are done with: stretches inside the
// input, each byte once, together one run up to the input's end (from its
// first byte for the codecs that read everything in order), in more than
// one stretch for a large input read in the codec's own ranges, and
// nothing told is read again: overwriting each stretch as it is told, on
// one thread, changes nothing.
TEST_F(CodecRanges, DecodersTellOfEachByteOnce) {
  const auto reg = testing::ReadRegistryText(testing::ManyExamplePosts(3500));
  ASSERT_TRUE(reg);
  struct Case {
    const char* name;
    Split split;
    bool overwrite;
  };
  const Case cases[] = {
      {"the codec's own ranges, one thread", {"", 1, 0, 0}, true},
      {"small ranges, one thread", {"", 1, 7, 1000}, true},
      {"one range, one thread", {"", 1, SIZE_MAX, SIZE_MAX}, true},
      {"the codec's own ranges, 4 threads", {"", 4, 0, 0}, false},
      {"small ranges, 4 threads", {"", 4, 7, 1000}, false},
  };
  for (const auto& codec : testing::Codecs()) {
    const tessel::Codec& row = *codec.row;
    const std::string bytes = Encoded(row, *reg);
    ASSERT_GT(bytes.size(), size_t{3} << 20) << codec.name;  // large enough to be read in several steps
    // Where the told run begins: the text and pb read every byte in order;
    // fbs keeps its root and vectors below the posts, avro its header.
    const bool from_start = codec.name == "txt" || codec.name == "pb";
    // Where it ends: the end of the input, but for avro the end of the
    // posts array (what follows it, the twters and the preamble, is what
    // the same registry without posts has after its one-byte empty array).
    size_t end = bytes.size(), slack = 0;
    if (codec.name == "avro") {
      const std::string rest = Encoded(row, *NewTwtRegistry(reg->Twters(), {}, reg->Preamble()));
      end -= rest.size() - 1;
      slack = 1;  // the array's closing count may be told or not
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(codec.name + ": " + c.name);
      // Aligned, so that a codec may read it in place.
      std::unique_ptr<uint64_t[]> store(new uint64_t[(bytes.size() + 7) / 8]);
      char* data = reinterpret_cast<char*>(store.get());
      std::memcpy(data, bytes.data(), bytes.size());
      std::mutex mu;
      std::vector<std::pair<size_t, size_t>> told;
      bool outside = false;
      Result<Ref<TwtRegistry>> got = Error("not run");
      WithSplit(c.split, [&](CodecOptions o) {
        o.consumed = [&](std::string_view s) {
          std::lock_guard<std::mutex> lock(mu);
          if (s.data() < data || s.data() + s.size() > data + bytes.size()) {
            outside = true;
            return;
          }
          told.emplace_back(static_cast<size_t>(s.data() - data), s.size());
          if (c.overwrite) std::memset(data + (s.data() - data), 0xa5, s.size());
        };
        got = row.decode(std::string_view(data, bytes.size()), o);
      });
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_FALSE(outside) << "a stretch outside the input";
      EXPECT_TRUE(Encoded(row, *got.value()) == bytes) << "the model differs";
      ASSERT_FALSE(told.empty());
      std::sort(told.begin(), told.end());
      if (from_start) {
        EXPECT_EQ(told.front().first, 0u);
      }
      size_t covered = told.front().first;
      for (const auto& [at, size] : told) {
        EXPECT_EQ(at, covered) << (at < covered ? "told twice" : "a gap");
        EXPECT_GT(size, 0u);
        covered = std::max(covered, at + size);
      }
      EXPECT_LE(covered, end);
      EXPECT_GE(covered + slack, end) << "the end is not told of";
      // On one thread the ranges finish in order, so a reader that tells as
      // it goes tells more than once; on several, how the finished ranges
      // line up is a matter of timing.
      if (c.split.posts == 0 && c.split.threads == 1) {
        EXPECT_GT(told.size(), 2u) << "told only at the end";
      }
    }
  }
}

}  // namespace
}  // namespace tessel
