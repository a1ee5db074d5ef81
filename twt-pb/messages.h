// Conversions between the model and the message classes that protoc
// generates from tessel.proto. The schema has no package (a package would
// rename its messages and its service, and with them the names peers use
// for them), so the classes live in the global namespace; that is why this
// header, and the generated one, stay inside the codec and its tests.
#pragma once

#include "tessel.pb.h"
#include "tessel/ast.h"
#include "tessel/registry.h"
#include "twt-pb/helper.h"

namespace tessel::pb {

// ---- model to message ----
// Each fills `out`, which must be a fresh (empty) message. None of them
// checks UTF-8; EncodeRegistry does.

// preamble, twters and twts, each at its final length.
void FromTessel(const TwtRegistry& registry, ::TwtRegistry* out);
// nick and uri only.
void FromTessel(const types::Twter& twter, ::Twter* out);
// As fromTwt.
void FromTessel(const tessel::Twt& twt, ::Twt* out);
// Author, timestamp and elements of a library post; nothing for any other
// post (an empty message).
void fromTwt(const types::Twt& twt, ::Twt* out);
// Microseconds since the epoch (rounded towards the past; 0 for an instant
// beyond their 64-bit range), zone offset and zone name.
void fromDateTime(const Time& instant, ::DateTime* out);
// One element; an element of no known kind leaves `out` with no case set.
void fromElem(const Elem* elem, ::Elem* out);

// ---- message to model ----
// The messages are consumed: their strings are moved into the model.

Ref<tesselRegistry> ToTessel(::TwtRegistry&& msg);
Ref<types::Twter> ToTessel(::Twter&& msg);
// A post by a private copy of the author.
Ref<tessel::Twt> ToTessel(::Twt&& msg);
Ref<tessel::DateTime> ToTessel(::DateTime&& msg);
// The timestamp of a DateTime of these fields.
Ref<tessel::DateTime> NewStamp(int64_t timestamp, int32_t offset, std::string zone);
// nullptr for an Elem with no case set.
ElemRef ToTessel(::Elem&& msg);
Ref<tessel::BangMention> ToTessel(::BangMention&& msg);
Ref<tessel::Code> ToTessel(::Code&& msg);
Ref<tessel::Comment> ToTessel(::Comment&& msg);
Ref<tessel::Link> ToTessel(::Link&& msg);
Ref<tessel::Mention> ToTessel(::Mention&& msg);
Ref<tessel::Subject> ToTessel(::Subject&& msg);
Ref<tessel::Tag> ToTessel(::Tag&& msg);
Ref<tessel::Text> ToTessel(::Text&& msg);
// The shared line separator.
ElemRef ToTessel(const ::LineSeparator& msg);

}  // namespace tessel::pb
