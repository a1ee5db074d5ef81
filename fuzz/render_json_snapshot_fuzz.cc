// Reads arbitrary bytes as the JSON form of a post, as a JSON list of posts,
// as a snapshot text and as serialiser bytes; every post that reads is
// rendered in every format and written back as JSON, which must be valid.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessel/json.h"
#include "tessel/snapshot.h"
#include "tessel/tessel.h"

namespace {

void Exercise(tessel::types::Twt& t) {
  for (auto format : {tessel::types::TextFormatMarkdown, tessel::types::TextFormatAS, tessel::types::TextFormatHTML,
                      tessel::types::TextFormatPlain, 7})
    (void)t.FormatText(format, nullptr);
  for (char verb : {'a', 'c', 'h', 'l', 'm', 't', 'v'}) {
    tessel::StringSink s("+");
    t.Format(s, verb);
  }
  auto json = t.MarshalJSON();
  if (json.ok() && !nlohmann::json::accept(json.value())) std::abort();
  (void)t.EncodeSnapshot();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessel::Init();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto t = tessel::DecodeJSON(input); t.ok()) Exercise(*t.value());

  tessel::types::Twts list;
  (void)tessel::UnmarshalJSON(&list, input);
  for (const auto& t : list) Exercise(*t);

  auto post = tessel::MakeRef<tessel::Twt>(nullptr);
  if (post->DecodeSnapshot(input).ok()) Exercise(*post);

  if (auto t = tessel::DeserializeTwt(input); t.ok()) Exercise(*t.value());
  return 0;
}
