#include "twt-avro/ranges.h"

namespace tessel::avro {

bool PlanPosts(Cursor c, const Node& items, size_t grain, std::vector<Cut>& cuts, size_t& total, size_t& end) {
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
    for (size_t i = 0; i < k; ++i, ++posts) {
      if (i > 0 && posts - last >= grain) {
        cuts.push_back(Cut{c.offset(), k - i, posts});
        last = posts;
      }
      if (!SkipValue(c, items)) return false;
    }
  }
}

}  // namespace tessel::avro
