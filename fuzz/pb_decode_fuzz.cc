// Any bytes given to the pb decoder. It must return an error or a registry
// without crashing, and agree with protobuf parsing the same bytes as one
// whole TwtRegistry message: both accept or both refuse, and both give the
// same model. A registry it returns must encode (every string it accepted
// is UTF-8) to exactly the bytes protobuf serialises for the same model,
// decode again, and have reached its fixed point: a second round trip gives
// the same bytes as the first. Its posts write, before their elements are
// built, the text of the posts protobuf's parse builds. Cut into the smallest ranges for threads,
// decoding and encoding give exactly what one pass gives, errors included.
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessel/tessel.h"
#include "tests/codec_fixtures.h"
#include "twt-pb/codec.h"
#include "twt-pb/helper.h"
#include "twt-pb/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    tessel::Init();
    tessel::pb::Init();
    return true;
  }();
  (void)ready;
  google::protobuf::LogSilencer quiet;  // the whole-message parse logs bad UTF-8

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // One range, and ranges of one entry each.
  tessel::CodecOptions whole_ranges, tiny_ranges;
  whole_ranges.postsPerRange = whole_ranges.bytesPerRange = SIZE_MAX;
  tiny_ranges.postsPerRange = tiny_ranges.bytesPerRange = 1;
  auto reg = tessel::pb::kCodec.decode(bytes, whole_ranges);
  auto split = tessel::pb::kCodec.decode(bytes, tiny_ranges);
  if (split.ok() != reg.ok()) std::abort();
  if (!reg.ok() && split.error().Text() != reg.error().Text()) std::abort();
  ::TwtRegistry whole;
  const bool whole_ok = whole.ParseFromArray(data, static_cast<int>(size));
  if (whole_ok != reg.ok()) std::abort();
  if (!reg.ok()) {
    if (reg.error().Text().empty()) std::abort();  // a failure must say why
    return 0;
  }
  const auto eager = tessel::pb::ToTessel(std::move(whole));
  // Written while they keep their messages, the posts give the text of
  // the posts that the whole parse builds.
  const auto& kept = reg.value()->Twts();
  const auto& built = eager->Twts();
  if (kept.size() != built.size()) std::abort();
  for (size_t i = 0; i < kept.size(); ++i) {
    std::string a, b;
    const bool a_ok = kept[i]->AsRecord()->AppendLineStamp(a);
    if (a_ok != built[i]->AsRecord()->AppendLineStamp(b)) std::abort();
    kept[i]->AsRecord()->AppendLiteralText(a);
    built[i]->AsRecord()->AppendLiteralText(b);
    if (a != b) std::abort();
  }
  const std::string dump = tessel::testing::DumpRegistry(*reg.value());
  if (tessel::testing::DumpRegistry(*eager) != dump) std::abort();
  if (tessel::testing::DumpRegistry(*split.value()) != dump) std::abort();

  auto once = tessel::EncodeToString(tessel::pb::kCodec, *reg.value(), whole_ranges);
  if (!once.ok()) std::abort();
  auto once_split = tessel::EncodeToString(tessel::pb::kCodec, *split.value(), tiny_ranges);
  if (!once_split.ok() || once_split.value() != once.value()) std::abort();
  ::TwtRegistry filled;
  tessel::pb::FromTessel(*reg.value(), &filled);
  if (filled.SerializeAsString() != once.value()) std::abort();

  auto back = tessel::pb::DecodeRegistry(once.value());
  if (!back.ok()) std::abort();
  auto twice = tessel::pb::EncodeRegistry(*back.value());
  if (!twice.ok() || twice.value() != once.value()) std::abort();
  return 0;
}
