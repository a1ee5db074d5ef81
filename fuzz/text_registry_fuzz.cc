// Reads arbitrary bytes as a registry, in a few block sizes, and checks
// that what was read writes back and reads again to the same text, and that
// every binary codec gives back each post's message as the text wrote it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec_table.h"
#include "tessel/tessel.h"
#include "tessel/test_readers.h"

namespace {

std::string WriteTxt(const tessel::tesselRegistry& reg) {
  tessel::StringWriter w;
  if (reg.WriteTo(w).err) std::abort();
  return w.out;
}

// The message of a post: its elements' literals.
std::string Message(const tessel::types::Twt& t) {
  std::string s;
  for (const tessel::ElemRef& e : t.AsRecord()->Elems()) e->AppendLiteral(s);
  return s;
}

// The posts of `reg` through each binary codec and back have the same
// messages: the codecs rebuild every element from its fields, and the reader
// keeps an element only when those fields write its source text. (The
// timestamp column is not compared: a codec keeps the instant, and the text
// writer writes that in one form.)
void ThroughEveryCodec(const tessel::tesselRegistry& reg) {
  tessel::InitCodecs();
  const auto& want = reg.Twts();
  for (const tessel::Codec& c : tessel::Codecs()) {
    if (c.name == "txt" || !c.Available()) continue;
    auto bytes = tessel::EncodeToString(c, reg);
    if (!bytes.ok()) continue;  // a post no codec can hold is not this check's
    auto back = c.decode(bytes.value(), {});
    if (!back.ok()) std::abort();  // a codec cannot read what it wrote
    const auto& got = back.value()->Twts();
    if (got.size() != want.size()) std::abort();
    for (size_t i = 0; i < got.size(); ++i)
      if (Message(*got[i]) != Message(*want[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string first;
  for (size_t block : {size_t(1) << 20, size_t(7), size_t(1)}) {
    if (block == 1 && size > 512) continue;  // keeps long inputs fast
    tessel::testing::ChunkReader r(input, block);
    auto reg = tessel::ParseRegistry(r);
    if (!reg.ok()) std::abort();  // the reader itself never fails here
    std::string out = WriteTxt(*reg.value());
    if (first.empty()) {
      first = std::move(out);
    } else if (out != first) {
      std::abort();  // the block size changed the result
    }
  }
  // Read whole from memory (posts keep their lines and read them on first
  // need), at once and in pieces of a few lines: the same text, and once
  // built, the same elements and timestamps as reading it as a stream.
  tessel::StringReader whole(input);
  auto eager = tessel::ParseRegistry(whole);
  if (!eager.ok()) std::abort();
  for (size_t grain : {size_t(0), size_t(64)}) {
    auto lazy = grain ? tessel::detail::ParseRegistryText(input, grain) : tessel::ParseRegistryText(input);
    if (!lazy.ok() || WriteTxt(*lazy.value()) != first) std::abort();
    const auto& want = eager.value()->Twts();
    const auto& got = lazy.value()->Twts();
    if (got.size() != want.size()) std::abort();
    for (size_t i = 0; i < got.size(); ++i) {
      const tessel::Twt* g = got[i]->AsRecord();
      const tessel::Twt* w = want[i]->AsRecord();
      if (g->Elems().size() != w->Elems().size() || g->Attrs().size() != w->Attrs().size()) std::abort();
      for (size_t j = 0; j < g->Elems().size(); ++j)
        if (g->Elems()[j]->Kind() != w->Elems()[j]->Kind() || g->Elems()[j]->Literal() != w->Elems()[j]->Literal())
          std::abort();
      const auto& gt = g->Timestamp();
      const auto& wt = w->Timestamp();
      if (!gt || !wt || gt->Literal() != wt->Literal() || !gt->Instant().Equal(wt->Instant()) ||
          gt->Instant().zone() != wt->Instant().zone() || g->FilePos() != w->FilePos())
        std::abort();
    }
  }
  // What the writer wrote reads back to the same text.
  tessel::StringReader again(first);
  auto reg2 = tessel::ParseRegistry(again);
  if (!reg2.ok() || WriteTxt(*reg2.value()) != first) std::abort();
  ThroughEveryCodec(*eager.value());
  return 0;
}
