// A twt line of a registry text kept whole, for the post's elements to be
// read from it on first need (see KeptMessage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessel/ast.h"

namespace tessel {

// The line is kept framed as a registry line with empty nick and URL
// columns: "\t\t" + the line + "\n". Every line of a registry reads the
// same after its two columns, so one reader reads all of them back.
class KeptLine final : public KeptMessage {
 public:
  // Keeps `line` (from its timestamp on, without its line feed) as the
  // message of `twt`, which must read back as that line's timestamp and
  // message. With `stampLen`, the line's first `stampLen` bytes are the
  // timestamp's literal, and the post makes its timestamp object only
  // when one is asked for.
  static void Keep(Twt& twt, std::string_view line, size_t stampLen);

  Ref<Twt> Build() const override;
  // Every element of a message read from text writes back the runes it was
  // read from (the parser keeps an element whose fields would write
  // anything else as text), and the lexer's runes are the line's bytes
  // wherever they are well-formed UTF-8 (an invalid byte is U+FFFD). So
  // a line's message writes back as its very bytes when those are well
  // formed, and writing it needs no parse at all.
  bool WritesBackAs(std::string_view& text) const override;
  std::string_view Stamp() const override { return Bytes().substr(kFrame.size(), Aux()); }
  // The line's message holds no line feed: the line ends at the first.
  bool MayHoldLineFeed() const override { return false; }

  // Aux(): the length of the timestamp's literal, 0 when not kept.
  explicit KeptLine(uint16_t stampLen) : KeptMessage(stampLen) {}

 private:
  static constexpr std::string_view kFrame = "\t\t";
};

// The post that the framed registry line `framed` reads as; null when it
// does not read as one. Reads with a lexer and parser kept for the thread.
Ref<Twt> ReadFramedLine(std::string_view framed);

}  // namespace tessel
