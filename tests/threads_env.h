// Sets TESSEL_THREADS for one scope (null: unset), and the library's default
// number of threads from it as the command-line tools do, and restores both
// after: for tests that show the same result on any number of threads, in
// process and in the converter they start.
#pragma once

#include <cstdlib>
#include <string>

#include "codec_table.h"

namespace tessel::testing {

class ThreadsEnv {
 public:
  explicit ThreadsEnv(const char* value) {
    if (const char* old = std::getenv("TESSEL_THREADS")) {
      had_ = true;
      old_ = old;
    }
    if (value)
      setenv("TESSEL_THREADS", value, 1);
    else
      unsetenv("TESSEL_THREADS");
    SetThreads(ThreadsFromEnvironment());
  }
  ~ThreadsEnv() {
    if (had_)
      setenv("TESSEL_THREADS", old_.c_str(), 1);
    else
      unsetenv("TESSEL_THREADS");
    SetThreads(ThreadsFromEnvironment());
  }
  ThreadsEnv(const ThreadsEnv&) = delete;
  ThreadsEnv& operator=(const ThreadsEnv&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace tessel::testing
