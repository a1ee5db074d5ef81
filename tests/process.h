// Runs one of our programs as a process for a test: standard input from a
// file, standard output and error captured in files.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace tessel::testing {

struct Outcome {
  int status = -1;
  std::string out, err;
  off_t stdin_offset = -1;  // how far the program read its standard input
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string TempPath(const std::string& stem) {
  return ::testing::TempDir() + "/tessel_" + stem + "_" + std::to_string(::getpid());
}

inline std::string WriteTemp(const std::string& stem, const std::string& data) {
  const std::string p = TempPath(stem);
  std::ofstream(p, std::ios::binary) << data;
  return p;
}

// Runs `bin` with `args`, standard input read from `in_path` (a file, or a
// directory to provoke a read error), standard output written to
// `out_path` (a temporary file unless given, e.g. /dev/full; only a
// temporary file is read back into `out`).
inline Outcome RunProcess(const std::string& bin, const std::vector<std::string>& args, const std::string& in_path,
                          const std::string& out_path = "") {
  const std::string out_file = out_path.empty() ? TempPath("out") : out_path;
  const std::string err_file = TempPath("err");
  const int in_fd = ::open(in_path.c_str(), O_RDONLY);
  const int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Outcome o;
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) {
    ADD_FAILURE() << "cannot open the streams of " << bin;
    return o;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  std::vector<std::string> argv_s = {bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  o.stdin_offset = ::lseek(in_fd, 0, SEEK_CUR);  // shared with the child
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);
  if (out_path.empty()) o.out = Slurp(out_file);
  o.err = Slurp(err_file);
  return o;
}

}  // namespace tessel::testing
