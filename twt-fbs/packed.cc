/*
 * Turns a post's packed bytes into elements (Read) or straight into their text (Write). Read goes
 * through the lenient `reader`, which yields empty values past the end, while Write goes through
 * `strictReader`, which reports failure at once. Both walk the same layout from the element count
 * to the last byte, so a change to a kind's fields or their order has to be made in both switches.
 */
#include "twt-fbs/packed.h"

#include <algorithm>
#include <utility>

#include "tessel/arena.h"

namespace tessel::fbs::packed {
namespace {

// Reads what a packer wrote; past the end (which no packed message
// reaches) every read is empty.
class reader {
 public:
  explicit reader(std::string_view bytes) : in_(bytes) {}

  bool Done() const { return at_ >= in_.size(); }
  uint8_t Byte() { return Done() ? 0 : static_cast<uint8_t>(in_[at_++]); }
  // Takes seven bits from each byte, lowest group first, until one has its high bit clear: 0xAC
  // 0x02 gives 0x2C + (2 << 7) = 300.
  size_t Length() {
    size_t n = 0;
    for (unsigned shift = 0; !Done() && shift < 64; shift += 7) {
      const uint8_t b = Byte();
      n |= size_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return n;
  }
  std::string String() {
    const size_t n = std::min(Length(), in_.size() - std::min(at_, in_.size()));
    std::string s(in_.substr(std::min(at_, in_.size()), n));
    at_ += n;
    return s;
  }

  // The next element, built as the decoder builds it.
  ElemRef Elem() {
    switch (Byte()) {
      case kComment:
        return NewComment(String());
      case kCommentValue: {
        // Strings are read into locals because C++ leaves the order of evaluating call arguments
        // open; only the last read can stay inside the call, as the others are finished by then.
        std::string text = String();
        std::string key = String();
        return NewCommentValue(std::move(text), std::move(key), String());
      }
      case kMention: {
        std::string name = String();
        return NewMention(std::move(name), String());
      }
      case kBangMention: {
        std::string name = String();
        return NewBangMention(std::move(name), String());
      }
      case kTag: {
        std::string text = String();
        return NewTag(std::move(text), String());
      }
      case kSubject:
        return NewSubject(String());
      case kSubjectTag: {
        std::string text = String();
        return NewSubjectTag(std::move(text), String());
      }
      case kText:
        return MakeArenaRef<::tessel::Text>(String());
      case kLineSeparator:
        return ::tessel::LineSeparator();
      case kLink: {
        // Going through int8_t restores negative types: byte 0xFF becomes -1, not 255.
        const auto type = static_cast<::tessel::LinkType>(static_cast<int8_t>(Byte()));
        std::string alt = String();
        std::string target = String();
        std::string title = String();
        if (type == LinkMedia) return NewMedia(std::move(alt), std::move(target), std::move(title));
        // The title is kept for every kind: the writer stores it for all.
        auto link = NewLink(std::move(alt), std::move(target), type);
        if (!title.empty()) link->SetTitle(std::move(title));
        return link;
      }
      case kCode: {
        const auto type = static_cast<::tessel::CodeType>(static_cast<int8_t>(Byte()));
        return NewCode(String(), type);
      }
      default:
        // An unknown kind has no known length, so the next element cannot be found; jumping to the
        // end stops Read's loop after this null.
        at_ = in_.size();  // no packer writes another kind
        return nullptr;
    }
  }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

// Reads what a packer wrote, refusing anything else.
class strictReader {
 public:
  explicit strictReader(std::string_view bytes) : in_(bytes) {}

  // Equality is enough here, as `at_` moves only after a bounds check and so stays at or below the
  // size.
  bool Done() const { return at_ == in_.size(); }
  bool Byte(uint8_t& b) {
    if (Done()) return false;
    b = static_cast<uint8_t>(in_[at_++]);
    return true;
  }
  bool Length(size_t& n) {
    n = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!Byte(b)) return false;
      n |= size_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    // Ten bytes in a row had the high bit set, more than a 64-bit length takes.
    return false;
  }
  // Yields a view into the input, without a copy, so it holds only as long as those bytes do.
  bool String(std::string_view& s) {
    size_t n;
    // Comparing with what is left, rather than adding `n` to `at_`, keeps a huge length from
    // wrapping round.
    if (!Length(n) || n > in_.size() - at_) return false;
    s = in_.substr(at_, n);
    at_ += n;
    return true;
  }

 private:
  std::string_view in_;
  size_t at_ = 0;
};

}  // namespace

// Each case reads all of its element's fields before appending, so a cut element adds nothing
// itself, though text from earlier ones stays in `out`.
bool Write(std::string_view bytes, std::string& out) {
  strictReader in(bytes);
  size_t count;
  // The count must be readable but is not compared with the elements found; the end of the bytes
  // ends the loop.
  if (!in.Length(count)) return false;
  std::string_view a, b, c;
  while (!in.Done()) {
    uint8_t kind, type;
    if (!in.Byte(kind)) return false;
    switch (kind) {
      case kComment:
        if (!in.String(a)) return false;
        // A comment without a text or key is no element.
        if (!a.empty()) AppendCommentLit(a, {}, {}, out);
        break;
      case kCommentValue:
        if (!in.String(a) || !in.String(b) || !in.String(c)) return false;
        // A value alone writes nothing: empty text and key with value "v" is skipped.
        if (!a.empty() || !b.empty()) AppendCommentLit(a, b, c, out);
        break;
      case kMention:
      case kBangMention:
        if (!in.String(a) || !in.String(b)) return false;
        AppendMentionLit(kind == kMention ? '@' : '!', a, b, out);
        break;
      case kTag:
        if (!in.String(a) || !in.String(b)) return false;
        AppendTagLit(a, b, out);
        break;
      case kSubject:
        if (!in.String(a)) return false;
        AppendSubjectLit(a, out);
        break;
      case kSubjectTag:
        if (!in.String(a) || !in.String(b)) return false;
        AppendSubjectTagLit(a, b, out);
        break;
      case kText:
        if (!in.String(a)) return false;
        out += a;
        break;
      case kLineSeparator:
        out += kLineSeparatorLit;
        break;
      case kLink:
        // The order of these tests is the order of the fields: type, alt text, target, title.
        if (!in.Byte(type) || !in.String(a) || !in.String(b) || !in.String(c)) return false;
        AppendLinkLit(static_cast<::tessel::LinkType>(static_cast<int8_t>(type)), a, b, c, out);
        break;
      case kCode:
        if (!in.Byte(type) || !in.String(a)) return false;
        AppendCodeLit(a, static_cast<::tessel::CodeType>(static_cast<int8_t>(type)), out);
        break;
      default:
        return false;
    }
  }
  return true;
}

Ref<::tessel::Twt> Read(std::string_view bytes) {
  reader in(bytes);
  auto post = MakeArenaRef<::tessel::Twt>(nullptr);
  // The count only reserves room; how many elements are appended depends on the bytes that follow.
  post->ReserveElems(in.Length());
  while (!in.Done()) post->append(in.Elem());
  return post;
}

}  // namespace tessel::fbs::packed
