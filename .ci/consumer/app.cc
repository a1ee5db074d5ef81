// The README's library example; exits non-zero when the twt does not parse.
#include <iostream>

#include <tessel/tessel.h>

int main() {
  tessel::Init();
  tessel::StringReader in("2024-05-01T09:30:00Z\tHello @<bob https://bob.example/twtxt.txt>!\n");
  auto author = tessel::MakeRef<tessel::types::Twter>();
  author->Nick = "alice";
  author->URI = "https://alice.example/twtxt.txt";
  auto feed = tessel::ParseTessel(in, author);
  if (!feed.ok()) return 1;
  for (const auto& twt : feed.value()->Twts()) std::cout << twt->Hash() << "\t" << twt->Text() << "\n";
  return feed.value()->Twts().empty() ? 1 : 0;
}
