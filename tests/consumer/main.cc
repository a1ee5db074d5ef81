// Parses a small feed with the installed library, renders it and hashes
// it; exits 0 when every result is the expected one.
#include <cstdio>
#include <string>

#include "tessel/json.h"
#include "tessel/tessel.h"

namespace {

int failures = 0;

void Expect(const std::string& what, const std::string& got, const std::string& want) {
  if (got == want) return;
  std::fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", what.c_str(), got.c_str(), want.c_str());
  ++failures;
}

}  // namespace

int main() {
  tessel::Init();
  const std::string feed =
      "# nick = example\n"
      "# url = https://example.com/twtxt.txt\n"
      "2026-07-01T00:00:00Z\tHello World!\n"
      "2026-07-02T00:00:00Z\t(#myzxbwxktuvs) Hi @<example https://example.com/twtxt.txt> <b>\n";
  tessel::StringReader in(feed);
  auto file = tessel::ParseTessel(in, tessel::MakeRef<tessel::types::Twter>());
  if (!file) {
    std::fprintf(stderr, "feed: %s\n", file.error().Text().c_str());
    return 1;
  }
  const auto& twts = file.value()->Twts();
  if (twts.size() != 2) {
    std::fprintf(stderr, "feed: %zu twts, want 2\n", twts.size());
    return 1;
  }
  Expect("nick", file.value()->Twter()->Nick, "example");
  Expect("hash", twts[0]->Hash(), "j5uwzcq");
  Expect("hash v2", twts[0]->Hash({tessel::types::HashV2()}), "myzxbwxktuvs");
  Expect("plain", twts[1]->FormatText(tessel::types::TextFormatPlain, nullptr),
         "(#myzxbwxktuvs) Hi @<example https://example.com/twtxt.txt> <b>");
  Expect("html", twts[1]->FormatText(tessel::types::TextFormatHTML, nullptr),
         " Hi <a href=\"https://example.com/twtxt.txt\">@example</a> &lt;b&gt;");
  auto json = twts[0]->MarshalJSON();
  Expect("json", json ? json.value() : json.error().Text(),
         "{\"twter\":{\"nick\":\"example\",\"uri\":\"\",\"avatar\":\"\"},\"text\":\"Hello World!\","
         "\"created\":\"2026-07-01T00:00:00Z\",\"markdownText\":\"Hello World!\",\"hash\":\"j5uwzcq\","
         "\"tags\":[],\"subject\":\"(#j5uwzcq)\",\"mentions\":[],\"links\":[]}");
  return failures == 0 ? 0 : 1;
}
