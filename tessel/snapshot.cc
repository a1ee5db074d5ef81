// The snapshot text of a post, and the binary serialiser (cereal, with its
// polymorphic type registry) that stores a post held through the Twt
// interface by its own snapshot and restores it as its own type.
//
// cereal's binary input archive believes the lengths it reads and would
// allocate whatever a hostile input claims, so the serialiser runs on a
// small archive pair of our own over a string: every length is checked
// against the input that remains before anything is allocated.
#include "tessel/snapshot.h"

#include <cereal/cereal.hpp>
#include <cereal/types/memory.hpp>
#include <cereal/types/polymorphic.hpp>
#include <cereal/types/string.hpp>

#include <cstring>
#include <type_traits>

#include "tessel/tessel.h"
#include "types/nil_twt.h"

namespace tessel {
namespace snapshot {

class OutArchive : public cereal::OutputArchive<OutArchive, cereal::AllowEmptyClassElision> {
 public:
  explicit OutArchive(std::string& out) : OutputArchive(this), out_(out) {}
  void saveBinary(const void* data, size_t n) { out_.append(static_cast<const char*>(data), n); }

 private:
  std::string& out_;
};

// Malformed input is recorded rather than thrown: cereal leaks the control
// block of a post (whose class shares itself) when an exception passes
// through its pointer loading, so reading runs to its end on zeros and
// the caller asks Failure() afterwards.
class InArchive : public cereal::InputArchive<InArchive, cereal::AllowEmptyClassElision> {
 public:
  explicit InArchive(std::string_view in) : InputArchive(this), in_(in) {}
  void loadBinary(void* data, size_t n) {
    if (n > Remaining()) {
      Fail("snapshot ends early");
      std::memset(data, 0, n);
      pos_ = in_.size();
      return;
    }
    std::memcpy(data, in_.data() + pos_, n);
    pos_ += n;
  }
  size_t Remaining() const { return in_.size() - pos_; }
  void Fail(std::string msg) {
    if (failure_.empty()) failure_ = std::move(msg);
  }
  const std::string& Failure() const { return failure_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  std::string failure_;
};

template <class T>
std::enable_if_t<std::is_arithmetic_v<T>> CEREAL_SAVE_FUNCTION_NAME(OutArchive& ar, const T& t) {
  ar.saveBinary(std::addressof(t), sizeof(t));
}
template <class T>
std::enable_if_t<std::is_arithmetic_v<T>> CEREAL_LOAD_FUNCTION_NAME(InArchive& ar, T& t) {
  ar.loadBinary(std::addressof(t), sizeof(t));
}

template <class Archive, class T>
CEREAL_ARCHIVE_RESTRICT(InArchive, OutArchive)
CEREAL_SERIALIZE_FUNCTION_NAME(Archive& ar, cereal::NameValuePair<T>& t) {
  ar(t.value);
}

template <class T>
void CEREAL_SAVE_FUNCTION_NAME(OutArchive& ar, const cereal::SizeTag<T>& t) {
  ar(t.size);
}
// Every element of the containers stored here takes at least one byte, so a
// count larger than the rest of the input is a lie.
template <class T>
void CEREAL_LOAD_FUNCTION_NAME(InArchive& ar, cereal::SizeTag<T>& t) {
  ar(t.size);
  if (t.size > ar.Remaining()) {
    ar.Fail("snapshot claims more data than it holds");
    t.size = 0;
  }
}

template <class T>
void CEREAL_SAVE_FUNCTION_NAME(OutArchive& ar, const cereal::BinaryData<T>& bd) {
  ar.saveBinary(bd.data, static_cast<size_t>(bd.size));
}
template <class T>
void CEREAL_LOAD_FUNCTION_NAME(InArchive& ar, cereal::BinaryData<T>& bd) {
  ar.loadBinary(bd.data, static_cast<size_t>(bd.size));
}

}  // namespace snapshot

// The serialiser stores a post as its snapshot text. EncodeSnapshot fills
// the hash cache; the post behind the const reference is not const.
template <class Archive>
void save(Archive& ar, const Twt& twt) {
  ar(const_cast<Twt&>(twt).EncodeSnapshot().value());
}
// Restores into an existing post; pointers are restored through
// LoadAndConstruct below, since a post has no default constructor.
void load(snapshot::InArchive& ar, Twt& twt) {
  std::string text;
  ar(text);
  if (!ar.Failure().empty()) return;
  if (Error err = twt.DecodeSnapshot(text)) ar.Fail(err.Text());
}

namespace types {
// The empty post has no snapshot; the serialiser reports that as an error.
template <class Archive>
void save(Archive&, const nilTwt&) {
  throw cereal::Exception("not implemented");
}
template <class Archive>
void load(Archive&, nilTwt&) {
  throw cereal::Exception("not implemented");
}
}  // namespace types

}  // namespace tessel

namespace cereal {
// A post has no default constructor: restore it as an empty post by no
// author, then fill it from its snapshot.
template <>
struct LoadAndConstruct<tessel::Twt> {
  static void load_and_construct(tessel::snapshot::InArchive& ar, cereal::construct<tessel::Twt>& construct) {
    std::string text;
    ar(text);
    // Nothing may throw from here on (see InArchive): a snapshot that does
    // not read is recorded, and the post is constructed empty regardless.
    tessel::Twt probe(nullptr);
    if (ar.Failure().empty()) {
      if (tessel::Error err = probe.DecodeSnapshot(text)) ar.Fail(err.Text());
    }
    construct(tessel::Ref<tessel::types::Twter>());
    if (ar.Failure().empty()) (void)construct->DecodeSnapshot(text);  // reads as the probe did
  }
};
}  // namespace cereal

CEREAL_REGISTER_ARCHIVE(tessel::snapshot::OutArchive)
CEREAL_REGISTER_ARCHIVE(tessel::snapshot::InArchive)
CEREAL_SETUP_ARCHIVE_TRAITS(tessel::snapshot::InArchive, tessel::snapshot::OutArchive)

CEREAL_REGISTER_TYPE_WITH_NAME(tessel::Twt, "tessel::Twt")
CEREAL_REGISTER_TYPE_WITH_NAME(tessel::types::nilTwt, "tessel::types::nilTwt")
CEREAL_REGISTER_POLYMORPHIC_RELATION(tessel::types::Twt, tessel::Twt)
CEREAL_REGISTER_POLYMORPHIC_RELATION(tessel::types::Twt, tessel::types::nilTwt)

namespace tessel {

Result<std::string> Twt::EncodeSnapshot() {
  std::string out;
  if (twter_) {
    out.reserve(twter_->Nick.size() + twter_->URI.size() + twter_->Avatar.size() + 64);
    out += twter_->Nick;
    out.push_back('\t');
    out += twter_->URI;
    out.push_back('\t');
    out += twter_->Avatar;
    out.push_back('\t');
  } else {
    out += "\t\t\t";
  }
  out += Hash();
  out.push_back('\t');
  AppendLiteral(out);
  return out;
}

Error Twt::DecodeSnapshot(std::string_view data) {
  std::string_view parts[5];
  size_t n = 0, start = 0;
  for (; n < 4; ++n) {
    const size_t tab = data.find('\t', start);
    if (tab == std::string_view::npos) break;
    parts[n] = data.substr(start, tab - start);
    start = tab + 1;
  }
  if (n < 4) return Error("unable to decode twt: " + std::string(data) + " ");
  parts[4] = data.substr(start);

  auto twter = MakeRef<types::Twter>();
  twter->Nick = parts[0];
  twter->URI = parts[1];
  twter->Avatar = parts[2];
  SetHash(std::string(parts[3]));
  auto line = ParseLine(parts[4], twter);
  if (!line) return line.error();
  Twt* src = line.value()->AsRecord();
  if (!src) return {};  // an empty line: the empty post, nothing to take over
  takeMessage(*src);
  twter_ = std::move(twter);
  return {};
}

void RegisterSnapshotTypes() {
  // The macros above bind the types while the library's static objects are
  // initialised; binding again here is a no-op that keeps this unit linked
  // in and makes the registration independent of initialisation order.
  cereal::detail::StaticObject<cereal::detail::bind_to_archives<Twt>>::getInstance().bind();
  cereal::detail::StaticObject<cereal::detail::bind_to_archives<types::nilTwt>>::getInstance().bind();
  cereal::detail::RegisterPolymorphicCaster<types::Twt, Twt>::bind();
  cereal::detail::RegisterPolymorphicCaster<types::Twt, types::nilTwt>::bind();
}

Result<std::string> SerializeTwt(const Ref<types::Twt>& twt) {
  RegisterSnapshotTypes();
  if (!twt) return Error("no twt to serialise");
  std::string out;
  try {
    snapshot::OutArchive ar(out);
    ar(twt);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return out;
}

Result<Ref<types::Twt>> DeserializeTwt(std::string_view data) {
  RegisterSnapshotTypes();
  Ref<types::Twt> twt;
  snapshot::InArchive ar(data);
  try {
    ar(twt);
  } catch (const std::exception& e) {
    return Error(ar.Failure().empty() ? e.what() : ar.Failure());
  }
  if (!ar.Failure().empty()) return Error(ar.Failure());
  if (ar.Remaining() != 0) return Error("snapshot has bytes after the twt");
  if (!twt) return Error("snapshot holds no twt");
  return twt;
}

}  // namespace tessel
