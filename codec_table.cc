/*
 * Gathers the codecs chosen at compile time into one fixed table, looks them up by name and starts
 * them up.
 */
#include "codec_table.h"

#include "tessel/tessel.h"
#ifdef TESSEL_HAVE_PB
#include "twt-pb/codec.h"
#include "twt-pb/helper.h"
#endif
#ifdef TESSEL_HAVE_FBS
#include "twt-fbs/codec.h"
#include "twt-fbs/helper.h"
#endif
#ifdef TESSEL_HAVE_AVRO
#include "twt-avro/codec.h"
#include "twt-avro/helper.h"
#endif

namespace tessel {

// Built on first use, after every codec's description.
std::span<const Codec> Codecs() {
  // A codec left out of the build keeps its row, so positions stay the same in every build.
  static const Codec table[] = {
    kTextCodec,
#ifdef TESSEL_HAVE_PB
    pb::kCodec,
#else
    {"pb"},
#endif
#ifdef TESSEL_HAVE_FBS
    fbs::kCodec,
#else
    {"fbs"},
#endif
#ifdef TESSEL_HAVE_AVRO
    avro::kCodec,
#else
    {"avro"},
#endif
  };
  return table;
}

const Codec* FindCodec(std::string_view name) {
  for (const Codec& c : Codecs())
    if (c.name == name) return &c;
  // Callers must expect this for an unknown name; other results point into the static table and
  // stay valid.
  return nullptr;
}

void InitCodecs() {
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

}  // namespace tessel
