// The "avro" registry encoder (model to bytes): the datum writer driven by
// the schema, straight from the model, and how one post goes through it:
// the same bytes as Registry::Marshal of the records of every post,
// without copying every string into records first. Internal to twt-avro.
#pragma once

#include <cstddef>
#include <vector>

#include "tessel/codec.h"
#include "twt-avro/records.h"
#include "twt-avro/wire.h"

namespace tessel::avro {

// The registry datum as the codec writes it (see Codec::encode): nothing
// when a post cannot be written. The posts are written in pieces of
// `options.postsPerRange` posts (rounded up to whole blocks; without it,
// kPostsPerPiece), on the threads for registries from kThreadedPosts posts
// up or with a given size, else on the calling thread. With
// `options.release` and the library's own registry, each post is reset
// once written.
Result<std::string> EncodeDatum(TwtRegistry& registry, const CodecOptions& options);

// Registries from this many posts up are written on several threads.
inline constexpr size_t kThreadedPosts = 4096;
// Posts per piece of the writer on the threads (whole blocks): a piece
// takes a few milliseconds, so that the threads finish within about that
// of each other.
inline constexpr size_t kPostsPerPiece = 10 * kBlockItems;

template <class E>
void PutElem(E& e, const Node& u, const Elem& x) {
  View v;
  Scratch tmp;
  const int alt = ElemView(x, v, tmp);
  PutItem(e, u, alt, v);
}

// Writes one post as a twt record; an absent post as the empty record.
// A post whose message is still pending is read into a scratch post for
// the writing alone: the registry keeps no elements it did not hold, and
// every post is written once, so its message is read once.
template <class E>
void PutPost(E& e, const Node& n, const tessel::Twt* t) {
  Ref<tessel::Twt> scratch;
  const tessel::Twt* msg = t ? &t->MessageOnce(scratch) : nullptr;
  PutRecord(e, n, PostView(t, msg), [&](auto& e1, uint8_t, const Node& items) {
    if (!t) return e1.Array(0, [](auto&, size_t) {});
    // A post's message holds no nil element; absent ones are left out.
    const auto& elems = msg->Elems();
    size_t kept = 0;
    for (const auto& x : elems) kept += x != nullptr;
    if (kept == elems.size())
      return e1.Array(elems.size(), [&](auto& e2, size_t i) { PutElem(e2, items, *elems[i]); });
    std::vector<const Elem*> some;
    some.reserve(kept);
    for (const auto& x : elems)
      if (x) some.push_back(x.get());
    e1.Array(some.size(), [&](auto& e2, size_t i) { PutElem(e2, items, *some[i]); });
  });
}

}  // namespace tessel::avro
