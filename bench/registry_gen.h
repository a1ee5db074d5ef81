// A synthetic twt registry for measurements: many authors, a realistic mix
// of message elements and timestamp shapes, and the same bytes for the same
// seed and size on every machine (its own random generator and arithmetic,
// nothing from the standard library's distributions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel::bench {

struct RegistryShape {
  size_t min_bytes = 100'000'000;  // the text ends with the first line that reaches it
  uint64_t seed = 1;
  size_t authors = 0;  // 0: one per 20 kB of text, at least 200
};

class RegistryGenerator {
 public:
  explicit RegistryGenerator(const RegistryShape& shape);

  // The preamble: comment lines, then the blank line that closes them.
  void AppendPreamble(std::string& out);
  // One registry line (nick, tab, feed URI, tab, timestamp, tab, message,
  // line feed); now and then a comment line among them.
  void AppendLine(std::string& out);

 private:
  struct Author {
    std::string nick;
    std::string uri;
    int zone_style;  // how this author's client writes timestamps
    int offset_min;  // the author's UTC offset in minutes
  };

  uint64_t Next();
  uint64_t Below(uint64_t n) { return Next() % n; }
  bool Chance(unsigned per_mille) { return Below(1000) < per_mille; }
  template <size_t N>
  const char* Pick(const char* const (&pool)[N]) {
    return pool[Below(N)];
  }

  const Author& PickAuthor();
  void AppendTimestamp(const Author& a, std::string& out);
  void AppendMessage(std::string& out);
  void AppendWord(std::string& out);
  void AppendUrl(std::string& out);
  void AppendHash(size_t len, std::string& out);

  uint64_t state_[4];
  std::vector<Author> authors_;
  std::vector<std::string> hosts_;
  int64_t now_;  // Unix seconds of the latest twt; grows line by line
};

// The whole registry text of `shape` in one string.
std::string GenerateRegistry(const RegistryShape& shape);

}  // namespace tessel::bench
