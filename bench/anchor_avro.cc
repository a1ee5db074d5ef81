// anchor_avro < registry.avro: avro-c's generic reader alone, decoding the
// registry datum into a generic value of the registry schema; prints the
// count of twts.
#include <avro.h>

#include <cstdio>
#include <string>

#include "bench/anchor_input.h"
#include "twt-avro/gen.h"

int main() {
  tessel::avro::InitSchemas();
  std::string buffer;
  const std::string_view data = tessel::bench::AnchorInput(buffer);
  auto* schema = static_cast<avro_schema_t>(tessel::avro::Registry::Schema().Parsed());
  avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
  avro_value_t value;
  if (!iface || avro_generic_value_new(iface, &value) != 0) {
    std::fprintf(stderr, "anchor_avro: %s\n", avro_strerror());
    return 1;
  }
  avro_reader_t reader = avro_reader_memory(data.data(), static_cast<int64_t>(data.size()));
  if (avro_value_read(reader, &value) != 0) {
    std::fprintf(stderr, "anchor_avro: %s\n", avro_strerror());
    return 1;
  }
  avro_value_t twts;
  size_t count = 0;
  if (avro_value_get_by_name(&value, "twts", &twts, nullptr) == 0) avro_value_get_size(&twts, &count);
  std::printf("twts %zu\n", count);
  avro_reader_free(reader);
  avro_value_decref(&value);
  avro_value_iface_decref(iface);
  return 0;
}
