// Stand-ins that tests hand to the library: a post of another
// implementation, and a writer that fails after a number of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/io.h"
#include "types/twt.h"

namespace tessel::testing {

// A post that is not the library's own record: by "f" of "g", at 60 s past
// the epoch, with no message. Every writer refuses it.
class ForeignTwt final : public types::Twt {
 public:
  Ref<types::Twt> Clone() const override { return nullptr; }
  Time Created() const override { return Time::FromUnix(60, 0); }
  void ExpandMentions(const types::FmtOpts*, const types::FeedLookup*) override {}
  void Format(FormatSink&, char) const override {}
  std::string FormatText(types::TwtTextFormat, const types::FmtOpts*) const override { return {}; }
  std::string Hash(const std::vector<types::HashOption>&) override { return {}; }
  bool IsZero() const override { return false; }
  types::LinkList Links() const override { return {}; }
  types::MentionList Mentions() const override { return {}; }
  Ref<types::Subject> Subject() override { return nullptr; }
  types::TagList Tags() const override { return {}; }
  types::Twter Twter() const override {
    types::Twter t;
    t.Nick = "f";
    t.URI = "g";
    return t;
  }
  std::string String() const override { return "foreign"; }
  std::string Text() const override { return "foreign"; }
  std::string FormatTwt() const override { return "foreign"; }
};

// A writer that takes `limit` bytes and then fails with "disk full";
// `out` holds what it took.
class LimitedWriter final : public Writer {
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

}  // namespace tessel::testing
