// The converter as a process: arguments, format names, exit status, and
// what reaches standard output and standard error.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec_table.h"
#include "process.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESSEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSEL_TEST_ASAN 1
#endif
#endif

namespace {

using tessel::testing::Outcome;
using tessel::testing::Slurp;
using tessel::testing::WriteTemp;

// Runs the converter with `args`, standard input read from `in_path`,
// standard output written to `out_path` (a temporary file unless given).
Outcome Convert(const std::vector<std::string>& args, const std::string& in_path,
                const std::string& out_path = "") {
  return tessel::testing::RunProcess(TESSEL_REGISTRY_BIN, args, in_path, out_path);
}

const std::string kRegistry =
    "# a registry\n\nalice\thttps://alice.example/twtxt.txt\t2024-05-01T09:30:00+02:00\tHello @bob #tag\n";

TEST(Converter, WrongArgumentCountIsAUsageError) {
  const std::string in = WriteTemp("in", kRegistry);
  const std::vector<std::vector<std::string>> cases = {{}, {"txt"}, {"txt", "txt", "txt"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    const Outcome o = Convert(args, in);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "usage: tessel-registry <inputFormat> <outputFormat>");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.stdin_offset, 0) << "standard input must not be read";
  }
}

TEST(Converter, FormatNamesMatchExactly) {
  const std::string in = WriteTemp("in", kRegistry);
  struct Case {
    std::string name, quoted;
  };
  const Case cases[] = {
      {"TXT", "\"TXT\""},       {" txt", "\" txt\""},   {"txt ", "\"txt \""},
      {"\xff", "\"\\xff\""},    {"t\txt", "\"t\\txt\""}, {"", "\"\""},
      {"tx\"t", "\"tx\\\"t\""}, {"pb\n", "\"pb\\n\""},   {"é", "\"é\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    Outcome o = Convert({c.name, "txt"}, in);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "unknown input format: " + c.quoted);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.stdin_offset, 0) << "standard input must not be read";

    o = Convert({"txt", c.name}, in);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "unknown output format: " + c.quoted);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.stdin_offset, static_cast<off_t>(kRegistry.size())) << "the input is read before the output is checked";
  }
}

TEST(Converter, TextToTextWritesTheRegistryText) {
  const Outcome o = Convert({"txt", "txt"}, WriteTemp("in", kRegistry));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, kRegistry);
}

TEST(Converter, ExampleRegistryConvertsThroughEveryFormat) {
  const std::string example = Slurp(std::string(TESSEL_SOURCE_DIR) + "/examples/registry.txt");
  ASSERT_FALSE(example.empty());
  const Outcome first = Convert({"txt", "txt"}, WriteTemp("ex", example));
  ASSERT_EQ(first.status, 0) << first.err;
  std::vector<std::string> formats = {"txt"};
#ifdef TESSEL_HAVE_PB
  formats.push_back("pb");
#endif
#ifdef TESSEL_HAVE_FBS
  formats.push_back("fbs");
#endif
#ifdef TESSEL_HAVE_AVRO
  formats.push_back("avro");
#endif
  // A binary format keeps each timestamp's instant and offset, not the way
  // the text wrote it: its literal comes back in RFC 3339 form with whole
  // seconds, the same for every binary format and stable from then on.
  std::string rewritten = first.out;
  if (formats.size() > 1) {
    const Outcome enc = Convert({"txt", formats[1]}, WriteTemp("ex", example));
    ASSERT_EQ(enc.status, 0) << enc.err;
    const Outcome back = Convert({formats[1], "txt"}, WriteTemp("back", enc.out));
    ASSERT_EQ(back.status, 0) << back.err;
    rewritten = back.out;
  }
  for (const auto& a : formats) {
    for (const auto& b : formats) {
      SCOPED_TRACE(a + " -> " + b);
      const Outcome enc = Convert({"txt", a}, WriteTemp("ex", example));
      ASSERT_EQ(enc.status, 0) << enc.err;
      const Outcome mid = Convert({a, b}, WriteTemp("mid", enc.out));
      ASSERT_EQ(mid.status, 0) << mid.err;
      const Outcome back = Convert({b, "txt"}, WriteTemp("back", mid.out));
      ASSERT_EQ(back.status, 0) << back.err;
      EXPECT_EQ(back.out, a == "txt" && b == "txt" ? first.out : rewritten);
    }
  }
}

// A directory as standard input makes every read fail.
TEST(Converter, ReadErrorIsReportedAndNothingIsWritten) {
  std::vector<std::string> formats = {"txt"};
#ifdef TESSEL_HAVE_PB
  formats.push_back("pb");
#endif
  for (const auto& f : formats) {
    SCOPED_TRACE(f);
    const Outcome o = Convert({f, "txt"}, ::testing::TempDir());
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err, "");
    EXPECT_EQ(o.err.find('\n'), std::string::npos) << "messages end without a line break";
    EXPECT_EQ(o.out, "");
  }
}

TEST(Converter, WriteErrorIsReported) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  std::vector<std::string> formats = {"txt"};
#ifdef TESSEL_HAVE_PB
  formats.push_back("pb");
#endif
  for (const auto& f : formats) {
    SCOPED_TRACE(f);
    const Outcome o = Convert({"txt", f}, WriteTemp("in", kRegistry), "/dev/full");
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err, "");
  }
}

// Sets TESSEL_MEMORY for one scope.
class MemoryEnv {
 public:
  explicit MemoryEnv(const char* value) { setenv("TESSEL_MEMORY", value, 1); }
  ~MemoryEnv() { unsetenv("TESSEL_MEMORY"); }
  MemoryEnv(const MemoryEnv&) = delete;
  MemoryEnv& operator=(const MemoryEnv&) = delete;
};

// A conversion that needs more than the budget ends with status 1 and a
// message naming the phase, and writes nothing: an endless input read as
// a stream, in every format; a registry whose elements (all different)
// need more than the budget once they are built for writing.
//
// Not in the AddressSanitizer build: its allocator ends the process at the
// data limit instead of failing the allocation (tests/alloc fails
// allocations in process instead, and runs there too).
#ifndef TESSEL_TEST_ASAN
TEST(Converter, OutOfMemoryEndsTheConversion) {
  const MemoryEnv budget("64M");
  struct Case {
    std::string in, out, input, err;
  };
  std::vector<Case> cases;
  for (const auto& f : {"txt", "pb", "fbs", "avro"})
    cases.push_back({f, "txt", "/dev/zero", std::string(f) + ": out of memory while reading the input"});
  std::string mentions = "\na\thttps://a.example/twtxt.txt\t2024-01-01T00:00:00Z\t";
  for (int i = 0; i < 600000; ++i) mentions += "@n" + std::to_string(i) + " ";
  mentions += "\n";
  const std::string many = WriteTemp("mentions", mentions);
  for (const auto& f : {"pb", "fbs", "avro"})
    cases.push_back({"txt", f, many, std::string(f) + ": out of memory while "});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " to " + c.out + " from " + c.input);
    if (!tessel::FindCodec(c.in)->Available() || !tessel::FindCodec(c.out)->Available()) continue;
    const Outcome o = Convert({c.in, c.out}, c.input);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind(c.err, 0), 0u) << o.err;
    EXPECT_NE(o.err.find("out of memory while "), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}
#endif  // TESSEL_TEST_ASAN

#ifdef TESSEL_HAVE_PB
TEST(Converter, UndecodableInputIsReportedBeforeAnUnknownOutputFormat) {
  const Outcome o = Convert({"pb", "nope"}, WriteTemp("bad", std::string("\x0a\xff\xff\xff\x0f", 5)));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.find("unknown output format"), std::string::npos) << o.err;
  EXPECT_NE(o.err, "");
  EXPECT_EQ(o.out, "");
}
#endif

}  // namespace
