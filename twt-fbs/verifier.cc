#include "twt-fbs/verifier.h"

#include <algorithm>
#include <atomic>

#include "tessel/parallel.h"

namespace tessel::fbs {
namespace {

// The tables that verifying a post visits (once it is verified): the post,
// its author and timestamp, each element's Msg and the member table of a
// known kind, and a subject's tag; each as often as it is referred to.
size_t postTables(const Twt& t) {
  size_t n = 1 + (t.twter() ? 1 : 0) + (t.created() ? 1 : 0);
  const auto* v = t.msg();
  if (!v) return n;
  n += v->size();
  for (fb::uoffset_t i = 0; i < v->size(); ++i) {
    const Msg& m = *v->Get(i);
    const void* member = m.elem();
    const auto type = static_cast<unsigned>(m.elem_type());
    if (!member || type < Elem_MIN + 1u || type > Elem_MAX) continue;
    ++n;
    if (type == Elem_Subject && static_cast<const Subject*>(member)->tag()) ++n;
  }
  return n;
}

}  // namespace

bool VerifyRegistry(const uint8_t* buf, size_t size, const fb::Verifier::Options& opts, unsigned threads,
                    size_t grain) {
  fb::Verifier v(buf, size, opts);
  using fb::soffset_t, fb::uoffset_t;  // named by the macro
  if (size < FLATBUFFERS_MIN_BUFFER_SIZE) return false;
  const fb::uoffset_t o = v.VerifyOffset(0);
  if (o == 0) return false;
  // The root's Verify but for its posts' tables.
  const auto& table = *reinterpret_cast<const fb::Table*>(buf + o);
  const auto& root = *reinterpret_cast<const TwtRegistry*>(buf + o);
  if (!(table.VerifyTableStart(v) && table.VerifyOffset(v, TwtRegistry::VT_PREAMBLE) &&
        v.VerifyVector(root.preamble()) && v.VerifyVectorOfTables(root.preamble()) &&
        table.VerifyOffset(v, TwtRegistry::VT_TWTERS) && v.VerifyVector(root.twters()) &&
        v.VerifyVectorOfTables(root.twters()) && table.VerifyOffset(v, TwtRegistry::VT_TWTS) &&
        v.VerifyVector(root.twts())))
    return false;
  // The root and the comment and author tables, which have no tables inside.
  const size_t below = 1 + (root.preamble() ? root.preamble()->size() : 0) + (root.twters() ? root.twters()->size() : 0);
  const auto* twts = root.twts();
  if (!twts || twts->size() == 0) return below <= opts.max_tables;
  const size_t n = twts->size();
  constexpr size_t kParallelBytes = size_t{1} << 20;
  if (grain == 0) grain = size < kParallelBytes ? n : std::max<size_t>(1024, n / (4 * size_t{parallel::ThreadsOr(threads)}));
  const parallel::Pieces pieces = parallel::Split(n, grain, threads);
  std::atomic<bool> bad{false};
  std::atomic<size_t> tables{below};
  parallel::For(pieces.count, [&](size_t p) {
    if (bad.load(std::memory_order_relaxed)) return;
    // A range may visit what the finished ranges left of the limit, so
    // that shared tables cost the threads together a few times what they
    // cost one verifier, not that for every range.
    const size_t used = tables.load(std::memory_order_relaxed);
    if (used > opts.max_tables) {
      bad.store(true, std::memory_order_relaxed);
      return;
    }
    fb::Verifier::Options left = opts;
    left.max_tables = static_cast<fb::uoffset_t>(opts.max_tables - used);
    fb::Verifier r(buf, size, left);
    size_t count = 0;
    for (size_t i = pieces.Begin(p), end = pieces.End(p); i < end; ++i) {
      const Twt& t = *twts->Get(static_cast<fb::uoffset_t>(i));
      if (!t.Verify(r)) {
        bad.store(true, std::memory_order_relaxed);
        return;
      }
      count += postTables(t);
    }
    if (tables.fetch_add(count, std::memory_order_relaxed) + count > opts.max_tables)
      bad.store(true, std::memory_order_relaxed);
  }, threads);
  return !bad.load();
}

}  // namespace tessel::fbs
