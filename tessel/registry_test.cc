#include "tessel/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tessel {
namespace {

// A writer that accepts a fixed number of bytes and then fails.
class LimitedWriter : public Writer {
 public:
  explicit LimitedWriter(size_t limit) : limit_(limit) {}
  WriteResult Write(std::string_view data) override {
    const size_t room = limit_ - out.size();
    if (data.size() <= room) {
      out.append(data);
      return {static_cast<int64_t>(data.size()), {}};
    }
    out.append(data.substr(0, room));
    return {static_cast<int64_t>(room), Error("disk full")};
  }
  std::string out;

 private:
  size_t limit_;
};

// A post of some other implementation: the writers skip it.
class ForeignTwt : public types::Twt {
 public:
  Ref<types::Twt> Clone() const override { return nullptr; }
  Time Created() const override { return {}; }
  void ExpandMentions(const types::FmtOpts*, const types::FeedLookup*) override {}
  void Format(FormatSink&, char) const override {}
  std::string FormatText(types::TwtTextFormat, const types::FmtOpts*) const override { return {}; }
  std::string Hash(const std::vector<types::HashOption>&) override { return {}; }
  bool IsZero() const override { return true; }
  types::LinkList Links() const override { return {}; }
  types::MentionList Mentions() const override { return {}; }
  Ref<types::Subject> Subject() override { return nullptr; }
  types::TagList Tags() const override { return {}; }
  types::Twter Twter() const override { return {}; }
  std::string String() const override { return "foreign"; }
  std::string Text() const override { return "foreign"; }
  std::string FormatTwt() const override { return "foreign"; }
};

Ref<types::Twter> Author(const char* nick, const char* uri) {
  auto t = MakeRef<types::Twter>();
  t->Nick = nick;
  t->URI = uri;
  return t;
}

Ref<Twt> Post(Ref<types::Twter> who, const char* stamp, std::vector<ElemRef> elems) {
  return NewTwtShared(std::move(who), NewDateTime(Time(), stamp), std::move(elems));
}

TEST(Registry, WriteTo) {
  auto bob = Author("bob", "https://b.example/twtxt.txt");
  const struct {
    const char* name;
    Ref<tesselRegistry> reg;
    std::string want;
  } cases[] = {
      {"empty", NewTwtRegistry({}, {}, {}), "\n"},
      {"preamble only", NewTwtRegistry({bob}, {}, {NewComment("# one"), NewComment("# two")}),
       "# one\n# two\n\n"},
      {"posts in list order",
       NewTwtRegistry({bob},
                      {Post(bob, "2024-01-02T00:00:00Z", {NewText("hi "), NewMention("al", "")}),
                       Post(bob, "2024-01-01T00:00:00Z", {NewText("a"), LineSeparator(), NewText("b")})},
                      {NewComment("# r")}),
       "# r\n\nbob\thttps://b.example/twtxt.txt\t2024-01-02T00:00:00Z\thi @al\n"
       "bob\thttps://b.example/twtxt.txt\t2024-01-01T00:00:00Z\ta\u2028b\n"},
      {"no author, no timestamp",
       NewTwtRegistry({}, {MakeRef<Twt>(nullptr), Post(nullptr, "x", {NewText("y")})}, {}), "\n\t\t\t\n\t\tx\ty\n"},
      {"foreign posts skipped", NewTwtRegistry({}, {MakeRef<ForeignTwt>(), Post(bob, "t", {NewText("z")})}, {}),
       "\nbob\thttps://b.example/twtxt.txt\tt\tz\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriter w;
    const WriteResult r = c.reg->WriteTo(w);
    EXPECT_TRUE(r.err.ok());
    EXPECT_EQ(w.out, c.want);
    EXPECT_EQ(r.n, static_cast<int64_t>(c.want.size()));
  }
}

TEST(Registry, WriteErrorsStopAndCount) {
  auto bob = Author("bob", "u");
  types::Twts posts;
  for (int i = 0; i < 3; ++i) posts.push_back(Post(bob, "t", {NewText("m")}));
  auto reg = NewTwtRegistry({bob}, posts, {NewComment("# p")});
  const std::string full = [&] {
    StringWriter w;
    reg->WriteTo(w);
    return w.out;
  }();
  for (size_t limit : {size_t{0}, size_t{2}, size_t{5}, full.size() - 1}) {
    SCOPED_TRACE(limit);
    LimitedWriter w(limit);
    const WriteResult r = reg->WriteTo(w);
    EXPECT_EQ(r.err.Text(), "disk full");
    EXPECT_EQ(r.n, static_cast<int64_t>(limit));
    EXPECT_EQ(w.out, full.substr(0, limit));
  }
}

TEST(Registry, LargeOutputComesInBlocks) {
  // Writes of a big registry are batched, and nothing is lost at block edges.
  class CountingWriter : public StringWriter {
   public:
    WriteResult Write(std::string_view d) override {
      ++calls;
      return StringWriter::Write(d);
    }
    int calls = 0;
  } w;
  auto bob = Author("bob", "https://b.example/twtxt.txt");
  types::Twts posts;
  const int n = 50000;
  for (int i = 0; i < n; ++i) posts.push_back(Post(bob, "2024-01-01T00:00:00Z", {NewText(std::to_string(i))}));
  auto reg = NewTwtRegistry({bob}, posts, {});
  const WriteResult r = reg->WriteTo(w);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.n, static_cast<int64_t>(w.out.size()));
  EXPECT_LT(w.calls, 10);
  EXPECT_EQ(std::count(w.out.begin(), w.out.end(), '\n'), n + 1);
  EXPECT_NE(w.out.find("\t49999\n"), std::string::npos);
}

TEST(File, WriteTo) {
  auto bob = Author("bob", "https://b.example/twtxt.txt");
  tesselFile f(bob, {}, {Post(bob, "2024-01-01T00:00:00Z", {NewText("hi")}), MakeRef<ForeignTwt>()},
               {NewCommentValue("# nick = bob", "nick", "bob")}, nullptr);
  StringWriter w;
  const WriteResult r = f.WriteTo(w);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(w.out, "# nick = bob\n\n2024-01-01T00:00:00Z\thi\n");
  EXPECT_EQ(r.n, static_cast<int64_t>(w.out.size()));

  LimitedWriter lw(3);
  EXPECT_EQ(f.WriteTo(lw).err.Text(), "disk full");
}

}  // namespace
}  // namespace tessel
