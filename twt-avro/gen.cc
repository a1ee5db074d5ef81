// The schema texts of the "avro" encoding, their parsing with avro-c at
// start-up, their compilation into the layouts that drive the datum writer
// and reader, and the record operations.
#include "twt-avro/gen.h"

#include <avro.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "twt-avro/wire.h"

namespace tessel::avro {

namespace schema_text {
namespace {
// Closes, from the inside out, the message union, the array type, the "msg" field, the post's
// field list and the post record, which kTwt leaves open while it appends the element texts.
const std::string kRecordTail = "]}}]}";
}  // namespace

// The element texts are spliced unchanged into kTwt, and through it into kRegistry, so an edit
// here also changes the bytes of posts and registries. They must stay above kTwt: strings in one
// source file are initialised in order of definition, and kTwt would otherwise join strings not
// yet built. A field added to a text also needs a Binding in Records(), or start-up ends in Die.
const std::string kLinesep = R"({"name":"social.orlen.tessel.linesep","type":"record","fields":[]})";
const std::string kComment =
    R"({"name":"social.orlen.tessel.comment","type":"record","fields":[{"name":"comment","type":"string"},{"name":"key","type":"string"},{"name":"value","type":"string"}]})";
const std::string kMention =
    R"({"name":"social.orlen.tessel.mention","type":"record","fields":[{"name":"name","type":"string"},{"name":"domain","type":"string"},{"name":"target","type":"string"}]})";
const std::string kBangmention =
    R"({"name":"social.orlen.tessel.bangmention","type":"record","fields":[{"name":"name","type":"string"},{"name":"target","type":"string"}]})";
const std::string kHashtag =
    R"({"name":"social.orlen.tessel.hashtag","type":"record","fields":[{"name":"tag","type":"string"},{"name":"target","type":"string"}]})";
const std::string kSubject =
    R"({"name":"social.orlen.tessel.subject","type":"record","fields":[{"name":"subject","type":"string"},{"name":"tag","type":"string"},{"name":"target","type":"string"}]})";
const std::string kLink =
    R"({"name":"social.orlen.tessel.link","type":"record","fields":[{"name":"linkType","type":"int"},{"name":"text","type":"string"},{"name":"target","type":"string"},{"name":"title","type":"string"}]})";
const std::string kCode =
    R"({"name":"social.orlen.tessel.code","type":"record","fields":[{"name":"code","type":"string"},{"name":"codetype","type":"int"}]})";
// Spliced into kRegistry alone; a post repeats nick and uri as fields of its own instead of
// embedding this record.
const std::string kTwter =
    R"({"name":"social.orlen.tessel.twter","type":"record","fields":[{"name":"nick","type":"string"},{"name":"uri","type":"string"}]})";

// The post record embeds every element record, in union order, inside its
// message union.
const std::string kTwt =
    R"({"name":"social.orlen.tessel.twt","type":"record","fields":[{"name":"nick","type":"string"},{"name":"uri","type":"string"},{"name":"created","type":"long"},{"name":"createdZone","type":"string"},{"name":"createdOffset","type":"int"},{"name":"msg","type":{"type":"array","items":["null","string",)" +
    kLinesep + "," + kComment + "," + kMention + "," + kBangmention + "," + kHashtag + "," + kSubject + "," + kLink +
    "," + kCode + kRecordTail;

// The registry embeds the post and author records; its preamble refers to
// the comment record defined inside the post's union by name.
const std::string kRegistry =
    R"({"name":"social.orlen.tessel.registry","type":"record","fields":[{"name":"twts","type":{"type":"array","items":)" +
    kTwt + R"(}},{"name":"twters","type":{"type":"array","items":)" + kTwter +
    R"(}},{"name":"preamble","type":{"type":"array","items":"social.orlen.tessel.comment"}}]})";
}  // namespace schema_text

namespace {

// ---- binding of record fields to the flat view ----------------------------

struct Binding {
  // The field's name in the schema text. CompileRecord matches on it, so the order of bindings
  // within a record has no effect on the bytes.
  const char* name;
  Wire wire;
  // What this indexes depends on `wire`: strings go to View::s and numbers to View::n, while for
  // arrays it is the id handed to the array callback. A string and a number may therefore share a
  // value, as a post's "created" does with number slot 0 and its "createdOffset" with 1.
  uint8_t slot;
  Rec items;  // for arrays: the item record (Other: the element union)
};

// What the C++ side expects of one schema record. The compiler checks the parsed schema against it
// in both directions: no unknown fields and no absent ones.
struct RecordInfo {
  Rec rec;
  // Namespace and name joined by a dot, the form CompileRecord builds before it compares.
  const char* full_name;
  std::vector<Binding> fields;
};

// The table that ties schema names to view slots. The slots must agree with the functions that
// fill and read a View by position, such as ViewOf, CommentOf and PutTwt; a mismatch there would
// swap two strings without failing the type check, since both are Wire::String.
const std::vector<RecordInfo>& Records() {
  using namespace slot;
  static const std::vector<RecordInfo> records = {
      {Rec::Linesep, "social.orlen.tessel.linesep", {}},
      {Rec::Comment,
       "social.orlen.tessel.comment",
       {{"comment", Wire::String, kCommentText, Rec::Other},
        {"key", Wire::String, kCommentKey, Rec::Other},
        {"value", Wire::String, kCommentValue, Rec::Other}}},
      {Rec::Mention,
       "social.orlen.tessel.mention",
       {{"name", Wire::String, kMentionName, Rec::Other},
        {"domain", Wire::String, kMentionDomain, Rec::Other},
        {"target", Wire::String, kMentionTarget, Rec::Other}}},
      {Rec::Bangmention,
       "social.orlen.tessel.bangmention",
       {{"name", Wire::String, kBangName, Rec::Other}, {"target", Wire::String, kBangTarget, Rec::Other}}},
      {Rec::Hashtag,
       "social.orlen.tessel.hashtag",
       {{"tag", Wire::String, kTagTag, Rec::Other}, {"target", Wire::String, kTagTarget, Rec::Other}}},
      {Rec::Subject,
       "social.orlen.tessel.subject",
       {{"subject", Wire::String, kSubjectText, Rec::Other},
        {"tag", Wire::String, kSubjectTag, Rec::Other},
        {"target", Wire::String, kSubjectTarget, Rec::Other}}},
      {Rec::Link,
       "social.orlen.tessel.link",
       {{"linkType", Wire::Int, 0, Rec::Other},
        {"text", Wire::String, kLinkText, Rec::Other},
        {"target", Wire::String, kLinkTarget, Rec::Other},
        {"title", Wire::String, kLinkTitle, Rec::Other}}},
      {Rec::Code,
       "social.orlen.tessel.code",
       {{"code", Wire::String, kCodeText, Rec::Other}, {"codetype", Wire::Int, 0, Rec::Other}}},
      {Rec::Twt,
       "social.orlen.tessel.twt",
       {{"nick", Wire::String, kTwtNick, Rec::Other},
        {"uri", Wire::String, kTwtURI, Rec::Other},
        {"created", Wire::Long, 0, Rec::Other},
        {"createdZone", Wire::String, kTwtZone, Rec::Other},
        {"createdOffset", Wire::Int, 1, Rec::Other},
        {"msg", Wire::Array, kTwtMsg, Rec::Other}}},
      {Rec::Twter,
       "social.orlen.tessel.twter",
       {{"nick", Wire::String, kTwterNick, Rec::Other}, {"uri", Wire::String, kTwterURI, Rec::Other}}},
      {Rec::Registry,
       "social.orlen.tessel.registry",
       {{"twts", Wire::Array, kRegTwts, Rec::Twt},
        {"twters", Wire::Array, kRegTwters, Rec::Twter},
        {"preamble", Wire::Array, kRegPreamble, Rec::Comment}}},
  };
  return records;
}

// Used for schema errors during start-up, where no caller could carry on without a layout. Since
// it does not return, the code after a failed check can rely on the checked condition.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "avro: %s", what.c_str());
  std::fflush(stderr);
  std::exit(EXIT_FAILURE);
}

// ---- compiling avro-c's parsed schemas -------------------------------------

class Compiler {
 public:
  // Both deques are borrowed and must outlive the nodes, which keep pointers into them. Deques
  // matter here: emplace_back leaves existing elements in place, whereas a growing vector would
  // move nodes and labels that are already pointed to.
  Compiler(std::deque<Node>& arena, std::deque<std::string>& labels) : arena_(arena), labels_(labels) {}

  // Turns a parsed schema into a Node by recursion over its members. It also works out min_size,
  // the fewest bytes a datum of that schema can take, from the leaves up.
  const Node* Compile(avro_schema_t s) {
    // A record referred to by name is a link in avro-c. Following it first makes the registry's
    // preamble reach the comment schema defined inside the post's union, and so the node already
    // compiled for it.
    if (is_avro_link(s)) s = avro_schema_link_target(s);
    if (auto it = memo_.find(s); it != memo_.end()) return it->second;
    Node& n = arena_.emplace_back();
    // Entered before the members are compiled, so a schema that refers back to itself would find
    // this node instead of recursing without end. The reference `n` stays valid during the nested
    // calls because the arena is a deque.
    memo_[s] = &n;
    switch (avro_typeof(s)) {
      case AVRO_NULL:
        n.wire = Wire::Null;
        n.min_size = 0;
        break;
      case AVRO_STRING:
        n.wire = Wire::String;
        // An empty string is still written as its length, one zero byte. Numbers likewise take at
        // least one byte as variable-length integers.
        n.min_size = 1;
        break;
      case AVRO_INT32:
        n.wire = Wire::Int;
        n.min_size = 1;
        break;
      case AVRO_INT64:
        n.wire = Wire::Long;
        n.min_size = 1;
        break;
      case AVRO_ARRAY:
        n.wire = Wire::Array;
        n.items = Compile(avro_schema_array_items(s));
        // An empty array is just the zero count that ends it, so the item's own size does not add
        // to the minimum.
        n.min_size = 1;
        break;
      case AVRO_UNION:
        CompileUnion(s, n);
        break;
      case AVRO_RECORD:
        CompileRecord(s, n);
        break;
      default:
        Die(std::string("schema type \"") + avro_schema_type_name(s) + "\" has no place in these records");
    }
    return &n;
  }

 private:
  // Builds the two maps between a branch's position in the schema and the element alternative, so
  // that the union's order in the text may differ from the order of the Item variant.
  void CompileUnion(avro_schema_t s, Node& n) {
    n.wire = Wire::Union;
    // -1 marks an alternative without a branch; both checks below depend on it.
    n.branch_of_alt.fill(-1);
    const size_t size = avro_schema_union_size(s);
    size_t least = SIZE_MAX;
    for (size_t i = 0; i < size; ++i) {
      const Node* b = Compile(avro_schema_union_branch(s, static_cast<int>(i)));
      int alt = -1;
      // Null and string have fixed alternatives, while a record's Rec value is used directly as
      // its alternative. The Rec values of linesep to code must therefore equal their positions in
      // Item, from 2 to 9. Records outside that range, such as a post, leave alt at -1.
      if (b->wire == Wire::Null)
        alt = kAltNull;
      else if (b->wire == Wire::String)
        alt = kAltString;
      else if (b->wire == Wire::Record && static_cast<int>(b->rec) >= 2 && static_cast<int>(b->rec) < kAlternatives)
        alt = static_cast<int>(b->rec);
      // Also catches a second branch for the same alternative, which would overwrite the first in
      // branch_of_alt and leave two branches decoding to one element type.
      if (alt < 0 || n.branch_of_alt[alt] >= 0) Die("the message union holds a member no element maps to");
      n.branch_of_alt[alt] = static_cast<int8_t>(i);
      n.alt_of_branch.push_back(static_cast<int8_t>(alt));
      n.branches.push_back(b);
      least = std::min(least, b->min_size);
    }
    // Without this check an element could reach the writer with no branch index to write for it.
    for (int alt = 0; alt < kAlternatives; ++alt)
      if (n.branch_of_alt[alt] < 0) Die("the message union lacks a member for element alternative " + std::to_string(alt));
    // One byte for the branch index plus the smallest branch. The message union has a null branch
    // of 0 bytes, so its minimum is 1.
    n.min_size = 1 + least;
  }

  // Binds the fields of a schema record to view slots by name and keeps them in schema order. That
  // order decides the bytes, because Avro's binary form carries no field names.
  void CompileRecord(avro_schema_t s, Node& n) {
    n.wire = Wire::Record;
    const char* space = avro_schema_namespace(s);
    n.name = (space && *space) ? std::string(space) + "." + avro_schema_name(s) : std::string(avro_schema_name(s));
    const RecordInfo* info = nullptr;
    for (const auto& r : Records())
      if (n.name == r.full_name) info = &r;
    if (!info) Die("record \"" + n.name + "\" is not one of the codec's records");
    n.rec = info->rec;
    const size_t size = avro_schema_record_size(s);
    // Indexed like info->fields, not like the schema, so that the last loop can name a binding the
    // schema did not supply.
    std::vector<bool> seen(info->fields.size(), false);
    for (size_t i = 0; i < size; ++i) {
      const std::string field = avro_schema_record_field_name(s, static_cast<int>(i));
      const Node* type = Compile(avro_schema_record_field_get_by_index(s, static_cast<int>(i)));
      size_t k = 0;
      while (k < info->fields.size() && field != info->fields[k].name) ++k;
      if (k == info->fields.size()) Die("record \"" + n.name + "\" has an unknown field \"" + field + "\"");
      const Binding& b = info->fields[k];
      // The wire kind alone cannot tell one array from another, so the item type is compared too:
      // "twts" must hold post records, and "msg", bound with Rec::Other, must hold a union.
      bool fits = type->wire == b.wire;
      if (fits && b.wire == Wire::Array)
        fits = b.items == Rec::Other ? type->items->wire == Wire::Union : type->items->rec == b.items;
      if (!fits) Die("field \"" + field + "\" of \"" + n.name + "\" has an unexpected type");
      seen[k] = true;
      // "twt.nick": the record's name without its namespace, and the field.
      const std::string& label = labels_.emplace_back(n.name.substr(n.name.rfind('.') + 1) + "." + field);
      // The slot keeps a bare pointer to the label's characters. It stays good because the label
      // lives in the deque and is not changed afterwards.
      n.fields.push_back(Slot{b.wire, b.slot, type, label.c_str()});
      // The sum over the fields: a post has five scalar or string fields and one array, so its
      // minimum is 6 bytes, while linesep has no fields and adds nothing.
      n.min_size += type->min_size;
    }
    for (size_t k = 0; k < seen.size(); ++k)
      if (!seen[k]) Die("record \"" + n.name + "\" lacks the field \"" + info->fields[k].name + "\"");
  }

  std::deque<Node>& arena_;
  std::deque<std::string>& labels_;  // the fields' labels
  // Keyed by avro-c's object address, so it is meaningful only within one parsed schema tree;
  // Build makes a new Compiler for each text.
  std::map<avro_schema_t, const Node*> memo_;
};

// ---- start-up state ----------------------------------------------------------

struct State {
  // Owns the nodes of all eleven schemas; the ParsedSchema entries and the nodes themselves hold
  // plain pointers into it.
  std::deque<Node> arena;
  std::deque<std::string> labels;
  std::vector<ParsedSchema> schemas;  // in parsing order
};

// Positions in State::schemas. The order must match the `texts` table in Build, since SchemaAt
// indexes without comparing names.
enum SchemaIndex { kLinesepI, kCommentI, kMentionI, kBangI, kHashtagI, kSubjectI, kLinkI, kCodeI, kTwtI, kTwterI, kRegI };

// Parses and compiles the texts in table order. The strings in schema_text must have been
// initialised by then, so calling this from another source file's static initialiser would depend
// on link order.
State* Build() {
  auto* st = new State;  // lives as long as the process, like the parsed schemas
  using namespace schema_text;
  const std::pair<const char*, const std::string*> texts[] = {
      {"linesep", &kLinesep}, {"comment", &kComment}, {"mention", &kMention}, {"bangmention", &kBangmention},
      {"hashtag", &kHashtag}, {"subject", &kSubject}, {"link", &kLink},       {"code", &kCode},
      {"twt", &kTwt},         {"twter", &kTwter},     {"registry", &kRegistry},
  };
  st->schemas.reserve(std::size(texts));
  for (const auto& [name, text] : texts) {
    avro_schema_t parsed = nullptr;
    if (avro_schema_from_json_length(text->data(), text->size(), &parsed) != 0)
      Die(std::string("schema ") + name + ": " + avro_strerror());
    Compiler compiler(st->arena, st->labels);
    const Node* node = compiler.Compile(parsed);
    // ParsedSchema keeps a view of the text, not a copy, which works because the schema strings
    // are globals.
    st->schemas.emplace_back(*text, parsed, node);
  }
  return st;
}

const State& St() {
  // A function-local static is initialised once even when several threads arrive together. Code
  // that asks for a schema before InitSchemas has run simply triggers the build itself.
  static const State* st = Build();
  return *st;
}

const ParsedSchema& SchemaAt(SchemaIndex i) { return St().schemas[i]; }

// ---- records <-> flat views ---------------------------------------------------

std::string S(std::string_view s) { return std::string(s); }

// The view borrows the record's strings, so the record must outlive it. The positions are the
// comment's slots from Records(), and CommentOf reads them back in the same order.
View ViewOf(const Comment& r) { return View{{r.CommentText, r.Key, r.Value}, {0, 0}}; }
View ViewOf(const Twter& r) { return View{{r.Nick, r.URI, {}}, {0, 0}}; }
Comment CommentOf(const View& v) { return Comment{S(v.s[0]), S(v.s[1]), S(v.s[2])}; }

}  // namespace

// Flattens a message item into the slots its record is bound to. The case numbers are Item's
// alternative indexes, and the result points into `item`. Null (0) and linesep (2) have no content
// and fall to the default with an untouched view.
View ItemView(const Item& item) {
  using namespace slot;
  View v;
  switch (item.index()) {
    case 1:
      v.s[0] = std::get<1>(item);
      break;
    case 3:
      v = ViewOf(std::get<3>(item));
      break;
    case 4: {
      const auto& m = std::get<4>(item);
      v.s[kMentionName] = m.Name;
      v.s[kMentionDomain] = m.Domain;
      v.s[kMentionTarget] = m.Target;
      break;
    }
    case 5: {
      const auto& m = std::get<5>(item);
      v.s[kBangName] = m.Name;
      v.s[kBangTarget] = m.Target;
      break;
    }
    case 6: {
      const auto& t = std::get<6>(item);
      v.s[kTagTag] = t.Tag;
      v.s[kTagTarget] = t.Target;
      break;
    }
    case 7: {
      const auto& s = std::get<7>(item);
      v.s[kSubjectText] = s.SubjectText;
      v.s[kSubjectTag] = s.Tag;
      v.s[kSubjectTarget] = s.Target;
      break;
    }
    case 8: {
      const auto& l = std::get<8>(item);
      v.n[0] = l.LinkType;
      v.s[kLinkText] = l.Text;
      v.s[kLinkTarget] = l.Target;
      v.s[kLinkTitle] = l.Title;
      break;
    }
    case 9: {
      const auto& c = std::get<9>(item);
      v.s[kCodeText] = c.CodeText;
      v.n[0] = c.Codetype;
      break;
    }
    default:
      break;
  }
  return v;
}

// The inverse of ItemView, copying the strings out so that the item no longer depends on the input
// buffer. Alternative 0, like a number outside the cases, gives the null item.
Item ItemOf(int alt, const View& v) {
  using namespace slot;
  switch (alt) {
    case 1:
      return Item(std::in_place_index<1>, v.s[0]);
    case 2:
      return Item(std::in_place_index<2>);
    case 3:
      return Item(std::in_place_index<3>, CommentOf(v));
    case 4:
      return Item(std::in_place_index<4>, Mention{S(v.s[kMentionName]), S(v.s[kMentionDomain]), S(v.s[kMentionTarget])});
    case 5:
      return Item(std::in_place_index<5>, Bangmention{S(v.s[kBangName]), S(v.s[kBangTarget])});
    case 6:
      return Item(std::in_place_index<6>, Hashtag{S(v.s[kTagTag]), S(v.s[kTagTarget])});
    case 7:
      return Item(std::in_place_index<7>,
                  Subject{S(v.s[kSubjectText]), S(v.s[kSubjectTag]), S(v.s[kSubjectTarget])});
    case 8:
      return Item(std::in_place_index<8>, Link{v.n[0], S(v.s[kLinkText]), S(v.s[kLinkTarget]), S(v.s[kLinkTitle])});
    case 9:
      return Item(std::in_place_index<9>, Code{S(v.s[kCodeText]), v.n[0]});
    default:
      return Item();
  }
}

namespace {


// Shared by Twt::Marshal and PutRegistry, so a post has the same bytes alone and inside a
// registry. PutRecord walks the fields and calls back for arrays; the id is ignored because "msg"
// is a post's one array.
template <class E>
void PutTwt(E& e, const Node& n, const Twt& t) {
  const View v{{t.Nick, t.URI, t.CreatedZone}, {t.Created, t.CreatedOffset}};
  PutRecord(e, n, v, [&](auto& e1, uint8_t, const Node& items) {
    e1.Array(t.Msg.size(), [&](auto& e2, size_t i) {
      // For the text item "hi", the alternative is 1 and the view holds the text in slot 0. In
      // Avro's encoding that is branch index 1 as byte 02, length 2 as byte 04, then the two
      // letters.
      PutItem(e2, items, static_cast<int>(t.Msg[i].index()), ItemView(t.Msg[i]));
    });
  });
}

template <class E>
void PutRegistry(E& e, const Node& n, const Registry& r) {
  // The view is empty because a registry's fields are all arrays; their contents come from the
  // callback, told apart by slot id.
  PutRecord(e, n, View{}, [&](auto& e1, uint8_t id, const Node& items) {
    switch (id) {
      case kRegTwts:
        e1.Array(r.Twts.size(), [&](auto& e2, size_t i) { PutTwt(e2, items, r.Twts[i]); });
        break;
      case kRegTwters:
        e1.Array(r.Twters.size(), [&](auto& e2, size_t i) { PutRecord(e2, items, ViewOf(r.Twters[i]), kNoArrays); });
        break;
      default:
        e1.Array(r.Preamble.size(),
                 [&](auto& e2, size_t i) { PutRecord(e2, items, ViewOf(r.Preamble[i]), kNoArrays); });
        break;
    }
  });
}

// Message items are appended while the record is being read, but the strings and numbers are
// copied from the view only after the whole record has succeeded. On false, `t` may hold part of a
// message, so callers decode into an object they can drop.
bool GetTwt(Cursor& c, const Node& n, Twt& t) {
  View v;
  const bool ok = GetRecord(c, n, v, [&](Cursor& c1, uint8_t, const Node& items) {
    return c1.Array(
        items, [&](size_t k) { Grow(t.Msg, k); },
        [&] {
          int alt;
          View iv;
          if (!GetItem(c1, items, alt, iv)) return false;
          t.Msg.push_back(ItemOf(alt, iv));
          return true;
        });
  });
  if (!ok) return false;
  t.Nick = S(v.s[slot::kTwtNick]);
  t.URI = S(v.s[slot::kTwtURI]);
  t.CreatedZone = S(v.s[slot::kTwtZone]);
  t.Created = v.n[0];
  t.CreatedOffset = v.n[1];
  return true;
}

// Mirrors PutRegistry: the slot id picks the vector, and a failed item stops the read. A post is
// appended first and then filled in place, so a failure can leave a partial one at the end of
// r.Twts.
bool GetRegistry(Cursor& c, const Node& n, Registry& r) {
  View v;
  return GetRecord(c, n, v, [&](Cursor& c1, uint8_t id, const Node& items) {
    switch (id) {
      case kRegTwts:
        return c1.Array(
            items, [&](size_t k) { Grow(r.Twts, k); },
            [&] { return GetTwt(c1, items, r.Twts.emplace_back()); });
      case kRegTwters:
        return c1.Array(
            items, [&](size_t k) { Grow(r.Twters, k); },
            [&] {
              View tv;
              if (!GetRecord(c1, items, tv, kNoArraysIn)) return false;
              r.Twters.push_back(Twter{S(tv.s[0]), S(tv.s[1])});
              return true;
            });
      default:
        return c1.Array(
            items, [&](size_t k) { Grow(r.Preamble, k); },
            [&] {
              View cv;
              if (!GetRecord(c1, items, cv, kNoArraysIn)) return false;
              r.Preamble.push_back(CommentOf(cv));
              return true;
            });
    }
  });
}

// Marshal / Unmarshal of the flat records (no arrays).
Result<std::string> MarshalFlat(const Node& n, const View& v) {
  return Encode([&](auto& e) { PutRecord(e, n, v, kNoArrays); });
}

// `make` runs only after the whole record has been read, so on an error the target record keeps
// its old contents. It must copy what it needs, since the view does not outlive this call.
template <class Make>
Error UnmarshalFlat(std::string_view data, const Node& n, Make&& make) {
  Cursor c(data);
  View v;
  if (!GetRecord(c, n, v, kNoArraysIn)) return c.error();
  make(v);
  return Error();
}

}  // namespace

// ---- public ------------------------------------------------------------------------

void InitSchemas() { (void)St(); }

// Gives code outside this file the compiled registry layout without access to the State, building
// the schemas if that has not happened yet.
const Node& RegistryLayout() { return St().schemas[kRegI].Layout(); }

// Turns the failure the cursor recorded into text; for example, a length of 9 that failed at byte
// 3 reads "avro: string length 9 at byte 3 runs past the end of the input". A cursor without a
// failure gives an empty Error.
Error Cursor::error() const {
  const std::string at = " at byte " + std::to_string(fail_at_);
  const std::string value = std::to_string(fail_value_);
  switch (fail_) {
    case kNone:
      return Error();
    case kEnd:
      return Error("avro: the input ends early" + at);
    case kOverlong:
      return Error("avro: a number" + at + " is longer than its encoding allows");
    case kIntRange:
      return Error("avro: an int" + at + " does not fit 32 bits");
    case kNegativeLength:
      return Error("avro: negative string length " + value + at);
    case kLengthBeyondInput:
      return Error("avro: string length " + value + at + " runs past the end of the input");
    case kBadIndex:
      return Error("avro: union index " + value + at + " is outside the union");
    case kBadCount:
      return Error("avro: block count " + value + at + " is out of range");
    case kNegativeSize:
      return Error("avro: negative block size " + value + at);
    case kSizeBeyondInput:
      return Error("avro: block size " + value + at + " runs past the end of the input");
    case kCountBeyondInput:
      return Error("avro: block of " + value + " items" + at + " cannot fit in the rest of the input");
    case kInvalidUTF8:
      return Error("avro: string field " + std::string(fail_label_) + at + " is not valid UTF-8");
    case kSizeMismatch:
      // Here fail_at_ is where the block's items begin, not where reading stopped, so the shared "
      // at byte" wording is not used.
      return Error("avro: block size " + value + " of the items from byte " + std::to_string(fail_at_) +
                   " disagrees with the " + std::to_string(fail_took_) + " bytes they take");
  }
  return Error("avro: bad input");
}

// Defines a record's static Schema() as a lookup in the shared state. The index paired with each
// type below must be its own, as nothing compares the two.
#define TESSEL_AVRO_SCHEMA(R, I) \
  const ParsedSchema& R::Schema() { return SchemaAt(I); }
TESSEL_AVRO_SCHEMA(Linesep, kLinesepI)
TESSEL_AVRO_SCHEMA(Comment, kCommentI)
TESSEL_AVRO_SCHEMA(Mention, kMentionI)
TESSEL_AVRO_SCHEMA(Bangmention, kBangI)
TESSEL_AVRO_SCHEMA(Hashtag, kHashtagI)
TESSEL_AVRO_SCHEMA(Subject, kSubjectI)
TESSEL_AVRO_SCHEMA(Link, kLinkI)
TESSEL_AVRO_SCHEMA(Code, kCodeI)
TESSEL_AVRO_SCHEMA(Twt, kTwtI)
TESSEL_AVRO_SCHEMA(Twter, kTwterI)
TESSEL_AVRO_SCHEMA(Registry, kRegI)
#undef TESSEL_AVRO_SCHEMA

Result<std::string> Linesep::Marshal() const { return MarshalFlat(Schema().Layout(), View{}); }
Error Linesep::Unmarshal(std::string_view data) {
  // A linesep takes no bytes, so empty input decodes successfully and there is nothing to assign.
  return UnmarshalFlat(data, Schema().Layout(), [](const View&) {});
}

Result<std::string> Comment::Marshal() const { return MarshalFlat(Schema().Layout(), ViewOf(*this)); }
Error Comment::Unmarshal(std::string_view data) {
  return UnmarshalFlat(data, Schema().Layout(), [&](const View& v) { *this = CommentOf(v); });
}

// Goes through a temporary Item to reuse ItemView's slot mapping. The view points into that
// temporary, which lives until the end of the full expression and thus through the encoding.
Result<std::string> Mention::Marshal() const { return MarshalFlat(Schema().Layout(), ItemView(Item(*this))); }
Error Mention::Unmarshal(std::string_view data) {
  // The same number must be given to ItemOf and std::get, and it must be this type's position in
  // Item; a mismatch would throw std::bad_variant_access. The element records below follow the
  // same pattern.
  return UnmarshalFlat(data, Schema().Layout(), [&](const View& v) { *this = std::get<4>(ItemOf(4, v)); });
}

Result<std::string> Bangmention::Marshal() const {
  return MarshalFlat(Schema().Layout(), ItemView(Item(*this)));
}
Error Bangmention::Unmarshal(std::string_view data) {
  return UnmarshalFlat(data, Schema().Layout(), [&](const View& v) { *this = std::get<5>(ItemOf(5, v)); });
}

Result<std::string> Hashtag::Marshal() const { return MarshalFlat(Schema().Layout(), ItemView(Item(*this))); }
Error Hashtag::Unmarshal(std::string_view data) {
  return UnmarshalFlat(data, Schema().Layout(), [&](const View& v) { *this = std::get<6>(ItemOf(6, v)); });
}

Result<std::string> Subject::Marshal() const { return MarshalFlat(Schema().Layout(), ItemView(Item(*this))); }
Error Subject::Unmarshal(std::string_view data) {
  return UnmarshalFlat(data, Schema().Layout(), [&](const View& v) { *this = std::get<7>(ItemOf(7, v)); });
}

Result<std::string> Link::Marshal() const { return MarshalFlat(Schema().Layout(), ItemView(Item(*this))); }
Error Link::Unmarshal(std::string_view data) {
  return UnmarshalFlat(data, Schema().Layout(), [&](const View& v) { *this = std::get<8>(ItemOf(8, v)); });
}

Result<std::string> Code::Marshal() const { return MarshalFlat(Schema().Layout(), ItemView(Item(*this))); }
Error Code::Unmarshal(std::string_view data) {
  return UnmarshalFlat(data, Schema().Layout(), [&](const View& v) { *this = std::get<9>(ItemOf(9, v)); });
}

Result<std::string> Twter::Marshal() const { return MarshalFlat(Schema().Layout(), ViewOf(*this)); }
Error Twter::Unmarshal(std::string_view data) {
  return UnmarshalFlat(data, Schema().Layout(), [&](const View& v) { *this = Twter{S(v.s[0]), S(v.s[1])}; });
}

Result<std::string> Twt::Marshal() const {
  const Node& n = Schema().Layout();
  return Encode([&](auto& e) { PutTwt(e, n, *this); });
}
Error Twt::Unmarshal(std::string_view data) {
  Cursor c(data);
  // Decodes into a local post that replaces *this only on success, so bad input leaves the record
  // as it was.
  Twt t;
  if (!GetTwt(c, Schema().Layout(), t)) return c.error();
  *this = std::move(t);
  return Error();
}

Result<std::string> Registry::Marshal() const {
  const Node& n = Schema().Layout();
  return Encode([&](auto& e) { PutRegistry(e, n, *this); }, 256 + 128 * Twts.size());
}
Error Registry::Unmarshal(std::string_view data) {
  Cursor c(data);
  // As with a post, the decoded registry is moved in at the end, and a failure partway through the
  // arrays discards what was read.
  Registry r;
  if (!GetRegistry(c, Schema().Layout(), r)) return c.error();
  *this = std::move(r);
  return Error();
}

}  // namespace tessel::avro
