#include "twt-avro/message.h"

#include <cstring>
#include <vector>

#include "tessel/arena.h"
#include "twt-avro/records.h"
#include "twt-avro/wire.h"

namespace tessel::avro {
namespace {

// Appends the literal of the element MakeElem builds from one message
// item, as the post it is appended to writes it: nothing for an item that
// builds no element or a nil one.
void AppendItemLit(int alt, const View& v, std::string& out) {
  using namespace slot;
  switch (alt) {
    case kAltString:
      out += v.s[0];
      return;
    case static_cast<int>(Rec::Linesep):
      out += kLineSeparatorLit;
      return;
    case static_cast<int>(Rec::Comment): {
      const std::string_view text = v.s[kCommentText], key = v.s[kCommentKey];
      // Nil: a post leaves it out. (A comment made without its key, and
      // so without its value, writes its text alone.)
      if (text.empty() && key.empty()) return;
      AppendCommentLit(text, key, v.s[kCommentValue], out);
      return;
    }
    case static_cast<int>(Rec::Mention):
      if (JoinsDomain(v)) {
        out.push_back('@');
        out += v.s[kMentionName];
        out.push_back('@');
        out += v.s[kMentionDomain];
        return;
      }
      AppendMentionLit('@', v.s[kMentionName], v.s[kMentionTarget], out);
      return;
    case static_cast<int>(Rec::Bangmention):
      AppendMentionLit('!', v.s[kBangName], v.s[kBangTarget], out);
      return;
    case static_cast<int>(Rec::Hashtag):
      AppendTagLit(v.s[kTagTag], v.s[kTagTarget], out);
      return;
    case static_cast<int>(Rec::Subject):
      if (!v.s[kSubjectText].empty())
        AppendSubjectLit(v.s[kSubjectText], out);
      else
        AppendSubjectTagLit(v.s[kSubjectTag], v.s[kSubjectTarget], out);
      return;
    case static_cast<int>(Rec::Link):
      AppendLinkLit(static_cast<LinkType>(v.n[0]), v.s[kLinkText], v.s[kLinkTarget], v.s[kLinkTitle], out);
      return;
    case static_cast<int>(Rec::Code):
      AppendCodeLit(v.s[kCodeText], static_cast<CodeType>(v.n[0]), out);
      return;
    default:
      return;
  }
}

}  // namespace

bool GetElems(Cursor& c, const Node& items, std::vector<ElemRef>& elems) {
  return c.Array(
      items, [&](size_t k) { Grow(elems, k); },
      [&] {
        int alt;
        View v;
        if (!GetItem(c, items, alt, v)) return false;
        if (ElemRef e = MakeElem(alt, v)) elems.push_back(std::move(e));
        return true;
      });
}

namespace {

// The post of the elements of the message at `c`, which is left after
// them; false when they do not read (the post's message is then empty).
bool ReadElems(Cursor& c, Ref<tessel::Twt>& t) {
  // Writers read one message after another: the list keeps its room.
  thread_local std::vector<ElemRef> elems;
  elems.clear();
  t = MakeArenaRef<tessel::Twt>(nullptr);
  const bool read = GetElems(c, MessageItems(), elems);
  if (read) {
    t->ReserveElems(elems.size());
    for (auto& e : elems) t->append(std::move(e));
  }
  elems.clear();
  return read;
}

}  // namespace

Ref<tessel::Twt> ReadKeptMessage(std::string_view bytes) {
  Cursor c = Cursor::Trusting(bytes);
  Ref<tessel::Twt> t;
  ReadElems(c, t);
  return t;
}

bool WriteKeptMessage(std::string_view bytes, std::string& out) {
  Cursor c = Cursor::Trusting(bytes);
  const Node& items = MessageItems();
  return c.Array(
      items, [](size_t) {},
      [&] {
        int alt;
        View v;
        if (!GetItem(c, items, alt, v)) return false;
        AppendItemLit(alt, v, out);
        return true;
      });
}

KeptAvroMessage* KeptAvroMessage::Make(std::string_view message, bool mayHoldLineFeed) {
  return KeptMessage::Make<KeptAvroMessage>({message}, static_cast<uint16_t>(mayHoldLineFeed ? 1 : 0));
}

KeptAvroMessage* KeptAvroMessage::Make(std::string_view message, bool mayHoldLineFeed, const StampFields& fields,
                                       std::string_view stamp) {
  char numbers[20];
  char* p = numbers;
  PutVar(p, ZigZag(fields.created_ms));
  PutVar(p, ZigZag(fields.offset));
  const auto aux = static_cast<uint16_t>(stamp.size() << 1 | (mayHoldLineFeed ? 1 : 0));
  return KeptMessage::Make<KeptAvroMessage>(
      {message, std::string_view(numbers, static_cast<size_t>(p - numbers)), fields.zone, stamp}, aux);
}

std::string_view KeptAvroMessage::Stamp() const {
  const std::string_view b = Bytes();
  return b.substr(b.size() - StampSize());
}

Ref<tessel::Twt> KeptAvroMessage::Build() const {
  const std::string_view b = Bytes();
  Cursor c = Cursor::Trusting(b);
  Ref<tessel::Twt> t;
  StampFields f;
  if (ReadElems(c, t) && StampSize() != 0 && c.Long(f.created_ms) && c.Long(f.offset)) {
    const size_t zone = c.offset();
    f.zone = b.substr(zone, b.size() - StampSize() - zone);
    t->SetTimestamp(MakeStampAs(f.created_ms, f.zone, f.offset, std::string(Stamp())));
  }
  return t;
}

}  // namespace tessel::avro
