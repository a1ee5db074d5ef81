#include "twt-avro/ranges.h"

namespace tessel::avro {

bool PlanPosts(Cursor c, const Node& items, size_t grain, std::vector<Cut>& cuts, size_t& total, size_t& end) {
  // The ranges check the strings; a walk that fails only hands the work to
  // the one-thread reader.
  c.TrustStrings();
  size_t posts = 0, last = 0;
  cuts.push_back(Cut{c.offset(), 0, 0});
  for (;;) {
    const size_t at = c.offset();
    int64_t count, size;
    if (!c.BlockHeader(items, count, size)) return false;
    if (count == 0) {
      total = posts;
      end = at;
      return true;
    }
    const size_t k = static_cast<size_t>(count);
    if (posts - last >= grain) {
      cuts.push_back(Cut{at, 0, posts});
      last = posts;
    }
    if (size >= 0 && k <= grain) {
      c.Skip(static_cast<size_t>(size));
      posts += k;
      continue;
    }
    // A block walked here may be cut into several ranges, none of which
    // sees all of it: its byte size is checked here.
    const size_t from = c.offset();
    for (size_t i = 0; i < k; ++i, ++posts) {
      if (i > 0 && posts - last >= grain) {
        cuts.push_back(Cut{c.offset(), k - i, posts});
        last = posts;
      }
      if (!SkipValue(c, items)) return false;
    }
    if (!c.BlockEnd(from, size)) return false;
  }
}

}  // namespace tessel::avro
