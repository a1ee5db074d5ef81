// Converts a registry between its text form and the "pb" encoding:
//
//   convert to-pb   < registry.txt > registry.pb
//   convert from-pb < registry.pb  > registry.txt
//
// The registry text is one line per twt (nick, tab, feed address, tab, the
// twt line), after a preamble of comment lines.
#include <tessel/pb/helper.h>
#include <tessel/tessel.h>

#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode != "to-pb" && mode != "from-pb") {
    std::cerr << "usage: convert to-pb|from-pb < in > out\n";
    return 2;
  }
  tessel::Init();
  tessel::pb::Init();
  tessel::FdReader in(0);
  tessel::FdWriter out(1);

  if (mode == "to-pb") {
    auto registry = tessel::ParseRegistry(in);
    if (!registry) {
      std::cerr << "convert: " << registry.error().Text() << "\n";
      return 1;
    }
    auto bytes = tessel::pb::EncodeRegistry(*registry.value());
    if (!bytes) {
      std::cerr << "convert: " << bytes.error().Text() << "\n";
      return 1;
    }
    if (auto w = out.Write(bytes.value()); w.err) {
      std::cerr << "convert: " << w.err.Text() << "\n";
      return 1;
    }
    return 0;
  }

  auto bytes = tessel::ReadAll(in);
  if (!bytes) {
    std::cerr << "convert: " << bytes.error().Text() << "\n";
    return 1;
  }
  auto registry = tessel::pb::DecodeRegistry(bytes.value());
  if (!registry) {
    std::cerr << "convert: " << registry.error().Text() << "\n";
    return 1;
  }
  if (auto w = registry.value()->WriteTo(out); w.err) {
    std::cerr << "convert: " << w.err.Text() << "\n";
    return 1;
  }
  return 0;
}
