// Reads one twtxt feed on standard input and prints each twt's hash, its
// time, and the authors and tags it mentions:
//
//   hashes https://example.com/twtxt.txt < twtxt.txt
//
// The argument is the address the feed was fetched from. Hashes are taken
// over the feed's own announced address (`# url = ...`) when it has one.
#include <tessel/tessel.h>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: hashes URL < feed\n";
    return 2;
  }
  tessel::Init();
  auto author = tessel::MakeRef<tessel::types::Twter>();
  author->URI = argv[1];
  tessel::FdReader in(0);
  auto feed = tessel::ParseTessel(in, author);
  if (!feed) {
    std::cerr << "hashes: " << feed.error().Text() << "\n";
    return 1;
  }
  for (const auto& twt : feed.value()->Twts()) {
    std::cout << twt->Hash() << "\t" << twt->Created().FormatRFC3339();
    for (const auto& mention : twt->Mentions()) {
      const auto who = mention->Twter();
      std::cout << "\t@" << who.Nick << " " << who.URI;
    }
    for (const auto& tag : twt->Tags()) std::cout << "\t#" << tag->Text();
    std::cout << "\n";
  }
  return 0;
}
