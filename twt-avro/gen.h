// The records of the "avro" encoding: one type per Avro schema, one member
// per schema field, and the operations every record offers (its parsed
// schema, and encoding to / decoding from one bare binary datum).
//
// The schema texts are parsed by avro-c at start-up; the datum writer and
// reader here are driven by those parsed schemas (field order, field types,
// union branches), with each C++ member bound to its field by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/error.h"

namespace tessel::avro {

class Node;  // the compiled form of a parsed schema (gen.cc)

// A parsed schema: avro-c's object and the compiled layout that drives our
// writer and reader.
class ParsedSchema {
 public:
  ParsedSchema(std::string_view text, void* parsed, const Node* node)
      : text_(text), parsed_(parsed), node_(node) {}
  // The schema text, byte for byte as parsed.
  std::string_view Text() const { return text_; }
  // avro-c's parsed schema: an avro_schema_t, untyped so that avro.h (a C
  // header whose names are global) stays out of this header.
  void* Parsed() const { return parsed_; }
  const Node& Layout() const { return *node_; }

 private:
  std::string_view text_;
  void* parsed_;
  const Node* node_;
};

// Parses the eleven schema texts once, in the order linesep, comment,
// mention, bangmention, hashtag, subject, link, code, twt, twter, registry.
// A text that does not parse (or does not fit the records below) stops the
// process with the parser's message. Idempotent.
void InitSchemas();

// The schema texts, byte for byte as they are parsed.
namespace schema_text {
extern const std::string kLinesep, kComment, kMention, kBangmention, kHashtag, kSubject, kLink, kCode, kTwt,
    kTwter, kRegistry;
}  // namespace schema_text

// Every record offers:
//   Schema()         its parsed schema;
//   Marshal()        one bare binary datum of the record (an int field whose
//                    value does not fit 32 bits is an error);
//   Unmarshal(data)  decodes one datum from the start of `data` into the
//                    record; bytes after it are ignored. Input that ends
//                    early, a negative length or block size, a length beyond
//                    the remaining input, a block size other than the bytes
//                    its items take, a string that is not well-formed UTF-8,
//                    a union index outside the union and an over-long number
//                    are errors.
// A member cannot share its class's name in C++, so the comment, subject and
// code texts are CommentText, SubjectText and CodeText.
struct Linesep {
  static const ParsedSchema& Schema();
  Result<std::string> Marshal() const;
  Error Unmarshal(std::string_view data);
};

struct Comment {
  std::string CommentText, Key, Value;
  static const ParsedSchema& Schema();
  Result<std::string> Marshal() const;
  Error Unmarshal(std::string_view data);
};

struct Mention {
  std::string Name, Domain, Target;
  static const ParsedSchema& Schema();
  Result<std::string> Marshal() const;
  Error Unmarshal(std::string_view data);
};

struct Bangmention {
  std::string Name, Target;
  static const ParsedSchema& Schema();
  Result<std::string> Marshal() const;
  Error Unmarshal(std::string_view data);
};

struct Hashtag {
  std::string Tag, Target;
  static const ParsedSchema& Schema();
  Result<std::string> Marshal() const;
  Error Unmarshal(std::string_view data);
};

struct Subject {
  std::string SubjectText, Tag, Target;
  static const ParsedSchema& Schema();
  Result<std::string> Marshal() const;
  Error Unmarshal(std::string_view data);
};

struct Link {
  int64_t LinkType = 0;
  std::string Text, Target, Title;
  static const ParsedSchema& Schema();
  Result<std::string> Marshal() const;
  Error Unmarshal(std::string_view data);
};

struct Code {
  std::string CodeText;
  int64_t Codetype = 0;
  static const ParsedSchema& Schema();
  Result<std::string> Marshal() const;
  Error Unmarshal(std::string_view data);
};

// One item of a message: the alternative's index is the member's position
// in the element union (0 "null", 1 "string", 2 linesep, ... 9 code).
using Item = std::variant<std::monostate, std::string, Linesep, Comment, Mention, Bangmention, Hashtag, Subject,
                          Link, Code>;

struct Twt {
  std::string Nick, URI;
  int64_t Created = 0;
  std::string CreatedZone;
  int64_t CreatedOffset = 0;
  std::vector<Item> Msg;
  static const ParsedSchema& Schema();
  Result<std::string> Marshal() const;
  Error Unmarshal(std::string_view data);
};

struct Twter {
  std::string Nick, URI;
  static const ParsedSchema& Schema();
  Result<std::string> Marshal() const;
  Error Unmarshal(std::string_view data);
};

struct Registry {
  std::vector<Twt> Twts;
  std::vector<Twter> Twters;
  std::vector<Comment> Preamble;
  static const ParsedSchema& Schema();
  Result<std::string> Marshal() const;
  Error Unmarshal(std::string_view data);
};

}  // namespace tessel::avro
