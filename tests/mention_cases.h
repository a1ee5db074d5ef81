// Mentions as read from text and as the decoders build them (whose domain
// is derived from the target only on first need), with and without the
// domain in their literal: the cases where an encoder's written name and
// domain may differ from the stored ones.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "tessel/tessel.h"

namespace tessel::testing {

inline std::vector<ElemRef> MentionCases() {
  StringReader in(
      "\n"
      "a\thttps://a.example/twtxt.txt\t2024-05-01T09:30:00Z\thi @<bob https://bob.example/twtxt.txt> "
      "@<bob@bob.example https://bob.example/twtxt.txt> @<bob@other.example https://bob.example/twtxt.txt> "
      "@<bob https://x.example/bob@y/twtxt.txt> @<b https://b.example/b@b.example> "
      "!<eve@eve.example https://eve.example/twtxt.txt> @<carol@carol.example> @bare @dave@d.example\n");
  auto reg = ParseRegistry(in);
  EXPECT_TRUE(reg.ok());
  std::vector<ElemRef> out;
  if (reg.ok())
    for (const auto& e : reg.value()->Twts()[0]->AsRecord()->Elems())
      if (e->Kind() == ElemKind::Mention || e->Kind() == ElemKind::BangMention) out.push_back(e);
  EXPECT_EQ(out.size(), 8u);
  for (ElemRef e : {ElemRef(NewMention("bob", "https://bob.example/t.txt")),
                    ElemRef(NewMention("bob@bob.example", "https://bob.example/t.txt")),
                    ElemRef(NewMention("", "https://e.example/")), ElemRef(NewMention("dave", "not a url")),
                    ElemRef(NewMention("erin@e.example", "")),
                    ElemRef(NewBangMention("dave@d.example", "https://d.example/t")),
                    ElemRef(NewBangMention("dave", "https://d.example/dave@d.example"))})
    out.push_back(e);
  return out;
}

}  // namespace tessel::testing
