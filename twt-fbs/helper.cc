// The codec's start-up and the schema's values in the model's terms.
#include "twt-fbs/helper.h"

#include <string>

#include "twt-fbs/wire.h"

namespace tessel::fbs {

void Init() {}

int32_t ZoneOffsetFromStored(int16_t stored) {
  // The widest offset a text timestamp can name: the hours group 9999 is
  // 99 hours and 99 minutes.
  constexpr int32_t kLimit = 99 * 3600 + 99 * 60;
  // 65536 is 16 modulo 60, so of the values that share these low 16 bits
  // at most one in any 15 consecutive ones is a whole minute: within
  // +-kLimit (under twelve periods of 65536) there is at most one.
  for (int32_t k = -6; k <= 6; ++k) {
    const int32_t v = stored + k * 65536;
    if (v >= -kLimit && v <= kLimit && v % 60 == 0) return v;
  }
  return stored;
}

std::string CodeTypeString(int8_t value) {
  const char* name = EnumNameCodeType(static_cast<CodeType>(value));
  if (name && *name) return name;
  return "CodeType(" + std::to_string(value) + ")";
}

std::string LinkTypeString(int8_t value) {
  const char* name = EnumNameLinkType(static_cast<LinkType>(value));
  if (name && *name) return name;
  return "LinkType(" + std::to_string(value) + ")";
}

}  // namespace tessel::fbs
