// The registry encoder of the "pb" codec. It measures each entry (and
// checks its strings) and writes its wire bytes straight from the model,
// without building the messages: the bytes protobuf's serialiser gives for
// the messages that FromTessel fills, which the tests and the fuzz target
// compare.
#include "twt-pb/encoder.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tessel/ordered_join.h"
#include "tessel/parallel.h"
#include "twt-pb/helper.h"
#include "twt-pb/ranges.h"
#include "twt-pb/wire.h"
#include "types/utf8.h"

namespace tessel::pb {
namespace {

// Wire sizes computed from the model. They read the strings' lengths only,
// not their bytes, so that measuring a large registry stays cheap.
class Sizer {
 public:
  static size_t Str(const std::string& s) { return s.empty() ? 0 : 1 + VarintSize(s.size()) + s.size(); }

  size_t Comment(const tessel::Comment* c) {
    if (!c) return 0;
    return Str(c->Text()) + Str(c->KeyRef()) +
           Str(c->Value());
  }

  size_t Twter(const types::Twter* t) {
    if (!t) return 0;
    return Str(t->Nick) + Str(t->URI);
  }

  // The writer refuses an instant out of range; it is measured as 0.
  size_t DateTime(const Time& when, int64_t* us) {
    if (!UnixMicros(when, us)) *us = 0;
    return VarintField(*us) + VarintField(when.Offset()) + Str(when.ZoneName());
  }

  static bool HasCase(const tessel::Elem& e) {
    switch (e.Kind()) {
      case ElemKind::LineSeparator:
      case ElemKind::Link:
      case ElemKind::Subject:
      case ElemKind::Code:
      case ElemKind::BangMention:
      case ElemKind::Mention:
      case ElemKind::Comment:
      case ElemKind::Tag:
      case ElemKind::Text:
        return true;
    }
    return false;
  }

  // The body of the case message of an element.
  size_t Case(const tessel::Elem& e) {
    switch (e.Kind()) {
      case ElemKind::LineSeparator:
        return 0;
      case ElemKind::Link: {
        const auto& l = static_cast<const tessel::Link&>(e);
        return VarintField(l.LinkType()) + Str(l.TextRef()) +
               Str(l.TargetRef()) + Str(l.Title());
      }
      case ElemKind::Subject: {
        const auto& s = static_cast<const tessel::Subject&>(e);
        if (const auto& tag = s.TagElem()) return MessageField(Tag(*tag));
        return Str(s.SubjectText());
      }
      case ElemKind::Code: {
        const auto& c = static_cast<const tessel::Code&>(e);
        return VarintField(c.CodeType()) + Str(c.Text());
      }
      case ElemKind::BangMention:
      case ElemKind::Mention: {
        const auto& m = static_cast<const MentionBase&>(e);
        return Str(keepName(m)) + Str(m.Target());
      }
      case ElemKind::Comment:
        return Comment(static_cast<const tessel::Comment*>(&e));
      case ElemKind::Tag:
        return Tag(static_cast<const tessel::Tag&>(e));
      case ElemKind::Text:
        return Str(static_cast<const tessel::Text&>(e).Lit());
    }
    return 0;
  }

  size_t Tag(const tessel::Tag& t) {
    return Str(t.TextRef()) + Str(t.TargetRef());
  }

  // The written names of a post's mentions, kept in the order Case measured
  // them for the writer to take in that order: finding one may mean
  // building it.
  void NewPost() {
    names_.clear();
    built_ = 0;
    next_ = 0;
  }
  const std::string& NextName() { return *names_[next_++]; }

 private:
  const std::string& keepName(const MentionBase& m) {
    if (built_ == spare_.size()) spare_.emplace_back();
    const std::string& name = m.WrittenName(spare_[built_]);
    if (&name == &spare_[built_]) ++built_;
    names_.push_back(&name);
    return name;
  }

  std::vector<const std::string*> names_;
  std::deque<std::string> spare_;  // names built, which stay where they are as it grows
  size_t built_ = 0, next_ = 0;
};

constexpr size_t kNoCase = SIZE_MAX;

// Writes the wire form of the model into a buffer that the sizes above
// have made large enough. It writes what protobuf's serialiser writes for
// the messages that FromTessel and fromTwt fill (the tests and the fuzz
// target compare the two), without building those messages. It checks each
// string as it copies it, while its bytes are in cache, and records the
// first one that is not UTF-8 (the runtime would only log it and write it
// anyway), as it does an instant out of range.
class WireWriter {
 public:
  explicit WireWriter(uint8_t* p) : p_(p) {}
  uint8_t* pos() const { return p_; }

  // Names the entry that is written next, for the problem text.
  void Entry(const char* list, size_t index) {
    list_ = list;
    index_ = index;
  }
  // The first entry written that cannot be encoded: "pb: cannot encode
  // twts[3]: Text.text is not valid UTF-8", a post that is not the
  // library's own; no error when there is none.
  Error Problem() const {
    if (foreign_) return ForeignPostError("pb", problem_index_);
    if (!problem_) return Error();
    return Error("pb: cannot encode " + std::string(problem_list_) + "[" + std::to_string(problem_index_) +
                 "]: " + problem_);
  }
  // The entry named last is a post that is not the library's own record
  // (or none): it is measured and written as an empty message, and the
  // encode fails.
  void Foreign() {
    if (problem_) return;
    Fail("not the library's own post");
    foreign_ = true;
  }

  // Goes on writing at `p`, where the buffer has moved to.
  void MoveTo(uint8_t* p) { p_ = p; }

  void Head(uint8_t tag, size_t body) {
    *p_++ = tag;
    p_ = WriteVarint(body, p_);
  }
  void Str(uint8_t tag, const std::string& s, const char* field) {
    if (s.empty()) return;
    Head(tag, s.size());
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
    if (!problem_ && !utf8::Valid(s)) Fail(field);
  }
  void Int(uint8_t tag, int64_t v) {
    if (!v) return;
    *p_++ = tag;
    p_ = WriteVarint(static_cast<uint64_t>(v), p_);
  }

  void Comment(const tessel::Comment* c) {
    if (!c) return;
    Str(0x0a, c->Text(), "Comment.comment is not valid UTF-8");
    Str(0x12, c->KeyRef(), "Comment.key is not valid UTF-8");
    Str(0x1a, c->Value(), "Comment.value is not valid UTF-8");
  }
  void Twter(const types::Twter* t) {
    if (!t) return;
    Str(0x0a, t->Nick, "Twter.nick is not valid UTF-8");
    Str(0x12, t->URI, "Twter.uri is not valid UTF-8");
  }

  // A Twt body: author of `t`, timestamp and message (`elems`) of `msg`,
  // the post its message is read from (Twt::MessageOnce); `case_sizes`
  // holds the body size of each element's case message, or kNoCase for an
  // element written as an Elem without a case.
  void Twt(const tessel::Twt& t, const tessel::Twt& msg, const std::vector<ElemRef>& elems, Sizer& sizer,
           const std::vector<size_t>& case_sizes) {
    const types::Twter* author = t.TwterRef().get();
    Head(0x0a, sizer.Twter(author));
    Twter(author);
    const Time& when = Created(msg);
    int64_t us;
    Head(0x12, sizer.DateTime(when, &us));
    if (!problem_ && !UnixMicros(when, &us)) Fail("DateTime.timestamp is out of range");
    Int(0x08, us);
    Int(0x10, when.Offset());
    Str(0x1a, when.ZoneName(), "DateTime.zone is not valid UTF-8");
    for (size_t i = 0; i < elems.size(); ++i) {
      if (case_sizes[i] == kNoCase) {
        Head(0x1a, 0);
        continue;
      }
      Head(0x1a, MessageField(case_sizes[i]));
      Elem(*elems[i], case_sizes[i], sizer);
    }
  }

  // An Elem body: the tag of its case (field numbers 1 to 9 follow the
  // alphabetical order of the case names) and the case message.
  void Elem(const tessel::Elem& e, size_t body, Sizer& sizer) {
    switch (e.Kind()) {
      case ElemKind::BangMention:
      case ElemKind::Mention: {
        const auto& m = static_cast<const MentionBase&>(e);
        Head(e.Kind() == ElemKind::BangMention ? 0x0a : 0x32, body);
        Str(0x0a, sizer.NextName(), "Mention.name is not valid UTF-8");
        Str(0x12, m.Target(), "Mention.target is not valid UTF-8");
        return;
      }
      case ElemKind::Code: {
        const auto& c = static_cast<const tessel::Code&>(e);
        Head(0x12, body);
        Int(0x08, c.CodeType());
        Str(0x12, c.Text(), "Code.code is not valid UTF-8");
        return;
      }
      case ElemKind::Comment:
        Head(0x1a, body);
        Comment(static_cast<const tessel::Comment*>(&e));
        return;
      case ElemKind::LineSeparator:
        Head(0x22, 0);
        return;
      case ElemKind::Link: {
        const auto& l = static_cast<const tessel::Link&>(e);
        Head(0x2a, body);
        Int(0x08, l.LinkType());
        Str(0x12, l.TextRef(), "Link.alt is not valid UTF-8");
        Str(0x1a, l.TargetRef(), "Link.target is not valid UTF-8");
        Str(0x22, l.Title(), "Link.title is not valid UTF-8");
        return;
      }
      case ElemKind::Subject: {
        const auto& s = static_cast<const tessel::Subject&>(e);
        Head(0x3a, body);
        if (const auto& tag = s.TagElem()) {
          Head(0x12, sizer.Tag(*tag));
          Tag(*tag);
        } else {
          Str(0x0a, s.SubjectText(), "Subject.subject is not valid UTF-8");
        }
        return;
      }
      case ElemKind::Tag:
        Head(0x42, body);
        Tag(static_cast<const tessel::Tag&>(e));
        return;
      case ElemKind::Text:
        Head(0x4a, body);
        Str(0x0a, static_cast<const tessel::Text&>(e).Lit(), "Text.text is not valid UTF-8");
        return;
    }
  }

  void Tag(const tessel::Tag& t) {
    Str(0x0a, t.TextRef(), "Tag.tag is not valid UTF-8");
    Str(0x12, t.TargetRef(), "Tag.target is not valid UTF-8");
  }

 private:
  void Fail(const char* what) {
    problem_ = what;
    problem_list_ = list_;
    problem_index_ = index_;
  }

  uint8_t* p_;
  const char* list_ = "";
  size_t index_ = 0;
  const char* problem_ = nullptr;
  bool foreign_ = false;
  const char* problem_list_ = "";
  size_t problem_index_ = 0;
};

}  // namespace

EncodeEntries::Outcome EncodeEntries::Write(size_t from, size_t to, RangeBytes& out,
                                            const std::atomic<size_t>& total) const {
  Outcome result;
  Sizer sizer;
  WireWriter w(out.data());
  bool measuring = false;
  // Reserves and then writes one entry of `body` bytes under `tag`.
  auto entry = [&](uint8_t tag, size_t body, auto&& write) {
    const size_t n = MessageField(body);
    if (!measuring && total.load(std::memory_order_relaxed) + out.size() + n > INT32_MAX) {
      measuring = true;
      out.Release();
    }
    if (measuring) {
      out.Grow(n);
      return;
    }
    if (!out.Reserve(n)) {
      result.no_memory = true;
      measuring = true;
      out.Release();
      out.Grow(n);
      return;
    }
    uint8_t* at = out.data() + out.size();
    w.MoveTo(at);
    w.Head(tag, body);
    write();
    if (w.pos() != at + n) result.mismatch = true;
    out.Grow(n);
  };
  std::vector<size_t> case_sizes;
  Ref<tessel::Twt> scratch;
  const size_t twters_from = preamble_.size(), twts_from = twters_from + twters_.size();
  size_t before_posts = out.size();
  for (size_t i = from; i < to && !result.mismatch; ++i) {
    if (i == twts_from) before_posts = out.size();
    if (i < twters_from) {
      const tessel::Comment* c = preamble_[i].get();
      w.Entry("preamble", i);
      entry(kTagPreamble, sizer.Comment(c), [&] { w.Comment(c); });
      continue;
    }
    if (i < twters_from + twters_.size()) {
      const types::Twter* t = twters_[i - twters_from].get();
      w.Entry("twters", i - twters_from);
      entry(kTagTwters, sizer.Twter(t), [&] { w.Twter(t); });
      continue;
    }
    const auto& post = twts_[i - twts_from];
    const tessel::Twt* t = post ? post->AsRecord() : nullptr;
    w.Entry("twts", i - twts_from);
    if (!t) {
      w.Foreign();
      entry(kTagTwts, 0, [] {});
      if (release_) (*release_)[i - twts_from].reset();
      continue;
    }
    // The timestamp too is the message post's: a post read from text
    // makes its own only on first need.
    const tessel::Twt& msg = t->MessageOnce(scratch);
    const auto& elems = msg.Elems();
    case_sizes.resize(elems.size());
    sizer.NewPost();
    int64_t us;
    size_t body = MessageField(sizer.Twter(t->TwterRef().get())) + MessageField(sizer.DateTime(Created(msg), &us));
    for (size_t j = 0; j < elems.size(); ++j) {
      const tessel::Elem* e = elems[j].get();
      case_sizes[j] = e && Sizer::HasCase(*e) ? sizer.Case(*e) : kNoCase;
      body += MessageField(case_sizes[j] == kNoCase ? 0 : MessageField(case_sizes[j]));
    }
    entry(kTagTwts, body, [&] { w.Twt(*t, msg, elems, sizer, case_sizes); });
    scratch = nullptr;
    if (release_) (*release_)[i - twts_from].reset();
  }
  if (to > twts_from) result.post_bytes = out.size() - before_posts;
  result.problem = w.Problem();
  return result;
}

namespace {

Result<std::string> EncodeEntriesOf(const EncodeEntries& entries, size_t posts_from, size_t grain, unsigned threads) {
  Init();
  threads = parallel::ThreadsOr(threads);
  const parallel::Pieces ranges = parallel::Split(entries.size(), grain, threads);

  // Each range writes its bytes on its own; `done` sums those of the ranges
  // finished, for the ranges that start later to see the limit coming.
  std::vector<EncodeEntries::Outcome> outcomes(ranges.count);
  std::vector<size_t> sizes(ranges.count);
  std::atomic<size_t> done{0};
  JoinedOutput output(ranges, posts_from);
  // A window of several ranges per thread: a thread that is held up (by
  // the system, or by a range of large posts) must not stop the others
  // for want of a buffer. A buffer holds about one range.
  parallel::OrderedJoin<RangeBytes> join(ranges.count, 8 * threads + 4);
  join.Run(
      threads,
      [&](size_t i, RangeBytes& bytes) {
        bytes.Clear();
        outcomes[i] = entries.Write(ranges.Begin(i), ranges.End(i), bytes, done);
        sizes[i] = bytes.size();
        done.fetch_add(sizes[i], std::memory_order_relaxed);
      },
      [&](size_t i, RangeBytes& bytes) {
        const auto& o = outcomes[i];
        const bool clean = !o.mismatch && !o.no_memory && !o.problem && !bytes.Measured();
        output.Append(i, bytes, o.post_bytes, clean);
        return true;  // the sizes of all ranges are wanted, for the error
      });
  size_t total = 0;
  for (size_t s : sizes) total += s;
  if (total > INT32_MAX)
    return Error("pb: cannot encode a registry of " + std::to_string(total) + " bytes: the limit is 2 GiB");
  const Error mismatch("pb: internal error: the registry's encoded size changed while it was written");
  for (const auto& o : outcomes)
    if (o.mismatch) return mismatch;
  for (const auto& o : outcomes)
    if (o.problem) return o.problem;
  for (const auto& o : outcomes)
    if (o.no_memory) return Error("pb: cannot encode a registry of " + std::to_string(total) + " bytes: out of memory");
  if (output.NoMemory())
    return Error("pb: cannot encode a registry of " + std::to_string(total) + " bytes: out of memory");
  std::string out = output.Take();
  if (out.size() != total) return mismatch;
  return out;
}

}  // namespace

Result<std::string> Encode(const TwtRegistry& registry, types::Twts* release, const CodecOptions& options) {
  return EncodeEntriesOf(EncodeEntries(registry, release), registry.Preamble().size() + registry.Twters().size(),
                         options.postsPerRange ? options.postsPerRange : kEncodeGrain, options.threads);
}

Result<std::string> EncodeRegistry(const TwtRegistry& registry) { return Encode(registry, nullptr, {}); }

}  // namespace tessel::pb
