// The registry decoder of the "pb" codec, and the builder of posts from
// parsed messages that it and ToTessel share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tessel/author_pool.h"
#include "tessel/codec.h"
#include "twt-pb/messages.h"
#include "twt-pb/plain.h"

namespace tessel::pb {

// Bytes per range of the decoder when the options leave it to the work
// (bytesPerRange 0): an input smaller than this is decoded on the calling
// thread.
inline constexpr size_t kDecodeGrain = size_t{1} << 20;

// The registry these bytes encode, decoded on `options.threads` threads in
// ranges of `options.bytesPerRange` bytes, telling `options.consumed` of
// each stretch whose entries are in the model (about a megabyte at a time,
// each byte once at most, from the decoding threads): the model holds
// copies of their strings, so those bytes are not read again. Any range
// size and thread count give the same model and error.
Result<Ref<TwtRegistry>> Decode(std::string_view data, const CodecOptions& options);

// Builds posts, for a whole registry or for the ranges of its entries
// that one thread takes. All posts by the same nick and URI share one
// author record: the one of `pool`, shared by the decoders of the threads
// of one decode, or without a pool one of this decoder's own.
class Decoder {
 public:
  explicit Decoder(parallel::AuthorPool* pool = nullptr);

  // The record stays in the table: taking it costs the post its one count.
  const Ref<types::Twter>& Author(const ::Twter& m);

  // What NewTwtShared builds, without gathering the elements first.
  Ref<tessel::Twt> Post(::Twt&& m);

  // The same post, parsed from `body` as `m`, with its message kept as
  // its wire bytes until its elements are needed: most of a post's memory
  // is its elements, and most conversions need each of them once. `m` has
  // been parsed in full, so every error of the entry has been met; reading
  // the kept bytes again cannot fail.
  Ref<tessel::Twt> PendingPost(::Twt&& m, const uint8_t* body, size_t len);

  // The same post from the fields of a plain entry (plain::ReadTwt), its
  // message kept as its msg fields.
  Ref<tessel::Twt> PlainPost(const plain::TwtView& v);

  // The post that the kept msg fields of a post make: its elements, built
  // as AppendElems builds them.
  static Ref<tessel::Twt> ReadMessage(std::string_view bytes);
  // The literal text of those elements, straight from kept fields, whose
  // strings the decoder has checked.
  static bool WriteMessage(std::string_view bytes, std::string& out);

  // Whether the written text of the message of `m` may hold a line feed:
  // one of its strings holds one, or it has a comment with a text (which
  // is written as that text and a line feed). Every other part of an
  // element's written form is punctuation around its strings. A text
  // writer need not read a message to check it when none can be there.
  static bool MayHoldLineFeed(const ::Twt& m);

  // The elements of `m`, in order, through the constructors of the model.
  static void AppendElems(::Twt& m, tessel::Twt& post);

  // The comment of `m`; the previous one's record when they are equal.
  Ref<tessel::Comment> Comment(::Comment&& m);

 private:
  // The timestamp of these fields; the previous post's record when they
  // are equal.
  Ref<tessel::DateTime> Stamp(int64_t timestamp, int32_t offset, std::string_view zone);

  // A post without a message by `author` at `stamp`; the previous one
  // when it is the same.
  Ref<tessel::Twt> BarePost(const Ref<types::Twter>& author, Ref<tessel::DateTime> stamp);

  // The msg fields (field 3) of a Twt body, tags included, in wire order:
  // alone they parse as a Twt with the same elements and nothing else, as
  // each occurrence of a repeated message field is an element of its own.
  // One run of fields (as every encoder writes them) is viewed in place,
  // several are joined. False for a body this walk does not follow to its
  // end as protobuf did; that post is built at once.
  static bool KeepMessage(const uint8_t* body, size_t len, std::string_view* kept);

  // The kept message of a post, made from its msg fields.
  static KeptMessage* KeptOf(std::string_view msg, bool mayHoldLineFeed);

  std::unique_ptr<parallel::AuthorPool> own_;  // without a pool given
  parallel::AuthorCache authors_;

  // Runs of equal entries cost one record: a registry of tiny or empty
  // entries would otherwise take a hundred times its size. Records shared
  // so are never changed by the model.
  struct lastStamp {
    int64_t timestamp = 0;
    int32_t offset = 0;
    std::string zone;
    Ref<tessel::DateTime> record;
  } lastStamp_;
  Ref<tessel::Twt> lastBare_;  // the previous post without a message
  Ref<tessel::Comment> lastComment_;
};

}  // namespace tessel::pb
