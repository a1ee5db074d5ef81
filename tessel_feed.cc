// tessel-feed: reads one twtxt feed on standard input and prints its twts in
// file order, one record per twt: their hashes, their JSON objects, or a
// rendering for display. The argument is the address the feed was fetched
// from; the feed's own `url` metadata, when present, is what hashes use.
//
// Exit status: 0 on success, 1 when the feed cannot be read or the output
// cannot be written, 2 for a usage error.
#include <string>
#include <string_view>
#include <vector>

#include "codec_table.h"
#include "tessel/json.h"
#include "tessel/tessel.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tessel-feed hash [--v2|--auto] URL\n"
    "       tessel-feed json URL\n"
    "       tessel-feed text URL\n"
    "       tessel-feed markdown URL\n"
    "       tessel-feed html URL\n"
    "Reads a twtxt feed on standard input; URL is the address it was fetched from.\n";

void Complain(std::string_view msg) {
  tessel::FdWriter err(2);
  (void)err.Write(msg);
  if (!msg.empty() && msg.back() != '\n') (void)err.Write("\n");
}

int Usage() {
  Complain(kUsage);
  return 2;
}

enum class Command { Hash, JSON, Text, Markdown, HTML };

struct Args {
  Command cmd = Command::Hash;
  std::vector<tessel::types::HashOption> hashOpts;
  std::string url;
};

bool ParseArgs(int argc, char** argv, Args& a) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return false;
  const std::string_view cmd = args[0];
  size_t next = 1;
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
    return false;
  }
  if (args.size() != next + 1 || args[next].empty() || args[next].front() == '-') return false;
  a.url = args[next];
  return true;
}

// One record per twt. Renderings may span several lines, so every record
// ends with a line feed and an empty line stands between two records.
tessel::Error Print(const Args& a, const tessel::types::Twts& twts, tessel::Writer& out) {
  bool first = true;
  for (const auto& t : twts) {
    tessel::Twt* twt = t->AsRecord();
    if (!twt) continue;
    std::string rec;
    switch (a.cmd) {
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
      case Command::Markdown:
      case Command::HTML: {
        const auto format = a.cmd == Command::Text       ? tessel::types::TextFormatPlain
                             : a.cmd == Command::Markdown ? tessel::types::TextFormatMarkdown
                                                          : tessel::types::TextFormatHTML;
        if (!first) rec.push_back('\n');
        rec += twt->FormatText(format, nullptr);
        rec.push_back('\n');
        break;
      }
    }
    first = false;
    if (auto w = out.Write(rec); w.err) return w.err;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  tessel::Init();
  tessel::SetThreads(tessel::ThreadsFromEnvironment());
  Args args;
  if (!ParseArgs(argc, argv, args)) return Usage();

  auto twter = tessel::MakeRef<tessel::types::Twter>();
  twter->URI = args.url;
  tessel::FdReader in(0);
  auto feed = tessel::ParseTessel(in, twter);
  if (!feed) {
    Complain(feed.error().Text());
    return 1;
  }

  tessel::FdWriter fd(1);
  tessel::BufferedWriter out(fd);
  tessel::Error err = Print(args, feed.value()->Twts(), out);
  if (tessel::Error flushed = out.Flush(); !err) err = flushed;
  if (err) {
    Complain(err.Text());
    return 1;
  }
  return 0;
}
