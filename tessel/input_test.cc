/*
 * Checks that input arrives whole and that a file changed underneath is noticed, using real
 * descriptors: temporary files, pipes and a directory. The first tests exercise pages::MappedFile
 * alone; the later ones go through Input::Read and so through the mapping, the spool file or plain
 * memory. Expected bytes come from one generated pattern, so any loss, shift or repeat shows up as
 * a mismatch. Pipe data is written by a second thread while the test reads.
 */
#include "tessel/input.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tessel/pages.h"

namespace tessel {
namespace {

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  // The i / 4096 term shifts the pattern at each 4096-byte block, so misplaced blocks differ:
  // index 0 gives 'a', while index 4096 gives (28672 + 1) % 26 = 21, 'v'. No byte is ever zero,
  // which the shrink test relies on.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

std::string TempFile(const std::string& stem, const std::string& data) {
  // The process id keeps test processes running at once apart; within one process, a repeated stem
  // reuses the path.
  const std::string path = ::testing::TempDir() + "/tessel_input_" + stem + "_" + std::to_string(getpid());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  return path;
}

// Sets the file's modification time an hour back, so that a write now
// gives it another one whatever the clock's grain.
void Age(const std::string& path) {
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= 3600;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(MappedFile, ReadsPastAShrunkFileGiveZerosAndTellOfTheChange) {
  const size_t page = pages::Size();
  const std::string data = Bytes(5 * page + 100);
  const std::string path = TempFile("shrink", data);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    pages::MappedFile map(fd);
    ASSERT_EQ(map.Bytes(), data);
    EXPECT_FALSE(map.Changed());
    // Cuts at a page boundary, so every later page loses its backing. With 4096-byte pages, 20580
    // bytes become 8192 and indices 8192 to 20579 must read as zero.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(2 * page)), 0);
    const std::string_view b = map.Bytes();
    EXPECT_EQ(b.substr(0, 2 * page), std::string_view(data).substr(0, 2 * page));
    // Read from the end back, so that each page past the end faults.
    for (size_t i = b.size(); i-- > 2 * page;) ASSERT_EQ(b[i], '\0') << i;
    EXPECT_TRUE(map.Changed());
  }
  close(fd);
  unlink(path.c_str());
}

TEST(MappedFile, TellsOfAFileWrittenOrGrownWhileMapped) {
  struct Case {
    const char* name;
    void (*change)(int fd);
  };
  // The first change keeps the size at 10000, so only the modification time can betray it; the
  // second extends the file to 1048577 bytes.
  const Case cases[] = {
      {"written in place", [](int fd) { ASSERT_EQ(pwrite(fd, "X", 1, 10), 1); }},
      {"grown", [](int fd) { ASSERT_EQ(pwrite(fd, "X", 1, 1 << 20), 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempFile("written", Bytes(10000));
    Age(path);
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    pages::MappedFile map(fd);
    ASSERT_FALSE(map.Bytes().empty());
    EXPECT_FALSE(map.Changed());
    c.change(fd);
    EXPECT_TRUE(map.Changed());
    map = pages::MappedFile();
    close(fd);
    unlink(path.c_str());
  }
}

TEST(MappedFileDeathTest, ASigbusOutsideEveryMappingStillEndsTheProcess) {
  const std::string path = TempFile("guard", Bytes(100));
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  pages::MappedFile map(fd);  // installs the guard
  ASSERT_FALSE(map.Bytes().empty());
  // The death test raises the signal in a child process, so the parent carries on and removes the
  // file.
  EXPECT_DEATH(raise(SIGBUS), "");
  close(fd);
  unlink(path.c_str());
}

// `data` written into a pipe by a thread, as another process would.
class Pipe {
 public:
  explicit Pipe(std::string data) : data_(std::move(data)) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_ = fds[0];
    // The thread alone owns the write end and must close it, or the reader would never see the end
    // of the stream. Writing from the test's own thread would block once the pipe filled.
    writer_ = std::thread([this, w = fds[1]] {
      size_t done = 0;
      while (done < data_.size()) {
        const ssize_t n = write(w, data_.data() + done, data_.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(w);
    });
  }
  ~Pipe() {
    // Closed before the join, so that a writer waiting for room in the pipe is woken instead of
    // blocking the join forever.
    close(read_);
    writer_.join();
  }
  int fd() const { return read_; }

 private:
  std::string data_;
  int read_ = -1;
  std::thread writer_;
};

TEST(Input, APipeIsReadWholeWhereverItIsKept) {
  const std::string dirs[] = {::testing::TempDir(), "", "/nonexistent-dir", "/dev/shm"};
  // Empty, minimal, and more than three kChunk moves: 3145733 bytes make Reserve grow from 1 to 2
  // to 4 MiB when kept in memory.
  const size_t sizes[] = {0, 1, (size_t{3} << 20) + 5};
  for (const std::string& dir : dirs) {
    for (size_t n : sizes) {
      SCOPED_TRACE(dir + " " + std::to_string(n));
      const std::string data = Bytes(n);
      Pipe p(data);
      InputOptions o;
      o.spoolDir = dir;
      auto in = Input::Read(p.fd(), o);
      ASSERT_TRUE(in.ok()) << in.error().Text();
      EXPECT_EQ(in.value().Bytes(), data);
      EXPECT_FALSE(in.value().Changed());
      // Telling of every byte leaves whatever is still read unchanged.
      if (DoneWith done = in.value().Consumed()) done(in.value().Bytes());
      EXPECT_EQ(in.value().Bytes(), data);
    }
  }
}

TEST(Input, AStreamLongerThanTheLimitIsRefused) {
  const size_t n = (size_t{2} << 20) + 3;
  const std::string data = Bytes(n);
  for (const std::string& dir : {::testing::TempDir(), std::string()}) {
    SCOPED_TRACE(dir);
    // The bound is inclusive. With n - 1 only the very last byte exceeds it, so the pipe is
    // drained before the refusal and the writer never meets a closed read end, which would raise
    // SIGPIPE.
    for (size_t limit : {n - 1, n}) {
      Pipe p(data);
      InputOptions o;
      o.spoolDir = dir;
      o.limit = limit;
      auto in = Input::Read(p.fd(), o);
      if (limit < n) {
        ASSERT_FALSE(in.ok());
        EXPECT_NE(in.error().Text().find("out of memory"), std::string::npos) << in.error().Text();
      } else {
        ASSERT_TRUE(in.ok()) << in.error().Text();
        EXPECT_EQ(in.value().Bytes(), data);
      }
    }
  }
}

TEST(Input, AFileIsReadFromItsOffsetAndLeftAtItsEnd) {
  const std::string data = Bytes(20000);
  const std::string path = TempFile("offset", data);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The start, an offset that is not page-aligned (15903 bytes remain), and the end, where nothing
  // is mapped and Read gathers zero bytes, matching an expected_ of 0.
  for (off_t at : {off_t{0}, off_t{4097}, off_t{20000}}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(lseek(fd, at, SEEK_SET), at);
    auto in = Input::Read(fd);
    ASSERT_TRUE(in.ok()) << in.error().Text();
    EXPECT_EQ(in.value().Bytes(), std::string_view(data).substr(static_cast<size_t>(at)));
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(data.size()));
    EXPECT_FALSE(in.value().Changed());
  }
  close(fd);
  unlink(path.c_str());
}

TEST(Input, AReadErrorIsAnError) {
  // A directory opens for reading, but read() on it fails, which takes Gather to its error return.
  const int fd = open(::testing::TempDir().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto in = Input::Read(fd);
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error().Text().rfind("read: ", 0), 0u) << in.error().Text();
  close(fd);
}

}  // namespace
}  // namespace tessel
