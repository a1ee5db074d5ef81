// The formatting hook's sink and the "%q" quoting of texts.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// FormatSink receives a rendering and answers which of the flags
// '+', '-', '#', ' ' and '0' were given.
class FormatSink {
 public:
  virtual ~FormatSink() = default;
  virtual void Write(std::string_view s) = 0;
  virtual bool Flag(char c) const = 0;
};

// A sink that appends to a string, with a fixed set of flags.
class StringSink : public FormatSink {
 public:
  explicit StringSink(std::string_view flags = {}) : flags_(flags) {}
  void Write(std::string_view s) override { out.append(s); }
  bool Flag(char c) const override { return flags_.find(c) != std::string_view::npos; }
  std::string out;

 private:
  std::string flags_;
};

// Quote renders `s` as a double-quoted literal: backslash before '"' and
// '\\', the escapes \a \b \f \n \r \t \v, \xNN for each byte that is not
// valid UTF-8, \uNNNN or \UNNNNNNNN for other non-printable characters;
// printable characters, also beyond ASCII, stand as they are.
std::string Quote(std::string_view s);

}  // namespace tessel
