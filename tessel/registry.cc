#include "tessel/registry.h"

namespace tessel {
namespace {

// Lines are gathered into one buffer and handed to the writer in large
// blocks: a registry holds millions of posts.
constexpr size_t kBlock = 1 << 20;

class BlockWriter {
 public:
  explicit BlockWriter(Writer& w) : w_(w) { buf_.reserve(kBlock + 4096); }
  std::string& buf() { return buf_; }
  // Writes the buffer when it is full (or always with `force`).
  bool Flush(bool force) {
    if (buf_.empty() || (!force && buf_.size() < kBlock)) return true;
    const WriteResult r = w_.Write(buf_);
    n_ += r.n;
    buf_.clear();
    if (r.err) err_ = r.err;
    return !err_;
  }
  WriteResult Result() const { return {n_, err_}; }

 private:
  Writer& w_;
  std::string buf_;
  int64_t n_ = 0;
  Error err_;
};

// Writing a registry chases pointers from each post to its timestamp and
// elements and from them to their texts, all scattered over the heap, so
// the loop waits on memory more than it copies. Touching the posts a few
// iterations ahead lets those loads overlap: the post itself eight ahead,
// its element list four ahead, its elements and their texts two ahead.
void PrefetchAhead(const types::Twts& twts, size_t i) {
  const size_t n = twts.size();
  if (i + 8 < n) __builtin_prefetch(twts[i + 8].get());
  if (i + 4 < n) {
    if (const Twt* t = twts[i + 4] ? twts[i + 4]->AsRecord() : nullptr) {
      __builtin_prefetch(t->Elems().data());
      __builtin_prefetch(t->Timestamp().get());
      __builtin_prefetch(t->TwterRef().get());
    }
  }
  if (i + 2 < n) {
    if (const Twt* t = twts[i + 2] ? twts[i + 2]->AsRecord() : nullptr) {
      if (const auto& dt = t->Timestamp()) __builtin_prefetch(dt->Literal().data());
      for (const auto& e : t->Elems()) __builtin_prefetch(e.get());
    }
  }
}

bool HasLineBreak(std::string_view s) { return s.find('\n') != std::string_view::npos; }
bool HasTabOrLineBreak(std::string_view s) { return s.find_first_of("\t\n") != std::string_view::npos; }

Error Unwritable(std::string_view what, size_t i, std::string_view why) {
  return Error("txt: cannot write " + std::string(what) + "[" + std::to_string(i) + "]: " + std::string(why));
}

// The registry text has no escapes: one line per post, its columns split
// at tabs, a comment line begins with "#". A registry decoded from a binary
// encoding can hold strings that the text cannot carry, and written as they
// are they would drop, split or forge posts and comments when read back.
// Such a registry is refused before anything is written.
Error CheckWritable(const Comments& preamble, const types::Twts& twts) {
  for (size_t i = 0; i < preamble.size(); ++i) {
    const Comment& c = *preamble[i];
    if (c.Text().empty()) {
      if (HasLineBreak(c.KeyRef()) || HasLineBreak(c.Value()))
        return Unwritable("preamble", i, "the comment holds a line feed");
    } else if (c.Text()[0] != '#') {
      return Unwritable("preamble", i, "the comment does not begin with \"#\"");
    } else if (HasLineBreak(c.Text())) {
      return Unwritable("preamble", i, "the comment holds a line feed");
    }
  }
  std::string scratch;
  for (size_t i = 0; i < twts.size(); ++i) {
    const Twt* t = twts[i] ? twts[i]->AsRecord() : nullptr;
    if (!t) continue;
    if (const auto& a = t->TwterRef()) {
      if (HasTabOrLineBreak(a->Nick)) return Unwritable("twts", i, "the nick holds a tab or a line feed");
      if (!a->Nick.empty() && a->Nick[0] == '#') return Unwritable("twts", i, "the nick begins with \"#\"");
      if (HasTabOrLineBreak(a->URI)) return Unwritable("twts", i, "the URI holds a tab or a line feed");
    }
    scratch.clear();
    t->AppendLiteralText(scratch);
    if (HasLineBreak(scratch)) return Unwritable("twts", i, "the message holds a line feed");
  }
  return {};
}

}  // namespace

WriteResult tesselRegistry::WriteTo(Writer& w) const {
  if (Error e = CheckWritable(preamble_, twts_)) return {0, e};
  const WriteResult pre = preamble_.WriteTo(w);
  if (pre.err) return pre;
  BlockWriter out(w);
  std::string& buf = out.buf();
  const size_t n = twts_.size();
  for (size_t i = 0; i < n; ++i) {
    PrefetchAhead(twts_, i);
    const auto& p = twts_[i];
    const Twt* t = p ? p->AsRecord() : nullptr;
    if (!t) continue;
    if (const auto& a = t->TwterRef()) {
      buf += a->Nick;
      buf.push_back('\t');
      buf += a->URI;
      buf.push_back('\t');
    } else {
      buf += "\t\t";
    }
    t->AppendLiteral(buf);
    if (!out.Flush(false)) break;
  }
  out.Flush(true);
  WriteResult r = out.Result();
  r.n += pre.n;
  return r;
}

Ref<tesselRegistry> NewTwtRegistry(std::vector<Ref<types::Twter>> twters, types::Twts twts, Comments preamble) {
  return MakeRef<tesselRegistry>(std::move(twters), std::move(twts), std::move(preamble));
}

WriteResult tesselFile::WriteTo(Writer& w) const {
  const WriteResult pre = comments_.WriteTo(w);
  if (pre.err) return pre;
  BlockWriter out(w);
  for (const auto& p : twts_) {
    const Twt* t = p ? p->AsRecord() : nullptr;
    if (!t) continue;
    t->AppendLiteral(out.buf());
    if (!out.Flush(false)) break;
  }
  out.Flush(true);
  WriteResult r = out.Result();
  r.n += pre.n;
  return r;
}

}  // namespace tessel
