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

// What the messages look like. kMixed is mostly short posts in English with
// a sprinkling of every element; kFeedLike is what long-form personal feeds
// hold: long messages in paragraphs, a link every few sentences, and much of
// the text outside ASCII.
enum class MessageMix { kMixed, kFeedLike };

struct RegistryShape {
  size_t min_bytes = 100'000'000;  // the text ends with the first line that reaches it
  uint64_t seed = 1;
  size_t authors = 0;  // 0: one per 20 kB of text, at least 200
  MessageMix mix = MessageMix::kMixed;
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

  // Per-mille chances and lengths that differ between the mixes.
  struct Knobs {
    unsigned foreign_words;  // a word from another script or with diacritics
    unsigned emoji;
    unsigned extra_links;    // a link before a word's ordinary roll
    unsigned line_breaks;    // a line separator before a word's ordinary roll
    // Message lengths: four classes, each taken below its per-mille bound
    // (15-40 bytes, 40-200, then the two given here).
    unsigned short_until, medium_until, long_until;
    size_t long_min, long_span, longest_min, longest_span;
  };

  uint64_t state_[4];
  Knobs knobs_;
  std::vector<Author> authors_;
  std::vector<std::string> hosts_;
  int64_t now_;  // Unix seconds of the latest twt; grows line by line
};

// The whole registry text of `shape` in one string.
std::string GenerateRegistry(const RegistryShape& shape);

}  // namespace tessel::bench
