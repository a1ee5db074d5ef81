// Writing the JSON form of a post. The encoder is ours rather than a JSON
// library's because its escaping is part of the format.
#include "tessel/json.h"

#include <cstdint>
#include <vector>

#include "types/utf8.h"

namespace tessel {
namespace {

void AppendU4(std::string& out, uint32_t r) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
}

void AppendStringArray(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    AppendJSONString(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t r = 0;
    const size_t n = utf8::ValidLen(s, i, r);
    if (n == 0) {
      out += "\uFFFD";
      ++i;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029: AppendU4(out, r); break;
      default:
        if (r < 0x20) {
          AppendU4(out, r);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
}

void AppendTwterJSON(std::string& out, const types::Twter& twter) {
  out += "{\"nick\":";
  AppendJSONString(out, twter.Nick);
  out += ",\"uri\":";
  AppendJSONString(out, twter.URI);
  out += ",\"avatar\":";
  AppendJSONString(out, twter.Avatar);
  out.push_back('}');
}

Result<std::string> Twt::MarshalJSON() {
  Twt& twt = *this;
  // The tag list is taken before the subject is asked for: a subject made
  // from the hash is not one of the post's tags.
  const std::vector<Ref<Tag>> tags = twt.TagElems();
  const types::Twter twter = twt.Twter();
  const std::string text = twt.LiteralText();
  const Time created = twt.Created();
  const std::string markdown = twt.FormatText(types::TextFormatMarkdown, nullptr);
  const std::string hash = twt.Hash();
  std::vector<std::string> tagNames;
  tagNames.reserve(tags.size());
  for (const auto& t : tags) tagNames.push_back(t->Text());
  const Ref<tessel::Subject> subject = twt.SubjectElem();
  const std::string subjectText = subject ? subject->String() : std::string();
  std::vector<std::string> mentions, links;
  mentions.reserve(twt.MentionElems().size());
  for (const auto& m : twt.MentionElems()) mentions.push_back(types::Sprint(*m, 't'));
  links.reserve(twt.LinkElems().size());
  for (const auto& l : twt.LinkElems()) links.push_back(l->Literal());

  // Checked while writing, as the time is written: the hash and the subject
  // above are taken whether or not the object can be written.
  const int64_t year = created.ToCivil().year;
  if (year < 0 || year > 9999) {
    return Error("cannot write twt as JSON: year " + std::to_string(year) + " lies outside 0 to 9999");
  }

  std::string out;
  out.reserve(256 + 2 * (text.size() + markdown.size()));
  out += "{\"twter\":";
  AppendTwterJSON(out, twter);
  out += ",\"text\":";
  AppendJSONString(out, text);
  out += ",\"created\":";
  AppendJSONString(out, created.FormatRFC3339Nano());
  out += ",\"markdownText\":";
  AppendJSONString(out, markdown);
  out += ",\"hash\":";
  AppendJSONString(out, hash);
  out += ",\"tags\":";
  AppendStringArray(out, tagNames);
  out += ",\"subject\":";
  AppendJSONString(out, subjectText);
  out += ",\"mentions\":";
  AppendStringArray(out, mentions);
  out += ",\"links\":";
  AppendStringArray(out, links);
  out.push_back('}');
  return out;
}

}  // namespace tessel
