// The containers above the single post: a parsed feed file and a registry,
// with the texts they write.
#pragma once

#include <vector>

#include "tessel/ast.h"

namespace tessel {

class tesselRegistry;

// What the converter hands from a reader to a writer. Writers see a registry
// only through these four operations. A registry owns its posts, authors
// and comments (shared handles: a post taken from it stays valid after the
// registry goes). Reading it from several threads at once is safe; see
// types::Twt for the posts themselves.
//
// One record may stand at several places of a list: posts of one author
// share the author's record, and a decoder gives equal authors,
// equal timestamps, and equal posts without a message that come one after
// another a single record, so that a registry of tiny entries costs little
// more than its list. A program that changes a post of a decoded registry
// in place changes every place that record stands at; give that place a
// copy first (Twt::CloneTwt). The same holds for the calls that fill a
// post's caches (Hash, Subject): they are for one thread at a time per
// record, not per place.
class TwtRegistry {
 public:
  virtual ~TwtRegistry() = default;
  virtual const Comments& Preamble() const = 0;
  virtual const std::vector<Ref<types::Twter>>& Twters() const = 0;
  virtual const types::Twts& Twts() const = 0;
  // Writes the registry text. The library's registry formats large ones
  // on several threads (see Init for threads).
  virtual WriteResult WriteTo(Writer& w) const = 0;

  // The library's own registry behind this interface, or nullptr for any
  // other implementation: what an encoder that was let release the posts
  // (CodecOptions::release) releases them from.
  virtual tesselRegistry* AsModel() { return nullptr; }
};

class tesselRegistry final : public TwtRegistry {
 public:
  tesselRegistry(std::vector<Ref<types::Twter>> twters, types::Twts twts, Comments preamble)
      : twters_(std::move(twters)), twts_(std::move(twts)), preamble_(std::move(preamble)) {}
  const Comments& Preamble() const override { return preamble_; }
  const std::vector<Ref<types::Twter>>& Twters() const override { return twters_; }
  const types::Twts& Twts() const override { return twts_; }
  tesselRegistry* AsModel() override { return this; }
  // The posts themselves, for an owner that gives the registry up to be
  // consumed: an encoder may then reset each post once it has encoded it,
  // so that the model shrinks while the output grows.
  types::Twts& ReleasableTwts() { return twts_; }
  // The preamble as a comment list, then per post: nick, tab, URI, tab,
  // the post's Literal(). Nothing is written when a post is not the
  // library's own record (ForeignPostError) or holds what the text cannot
  // carry (a line feed in a message, a tab in a nick).
  WriteResult WriteTo(Writer& w) const override;

 private:
  std::vector<Ref<types::Twter>> twters_;
  types::Twts twts_;
  Comments preamble_;
};

namespace detail {
// tesselRegistry::WriteTo with the split chosen by the caller: ranges of
// `grain` posts (0: as many as make about a megabyte of text) formatted on
// up to `threads` threads (1: the calling thread alone; 0: one for a small
// registry, else the library's default). The bytes written and the error
// reported do not depend on either; tests use tiny ranges to show it.
WriteResult WriteRegistryText(const tesselRegistry& reg, Writer& w, size_t grain, unsigned threads);
}  // namespace detail

Ref<tesselRegistry> NewTwtRegistry(std::vector<Ref<types::Twter>> twters, types::Twts twts, Comments preamble);

// A parsed feed file.
class tesselFile final : public types::TwtFile {
 public:
  tesselFile(Ref<types::Twter> twter, std::vector<Ref<types::Twter>> twters, types::Twts twts, Comments comments,
             Ref<types::ArchivedFeed> af)
      : twter_(std::move(twter)),
        twters_(std::move(twters)),
        twts_(std::move(twts)),
        comments_(std::move(comments)),
        af_(std::move(af)) {}
  const types::Info& Info() const override { return comments_; }
  const Comments& CommentList() const { return comments_; }
  Ref<types::ArchivedFeed> Prev() const override { return af_; }
  Ref<types::Twter> Twter() const override { return twter_; }
  const types::Twts& Twts() const override { return twts_; }
  const std::vector<Ref<types::Twter>>& Authors() const { return twters_; }
  // The comments as a comment list, then each post's Literal() with its
  // timestamp as a line writes it (Twt::AppendLineStamp); nothing when a
  // post is not the library's own record (ForeignPostError) or its instant
  // has no line's timestamp.
  WriteResult WriteTo(Writer& w) const;

 private:
  Ref<types::Twter> twter_;
  std::vector<Ref<types::Twter>> twters_;
  types::Twts twts_;
  Comments comments_;
  Ref<types::ArchivedFeed> af_;
};

}  // namespace tessel
