// A post's message kept as its bytes (the items array of a twt record, as
// the registry reader checked it): read back into elements on first need,
// or written straight as the text those elements would write. Internal to
// twt-avro.
#pragma once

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

// The kept message of the registry reader.
using KeptAvroMessage = BytesMessage<ReadKeptMessage, WriteKeptMessage>;

}  // namespace tessel::avro
