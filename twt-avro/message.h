// A post's message kept as its bytes (the items array of a twt record, as
// the registry reader checked it): read back into elements on first need,
// or written straight as the text those elements would write. Internal to
// twt-avro.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/ast.h"
#include "twt-avro/wire.h"

namespace tessel::avro {

// Reads the items of a message at `c` into `elems`: the elements MakeElem
// builds, in order.
bool GetElems(Cursor& c, const Node& items, std::vector<ElemRef>& elems);

// The post holding the elements of kept message bytes, read as the
// registry reader reads a message it does not keep. The bytes passed every
// check of the reader when they were kept, so their strings are not checked
// again; bytes that do not read give a post with an empty message.
Ref<tessel::Twt> ReadKeptMessage(std::string_view bytes);

// Appends the literal text of the elements ReadKeptMessage builds from
// `bytes`, without building them: each item's literal as a function of its
// fields. False when the bytes do not read (what was appended is then the
// caller's to drop).
bool WriteKeptMessage(std::string_view bytes, std::string& out);

// The instant of a post record: its fields as the reader checked them.
struct StampFields {
  int64_t created_ms = 0;
  int64_t offset = 0;
  std::string_view zone;
};

// The kept message of the registry reader, and with it, when the literal
// of the post's timestamp is one a twt line can hold, the timestamp: the
// post then writes that literal as it is, and makes its timestamp object
// with its elements, on first need. Its bytes are the message's, then
// (with a timestamp) the instant's milliseconds and offset as longs, the
// zone and the literal.
class KeptAvroMessage final : public KeptMessage {
 public:
  // The longest zone and literal kept beside a message; a post with longer
  // ones keeps a timestamp of its own.
  static constexpr size_t kMaxZone = 255, kMaxStamp = 255;
  // The most bytes kept beside a message's own.
  static constexpr size_t kMostBeside = 20 + kMaxZone + kMaxStamp;

  // A message without timestamp: `message` alone.
  static KeptAvroMessage* Make(std::string_view message, bool mayHoldLineFeed);
  // A message with the timestamp of `fields`, whose literal `stamp` is
  // (Time::AppendTwtStamp, which gave true) at most kMaxStamp bytes, its
  // zone at most kMaxZone.
  static KeptAvroMessage* Make(std::string_view message, bool mayHoldLineFeed, const StampFields& fields,
                               std::string_view stamp);

  explicit KeptAvroMessage(uint16_t aux) : KeptMessage(aux) {}
  Ref<tessel::Twt> Build() const override;
  std::string_view Stamp() const override;
  bool MayHoldLineFeed() const override { return (Aux() & 1) != 0; }
  // The message's items end where they end: what follows is not read.
  bool AppendLiteralText(std::string& out) const override { return WriteKeptMessage(Bytes(), out); }

 private:
  // The literal's size is in Aux() beside the line feed flag.
  size_t StampSize() const { return Aux() >> 1; }
};

}  // namespace tessel::avro
