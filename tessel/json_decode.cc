// Reading the JSON form of posts. nlohmann-json validates the input and
// reads single values; the members of an object are walked in the order
// they were written, because keys match regardless of letter case and the
// last of a repeated key wins, which a parsed object (a map) cannot tell.
#include <nlohmann/json.hpp>

#include <cctype>
#include <utility>
#include <vector>

#include "tessel/json.h"
#include "tessel/tessel.h"
#include "types/rfc3339.h"

namespace tessel {
namespace {

using nlohmann::json;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  if (i == 0 && s.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // the reader skips a byte order mark too
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

// The scanners below walk text that nlohmann-json has accepted, so they
// need no error paths; they only never step past the end.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsJSONSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

// The raw texts of the items of the array or the members of the object that
// `s` holds; a member's key is decoded.
struct Member {
  std::string key;
  std::string_view raw;
};

std::vector<Member> Items(std::string_view s, bool object) {
  std::vector<Member> out;
  size_t i = SkipSpace(s, 0) + 1;  // past '{' or '['
  for (;;) {
    i = SkipSpace(s, i);
    if (i >= s.size() || s[i] == '}' || s[i] == ']') return out;
    Member m;
    if (object) {
      const size_t keyEnd = SkipString(s, i);
      m.key = json::parse(s.substr(i, keyEnd - i)).get<std::string>();
      i = SkipSpace(s, keyEnd) + 1;  // past ':'
      i = SkipSpace(s, i);
    }
    const size_t end = SkipValue(s, i);
    m.raw = s.substr(i, end - i);
    out.push_back(std::move(m));
    i = SkipSpace(s, end);
    if (i < s.size() && s[i] == ',') ++i;
  }
}

bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(key[i])) != name[i]) return false;
  return true;
}

// Reads a string member; null leaves `out` as it is, as a missing key does.
Error ReadString(std::string_view raw, std::string_view key, std::string& out) {
  const json v = json::parse(raw);
  if (v.is_null()) return {};
  if (!v.is_string()) return Error("cannot decode twt: \"" + std::string(key) + "\" holds a " + v.type_name() +
                                   ", not a string");
  out = v.get<std::string>();
  return {};
}

Error ReadTwter(std::string_view raw, types::Twter& twter) {
  const json v = json::parse(raw);
  if (v.is_null()) return {};
  if (!v.is_object()) return Error(std::string("cannot decode twt: \"twter\" holds a ") + v.type_name() +
                                   ", not an object");
  for (const auto& m : Items(raw, true)) {
    Error err;
    if (KeyIs(m.key, "nick")) {
      err = ReadString(m.raw, "nick", twter.Nick);
    } else if (KeyIs(m.key, "uri")) {
      err = ReadString(m.raw, "uri", twter.URI);
    } else if (KeyIs(m.key, "avatar")) {
      err = ReadString(m.raw, "avatar", twter.Avatar);
    }
    if (err) return err;
  }
  return {};
}

Result<Time> ParseRFC3339(std::string_view s) {
  Time t;
  if (!rfc3339::Parse(s, t)) return Error("cannot decode twt: \"created\" is not an RFC 3339 time: " + Quote(s));
  return t;
}

// "created": an RFC 3339 string, or null for the zero instant.
Result<Time> ReadTime(std::string_view raw) {
  const json v = json::parse(raw);
  if (v.is_null()) return Time();
  if (!v.is_string())
    return Error(std::string("cannot decode twt: \"created\" holds a ") + v.type_name() + ", not a string");
  return ParseRFC3339(v.get<std::string>());
}

// Parses the whole input, giving the reader's message on failure.
Result<json> ParseAll(std::string_view data) {
  try {
    return json::parse(data);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
}

Result<Ref<types::Twt>> decodeJSON(std::string_view data) {
  auto doc = ParseAll(data);
  if (!doc) return doc.error();
  if (!doc->is_object())
    return Error(std::string("cannot decode twt: the JSON value is a ") + doc->type_name() + ", not an object");
  types::Twter twter;
  std::string text, hash;
  Time created;
  for (const auto& m : Items(data, true)) {
    Error err;
    if (KeyIs(m.key, "twter")) {
      twter = types::Twter();
      err = ReadTwter(m.raw, twter);
    } else if (KeyIs(m.key, "text")) {
      err = ReadString(m.raw, "text", text);
    } else if (KeyIs(m.key, "hash")) {
      err = ReadString(m.raw, "hash", hash);
    } else if (KeyIs(m.key, "created")) {
      auto t = ReadTime(m.raw);
      if (!t) return t.error();
      created = t.value();
    }
    if (err) return err;
  }
  auto elems = ParseText(text);
  if (!elems) return elems.error();
  Ref<Twt> twt = NewTwt(std::move(twter), NewDateTime(created, std::string()), std::move(elems.value()));
  twt->SetHash(std::move(hash));
  return Ref<types::Twt>(std::move(twt));
}

}  // namespace

Result<Ref<types::Twt>> DecodeJSON(std::string_view data) {
  try {
    return decodeJSON(data);
  } catch (const std::exception& e) {
    // Only allocation can fail past validation; no exception leaves the library.
    return Error(std::string("cannot decode twt: ") + e.what());
  }
}

Error UnmarshalJSON(types::Twts* twts, std::string_view data) {
  if (!twts) return Error("uninitialized *Twts");
  Init();  // the posts are decoded by the installed post factory
  auto doc = ParseAll(data);
  if (!doc) return doc.error();
  if (doc->is_null()) return {};
  if (!doc->is_array())
    return Error(std::string("cannot decode twts: the JSON value is a ") + doc->type_name() + ", not an array");
  try {
    for (const auto& item : Items(data, false)) {
      auto twt = types::DecodeJSON(item.raw);
      if (!twt) return twt.error();
      twts->push_back(std::move(twt.value()));
    }
  } catch (const std::exception& e) {
    return Error(std::string("cannot decode twts: ") + e.what());
  }
  return {};
}

}  // namespace tessel
