// The "fbs" encoding against an independent reader and writer of the same
// schema: flatc reads every buffer we write, and a buffer that flatc builds
// from JSON converts to the expected registry text through the converter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "codec_fixtures.h"
#include "tessel/tessel.h"
#include "twt-fbs/helper.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;

// Both directions give flatc this one schema, so the keys in the JSON below are its field names.
const std::string kSchema = std::string(TESSEL_SOURCE_DIR) + "/twt-fbs/tessel.fbs";

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is closed when the function returns, so the data is on file before the next command
// is started on it.
void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// The exit status of a command line run by the shell, which also does the redirections in it. A
// shell that could not be started or did not exit normally gives -1, which no expected status
// equals.
int Shell(const std::string& cmd) {
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Text(const TwtRegistry& reg) {
  StringWriter w;
  (void)reg.WriteTo(w);
  return w.out;
}

// The tests write files of fixed names, so each process works in a directory named by its pid and
// parallel runs do not overwrite each other's files.
class FbsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check comes before anything is created: on a skip dir_ stays empty, and TearDown, which
    // runs even then, has nothing to remove.
    if (Shell("flatc --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "flatc is not installed";
    Init();
    fbs::Init();
    dir_ = fs::temp_directory_path() / ("tessel-fbs-peer-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code, remove_all reports a failed cleanup there instead of throwing out of
    // TearDown.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  fs::path dir_;
};

TEST_F(FbsPeer, FlatcReadsEveryBufferWeWrite) {
  for (const auto& fx : testing::CodecFixtures()) {
    SCOPED_TRACE(fx.name);
    auto bytes = fbs::EncodeRegistry(*fx.registry);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    WriteFile(dir_ / "reg.bin", bytes.value());
    // The file name is the same for each fixture. Without this, a run of flatc that wrote nothing
    // would leave the previous fixture's JSON to be compared.
    fs::remove(dir_ / "reg.json");
    // What follows "--" is read as binary, and --raw-binary accepts a buffer without a file
    // identifier. --strict-json quotes the field names, which the JSON parser needs. The output
    // takes its name from reg.bin, hence reg.json.
    ASSERT_EQ(Shell("flatc --json --strict-json --raw-binary -o " + dir_.string() + " " + kSchema + " -- " +
                  (dir_ / "reg.bin").string()),
              0);
    const auto json = nlohmann::json::parse(ReadFile(dir_ / "reg.json"));

    // flatc sees the stored order, last item first.
    const auto& posts = fx.registry->Twts();
    // flatc leaves absent fields out of its JSON, so a missing list counts as an empty one.
    const auto& twts = json.value("twts", nlohmann::json::array());
    ASSERT_EQ(twts.size(), posts.size());
    for (size_t i = 0; i < posts.size(); ++i) {
      // Undoes the stored order: with three posts, twts[0] is compared with posts[2] and twts[2]
      // with posts[0].
      const auto* post = posts[posts.size() - 1 - i]->AsRecord();
      EXPECT_EQ(twts[i]["twter"].value("nick", ""), post->Twter().Nick);
      // The type of the default is the type value() returns. A plain 0 would read the milliseconds
      // as int, too narrow for a value such as 1605280402000. It also stands for a timestamp of 0,
      // which flatc omits as a default.
      EXPECT_EQ(twts[i]["created"].value("timestamp", int64_t{0}), post->Created().UnixMilli());
      // Elements are only counted here; their contents are compared in the test that starts from
      // JSON.
      EXPECT_EQ(twts[i].value("msg", nlohmann::json::array()).size(), post->Elems().size());
    }
    EXPECT_EQ(json.value("twters", nlohmann::json::array()).size(), fx.registry->Twters().size());
    EXPECT_EQ(json.value("preamble", nlohmann::json::array()).size(), fx.registry->Preamble().size());
  }
}

// Items are written last first, as every writer of this encoding must.
constexpr const char* kPeerJson = R"({
  "preamble": [
    {"comment": "# second"},
    {"comment": "# nick = reg", "key": "nick", "value": "reg"}
  ],
  "twters": [
    {"nick": "bob", "uri": "https://bob.example/tw.txt"},
    {"nick": "alice", "uri": "https://alice.example/twtxt.txt"}
  ],
  "twts": [
    {"twter": {"nick": "bob", "uri": "https://bob.example/tw.txt"},
     "created": {"timestamp": 1605280402000, "offset": -29536},
     "msg": [
       {"elem_type": "Text", "elem": {"text": "!"}},
       {"elem_type": "Mention", "elem": {"name": "alice", "target": "https://alice.example/twtxt.txt"}},
       {"elem_type": "Text", "elem": {"text": "hi "}},
       {"elem_type": "Subject", "elem": {"subject": "re"}}
     ]},
    {"twter": {"nick": "alice", "uri": "https://alice.example/twtxt.txt"},
     "created": {"timestamp": 1714548600000},
     "msg": [
       {"elem_type": "Code", "elem": {"type": "Inline", "code": "x := 1"}},
       {"elem_type": "Text", "elem": {"text": " "}},
       {"elem_type": "Link", "elem": {"type": "Media", "alt": "cat", "target": "https://img.example/c.png", "title": "\"Cat\""}},
       {"elem_type": "Text", "elem": {"text": " "}},
       {"elem_type": "Tag", "elem": {"tag": "news", "target": ""}},
       {"elem_type": "Text", "elem": {"text": "see "}}
     ]}
  ]
})";

TEST_F(FbsPeer, BufferFromFlatcConvertsToRegistryText) {
  WriteFile(dir_ / "peer.json", kPeerJson);
  ASSERT_EQ(Shell("flatc --binary -o " + dir_.string() + " " + kSchema + " " + (dir_ / "peer.json").string()), 0);
  // flatc takes the extension from the schema, .bin when it declares none, so a changed schema
  // could put the output elsewhere.
  ASSERT_TRUE(fs::exists(dir_ / "peer.bin"));
  ASSERT_EQ(Shell(std::string(TESSEL_REGISTRY_BIN) + " fbs txt < " + (dir_ / "peer.bin").string() + " > " +
                (dir_ / "out.txt").string() + " 2> " + (dir_ / "err.txt").string()),
            0)
      << ReadFile(dir_ / "err.txt");

  const auto alice = testing::Author("alice", "https://alice.example/twtxt.txt");
  const auto bob = testing::Author("bob", "https://bob.example/tw.txt");
  // The same registry in reading order, so each list is the reverse of its JSON: alice comes
  // before bob, and her post starts with "see ", the last item of its msg.
  const auto want = testing::MakeRegistry(
      {{alice.Nick, alice.URI}, {bob.Nick, bob.URI}},
      {NewTwt(alice, testing::Stamp(1714548600000, 0),
              {NewText("see "), NewTag("news", ""), NewText(" "),
               NewMedia("cat", "https://img.example/c.png", "\"Cat\""), NewText(" "), NewCode("x := 1", CodeInline)}),
       NewTwt(bob, testing::Stamp(1605280402000, 36000),
              {NewSubject("re"), NewText("hi "), NewMention("alice", "https://alice.example/twtxt.txt"), NewText("!")})},
      Comments{NewCommentValue("# nick = reg", "nick", "reg"), NewComment("# second")});
  const std::string out = ReadFile(dir_ / "out.txt");
  EXPECT_EQ(out, Text(*want));
  // The JSON offset -29536 is 36000 seconds wrapped to a signed 16-bit number (36000 - 65536),
  // which must come out as +10:00. The literal checks this apart from the library's own writer,
  // which also made the expected text above.
  EXPECT_NE(out.find("2020-11-14T01:13:22+10:00"), std::string::npos) << out;
  // This post has no offset in the JSON, which reads as 0 and is written as Z.
  EXPECT_NE(out.find("2024-05-01T07:30:00Z"), std::string::npos) << out;
}

TEST_F(FbsPeer, ConverterCopiesBuffersAndRefusesBadOnes) {
  const auto fixtures = testing::CodecFixtures();
  auto bytes = fbs::EncodeRegistry(*fixtures.back().registry);
  ASSERT_TRUE(bytes.ok());
  WriteFile(dir_ / "in.bin", bytes.value());
  ASSERT_EQ(Shell(std::string(TESSEL_REGISTRY_BIN) + " fbs fbs < " + (dir_ / "in.bin").string() + " > " +
                (dir_ / "out.bin").string()),
            0);
  // The bytes themselves must match, not just the registry they hold.
  EXPECT_EQ(ReadFile(dir_ / "out.bin"), bytes.value());

  struct Case {
    std::string name, data;
  };
  // The first two are shorter than the 4-byte root offset a FlatBuffer starts with. The third
  // keeps that offset but loses the last two thirds of the data.
  const Case bad[] = {
      {"empty", ""},
      {"two bytes", "ab"},
      {"a cut buffer", bytes.value().substr(0, bytes.value().size() / 3)},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    WriteFile(dir_ / "bad.bin", c.data);
    // The status must be exactly 1, so a converter that crashes on a bad buffer fails the test
    // too.
    EXPECT_EQ(Shell(std::string(TESSEL_REGISTRY_BIN) + " fbs txt < " + (dir_ / "bad.bin").string() + " > " +
                  (dir_ / "bad.out").string() + " 2> " + (dir_ / "bad.err").string()),
              1);
    // No part of the text may be written before the buffer is known to be bad.
    EXPECT_EQ(ReadFile(dir_ / "bad.out"), "");
    EXPECT_NE(ReadFile(dir_ / "bad.err").find("fbs: "), std::string::npos);
  }
}

}  // namespace
}  // namespace tessel
