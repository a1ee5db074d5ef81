// anchor_pb < registry.pb: libprotobuf's generated parser alone, reading the
// bytes into the schema's TwtRegistry message; prints the count of twts.
#include <cstdio>
#include <string>

#include "bench/anchor_input.h"
#include "tessel.pb.h"

int main() {
  std::string buffer;
  const std::string_view data = tessel::bench::AnchorInput(buffer);
  TwtRegistry registry;
  if (!registry.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    std::fputs("anchor_pb: the input is not a TwtRegistry message\n", stderr);
    return 1;
  }
  std::printf("twts %d twters %d\n", registry.twts_size(), registry.twters_size());
  return 0;
}
