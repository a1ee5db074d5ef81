// A post's message as the decoder keeps it until its elements are needed:
// the number of elements, then each element as a kind byte, its type byte
// for a link or a code, and its strings, each as a LEB128 length and the
// bytes. The strings are those that building the element copies, so the
// copy budget counts them when the message is packed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessel/ast.h"

namespace tessel::fbs::packed {

enum Kind : uint8_t {
  kComment,
  kCommentValue,
  kMention,
  kBangMention,
  kTag,
  kSubject,
  kSubjectTag,
  kText,
  kLineSeparator,
  kLink,
  kCode,
};

inline void PutLength(std::string& out, size_t n) {
  do {
    const auto low = static_cast<uint8_t>(n & 0x7f);
    n >>= 7;
    out.push_back(static_cast<char>(n != 0 ? low | 0x80 : low));
  } while (n != 0);
}

// The message's elements in a post of their own (what its kept message builds).
Ref<::tessel::Twt> Read(std::string_view bytes);

// Appends the text the elements Read builds would write, straight from the
// bytes; false, with `out` as it may be part way, for bytes that no packer
// writes (a string or length cut short, a kind it does not know).
bool Write(std::string_view bytes, std::string& out);

// A post's message kept packed: built by Read, its text written by Write.
// (BytesMessage<Read, Write> says the same, but its test of Write against
// null is not a constant expression to g++ 12 under the sanitizers.)
class Message final : public KeptMessage {
 public:
  // `mayHoldLineFeed`: whether the text may hold a line feed.
  explicit Message(bool mayHoldLineFeed) : KeptMessage(mayHoldLineFeed ? 1 : 0) {}
  Ref<::tessel::Twt> Build() const override { return Read(Bytes()); }
  bool MayHoldLineFeed() const override { return Aux() != 0; }
  bool AppendLiteralText(std::string& out) const override { return Write(Bytes(), out); }
};

}  // namespace tessel::fbs::packed
