// The registry decoder of the "pb" codec. The top level of a TwtRegistry
// holds only repeated fields, so the decoder walks it itself. A post in the
// plain form (plain.h) is read straight from its bytes; any other entry,
// and every preamble comment and author, protobuf parses, one at a time on
// a recycled arena, and the model takes the parsed strings over. A post
// keeps its elements as their wire bytes (with its timestamp's literal,
// when it can) and makes them on first need.
#include "twt-pb/decoder.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessel/arena.h"
#include "tessel/parallel.h"
#include "tessel/author_pool.h"
#include "tessel/done_teller.h"
#include "tessel/heap.h"
#include "tessel/ordered_join.h"
#include "twt-pb/messages.h"
#include "twt-pb/wire.h"
#include "types/utf8.h"

namespace tessel::pb {
namespace {

namespace gpb = google::protobuf;

// An arena whose first block is its own and survives Reset, so that
// messages built and dropped one entry at a time cost no allocation.
class RecycledArena {
 public:
  RecycledArena() : block_(new char[kBlock]), arena_(Options(block_.get())) {}
  gpb::Arena* get() { return &arena_; }
  void Reset() { arena_.Reset(); }

 private:
  static constexpr size_t kBlock = 64 << 10;
  static gpb::ArenaOptions Options(char* block) {
    gpb::ArenaOptions o;
    o.initial_block = block;
    o.initial_block_size = kBlock;
    o.max_block_size = 1 << 20;
    return o;
  }
  std::unique_ptr<char[]> block_;
  gpb::Arena arena_;
};

// The wire type that a field of this type is written with.
uint32_t WireTypeOf(const gpb::FieldDescriptor& f) {
  switch (f.type()) {
    case gpb::FieldDescriptor::TYPE_STRING:
    case gpb::FieldDescriptor::TYPE_BYTES:
    case gpb::FieldDescriptor::TYPE_MESSAGE:
      return kLen;
    case gpb::FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    case gpb::FieldDescriptor::TYPE_FIXED64:
    case gpb::FieldDescriptor::TYPE_SFIXED64:
    case gpb::FieldDescriptor::TYPE_DOUBLE:
      return kFixed64;
    case gpb::FieldDescriptor::TYPE_FIXED32:
    case gpb::FieldDescriptor::TYPE_SFIXED32:
    case gpb::FieldDescriptor::TYPE_FLOAT:
      return kFixed32;
    default:
      return kVarint;
  }
}

// Finds why protobuf refused one message: walks its fields as the schema
// describes them and reports the first problem with the field's path
// (twts[3].msg[0].text.text). Empty when the walk finds nothing.
std::string Diagnose(WireCursor& w, const uint8_t* end, const gpb::Descriptor& d, const std::string& path, int depth) {
  // Structural problems name the message they were found in.
  auto where = [&] { return w.problem() + ", in " + path; };
  if (depth > kMaxDepth) {
    w.Fail(w.pos(), "nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    return where();
  }
  std::vector<int> seen(static_cast<size_t>(d.field_count()), 0);
  uint32_t number, wire;
  while (w.pos() != end) {
    const uint8_t* at = w.pos();
    if (!w.Tag(&number, &wire)) return where();
    const gpb::FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(number));
    if (!f || WireTypeOf(*f) != wire) {  // unknown, or known with another wire type: skipped
      if (wire == kEndGroup) {
        w.Fail(at, "end of group " + std::to_string(number) + " without its start");
        return where();
      }
      if (!w.SkipValue(number, wire, depth)) return where();
      continue;
    }
    if (wire != kLen) {
      if (!w.SkipValue(number, wire, depth)) return where();
      continue;
    }
    std::string sub = path + "." + f->name();
    if (f->is_repeated()) sub += "[" + std::to_string(seen[static_cast<size_t>(f->index())]++) + "]";
    const uint8_t* body;
    size_t len;
    if (!w.Len(number, &body, &len)) return where();
    if (f->type() == gpb::FieldDescriptor::TYPE_STRING) {
      if (!utf8::Valid(std::string_view(reinterpret_cast<const char*>(body), len))) {
        w.Fail(body, "string field " + sub + " is not valid UTF-8");
        return w.problem();
      }
    } else if (f->type() == gpb::FieldDescriptor::TYPE_MESSAGE) {
      WireCursor inner = w.Sub(body, len);
      std::string why = Diagnose(inner, body + len, *f->message_type(), sub, depth + 1);
      if (!why.empty()) return why;
    }
  }
  return std::string();
}

Error EntryError(const uint8_t* begin, const uint8_t* body, size_t len, const gpb::Descriptor& d,
                 const std::string& path) {
  WireCursor w(begin, body, body + len);
  std::string why = Diagnose(w, body + len, d, path, 1);
  if (why.empty())
    why = "bad input at byte " + std::to_string(body - begin) + ": " + path + " is not a valid " + d.name() + " message";
  return Error("pb: " + why);
}

// A post's kept message that holds the post's timestamp too: its literal,
// which a text writer writes as it is, and its fields, from which building
// makes the timestamp record. The bytes are the literal, the timestamp (8
// bytes) and offset (4) in this machine's order, the zone, and the msg
// fields. Aux: bit 0, whether the text may hold a line feed; bits 1 to 7,
// the literal's length; bits 8 to 15, the zone's.
class StampedMessage final : public KeptMessage {
 public:
  static constexpr size_t kMostLiteral = 127, kMostZone = 255;

  StampedMessage(bool mayHoldLineFeed, size_t literal, size_t zone)
      : KeptMessage(static_cast<uint16_t>((mayHoldLineFeed ? 1u : 0u) | literal << 1 | zone << 8)) {}

  std::string_view Stamp() const override { return Bytes().substr(0, literal()); }
  bool MayHoldLineFeed() const override { return (Aux() & 1u) != 0; }
  Ref<tessel::Twt> Build() const override {
    const std::string_view b = Bytes();
    int64_t timestamp;
    int32_t offset;
    std::memcpy(&timestamp, b.data() + literal(), 8);
    std::memcpy(&offset, b.data() + literal() + 8, 4);
    const std::string_view zone = b.substr(literal() + 12, zone_size());
    Ref<tessel::Twt> post = Decoder::ReadMessage(message());
    // The record NewStamp makes, with the literal it would format.
    post->SetTimestamp(NewDateTime(Time::FromUnixMicro(timestamp, Zone{std::string(zone), offset}),
                                   std::string(Stamp())));
    return post;
  }
  bool AppendLiteralText(std::string& out) const override { return Decoder::WriteMessage(message(), out); }

 private:
  size_t literal() const { return (Aux() >> 1) & 127u; }
  size_t zone_size() const { return Aux() >> 8; }
  std::string_view message() const { return Bytes().substr(literal() + 12 + zone_size()); }
};

}  // namespace

// ---- posts ----

Decoder::Decoder(parallel::AuthorPool* pool)
    : own_(pool ? nullptr : std::make_unique<parallel::AuthorPool>()), authors_(pool ? *pool : *own_) {}

const Ref<types::Twter>& Decoder::Author(const ::Twter& m) { return authors_.Get(m.nick(), m.uri()); }

Ref<tessel::DateTime> Decoder::Stamp(int64_t timestamp, int32_t offset, std::string_view zone) {
  lastStamp& last = lastStamp_;
  if (last.record && last.timestamp == timestamp && last.offset == offset && last.zone == zone) return last.record;
  last.timestamp = timestamp;
  last.offset = offset;
  last.zone = zone;
  last.record = NewStamp(timestamp, offset, std::string(zone));
  return last.record;
}

Ref<tessel::Comment> Decoder::Comment(::Comment&& m) {
  // A value belongs to a key; without one it is dropped (see ToTessel).
  if (const auto& c = lastComment_;
      c && c->Text() == m.comment() && c->KeyRef() == m.key() && (m.key().empty() || c->Value() == m.value()))
    return c;
  lastComment_ = ToTessel(std::move(m));
  return lastComment_;
}

Ref<tessel::Twt> Decoder::Post(::Twt&& m) {
  auto post = MakeArenaRef<tessel::Twt>(Author(m.twter()));
  const ::DateTime& c = m.created();
  post->SetTimestamp(Stamp(c.timestamp(), c.offset(), c.zone()));
  AppendElems(m, *post);
  return post;
}

Ref<tessel::Twt> Decoder::BarePost(const Ref<types::Twter>& author, Ref<tessel::DateTime> stamp) {
  // A post without a message that repeats the previous one is the same
  // record again.
  if (lastBare_ && lastBare_->TwterRef() == author && lastBare_->Timestamp() == stamp) return lastBare_;
  lastBare_ = MakeArenaRef<tessel::Twt>(author);
  lastBare_->SetTimestamp(std::move(stamp));
  return lastBare_;
}

KeptMessage* Decoder::KeptOf(std::string_view msg, bool mayHoldLineFeed) {
  return KeptMessage::Make<BytesMessage<ReadMessage, WriteMessage>>({msg}, mayHoldLineFeed);
}

Ref<tessel::Twt> Decoder::PendingPost(::Twt&& m, const uint8_t* body, size_t len) {
  const Ref<types::Twter>& author = Author(m.twter());
  const ::DateTime& c = m.created();
  Ref<tessel::DateTime> stamp = Stamp(c.timestamp(), c.offset(), c.zone());
  if (m.msg_size() == 0) return BarePost(author, std::move(stamp));
  auto post = MakeArenaRef<tessel::Twt>(author);
  post->SetTimestamp(std::move(stamp));
  if (std::string_view kept; KeepMessage(body, len, &kept))
    post->Keep(KeptOf(kept, MayHoldLineFeed(m)));
  else
    AppendElems(m, *post);
  return post;
}

Ref<tessel::Twt> Decoder::PlainPost(const plain::TwtView& v) {
  const Ref<types::Twter>& author = authors_.Get(v.nick, v.uri);
  if (v.elems == 0) return BarePost(author, Stamp(v.timestamp, v.offset, v.zone));
  auto post = MakeArenaRef<tessel::Twt>(author);
  // The message keeps the timestamp as its literal, which the post's
  // record would hold (NewStamp): a text writer writes it as it is. A
  // literal that a line cannot hold stays with the record, which refuses
  // to be written so.
  if (v.zone.size() <= StampedMessage::kMostZone) {
    thread_local std::string literal;
    literal.clear();
    const Time when = Time::FromUnixMicro(v.timestamp, Zone{std::string(v.zone), v.offset});
    if (when.AppendTwtStamp(literal) && literal.size() <= StampedMessage::kMostLiteral) {
      char fields[12];
      std::memcpy(fields, &v.timestamp, 8);
      std::memcpy(fields + 8, &v.offset, 4);
      post->Keep(KeptMessage::Make<StampedMessage>({literal, std::string_view(fields, 12), v.zone, v.msg},
                                                   v.may_hold_lf, literal.size(), v.zone.size()));
      return post;
    }
  }
  post->SetTimestamp(Stamp(v.timestamp, v.offset, v.zone));
  post->Keep(KeptOf(v.msg, v.may_hold_lf));
  return post;
}

bool Decoder::MayHoldLineFeed(const ::Twt& m) {
  auto lf = [](const std::string& s) { return s.find('\n') != std::string::npos; };
  for (const ::Elem& e : m.msg()) {
    switch (e.elem_case()) {
      case ::Elem::kBangmention:
        if (lf(e.bangmention().name()) || lf(e.bangmention().target())) return true;
        break;
      case ::Elem::kCode:
        if (lf(e.code().code())) return true;
        break;
      case ::Elem::kComment:
        if (!e.comment().comment().empty() || lf(e.comment().key()) || lf(e.comment().value())) return true;
        break;
      case ::Elem::kLink:
        if (lf(e.link().alt()) || lf(e.link().target()) || lf(e.link().title())) return true;
        break;
      case ::Elem::kMention:
        if (lf(e.mention().name()) || lf(e.mention().target())) return true;
        break;
      case ::Elem::kSubject:
        if (lf(e.subject().subject()) || lf(e.subject().tag().tag()) || lf(e.subject().tag().target())) return true;
        break;
      case ::Elem::kTag:
        if (lf(e.tag().tag()) || lf(e.tag().target())) return true;
        break;
      case ::Elem::kText:
        if (lf(e.text().text())) return true;
        break;
      case ::Elem::kLineseparator:
      case ::Elem::ELEM_NOT_SET:
        break;
    }
  }
  return false;
}

void Decoder::AppendElems(::Twt& m, tessel::Twt& post) {
  post.ReserveElems(static_cast<size_t>(m.msg_size()));
  for (::Elem& e : *m.mutable_msg()) post.append(ToTessel(std::move(e)));
}

bool Decoder::KeepMessage(const uint8_t* body, size_t len, std::string_view* kept) {
  thread_local std::string joined;
  joined.clear();
  WireCursor w(body, body, body + len);
  const uint8_t* run = nullptr;  // the run of msg fields being passed
  const uint8_t* run_end = nullptr;
  uint32_t field, wire;
  while (!w.AtEnd()) {
    const uint8_t* at = w.pos();
    if (!w.Tag(&field, &wire)) return false;
    if (field != 3 || wire != kLen) {
      if (wire == kEndGroup || !w.SkipValue(field, wire, 0)) return false;
      continue;
    }
    const uint8_t* elem;
    size_t n;
    if (!w.Len(field, &elem, &n)) return false;
    if (run && at != run_end) {
      joined.append(reinterpret_cast<const char*>(run), static_cast<size_t>(run_end - run));
      run = nullptr;
    }
    if (!run) run = at;
    run_end = w.pos();
  }
  if (!run) return false;
  if (joined.empty()) {
    *kept = std::string_view(reinterpret_cast<const char*>(run), static_cast<size_t>(run_end - run));
    return true;
  }
  joined.append(reinterpret_cast<const char*>(run), static_cast<size_t>(run_end - run));
  *kept = joined;
  return true;
}

Ref<tessel::Twt> Decoder::ReadMessage(std::string_view bytes) {
  auto post = MakeArenaRef<tessel::Twt>(nullptr);
  thread_local std::vector<ElemRef> elems;
  elems.clear();
  // Kept fields were read in full when they were kept (see WriteMessage);
  // the elements join the post only once all of them are read.
  if (plain::ForEachElem<false>(bytes, [&](const plain::ElemView& v) { elems.push_back(plain::BuildElem(v)); })) {
    post->ReserveElems(elems.size());
    for (ElemRef& e : elems) post->append(std::move(e));
    elems.clear();
    return post;
  }
  elems.clear();
  thread_local RecycledArena arena;
  auto* m = gpb::Arena::CreateMessage<::Twt>(arena.get());
  if (m->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) AppendElems(*m, *post);
  arena.Reset();
  return post;
}

bool Decoder::WriteMessage(std::string_view bytes, std::string& out) {
  // Kept fields were read in full when they were kept: the plain reader
  // checked their strings, or protobuf parsed them.
  return plain::AppendCheckedText(bytes, out);
}

// ---- the registry ----

namespace {

// Where a range of the decoder starts: the tag of its first entry, and how
// many entries of each list (by field number) come before it.
struct Cut {
  const uint8_t* at;
  size_t before[4];
};

// The posts, authors and preamble of a registry, filled range by range:
// each range writes the slots of its own entries.
struct DecodedLists {
  Comments preamble;
  std::vector<Ref<types::Twter>> twters;
  types::Twts twts;
};

// What a thread keeps from one range to the next: an arena for the
// messages and a decoder that remembers the authors it has met.
struct RangeContext {
  explicit RangeContext(parallel::AuthorPool& pool) : decoder(&pool) {}
  RecycledArena arena;
  Decoder decoder;
};

// A context that a range takes up once the range before it in its slot of
// the join is done with it; made on first need.
struct ContextSlot {
  std::unique_ptr<RangeContext> context;
};

using FirstBad = parallel::FirstFailure<Error>;

// Decodes the entries of one range into their slots of `lists`. Offers the
// error of the range's first bad entry to `first_bad` at its offset; stops
// early at an entry after one that `first_bad` knows of. Tells `teller` of
// the bytes of the entries that are in the model.
void DecodeRange(const uint8_t* begin, const Cut& cut, const uint8_t* to, RangeContext& context,
                 DecodedLists& lists, FirstBad& first_bad, parallel::DoneTeller::Range teller) {
  size_t index[4];
  std::copy(std::begin(cut.before), std::end(cut.before), index);
  RecycledArena& arena = context.arena;
  Decoder& decoder = context.decoder;
  Error err;
  bool stopped = false;
  const Error walk = WalkRegistry(begin, cut.at, to, [&](uint32_t field, const uint8_t* at, const uint8_t* body, size_t len) {
    const auto offset = static_cast<size_t>(at - begin);
    if (first_bad.Before(offset)) {
      stopped = true;
      return false;
    }
    const int n = static_cast<int>(len);
    const size_t i = index[field]++;
    switch (field) {
      case 1: {
        auto* m = gpb::Arena::CreateMessage<::Comment>(arena.get());
        if (!m->ParseFromArray(body, n))
          err = EntryError(begin, body, len, *::Comment::descriptor(), "preamble[" + std::to_string(i) + "]");
        else
          lists.preamble[i] = decoder.Comment(std::move(*m));
        break;
      }
      case 2: {
        auto* m = gpb::Arena::CreateMessage<::Twter>(arena.get());
        if (!m->ParseFromArray(body, n))
          err = EntryError(begin, body, len, *::Twter::descriptor(), "twters[" + std::to_string(i) + "]");
        else
          lists.twters[i] = decoder.Author(*m);
        break;
      }
      default: {
        if (plain::TwtView v; plain::ReadTwt(body, len, &v)) {
          lists.twts[i] = decoder.PlainPost(v);
          teller.ReadUpTo(static_cast<size_t>(body + len - begin));
          return true;
        }
        auto* m = gpb::Arena::CreateMessage<::Twt>(arena.get());
        if (!m->ParseFromArray(body, n))
          err = EntryError(begin, body, len, *::Twt::descriptor(), "twts[" + std::to_string(i) + "]");
        else
          lists.twts[i] = decoder.PendingPost(std::move(*m), body, len);
        break;
      }
    }
    arena.Reset();
    if (!err) {
      teller.ReadUpTo(static_cast<size_t>(body + len - begin));
      return true;
    }
    first_bad.Offer(offset, std::move(err));
    stopped = true;
    return false;
  });
  if (walk && !stopped) {  // the first walk has passed these bytes already
    first_bad.Offer(static_cast<size_t>(cut.at - begin), walk);
    return;
  }
  // A walk stopped for a bad entry has not decoded the rest.
  if (!stopped) teller.ReadAll();
}

}  // namespace

Result<Ref<TwtRegistry>> Decode(std::string_view data, const CodecOptions& options) {
  Init();
  if (data.size() > INT32_MAX)
    return Error("pb: cannot decode " + std::to_string(data.size()) + " bytes: the limit is 2 GiB");
  const auto* begin = reinterpret_cast<const uint8_t*>(data.data());
  const auto* end = begin + data.size();
  const size_t grain = options.bytesPerRange ? options.bytesPerRange : kDecodeGrain;
  const unsigned threads = parallel::ThreadsOr(options.threads);

  // First walk: the top level is sound, how long each list will be, and
  // where ranges of about `grain` bytes start.
  size_t counts[4] = {0, 0, 0, 0};
  std::vector<Cut> cuts{Cut{begin, {0, 0, 0, 0}}};
  size_t next_cut = grain;
  if (Error e = WalkRegistry(begin, begin, end, [&](uint32_t field, const uint8_t* at, const uint8_t*, size_t) {
        const auto offset = static_cast<size_t>(at - begin);
        if (offset >= next_cut) {
          cuts.push_back(Cut{at, {counts[0], counts[1], counts[2], counts[3]}});
          next_cut = offset > SIZE_MAX - grain ? SIZE_MAX : offset + grain;
        }
        ++counts[field];
        return true;
      }))
    return e;

  DecodedLists lists;
  lists.preamble.resize(counts[1]);
  lists.twters.resize(counts[2]);
  lists.twts.resize(counts[3]);

  // Second walk, range by range: protobuf parses each entry (strings
  // checked for UTF-8); the model takes the parsed strings over. The
  // parser's own log line about bad UTF-8 is silenced: the error returned
  // says it. The join only recycles the ranges' contexts: at most its
  // window of them exist.
  gpb::LogSilencer quiet;
  parallel::AuthorPool authors;
  FirstBad first_bad;
  const parallel::DoneTeller teller(data, options.consumed);
  // The model takes about eight times the bytes it is decoded from.
  const size_t warm_bytes = 8 * data.size() / std::max<size_t>(1, std::min<size_t>(threads, cuts.size()));
  auto range_end = [&](size_t k) { return k + 1 < cuts.size() ? cuts[k + 1].at : end; };
  parallel::OrderedJoin<ContextSlot> join(cuts.size(), threads + 2);
  join.Run(
      threads,
      [&](size_t k, ContextSlot& slot) {
        if (cuts.size() > 1) parallel::WarmHeap(warm_bytes);
        if (first_bad.Before(static_cast<size_t>(cuts[k].at - begin))) return;
        if (!slot.context) slot.context = std::make_unique<RangeContext>(authors);
        DecodeRange(begin, cuts[k], range_end(k), *slot.context, lists, first_bad,
                    teller.Of(cuts[k].at, range_end(k)));
      },
      // Once a range has failed, the ranges after it no longer matter.
      [&](size_t k, ContextSlot&) { return !first_bad.Before(static_cast<size_t>(range_end(k) - begin)); });
  if (first_bad.Failed()) return std::move(first_bad.Get());
  return Ref<TwtRegistry>(
      NewTwtRegistry(std::move(lists.twters), std::move(lists.twts), std::move(lists.preamble)));
}

Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data) { return Decode(data, {}); }

}  // namespace tessel::pb
