// The "pb" registry codec.
//
// EncodeRegistry and DecodeRegistry are the plain conveniences; the
// converter drives the codec through kCodec (codec.h). Below them
// are the conversions between the model and the message classes generated
// from tessel.proto; the schema has no package, so those classes live in the
// global namespace (::TwtRegistry, ::Twt, ::Elem ...) and are only declared
// here: code that calls the conversions includes the generated "tessel.pb.h"
// itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tessel/ast.h"
#include "tessel/registry.h"
#include "types/io.h"

class TwtRegistry;
class BangMention;
class Code;
class Comment;
class DateTime;
class LineSeparator;
class Link;
class Mention;
class Subject;
class Tag;
class Text;
class Twter;
class Elem;
class Twt;

namespace tessel::pb {

// Start-up of the codec: checks that the protobuf headers and library agree.
// The generated schema registers itself with the runtime. Idempotent.
void Init();

// The registry in this encoding; an error and no bytes when it cannot be
// encoded: a post that is not the library's own (ForeignPostError), a
// string that is not valid UTF-8, an instant that microseconds since the
// epoch cannot hold in 64 bits, a registry beyond 2 GiB. The
// codec's own choices of threads and ranges; kCodec (codec.h) takes
// options, and can release the registry's posts as it writes them.
Result<std::string> EncodeRegistry(const TwtRegistry& registry);

// The registry these bytes encode; an error and no registry for bad input.
// kCodec takes options, and can tell of the input as it is read.
Result<Ref<TwtRegistry>> DecodeRegistry(std::string_view data);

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
