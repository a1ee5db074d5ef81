// Reads one twtxt feed on standard input and writes it as an HTML page,
// newest twt first:
//
//   html https://example.com/twtxt.txt < twtxt.txt > feed.html
//
// Each message is the library's HTML rendering: markup in the twt is
// escaped, mentions and links become anchors.
#include <tessel/tessel.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: html URL < feed > page.html\n";
    return 2;
  }
  tessel::Init();
  auto author = tessel::MakeRef<tessel::types::Twter>();
  author->URI = argv[1];
  tessel::FdReader in(0);
  auto feed = tessel::ParseTessel(in, author);
  if (!feed) {
    std::cerr << "html: " << feed.error().Text() << "\n";
    return 1;
  }
  const auto& who = *feed.value()->Twter();
  std::vector<tessel::Ref<tessel::types::Twt>> twts = feed.value()->Twts();
  std::stable_sort(twts.begin(), twts.end(),
                   [](const auto& a, const auto& b) { return b->Created().Before(a->Created()); });

  std::cout << "<!DOCTYPE html>\n<html>\n<head><meta charset=\"utf-8\"><title>" << Escape(who.Nick)
            << "</title></head>\n<body>\n<h1><a href=\"" << Escape(who.URI) << "\">" << Escape(who.Nick)
            << "</a></h1>\n";
  for (auto& twt : twts) {
    const std::string hash = twt->Hash();
    std::cout << "<article id=\"" << hash << "\">\n<p>"
              << twt->FormatText(tessel::types::TextFormatHTML, nullptr) << "</p>\n<footer><a href=\"#" << hash
              << "\"><time>" << twt->Created().FormatRFC3339() << "</time></a></footer>\n</article>\n";
  }
  std::cout << "</body>\n</html>\n";
  return 0;
}
