// Parses a small feed with the installed library, renders it, hashes it and
// carries a registry through each codec; exits 0 when every result is the
// expected one. The program has global names of its own that the library's
// headers must leave alone.
#include "global_names.h"

#include <tessel/avro/codec.h>
#include <tessel/avro/helper.h>
#include <tessel/fbs/codec.h>
#include <tessel/fbs/helper.h>
#include <tessel/json.h>
#include <tessel/pb/codec.h>
#include <tessel/pb/helper.h>
#include <tessel/tessel.h>
#include <tessel/version.h>

#include <cstdio>
#include <string>

namespace {

// Raised by Expect on each mismatch and read once, at the end of main, so one wrong result does
// not hide the later ones; failures that leave nothing to compare return 1 at once instead.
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
  // The count is checked first because the expectations below index posts 0 and 1 directly.
  const auto& twts = file.value()->Twts();
  if (twts.size() != 2) {
    std::fprintf(stderr, "feed: %zu twts, want 2\n", twts.size());
    return 1;
  }
  Expect("nick", file.value()->Twter()->Nick, "example");
  Expect("hash", twts[0]->Hash(), "j5uwzcq");
  // The second post names this same value in its (#...) subject, so the feed and the expectations
  // here have to change together.
  Expect("hash v2", twts[0]->Hash({tessel::types::HashV2()}), "myzxbwxktuvs");
  Expect("plain", twts[1]->FormatText(tessel::types::TextFormatPlain, nullptr),
         "(#myzxbwxktuvs) Hi @<example https://example.com/twtxt.txt> <b>");
  // The HTML form leaves out the subject but keeps the space after it, hence the leading blank;
  // the mention becomes a link and <b> is escaped.
  Expect("html", twts[1]->FormatText(tessel::types::TextFormatHTML, nullptr),
         " Hi <a href=\"https://example.com/twtxt.txt\">@example</a> &lt;b&gt;");
  auto json = twts[0]->MarshalJSON();
  // The uri is expected to be empty although the feed has a url line, while the nick does come
  // from the feed.
  Expect("json", json ? json.value() : json.error().Text(),
         "{\"twter\":{\"nick\":\"example\",\"uri\":\"\",\"avatar\":\"\"},\"text\":\"Hello World!\","
         "\"created\":\"2026-07-01T00:00:00Z\",\"markdownText\":\"Hello World!\",\"hash\":\"j5uwzcq\","
         "\"tags\":[],\"subject\":\"(#j5uwzcq)\",\"mentions\":[],\"links\":[]}");

  // The registry text through each codec and back.
  tessel::pb::Init();
  tessel::fbs::Init();
  tessel::avro::Init();
  // The round trip is compared with this very string, so it must already be laid out as WriteTo
  // writes it, blank line included.
  const std::string text =
      "# a registry\n\nexample\thttps://example.com/twtxt.txt\t2026-07-01T00:00:00Z\tHello @<bob https://bob.example/twtxt.txt>\n";
  tessel::StringReader text_in(text);
  auto registry = tessel::ParseRegistry(text_in);
  if (!registry) {
    std::fprintf(stderr, "registry: %s\n", registry.error().Text().c_str());
    return 1;
  }
  // Each codec starts from the parsed registry, not from the previous codec's result, so a loss
  // shows under the codec that caused it.
  for (const tessel::Codec* codec : {&tessel::pb::kCodec, &tessel::fbs::kCodec, &tessel::avro::kCodec}) {
    const std::string name(codec->name);
    auto bytes = tessel::EncodeToString(*codec, *registry.value());
    if (!bytes) {
      // Wanting an empty string makes the error's text the reported mismatch, and the remaining
      // codecs still run.
      Expect(name + " encode", bytes.error().Text(), "");
      continue;
    }
    auto back = codec->decode(bytes.value(), {});
    if (!back) {
      Expect(name + " decode", back.error().Text(), "");
      continue;
    }
    tessel::StringWriter out;
    auto w = back.value()->WriteTo(out);
    Expect(name + " write", w.err.Text(), "");
    Expect(name + " round trip", out.out, text);
  }

  // The program's own global types stay usable beside the library's.
  const Text own_text = "text";
  const Link own_link{"a", "b"};
  // Text is a std::string and Link a vector holding two strings, so "text" and the size 2 give
  // "text2".
  Expect("own names", own_text + std::to_string(own_link.size()), "text2");
  Expect("version", TESSEL_VERSION_STRING, std::to_string(TESSEL_VERSION_MAJOR) + "." +
                                               std::to_string(TESSEL_VERSION_MINOR) + "." +
                                               std::to_string(TESSEL_VERSION_PATCH));
  // The count itself is not returned, since POSIX keeps only the low 8 bits of an exit status and
  // 256 would read as success.
  return failures == 0 ? 0 : 1;
}
