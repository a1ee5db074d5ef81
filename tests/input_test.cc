// The converter's input: a file that changes while it is read, and a pipe,
// which gives the same output as the same bytes in a file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "codecs.h"
#include "process.h"
#include "tessel/input.h"
#include "threads_env.h"

namespace tessel {
namespace {

using testing::Outcome;
using testing::Slurp;
using testing::TempPath;

// A registry text of about `bytes` bytes: a preamble, then posts by a few
// dozen authors with mentions, tags and links.
std::string RegistryText(size_t bytes) {
  std::string s = "# generated\n\n";
  for (size_t i = 0; s.size() < bytes; ++i) {
    const std::string a = std::to_string(i % 37);
    s += "nick" + a + "\thttps://host" + a + ".example/twtxt.txt\t2024-05-01T09:" + std::to_string(10 + i % 50) +
         ":00Z\tpost " + std::to_string(i) + " for @<bob https://bob.example/twtxt.txt> #tag" + a +
         " https://link.example/" + std::to_string(i) + "\n";
  }
  return s;
}

// The registry of `text` in every format this build includes.
std::vector<std::pair<std::string, std::string>> EveryEncoding(const std::string& text) {
  testing::InitCodecs();
  auto reg = kTextCodec.decode(text, {});
  EXPECT_TRUE(reg.ok());
  std::vector<std::pair<std::string, std::string>> out;
  for (const testing::Codec& c : testing::Codecs()) {
    auto bytes = c.name == "txt" ? Result<std::string>(text) : c.encode(*reg.value());
    EXPECT_TRUE(bytes.ok()) << c.name;
    out.emplace_back(c.name, bytes.value());
  }
  return out;
}

const std::vector<std::pair<std::string, std::string>>& Inputs() {
  static const auto inputs = EveryEncoding(RegistryText(size_t{24} << 20));
  return inputs;
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Decodes `path` in `format` as the converter does, the file cut to a page
// the moment the decoder first tells that it is done with a stretch: what
// it reads after that is gone from the file. Ends the process with status
// 1 and the error's text when the input changed, else with status 0.
[[noreturn]] void DecodeWhileCut(const std::string& path, const std::string& format, unsigned threads) {
  const int fd = open(path.c_str(), O_RDONLY);
  InputOptions io;
  io.exitWhenCut = true;
  auto in = Input::Read(fd, io);
  if (!in.ok() || in.value().Changed()) _exit(2);
  CodecOptions o;
  o.threads = threads;
  std::once_flag once;
  o.consumed = [&](std::string_view) { std::call_once(once, [&] { (void)!truncate(path.c_str(), 4096); }); };
  (void)FindCodec(format)->decode(in.value().Bytes(), o);
  if (Error e = in.value().Changed()) {
    std::fputs(e.Text().c_str(), stderr);
    _exit(1);
  }
  _exit(0);
}

TEST(ChangingInputDeathTest, AFileThatShrinksWhileDecodedIsAnError) {
  for (const auto& [format, bytes] : Inputs()) {
    for (unsigned threads : {1u, 15u}) {
      SCOPED_TRACE(format + " on " + std::to_string(threads) + " threads");
      const std::string path = TempPath("shrinking_" + format);
      WriteFile(path, bytes);
      EXPECT_EXIT(DecodeWhileCut(path, format, threads), ::testing::ExitedWithCode(1),
                  "^read: the input file changed while it was read$");
      unlink(path.c_str());
    }
  }
}

// Starts the converter from `format` to txt on `path` and returns its pid,
// or -1. `tmpdir`, when set, is its TMPDIR.
pid_t Start(const std::string& path, const std::string& format, const std::string& out, const std::string& err,
            const char* tmpdir = nullptr) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string bin = TESSEL_REGISTRY_BIN, in = format, to = "txt";
  char* argv[] = {bin.data(), in.data(), to.data(), nullptr};
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 7) != "TMPDIR=") vars.emplace_back(*e);
  if (tmpdir) vars.push_back(std::string("TMPDIR=") + tmpdir);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// True once `pid` has `path` mapped; false when it ended first.
bool WaitForMapping(pid_t pid, const std::string& path) {
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) return false;
  const std::string maps = "/proc/" + std::to_string(pid) + "/maps";
  for (;;) {
    if (Slurp(maps).find(real) != std::string::npos) return true;
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The converter's input is cut to a few pages as soon as it is mapped,
// long before it is decoded through.
TEST(ChangingInput, TheConverterReportsAFileCutWhileItIsRead) {
  for (const auto& [format, bytes] : Inputs()) {
    for (const char* threads : {"1", "15"}) {
      SCOPED_TRACE(format + " on " + threads + " threads");
      testing::ThreadsEnv env(threads);
      const std::string path = TempPath("cut_" + format), out = TempPath("cut_out"), err = TempPath("cut_err");
      WriteFile(path, bytes);
      const pid_t pid = Start(path, format, out, err);
      ASSERT_GT(pid, 0);
      ASSERT_TRUE(WaitForMapping(pid, path)) << "the converter ended before its input could be cut";
      ASSERT_EQ(truncate(path.c_str(), 3 * 4096 + 10), 0);
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << WTERMSIG(st);
      EXPECT_EQ(WEXITSTATUS(st), 1);
      EXPECT_EQ(Slurp(err), "read: the input file changed while it was read");
      EXPECT_EQ(Slurp(out), "");
      unlink(path.c_str());
    }
  }
}

// The converter from `format` to txt with standard input a pipe (a FIFO
// whose writer is a thread of the test) and TMPDIR `tmpdir`.
Outcome ConvertFromPipe(const std::string& format, const std::string& data, const char* tmpdir) {
  const std::string fifo = TempPath("fifo"), out = TempPath("piped_out"), err = TempPath("piped_err");
  unlink(fifo.c_str());
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    size_t done = 0;
    while (fd >= 0 && done < data.size()) {
      const ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (fd >= 0) close(fd);
  });
  Outcome o;
  const pid_t pid = Start(fifo, format, out, err, tmpdir);
  int st = 0;
  if (pid > 0 && waitpid(pid, &st, 0) == pid) o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (pid <= 0) {
    // Nothing reads the pipe: drained here, so that the writer ends.
    ADD_FAILURE() << "cannot start the converter";
    const int fd = open(fifo.c_str(), O_RDONLY);
    char buf[65536];
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
    }
    if (fd >= 0) close(fd);
  }
  writer.join();
  o.out = Slurp(out);
  o.err = Slurp(err);
  unlink(fifo.c_str());
  return o;
}

// Wherever a pipe is kept (a file in TMPDIR, or memory when TMPDIR is in
// memory or unusable), the output is the one the same bytes in a file give.
TEST(PipedInput, ConvertsAsTheSameFileDoes) {
  const std::string text = RegistryText(size_t{3} << 20);
  const std::string tmp = ::testing::TempDir();
  for (const auto& [format, bytes] : EveryEncoding(text)) {
    const std::string path = TempPath("piped_" + format);
    WriteFile(path, bytes);
    const Outcome want = testing::RunProcess(TESSEL_REGISTRY_BIN, {format, "txt"}, path);
    ASSERT_EQ(want.status, 0) << want.err;
    for (const char* dir : {tmp.c_str(), "/dev/shm", "/nonexistent-dir"}) {
      SCOPED_TRACE(format + " kept in " + dir);
      const Outcome got = ConvertFromPipe(format, bytes, dir);
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.err, "");
      EXPECT_TRUE(got.out == want.out) << "the output differs from the file's";
    }
    unlink(path.c_str());
  }
}

}  // namespace
}  // namespace tessel
