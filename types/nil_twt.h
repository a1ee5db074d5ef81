// The shared empty post. Its class is visible so that the snapshot
// serialiser can register it by type; use NilTwt() for the instance.
#pragma once

#include "types/twt.h"

namespace tessel::types {

// Answers everything without state; it has neither a JSON nor a snapshot
// form (the interface's defaults refuse with "not implemented").
class nilTwt final : public Twt {
 public:
  Ref<Twt> Clone() const override { return NilTwt(); }
  Time Created() const override { return Time::Now(); }
  void ExpandMentions(const FmtOpts*, const FeedLookup*) override {}
  void Format(FormatSink&, char) const override {}
  std::string FormatText(TwtTextFormat, const FmtOpts*) const override { return {}; }
  std::string Hash(const std::vector<HashOption>&) override { return {}; }
  bool IsZero() const override { return true; }
  LinkList Links() const override { return {}; }
  MentionList Mentions() const override { return {}; }
  Ref<types::Subject> Subject() override { return nullptr; }
  TagList Tags() const override { return {}; }
  types::Twter Twter() const override { return {}; }
  std::string String() const override { return {}; }
  std::string Text() const override { return {}; }
  std::string FormatTwt() const override { return {}; }
};

}  // namespace tessel::types
