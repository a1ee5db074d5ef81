// Every encoding of a registry, in process: the registry text and each
// binary codec this build includes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tessel/tessel.h"
#ifdef TESSEL_HAVE_PB
#include "twt-pb/helper.h"
#endif
#ifdef TESSEL_HAVE_FBS
#include "twt-fbs/helper.h"
#endif
#ifdef TESSEL_HAVE_AVRO
#include "twt-avro/helper.h"
#endif

namespace tessel::testing {

struct Codec {
  std::string name;
  std::function<Result<std::string>(const TwtRegistry&)> encode;
  std::function<Result<Ref<TwtRegistry>>(std::string_view)> decode;
  bool keeps_millis;  // the text keeps only the timestamp as written
};

inline Result<std::string> EncodeText(const TwtRegistry& reg) {
  StringWriter w;
  if (auto r = reg.WriteTo(w); r.err) return r.err;
  return std::move(w.out);
}

inline Result<Ref<TwtRegistry>> DecodeText(std::string_view data) {
  StringReader r(data);
  auto reg = ParseRegistry(r);
  if (!reg.ok()) return reg.error();
  return Ref<TwtRegistry>(reg.value());
}

// The registry text first, then the binary codecs.
inline std::vector<Codec> Codecs() {
  std::vector<Codec> codecs = {{"txt", EncodeText, DecodeText, false}};
#ifdef TESSEL_HAVE_PB
  codecs.push_back({"pb", pb::EncodeRegistry, [](std::string_view d) { return pb::DecodeRegistry(d); }, true});
#endif
#ifdef TESSEL_HAVE_FBS
  // The decoder has an overload that reports what it has read.
  codecs.push_back({"fbs", fbs::EncodeRegistry, [](std::string_view d) { return fbs::DecodeRegistry(d); }, true});
#endif
#ifdef TESSEL_HAVE_AVRO
  codecs.push_back({"avro", avro::EncodeRegistry, [](std::string_view d) { return avro::DecodeRegistry(d); }, true});
#endif
  return codecs;
}

inline std::vector<Codec> BinaryCodecs() {
  std::vector<Codec> c = Codecs();
  c.erase(c.begin());
  return c;
}

// The start-up of the library and of every codec.
inline void InitCodecs() {
  Init();
#ifdef TESSEL_HAVE_PB
  pb::Init();
#endif
#ifdef TESSEL_HAVE_FBS
  fbs::Init();
#endif
#ifdef TESSEL_HAVE_AVRO
  avro::Init();
#endif
}

}  // namespace tessel::testing
