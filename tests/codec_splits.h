// What the codec-wide suites share: the ways a call may be split (threads
// and range sizes), the outcome of a call as one comparable string, and the
// registries every codec is driven with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "codec_fixtures.h"
#include "codecs.h"
#include "corpus.h"
#include "tessel/tessel.h"
#include "threads_env.h"
#include "types/io.h"

namespace tessel::testing {

// One way to run a call: the threads it may use and the size of its ranges
// (posts or bytes, whichever the codec splits). The library default is set
// to the same number of threads, so that a codec that takes its threads
// from the default splits too.
struct Split {
  const char* name;
  unsigned threads;
  size_t posts;
  size_t bytes;

  CodecOptions Options() const {
    CodecOptions o;
    o.threads = threads;
    o.postsPerRange = posts;
    o.bytesPerRange = bytes;
    return o;
  }
  // TESSEL_THREADS for this split (null: the machine's).
  std::optional<std::string> Env() const {
    if (threads == 0) return std::nullopt;
    return std::to_string(threads);
  }
};

// Runs `body` with the library default set as `split` asks.
template <typename F>
void WithSplit(const Split& split, F&& body) {
  const auto env = split.Env();
  ThreadsEnv scope(env ? env->c_str() : nullptr);
  body(split.Options());
}

// The one pass every other split is measured against.
inline constexpr Split kOnePass = {"one range on the calling thread", 1, SIZE_MAX, SIZE_MAX};

// Ranges of one post or byte (every boundary a range boundary), of a few,
// of many, and the codec's own choice; on one thread and on several.
inline const std::vector<Split>& Splits() {
  static const std::vector<Split> splits = {
      {"ranges of 1, one thread", 1, 1, 1},
      {"ranges of 1, 8 threads", 8, 1, 1},
      {"ranges of 2 posts or 5 bytes, 3 threads", 3, 2, 5},
      {"ranges of 3 posts or 64 bytes, 8 threads", 8, 3, 64},
      {"ranges of 7 posts or 1000 bytes, 4 threads", 4, 7, 1000},
      {"ranges of 100 posts or 64 KiB, 8 threads", 8, 100, 65536},
      {"one range, 2 threads", 2, SIZE_MAX, SIZE_MAX},
      {"the codec's own ranges, one thread", 1, 0, 0},
      {"the codec's own ranges, 5 threads", 5, 0, 0},
      {"the codec's own ranges and threads", 0, 0, 0},
  };
  return splits;
}

// Which posts and twters share an author record: each record numbered by
// its first appearance, posts first, then the twters list.
inline std::string Sharing(const TwtRegistry& reg) {
  std::map<const types::Twter*, size_t> ids;
  std::string out;
  const auto id = [&](const types::Twter* t) {
    out += std::to_string(ids.emplace(t, ids.size()).first->second) + " ";
  };
  for (const auto& p : reg.Twts()) {
    const Twt* t = p ? p->AsRecord() : nullptr;
    id(t ? t->TwterRef().get() : nullptr);
  }
  out += "| ";
  for (const auto& t : reg.Twters()) id(t.get());
  return out;
}

// What a decoder made of some bytes: the error, or the model (every
// element built, hashes included) and its sharing of author records.
inline std::string Outcome(const Result<Ref<TwtRegistry>>& reg) {
  if (!reg.ok()) return "error: " + reg.error().Text();
  return DumpRegistry(*reg.value()) + Sharing(*reg.value());
}

// The error, or the bytes `codec` writes for `reg` in one pass.
inline std::string Encoded(const tessel::Codec& codec, const TwtRegistry& reg, CodecOptions options = kOnePass.Options()) {
  auto bytes = EncodeToString(codec, reg, options);
  return bytes.ok() ? bytes.value() : "error: " + bytes.error().Text();
}

// The same as Outcome, cheaper: the model as the bytes the codec writes
// for it, so that no element is built.
inline std::string QuickOutcome(const tessel::Codec& codec, const Result<Ref<TwtRegistry>>& reg) {
  if (!reg.ok()) return "error: " + reg.error().Text();
  ThreadsEnv one("1");
  return Encoded(codec, *reg.value()) + Sharing(*reg.value());
}

inline std::string WrittenText(const TwtRegistry& reg) {
  StringWriter w;
  const WriteResult r = reg.WriteTo(w);
  if (r.err) w.out += "\n[write error: " + r.err.Text() + "]";
  return w.out;
}

// Empty when equal, else both around where they first differ (for texts
// too long to print whole).
inline std::string Difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t from = at < 80 ? 0 : at - 80;
  return "at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " / " + std::to_string(want.size()) +
         ":\n got: " + got.substr(from, 160) + "\nwant: " + want.substr(from, 160);
}

inline Ref<tesselRegistry> ReadRegistryText(const std::string& text) {
  StringReader in(text);
  auto reg = ParseRegistry(in);
  EXPECT_TRUE(reg.ok()) << reg.error().Text();
  return reg.ok() ? reg.value() : nullptr;
}

// A registry of its own over the posts, authors and preamble of `reg`, for
// an encoder to release the posts of.
inline Ref<tesselRegistry> OverTheSame(const TwtRegistry& reg) {
  return NewTwtRegistry(reg.Twters(), reg.Twts(), reg.Preamble());
}

inline std::string ExampleRegistryText() {
  return Slurp(std::filesystem::path(TESSEL_SOURCE_DIR) / "examples" / "registry.txt");
}

// The example registry's posts `copies` times under `authors` nicks that
// take turns, so that every range meets authors earlier ranges met.
inline std::string ManyExamplePosts(size_t copies, size_t authors = 37) {
  std::vector<std::string> rows;
  std::istringstream lines(ExampleRegistryText());
  for (std::string line; std::getline(lines, line);)
    if (const size_t tab = line.find('\t'); !line.empty() && line[0] != '#' && tab != std::string::npos)
      rows.push_back(line.substr(tab));  // all but the nick
  std::string text = "# many posts\n\n";
  size_t i = 0;
  for (size_t c = 0; c < copies; ++c)
    for (const std::string& row : rows) text += "n" + std::to_string(i++ % authors) + row + "\n";
  return text;
}

// The corpus feeds as one registry whose feeds' lines take turns; empty
// when there is no corpus.
inline std::string InterleavedCorpusText() {
  const auto rows = CorpusRegistryRows();
  if (rows.empty()) return "";
  std::string text = "# the corpus feeds\n\n";
  for (size_t i = 0, left = 1; left != 0; ++i) {
    left = 0;
    for (const auto& feed : rows)
      if (i < feed.size()) text += feed[i], ++left;
  }
  return text;
}

// A registry source: a fresh registry each call, the same one every time
// (an encoder that releases posts empties the one it is given).
struct Source {
  std::string name;
  std::function<Ref<tesselRegistry>()> make;
};

inline Source FromText(std::string name, std::string text) {
  auto shared = std::make_shared<std::string>(std::move(text));
  return {std::move(name), [shared] { return ReadRegistryText(*shared); }};
}

inline Source FromModel(std::string name, Ref<tesselRegistry> reg) {
  return {std::move(name), [reg] { return OverTheSame(*reg); }};
}

// Posts of a few bytes and then of kilobytes, and authors enough to fill
// many ranges before the first post: a writer that sizes its output from
// its first ranges must still grow it.
inline Ref<tesselRegistry> SkewedRegistry(size_t twters, size_t small, size_t large) {
  std::vector<Ref<types::Twter>> list;
  for (size_t i = 0; i < twters; ++i) {
    auto t = MakeRef<types::Twter>();
    t->Nick = "n" + std::to_string(i);
    t->URI = "https://" + std::to_string(i) + ".example/twtxt.txt";
    list.push_back(t);
  }
  auto author = MakeRef<types::Twter>();
  author->Nick = "alice";
  author->URI = "https://a.example/twtxt.txt";
  types::Twts twts;
  for (size_t i = 0; i < small + large; ++i) {
    const std::string text = i < small ? "#" + std::to_string(i) : std::string(3000 + i, 'x');
    twts.push_back(NewTwtShared(author, Stamp(1600000000000 + static_cast<int64_t>(i), 0), {NewText(text)}));
  }
  return NewTwtRegistry(std::move(list), std::move(twts), Comments{NewComment("# large")});
}

// Posts whose strings leave every length residue, by authors that take
// turns, with element kinds that first turn up late (far from the first
// ranges), and timestamps of several offsets.
inline Ref<tesselRegistry> MixedRegistry(size_t posts) {
  std::vector<Ref<Twt>> out;
  for (size_t i = 0; i < posts; ++i) {
    const int64_t ms = 1605280402000 + static_cast<int64_t>(i) * 1001;
    const int32_t offset = (i % 3 == 0) ? 0 : (i % 3 == 1 ? 3600 : -19800);
    std::vector<ElemRef> elems = {NewText(std::string(i * 7 % 13 + 1, 'x'))};
    if (i % 3 == 0) elems.push_back(NewMention("bob" + std::string(i % 4, 'b'), "https://bob.example/tw.txt"));
    if (i % 4 == 1) elems.push_back(LineSeparator());
    if (i >= 90 && i % 11 == 0) elems.push_back(NewCode("block " + std::to_string(i), CodeBlock));
    if (i >= 120 && i % 13 == 0) {
      auto titled = NewLink("alt", "https://t.example/" + std::to_string(i), LinkMedia);
      titled->SetTitle("\"a title\"");
      elems.push_back(titled);
    }
    if (i >= 150 && i % 17 == 0) elems.push_back(NewCommentValue("", "lang", "en"));
    if (i == 170) elems.insert(elems.begin(), NewSubjectTag("abcdefg", "https://tags.example/abcdefg"));
    if (i % 9 == 4) elems.push_back(NewTag("t" + std::to_string(i), ""));
    const auto who = Author("n" + std::to_string(i % 7), "https://f" + std::to_string(i % 5) + ".example/twtxt.txt");
    out.push_back(NewTwt(who, Stamp(ms, offset), std::move(elems)));
  }
  return MakeRegistry({{"n1", "https://f1.example/twtxt.txt"}}, std::move(out),
                      Comments{NewComment("# mixed"), NewCommentValue("# k = v", "k", "v")});
}

// A few hundred posts of every element kind, built in memory.
inline Ref<tesselRegistry> ManyFixturePosts() {
  const auto fixtures = CodecFixtures();
  const auto& every = fixtures.back().registry;
  const auto& plain = fixtures[2].registry;
  types::Twts posts;
  for (int i = 0; i < 100; ++i) {
    for (const auto& p : plain->Twts()) posts.push_back(p->Clone());
    if (i % 10 == 0)
      for (const auto& p : every->Twts()) posts.push_back(p->Clone());
  }
  return NewTwtRegistry(every->Twters(), std::move(posts), every->Preamble());
}

// The registries the split suites run every codec over.
inline std::vector<Source> Sources() {
  std::vector<Source> out;
  for (auto& fx : CodecFixtures()) out.push_back(FromModel(fx.name, fx.registry));
  out.push_back(FromText("examples/registry.txt", ExampleRegistryText()));
  out.push_back(FromText("the example posts 53 times", ManyExamplePosts(53)));
  out.push_back(FromModel("mixed posts", MixedRegistry(240)));
  out.push_back(FromModel("every element kind, many times", ManyFixturePosts()));
  out.push_back(FromModel("large posts after small ones", SkewedRegistry(0, 3000, 300)));
  out.push_back(FromModel("authors before the posts", SkewedRegistry(5000, 200, 200)));
  out.push_back(FromModel("authors only", SkewedRegistry(3000, 0, 0)));
  if (std::string corpus = InterleavedCorpusText(); !corpus.empty())
    out.push_back(FromText("the corpus feeds", std::move(corpus)));
  return out;
}

}  // namespace tessel::testing
