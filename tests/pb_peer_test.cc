// The "pb" bytes against protoc, an independent reader and writer of the
// same schema: what the converter writes, protoc decodes to the expected
// text form; what protoc encodes from a text form, the converter reads.
// Bad bytes make the converter fail cleanly.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The path depends on the stem and the process id alone, so a second call with the same stem
// truncates and reuses the first file. The unnamed stream is destroyed at the end of its
// statement, which flushes the data before the path is returned.
std::string Temp(const std::string& stem, const std::string& data = "") {
  const std::string p = ::testing::TempDir() + "/pb_peer_" + stem + "_" + std::to_string(::getpid());
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

struct Ran {
  // The exit code, or -1 when the command did not exit normally, so a crash cannot pass for an
  // expected failure status of 1.
  int status;
  std::string out, err;
};

// Runs `cmd` with standard input from `in`; captures both outputs.
Ran Shell(const std::string& cmd, const std::string& in) {
  const std::string in_file = Temp("in", in), out_file = Temp("out"), err_file = Temp("err");
  // The redirections are appended to the end of the string, so `cmd` has to be one simple command;
  // in a pipeline or list they would bind to the last part only.
  const int rc = std::system((cmd + " < '" + in_file + "' > '" + out_file + "' 2> '" + err_file + "'").c_str());
  // Both outputs are copied into strings here, because the next call overwrites the same three
  // files.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, Slurp(out_file), Slurp(err_file)};
}

const std::string kConverter = TESSEL_REGISTRY_BIN;
// Built by joining adjacent literals, so the source directory macro must itself be a string
// literal. Callers append the --decode or --encode option with the message name.
const std::string kProtoc = "protoc --proto_path='" TESSEL_SOURCE_DIR "/twt-pb' '" TESSEL_SOURCE_DIR "/twt-pb/tessel.proto'";

class PbPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so without protoc the bad-bytes
    // test is skipped too, though it runs only the converter.
    if (std::system("command -v protoc > /dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is not installed";
  }
};

TEST_F(PbPeer, ProtocDecodesWhatWeWrite) {
  const std::string registry =
      "# r\n"
      "\n"
      "alice\thttps://a.example/tw.txt\t2024-01-05T09:30:00Z\t(#abc) Hi @bob\xe2\x80\xa8`c`\n"
      "bob\thttps://b.example/tw.txt\t2024-01-06T08:15:42.250-05:30\t(re: hi) ok\n";
  const Ran pb = Shell(kConverter + " txt pb", registry);
  ASSERT_EQ(pb.status, 0) << pb.err;
  const Ran text = Shell(kProtoc + " --decode=TwtRegistry", pb.out);
  ASSERT_EQ(text.status, 0) << text.err;
  // Timestamps are UTC microseconds: 08:15:42.250 at -05:30 is 13:45:42.250Z, hence
  // 1704548742250000 with offset -(5 * 3600 + 30 * 60) = -19800. Alice's zero offset is absent
  // from the text form. The twters entries come from the posts' authors, as the input lists none
  // separately.
  EXPECT_EQ(text.out,
            "preamble {\n  comment: \"# r\"\n}\n"
            "twters {\n  nick: \"alice\"\n  uri: \"https://a.example/tw.txt\"\n}\n"
            "twters {\n  nick: \"bob\"\n  uri: \"https://b.example/tw.txt\"\n}\n"
            "twts {\n"
            "  twter {\n    nick: \"alice\"\n    uri: \"https://a.example/tw.txt\"\n  }\n"
            "  created {\n    timestamp: 1704447000000000\n    zone: \"UTC\"\n  }\n"
            "  msg {\n    subject {\n      tag {\n        tag: \"abc\"\n      }\n    }\n  }\n"
            "  msg {\n    text {\n      text: \" Hi \"\n    }\n  }\n"
            "  msg {\n    mention {\n      name: \"bob\"\n    }\n  }\n"
            "  msg {\n    lineseparator {\n    }\n  }\n"
            "  msg {\n    code {\n      type: CODE_INLINE\n      code: \"c\"\n    }\n  }\n"
            "}\n"
            "twts {\n"
            "  twter {\n    nick: \"bob\"\n    uri: \"https://b.example/tw.txt\"\n  }\n"
            "  created {\n    timestamp: 1704548742250000\n    offset: -19800\n    zone: \"UTC-0530\"\n  }\n"
            "  msg {\n    subject {\n      subject: \"re: hi\"\n    }\n  }\n"
            "  msg {\n    text {\n      text: \" ok\"\n    }\n  }\n"
            "}\n");
}

TEST_F(PbPeer, WeReadWhatProtocEncodes) {
  // Holds what the text cannot carry or the converter does not write itself: adjacent text
  // elements, a link title, an empty msg and a code type outside the named ones.
  const std::string text_form = R"(
preamble { comment: "# from protoc" value: "dropped" }
twters { nick: "carol" uri: "https://c.example/tw.txt" }
twts {
  twter { nick: "carol" uri: "https://c.example/tw.txt" }
  created { timestamp: 1614830767123456 offset: 3600 zone: "CET" }
  msg { text { text: "Hello " } }
  msg { text { text: "World " } }
  msg { link { type: LINK_PLAIN target: "https://p.example/" title: "kept" } }
  msg { text { text: " " } }
  msg { mention { name: "dave@d.example" } }
  msg { }
  msg { code { type: 7 code: "x" } }
  msg { lineseparator { } }
  msg { comment { key: "lang" value: "en" } }
}
twts { msg { text { text: "no author, no time" } } }
)";
  const Ran pb = Shell(kProtoc + " --encode=TwtRegistry", text_form);
  ASSERT_EQ(pb.status, 0) << pb.err;
  const Ran txt = Shell(kConverter + " pb txt", pb.out);
  ASSERT_EQ(txt.status, 0) << txt.err;
  EXPECT_EQ(txt.err, "");
  // The instant 1614830767 s is 04:06:07Z, shown as 05:06:07 at offset 3600 with the .123456
  // fraction dropped. The empty msg adds nothing, and code type 7 is written like inline code.
  EXPECT_EQ(txt.out,
            "# from protoc\n"
            "\n"
            "carol\thttps://c.example/tw.txt\t2021-03-04T05:06:07+01:00\t"
            "Hello World <https://p.example/> @dave@d.example`x`\xe2\x80\xa8[lang=en]\n"
            "\t\t0001-01-01T00:00:00Z\tno author, no time\n");
}

TEST_F(PbPeer, ConverterRejectsBadBytes) {
  const struct {
    const char* name;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"truncated", std::string("\x1a\x08\x1a\x06\x4a", 5), "field 3 is 8 bytes long, but only 3 bytes remain"},
      {"invalid UTF-8", std::string("\x12\x03\x0a\x01\xff", 5), "string field twters[0].nick is not valid UTF-8"},
      {"wire type 7", std::string("\x0f", 1), "invalid wire type 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran r = Shell(kConverter + " pb txt", c.bytes);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    // Even a trailing newline would fail this, so the message has to be a single unterminated
    // line.
    EXPECT_EQ(r.err.find('\n'), std::string::npos) << "only our message, without protobuf's log: " << r.err;
  }
}

}  // namespace
