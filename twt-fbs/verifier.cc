#include "twt-fbs/verifier.h"

namespace tessel::fbs {

bool VerifyRoot(const uint8_t* buf, size_t size, const fb::Verifier::Options& opts, size_t& tables) {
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
  tables = 1 + (root.preamble() ? root.preamble()->size() : 0) + (root.twters() ? root.twters()->size() : 0);
  return tables <= opts.max_tables;
}

}  // namespace tessel::fbs
