// Every encoding of a registry, in process: the registry text and each
// binary codec this build includes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codec_table.h"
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

// One row of the shared codec table, with calls shaped for tests.
struct Codec {
  std::string name;
  std::function<Result<std::string>(const TwtRegistry&)> encode;
  std::function<Result<Ref<TwtRegistry>>(std::string_view)> decode;
  bool keeps_millis;  // the text keeps only the timestamp as written
  const tessel::Codec* row;
};

// The registry text through the streaming reader, which reads a pipe.
inline Result<Ref<TwtRegistry>> DecodeText(std::string_view data) {
  StringReader r(data);
  return kTextCodec.read(r, {});
}

// The registry text first, then the binary codecs this build includes.
inline std::vector<Codec> Codecs() {
  std::vector<Codec> codecs;
  for (const tessel::Codec& c : tessel::Codecs()) {
    if (!c.Available()) continue;
    const tessel::Codec* row = &c;
    codecs.push_back({std::string(c.name),
                      [row](const TwtRegistry& reg) { return EncodeToString(*row, reg); },
                      [row](std::string_view d) { return row->decode(d, {}); }, c.name != "txt", row});
  }
  return codecs;
}

inline std::vector<Codec> BinaryCodecs() {
  std::vector<Codec> c = Codecs();
  c.erase(c.begin());
  return c;
}

// The start-up of the library and of every codec.
inline void InitCodecs() { tessel::InitCodecs(); }

}  // namespace tessel::testing
