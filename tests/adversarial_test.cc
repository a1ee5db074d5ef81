// Hostile and careless input: odd registry text through every pair of
// encodings, damaged binary input, and pathological lines. What must hold:
// every post that reads comes out of every pair with the same author, text
// and hash; bad bytes are a clear error (status 1, nothing on standard
// output); nothing crashes, hangs or reads out of bounds.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "codecs.h"
#include "process.h"

namespace tessel {
namespace {

using testing::BinaryCodecs;
using testing::Codec;
using testing::Codecs;
using testing::DecodeText;
using testing::Outcome;
using testing::Slurp;
using testing::TempPath;

// The converter as a process, converting `input` from one format to another.
Outcome Convert(const std::string& from, const std::string& to, const std::string& input) {
  return testing::RunProcess(TESSEL_REGISTRY_BIN, {from, to}, testing::WriteTemp("in", input));
}

// What must survive of each post: author, instant, offset, message and hash.
std::string Posts(const TwtRegistry& reg) {
  std::string s;
  for (const auto& p : reg.Twts()) {
    const Twt* t = p ? p->AsRecord() : nullptr;
    if (!t) continue;
    const auto& a = t->TwterRef();
    const Time when = DateTimeOf(t->Timestamp());
    s += (a ? a->Nick + "|" + a->URI : std::string("|")) + "|" + std::to_string(when.Unix()) + "|" +
         std::to_string(when.Offset()) + "|" + t->LiteralText() + "|" + p->Hash() + "\n";
  }
  return s;
}

std::string PostsOfText(const std::string& text) {
  auto reg = DecodeText(text);
  return reg.ok() ? Posts(*reg.value()) : "error: " + reg.error().Text();
}

// The text read, then encoded and decoded by `a` and by `b` in turn (and by
// the text codec last, with `back_to_text`); the posts of the result.
Result<std::string> Through(const Codec& a, const Codec& b, const std::string& text, bool back_to_text) {
  auto reg = DecodeText(text);
  if (!reg.ok()) return reg.error();
  const Codec txt = Codecs()[0];
  std::vector<const Codec*> chain = {&a, &b};
  if (back_to_text) chain.push_back(&txt);
  for (const Codec* c : chain) {
    auto bytes = c->encode(*reg.value());
    if (!bytes.ok()) return Error(c->name + " encode: " + bytes.error().Text());
    reg = c->decode(bytes.value());
    if (!reg.ok()) return Error(c->name + " decode: " + reg.error().Text());
  }
  return Posts(*reg.value());
}

class Adversarial : public ::testing::Test {
 protected:
  void SetUp() override { testing::InitCodecs(); }

  // Every pair of `codecs` keeps every post of `text` with its hash, also
  // when what it wrote is read from text once more (with `back_to_text`).
  static void ExpectEveryPairKeeps(const std::string& text, size_t posts, bool back_to_text = true,
                                   const std::vector<Codec>& codecs = Codecs()) {
    const std::string want = PostsOfText(text);
    ASSERT_EQ(static_cast<size_t>(std::count(want.begin(), want.end(), '\n')), posts) << want;
    for (const Codec& a : codecs)
      for (const Codec& b : codecs) {
        SCOPED_TRACE(a.name + " -> " + b.name);
        auto got = Through(a, b, text, back_to_text);
        ASSERT_TRUE(got.ok()) << got.error().Text();
        EXPECT_EQ(got.value(), want);
      }
  }
};

std::string Line(const std::string& msg, const std::string& stamp = "2024-05-01T09:30:00Z",
                 const std::string& nick = "alice", const std::string& url = "https://a.example/twtxt.txt") {
  return nick + "\t" + url + "\t" + stamp + "\t" + msg;
}

// Lines a careless or hostile writer produces. Each reads as one post, and
// that post must come out of every pair of encodings unchanged.
TEST_F(Adversarial, OddLinesSurviveEveryPair) {
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"invalid UTF-8 in the message", Line("hi \xff\xfe there \xc3")},
      {"invalid UTF-8 in the nick and URL", Line("hi", "2024-05-01T09:30:00Z", "al\xffice", "https://a.\xff/x")},
      {"truncated rune at the end", Line("hi \xe2\x82")},
      {"encoded surrogates", Line("x\xed\xa0\x80y\xed\xbf\xbfz")},
      {"NUL bytes", Line("hi\0there", "2024-05-01T09:30:00Z", std::string("a\0b", 3), std::string("u\0v", 3))},
      {"carriage return", Line("hi\rthere\r")},
      {"tabs in the message", Line("hi\tthere\t\tyou")},
      {"line and paragraph separators", Line("a\u2028b\u2029c\u2028")},
      {"empty nick and URL", Line("hi", "2024-05-01T09:30:00Z", "", "")},
      {"nick with a digit and an at sign", Line("hi", "2024-05-01T09:30:00Z", "@1x@example.org", "gopher://x")},
      {"backquotes in the columns", Line("hi", "2024-05-01T09:30:00Z", "`x", "`y")},
      {"message that starts with a digit", Line("2024 was great @bob #tag")},
      {"message that starts with a hash", Line("# not a comment @bob")},
      {"empty message", Line("")},
      {"blank message", Line("   ")},
      {"open subject", Line("(")},
      {"open bracket", Line("[")},
      {"open link target", Line("[x](")},
      {"open angle mention", Line("@<")},
      {"open angle tag", Line("#<")},
      {"open code span", Line("`")},
      {"open block code", Line("```abc")},
      {"lone leads", Line("@ ! @@ !! # <")},
      {"open media link", Line("![")},
      {"unclosed title", Line("[a](http://x 'unclosed")},
      {"escape at the end", Line("[a\\")},
      {"escape at the end of a naked link", Line("http://x\\")},
      {"nested brackets", Line("[[[[[[]]]]]]((((()))))")},
      {"empty comment keys", Line("[=] [=v] [k=]")},
      {"subject of an angle tag", Line("(#<x http://y>) rest")},
      {"year 0", Line("hi", "0000-01-01T00:00:00+14:00")},
      {"year 9999", Line("hi", "9999-12-31T23:59:59-14:00")},
      {"nine fraction digits", Line("hi", "2024-01-01T00:00:00.999999999+05:30")},
      {"fields that carry", Line("hi", "2024-99-99T99:99:99Z")},
      {"zero fields that carry back", Line("hi", "2024-00-00T00:00:00Z")},
      {"offset minutes past 59", Line("hi", "2024-01-01T00:00:00-00:99")},
      {"offset of 24 hours", Line("hi", "2024-01-01T00:00:00+24")},
  };
  for (const auto& c : cases) {
    for (const char* end : {"\n", ""}) {
      SCOPED_TRACE(std::string(c.name) + (*end ? "" : ", no final line feed"));
      ExpectEveryPairKeeps("# preamble\n" + c.line + end, 1);
    }
  }
}

// A text timestamp can name offsets up to 99 hours 99 minutes. The "fbs"
// writer keeps only the low 16 bits of an offset, and its reader must find
// the one whole-minute offset they stand for. The timestamp that a binary
// format gives a decoded post must read back as the same instant and offset
// (it was written "+27:00", which reads as 27 minutes, then replaced by the
// ":00", or "-100:39", which reads as 1 hour 39 minutes).
TEST_F(Adversarial, WideOffsetsReadBackFromText) {
  const std::string stamps[] = {
      "2024-01-01T00:00:00+2500", "2024-01-01T00:00:00+2601", "2024-01-01T00:00:00-2559",
      "2024-01-01T00:00:00-4800",
      "2024-01-01T00:00:00+9959", "2024-01-01T00:00:00-9960", "2024-01-01T00:00:00-9999",
  };
  for (const auto& stamp : stamps) {
    SCOPED_TRACE(stamp);
    ExpectEveryPairKeeps(Line("hi", stamp) + "\n", 1);
  }
}

// Fields that carry out of the years 0 to 9999 ("9999-12-31T24:00" is
// 10000-01-01T00:00, month 0 of the year 0 is December of the year -1)
// name an instant that no line writes again, in its offset or in UTC: a
// binary format would keep it, but the timestamp it gave a decoded post
// would not read back. The reader refuses such a line as a bad line, and
// the lines around it come out of every pair unchanged.
TEST_F(Adversarial, InstantsOutsideTheYears0To9999AreBadLines) {
  for (const char* stamp : {"9999-12-31T24:00:00Z", "0000-00-01T00:00:00Z"}) {
    SCOPED_TRACE(stamp);
    ExpectEveryPairKeeps(Line("before") + "\n" + Line("hi", stamp) + "\n" + Line("after") + "\n", 2);
  }
}

// The real feeds, as one registry, through every pair.
TEST_F(Adversarial, RealFeedsSurviveEveryPair) {
  const std::string dir = std::string(TESSEL_SHARED_DIR) + "/corpus/feeds";
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.substr(n.size() - 4) == ".txt") names.push_back(n);
    }
    ::closedir(d);
  }
  if (names.empty()) GTEST_SKIP() << "no corpus at " << dir;
  std::sort(names.begin(), names.end());
  // The sanitizer build runs some twenty times slower: there every eighth
  // line is enough to show a fault.
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kEvery = 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  constexpr size_t kEvery = 8;
#else
  constexpr size_t kEvery = 1;
#endif
#else
  constexpr size_t kEvery = 1;
#endif
  size_t kept = 0;
  std::string registry;
  for (const auto& n : names) {
    const std::string text = Slurp(dir + "/" + n);
    size_t b = 0;
    while (b < text.size()) {
      size_t e = text.find('\n', b);
      if (e == std::string::npos) e = text.size();
      const std::string line = text.substr(b, e - b);
      b = e + 1;
      if (line.empty() || line[0] == '#' || ++kept % kEvery != 0) continue;
      registry += n + "\thttps://feeds.example/" + n + "\t" + line + "\n";
    }
  }
  const std::string want = PostsOfText(registry);
  ASSERT_GT(std::count(want.begin(), want.end(), '\n'), 20000 / kEvery);
  for (const Codec& a : Codecs())
    for (const Codec& b : Codecs()) {
      SCOPED_TRACE(a.name + " -> " + b.name);
      auto got = Through(a, b, registry, true);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_TRUE(got.value() == want) << "posts differ";
    }
}

// A small registry with every element kind, in each binary encoding.
std::string Sample(const Codec& c) {
  const std::string text =
      "# pre = amble\n" +
      Line("(subj) @bob @<carol https://c.example/t.txt> !team #tag #<t https://t.example> "
           "[a](https://l.example \"t\") ![m](https://m.example/p.png) <https://p.example> "
           "https://n.example/x `code` ```block``` [k=v] x\u2028y",
           "2024-05-01T09:30:00.5+05:30") +
      "\n" + Line("plain", "2024-05-02T09:30:00Z", "bob", "https://b.example/twtxt.txt") + "\n";
  auto reg = DecodeText(text);
  auto bytes = c.encode(*reg.value());
  return bytes.ok() ? bytes.value() : std::string();
}

// Every prefix and every single-bit flip of a valid datum decodes or fails
// cleanly; what decodes also encodes. (Under ASan this is where an
// out-of-bounds read shows.)
TEST_F(Adversarial, DamagedBinaryInputNeverCrashes) {
  for (const Codec& c : BinaryCodecs()) {
    SCOPED_TRACE(c.name);
    const std::string good = Sample(c);
    ASSERT_FALSE(good.empty());
    std::vector<std::string> inputs;
    for (size_t n = 0; n < good.size(); ++n) inputs.push_back(good.substr(0, n));
    for (size_t i = 0; i < good.size(); ++i)
      for (int bit = 0; bit < 8; ++bit) {
        std::string d = good;
        d[i] = static_cast<char>(d[i] ^ (1 << bit));
        inputs.push_back(std::move(d));
      }
    for (const auto& in : inputs) {
      auto reg = c.decode(in);
      if (!reg.ok()) {
        EXPECT_FALSE(reg.error().Text().empty());
        continue;
      }
      for (const Codec& out : Codecs()) (void)out.encode(*reg.value());
    }
  }
}

// The converter on damaged input: status 1, a message, nothing on stdout.
TEST_F(Adversarial, ConverterRefusesTruncatedInput) {
  for (const Codec& c : BinaryCodecs()) {
    SCOPED_TRACE(c.name);
    const std::string good = Sample(c);
    // Cuts inside the data: a length or a string ends early.
    for (size_t n : {size_t{1}, good.size() / 3, good.size() / 2, good.size() - 1}) {
      SCOPED_TRACE(n);
      auto in = c.decode(good.substr(0, n));
      if (in.ok()) continue;  // a cut that still is a valid (smaller) datum
      const Outcome o = Convert(c.name, "txt", good.substr(0, n));
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_NE(o.err, "");
    }
  }
}

// One line that repeats an opening character a million times: the reader
// must neither recurse on it nor go quadratic (a quadratic reader does not
// finish within the test's time).
TEST_F(Adversarial, PathologicalLinesConvert) {
  const std::string leads[] = {"@", "(", "[", "`", "#", "<", "!", "![", "[x](", "@<", "#<", "\\", "[a](b '", ")"};
  for (const auto& lead : leads) {
    SCOPED_TRACE(lead);
    std::string msg;
    while (msg.size() < 1000000) msg += lead;
    const std::string text = Line("(" + msg) + "\n";
    auto reg = DecodeText(text);
    ASSERT_TRUE(reg.ok());
    ASSERT_EQ(reg.value()->Twts().size(), 1u);
    EXPECT_EQ(reg.value()->Twts()[0]->AsRecord()->LiteralText(), "(" + msg);
    for (const Codec& c : BinaryCodecs()) {
      auto bytes = c.encode(*reg.value());
      ASSERT_TRUE(bytes.ok()) << c.name;
      auto back = c.decode(bytes.value());
      ASSERT_TRUE(back.ok()) << c.name;
      EXPECT_EQ(back.value()->Twts()[0]->AsRecord()->LiteralText(), "(" + msg) << c.name;
    }
  }
}

// A binary registry may hold strings that the registry text has no way to
// write: a tab in a nick or URI, a line feed in a message or a preamble
// comment, a preamble comment that does not begin with "#", a nick that
// begins with "#". The text writer puts them out as they are, so the text
// reads back as other posts: posts are lost, split, turned into comments,
// and a crafted nick ("x\tu\t2024-...\tforged\n...") adds posts nobody
// wrote. Converting such a registry to "txt" must either fail cleanly
// (status 1, nothing on stdout) or write text that reads back as the same
// posts and preamble.
TEST_F(Adversarial, TextWriterRefusesWhatTheTextCannotHold) {
  const Time when = Time::FromUnix(1714555800, 0);
  const auto post = [&](const std::string& nick, const std::string& uri, const std::string& text) {
    types::Twter a;
    a.Nick = nick;
    a.URI = uri;
    return NewTwt(a, NewDateTime(when, ""), {NewText(text)});
  };
  struct Case {
    const char* name;
    Ref<Twt> post;
    std::string comment;
  };
  const Case cases[] = {
      {"tab in the nick", post("a\tb", "https://a.example", "hi"), ""},
      {"forged post in the nick", post("x\thttps://x\t2024-01-01T00:00:00Z\tforged\nalice", "https://a.example", "hi"),
       ""},
      {"line feed in the URI", post("a", "https://a.example\nb", "hi"), ""},
      {"line feed in the message", post("a", "https://a.example", "one\ntwo"), ""},
      {"nick that begins with a hash", post("#a", "https://a.example", "hi"), ""},
      {"preamble comment without a hash", post("a", "https://a.example", "hi"), "no hash"},
      {"preamble comment of two lines", post("a", "https://a.example", "hi"), "# two\nlines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Comments pre;
    if (!c.comment.empty()) pre.push_back(NewComment(c.comment));
    auto reg = NewTwtRegistry({}, types::Twts{c.post}, pre);
    for (const Codec& codec : BinaryCodecs()) {
      SCOPED_TRACE(codec.name);
      auto bytes = codec.encode(*reg);
      ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
      const Outcome o = Convert(codec.name, "txt", bytes.value());
      if (o.status != 0) {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err, "");
        continue;
      }
      auto back = DecodeText(o.out);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(Posts(*back.value()), Posts(*reg)) << o.out;
      std::string want_pre, got_pre;
      for (const auto& cm : pre) want_pre += cm->Text() + "|";
      for (const auto& cm : back.value()->Preamble()) got_pre += cm->Text() + "|";
      EXPECT_EQ(got_pre, want_pre) << o.out;
    }
  }
}

// A reader that closes the pipe before the converter writes: a write error
// (status 1, a message), not death by SIGPIPE.
TEST_F(Adversarial, ClosedPipeIsAWriteError) {
  const std::string in_file = TempPath("pipe_in"), err_file = TempPath("pipe_err");
  std::ofstream(in_file, std::ios::binary) << Line("hi") << "\n";
  for (const Codec& c : Codecs()) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads
    const int in_fd = ::open(in_file.c_str(), O_RDONLY);
    const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    posix_spawnattr_t attr;  // the child starts with SIGPIPE's default action
    posix_spawnattr_init(&attr);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipe_only);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string bin = TESSEL_REGISTRY_BIN, a = "txt", b = c.name;
    char* argv[] = {bin.data(), a.data(), b.data(), nullptr};
    pid_t pid = 0;
    int st = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, &attr, argv, environ), 0);
    ::waitpid(pid, &st, 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    ::close(in_fd);
    ::close(err_fd);
    ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(Slurp(err_file), "");
  }
}

#ifdef TESSEL_HAVE_PB
// The ends of the 64-bit microsecond count of a "pb" timestamp decode, and
// what decodes encodes again to the same count (the earliest one was
// refused as out of range).
TEST_F(Adversarial, ExtremeProtobufTimestampsEncodeAgain) {
  // TwtRegistry{twts: Twt{created: DateTime{timestamp: <varint>}}}
  const auto registry = [](const std::string& varint) {
    const std::string dt = "\x08" + varint;
    const std::string twt = "\x12" + std::string(1, static_cast<char>(dt.size())) + dt;
    return "\x1a" + std::string(1, static_cast<char>(twt.size())) + twt;
  };
  const std::string cases[] = {
      std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 10),  // -2^63
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 9),       // 2^63 - 1
      std::string("\x81\x80\x80\x80\x80\x80\x80\x80\x80\x01", 10),  // -2^63 + 1
  };
  for (const auto& varint : cases) {
    const std::string in = registry(varint);
    SCOPED_TRACE(::testing::PrintToString(in));
    auto reg = pb::DecodeRegistry(in);
    ASSERT_TRUE(reg.ok()) << reg.error().Text();
    auto out = pb::EncodeRegistry(*reg.value());
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_NE(out.value().find("\x08" + varint), std::string::npos) << "the count changed";
  }
}
#endif

}  // namespace
}  // namespace tessel
