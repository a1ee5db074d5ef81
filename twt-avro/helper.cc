// The "avro" codec's conversions between the model and the records of
// gen.h, and its start-up. The registry writer and reader are in
// encoder.cc and decoder.cc.
#include "twt-avro/helper.h"

#include <utility>
#include <vector>

#include "twt-avro/records.h"
#include "twt-avro/wire.h"

namespace tessel::avro {
namespace {

// The record of a post; the empty record for an absent one.
Twt RecordOf(const tessel::Twt* post) {
  Twt r;
  if (!post) return r;
  const View v = PostView(post);
  r.Nick = v.s[slot::kTwtNick];
  r.URI = v.s[slot::kTwtURI];
  r.Created = v.n[0];
  r.CreatedOffset = v.n[1];
  r.Msg.reserve(post->Elems().size());
  for (const auto& x : post->Elems()) {
    if (!x) continue;
    View ev;
    Scratch tmp;
    const int alt = ElemView(*x, ev, tmp);
    r.Msg.push_back(ItemOf(alt, ev));
  }
  return r;
}

}  // namespace

void Init() { InitSchemas(); }

Twt FromTessel(const Ref<tessel::Twt>& post) { return RecordOf(post.get()); }

Twt FromTwt(const Ref<types::Twt>& post) {
  if (!post) return Twt();
  if (const tessel::Twt* t = post->AsRecord()) return RecordOf(t);
  Twt r;
  const types::Twter who = post->Twter();
  const Time when = post->Created();
  r.Nick = who.Nick;
  r.URI = who.URI;
  r.Created = UnixMillis(when);
  r.CreatedOffset = when.Offset();
  return r;
}

Ref<tessel::Twt> ToTessel(const Twt& record) {
  std::vector<ElemRef> elems;
  elems.reserve(record.Msg.size());
  for (const Item& item : record.Msg)
    if (ElemRef e = MakeElem(static_cast<int>(item.index()), ItemView(item))) elems.push_back(std::move(e));
  types::Twter who;
  who.Nick = record.Nick;
  who.URI = record.URI;
  return NewTwt(std::move(who), MakeStamp(record.Created, record.CreatedZone, record.CreatedOffset),
                std::move(elems));
}

Ref<types::Twt> ToTwt(const Twt& record) { return ToTessel(record); }

}  // namespace tessel::avro
