// tessel-feed: reads one twtxt feed on standard input and prints its twts in
// file order, one record per twt: their hashes, their JSON objects, or a
// rendering for display. The argument is the address the feed was fetched
// from; the feed's own `url` metadata, when present, is what hashes use.
//
// `text` and `markdown` records begin with the twt's timestamp and a tab;
// `html` writes one HTML document, an <article> per twt that begins with
// its time.
//
// Exit status: 0 on success (and for --help), 1 when the feed cannot be
// read or the output cannot be written, 2 for a usage error.
#include <string>
#include <string_view>
#include <vector>

#include "codec_table.h"
#include "tessel/html.h"
#include "tessel/json.h"
#include "tessel/tessel.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tessel-feed hash [--v2|--auto] URL\n"
    "       tessel-feed json URL\n"
    "       tessel-feed text URL\n"
    "       tessel-feed markdown URL\n"
    "       tessel-feed html URL\n"
    "       tessel-feed --help\n"
    "Reads a twtxt feed on standard input; URL is the address it was fetched from.\n"
    "hash prints each twt's hash and line; json one JSON object per line; text,\n"
    "markdown and html render each twt after its timestamp (html: one document).\n";

void Complain(std::string_view msg) {
  tessel::FdWriter err(2);
  (void)err.Write(msg);
  if (!msg.empty() && msg.back() != '\n') (void)err.Write("\n");
}

int Usage(std::string_view why = {}) {
  std::string msg(why);
  if (!msg.empty()) msg += "\n";
  msg += kUsage;
  Complain(msg);
  return 2;
}

enum class Command { Help, Hash, JSON, Text, Markdown, HTML };

struct Args {
  Command cmd = Command::Hash;
  std::vector<tessel::types::HashOption> hashOpts;
  std::string url;
};

// False for a usage error, with `why` set when there is more to say than
// the usage.
bool ParseArgs(int argc, char** argv, Args& a, std::string& why) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return false;
  const std::string_view cmd = args[0];
  size_t next = 1;
  if (cmd == "--help" || cmd == "-h") {
    a.cmd = Command::Help;
    return args.size() == 1;
  }
  if (cmd == "hash") {
    a.cmd = Command::Hash;
    if (next < args.size() && args[next] == "--v2") {
      a.hashOpts.push_back(tessel::types::HashV2());
      ++next;
    } else if (next < args.size() && args[next] == "--auto") {
      a.hashOpts.push_back(tessel::types::HashByCreation());
      ++next;
    }
  } else if (cmd == "json") {
    a.cmd = Command::JSON;
  } else if (cmd == "text") {
    a.cmd = Command::Text;
  } else if (cmd == "markdown") {
    a.cmd = Command::Markdown;
  } else if (cmd == "html") {
    a.cmd = Command::HTML;
  } else {
    why = "tessel-feed: unknown command \"" + std::string(cmd) + "\"";
    return false;
  }
  if (args.size() != next + 1 || args[next].empty() || args[next].front() == '-') return false;
  a.url = args[next];
  return true;
}

// The head of the html document, for the feed of `twter`. The policy lets
// the page load no script at all, whatever a post's markup turned out to
// be; images may come from the web.
std::string PageHead(const tessel::types::Twter& twter) {
  const std::string& name = twter.Nick.empty() ? twter.URI : twter.Nick;
  std::string h =
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src http: https:; "
      "style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  tessel::AppendEscapedHTML(h, name);
  h += "</title>\n<style>\n"
       "body{max-width:42rem;margin:0 auto;padding:1rem;font:16px/1.5 sans-serif;color:#222;background:#fff}\n"
       "body>header{border-bottom:1px solid #ccc;margin-bottom:1rem}\n"
       "article{border-bottom:1px solid #eee;padding:.5rem 0;overflow-wrap:anywhere}\n"
       "article>header{font-size:.85rem}\narticle>header a{color:#666;text-decoration:none}\n"
       "article p{margin:.25rem 0}\nimg{max-width:100%;height:auto}\n"
       "pre{overflow-x:auto;background:#f6f6f6;padding:.5rem}\ncode{background:#f6f6f6}\n"
       "blockquote{margin:.25rem 0;padding-left:.75rem;border-left:3px solid #ddd;color:#555}\n"
       "</style>\n</head>\n<body>\n<header>";
  // The address once: under the nick, or as the heading of a feed without one.
  std::string address;
  if (!twter.URI.empty() && tessel::IsSafeURL(twter.URI)) {
    address = "<a href=\"";
    tessel::AppendEscapedHTML(address, twter.URI);
    address += "\">";
    tessel::AppendEscapedHTML(address, twter.URI);
    address += "</a>";
  }
  if (twter.Nick.empty() && !address.empty()) {
    h += "<h1>" + address + "</h1>";
  } else {
    h += "<h1>";
    tessel::AppendEscapedHTML(h, name);
    h += "</h1>";
    if (!address.empty()) h += "<p>" + address + "</p>";
  }
  h += "</header>\n<main>\n";
  return h;
}

constexpr std::string_view kPageTail = "</main>\n</body>\n</html>\n";

// One <article> for `twt`: its time, linking to the article itself by the
// twt's hash, then its message.
tessel::Result<std::string> Article(tessel::Twt& twt) {
  auto body = tessel::FormatHTMLPage(twt, nullptr);
  if (!body) return body.error();
  const std::string hash = twt.Hash(std::vector<tessel::types::HashOption>{});
  std::string a = "<article id=\"";
  tessel::AppendEscapedHTML(a, hash);
  a += "\">\n<header><a href=\"#";
  tessel::AppendEscapedHTML(a, hash);
  a += "\"><time";
  if (const auto& dt = twt.Timestamp()) {
    a += " datetime=\"";
    tessel::AppendEscapedHTML(a, dt->Instant().FormatRFC3339());
    a += "\">";
    tessel::AppendEscapedHTML(a, dt->Literal());
  } else {
    a += ">";
  }
  a += "</time></a></header>\n";
  a += body.value();
  a += "</article>\n";
  return a;
}

// One record per twt. Renderings may span several lines, so every record
// ends with a line feed and an empty line stands between two records; the
// html document is one record of articles.
tessel::Error Print(const Args& a, const tessel::types::Twter& twter, const tessel::types::Twts& twts,
                    tessel::Writer& out) {
  if (a.cmd == Command::HTML) {
    if (auto w = out.Write(PageHead(twter)); w.err) return w.err;
  }
  bool first = true;
  for (const auto& t : twts) {
    tessel::Twt* twt = t->AsRecord();
    if (!twt) continue;
    std::string rec;
    switch (a.cmd) {
      case Command::Help: return {};
      case Command::Hash:
        rec = twt->Hash(a.hashOpts);
        rec.push_back('\t');
        twt->AppendLiteral(rec);  // the line as written, with its line feed
        break;
      case Command::JSON: {
        auto json = twt->MarshalJSON();
        if (!json) return json.error();
        rec = std::move(json.value());
        rec.push_back('\n');
        break;
      }
      case Command::Text:
      case Command::Markdown: {
        const auto format =
            a.cmd == Command::Text ? tessel::types::TextFormatPlain : tessel::types::TextFormatMarkdown;
        if (!first) rec.push_back('\n');
        twt->AppendStamp(rec);
        rec.push_back('\t');
        rec += twt->FormatText(format, nullptr);
        rec.push_back('\n');
        break;
      }
      case Command::HTML: {
        auto article = Article(*twt);
        if (!article) return article.error();
        rec = std::move(article.value());
        break;
      }
    }
    first = false;
    if (auto w = out.Write(rec); w.err) return w.err;
  }
  if (a.cmd == Command::HTML) return out.Write(kPageTail).err;
  return {};
}

// The error and the cause it wraps: "erroneous feed detected: line 3: ..."
// for a refused feed. The cause's text tells all its own causes do.
std::string WithCause(const tessel::Error& err) {
  std::string msg = err.Text();
  if (const tessel::Error cause = err.Cause()) msg += ": " + cause.Text();
  return msg;
}

}  // namespace

int main(int argc, char** argv) {
  tessel::Init();
  tessel::SetThreads(tessel::ThreadsFromEnvironment());
  Args args;
  std::string why;
  if (!ParseArgs(argc, argv, args, why)) return Usage(why);
  if (args.cmd == Command::Help) {
    tessel::FdWriter out(1);
    return out.Write(kUsage).err ? 1 : 0;
  }

  auto twter = tessel::MakeRef<tessel::types::Twter>();
  twter->URI = args.url;
  tessel::FdReader in(0);
  auto feed = tessel::ParseTessel(in, twter);
  if (!feed) {
    Complain(WithCause(feed.error()));
    return 1;
  }

  tessel::FdWriter fd(1);
  tessel::BufferedWriter out(fd);
  tessel::Error err = Print(args, *twter, feed.value()->Twts(), out);
  if (tessel::Error flushed = out.Flush(); !err) err = flushed;
  if (err) {
    Complain(err.Text());
    return 1;
  }
  return 0;
}
