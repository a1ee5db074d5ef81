/*
 * Builds a registry text in memory, every choice drawn from one seeded random stream. The
 * constructor seeds the stream, then draws the hosts and after them the authors, whose URIs point
 * into the hosts. AppendLine moves the clock on, picks an author and puts a line together from the
 * nick, the URI, a timestamp in that author's style and a message grown element by element.
 * GenerateRegistry writes the preamble and repeats AppendLine until the size is reached. All
 * methods share the one stream, so a draw added, dropped or moved, or a word pool of another size,
 * changes the text that follows.
 */
#include "bench/registry_gen.h"

#include <algorithm>

namespace tessel::bench {
namespace {

constexpr const char* kWords[] = {
    "the",      "a",        "and",     "to",      "of",       "is",      "in",       "it",       "that",
    "for",      "you",      "this",    "with",    "on",       "not",     "but",      "have",     "be",
    "are",      "just",     "so",      "my",      "what",     "was",     "at",       "if",       "can",
    "like",     "do",       "all",     "about",   "from",     "now",     "one",      "there",    "out",
    "more",     "they",     "when",    "some",    "think",    "time",    "know",     "get",      "would",
    "good",     "really",   "feed",    "twt",     "post",     "thread",  "reply",    "client",   "server",
    "pod",      "hash",     "fork",    "link",    "blog",     "today",   "yesterday","tomorrow", "week",
    "coffee",   "code",     "bug",     "fix",     "release",  "build",   "test",     "nice",     "cool",
    "weird",    "maybe",    "probably","though",  "again",    "still",   "yeah",     "nope",     "thanks",
    "working",  "reading",  "writing", "running", "garden",   "bike",    "rain",     "sun",      "snow",
    "music",    "book",     "movie",   "game",    "phone",    "laptop",  "keyboard", "terminal", "shell",
    "vim",      "emacs",    "linux",   "kernel",  "network",  "router",  "backup",   "disk",     "cache",
    "protocol", "spec",     "format",  "timeline","follow",   "follower","mention",  "subject",  "archive",
    "markdown", "image",    "upload",  "weekend", "holiday",  "morning", "evening",  "night",    "dinner",
    "lunch",    "tea",      "dog",     "cat",     "kids",     "work",    "meeting",  "deadline", "idea",
    "problem",  "solution", "question","answer",  "interesting","honestly","anyway", "finally",  "almost",
    "I",        "I'm",      "don't",   "it's",    "can't",    "we",      "he",       "she",      "them",
};

constexpr const char* kForeignWords[] = {
    "Grüße",   "übermorgen", "schön",  "Straße",  "déjà",     "café",    "naïve",   "élève",   "señor",
    "mañana",  "ação",       "coração","złoty",   "żółw",     "Ærø",     "smörgås", "fjärran", "привет",
    "спасибо", "мир",        "γειά",   "λόγος",   "こんにちは", "ありがとう", "日本語",  "東京",    "中文",
    "你好",    "안녕하세요",   "שלום",   "مرحبا",   "नमस्ते",    "ĉapelo",   "İstanbul","şehir",  "Ελλάδα",
};

constexpr const char* kEmoji[] = {
    "🎉", "👍", "🤔", "😂", "❤️", "🙈", "🚀", "☕", "🌧️", "🐧", "✨", "🔥", "😅", "🙏", "👋🏽",
};

// Punctuation glued to the end of a word; some of it outside ASCII.
constexpr const char* kPunct[] = {",", ".", "!", "?", ":", ";", "…", "!!", "?!", "”", "’s"};

constexpr const char* kSyllables[] = {
    "ka", "lo", "mi", "ren", "tu", "zed", "ax", "ob", "el", "quin", "ys", "dra", "pe", "sol", "vik",
    "mar", "no", "bel", "ti", "gor", "fi", "han", "ul", "rix", "sa", "po", "lem", "ja", "wen", "ko",
};

constexpr const char* kTlds[] = {"org", "net", "de", "io", "social", "example", "dev", "eu", "xyz", "name"};

constexpr const char* kLangs[] = {"lang=en", "lang=de", "lang=fr", "lang=ja", "lang=nl"};

constexpr const char* kBase32 = "abcdefghijklmnopqrstuvwxyz234567";

// UTC offsets (minutes) of the authors who write one.
constexpr int kOffsets[] = {60, 120, -300, -240, 330, -480, 0, 540, -180, 345, 600, -420, 180, 480};

// Stands for a line break inside a message, since a line feed would end the registry line.
constexpr const char* kLineSep = "\xE2\x80\xA8";  // U+2028

// Steps x by a fixed odd constant and mixes the result, so repeated calls on the same x give a
// sequence. The mixing is reversible: four calls in a row give four different words, hence never
// the all-zero state that xoshiro cannot leave, even for seed 0.
uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Collects the digits last first, pads with zeros up to width, then writes them out backwards. The
// sign does not count towards width: 7 at width 2 gives "07", -5 gives "-05". Zero still yields
// one digit at width 0, and width must fit the buffer.
void AppendInt(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (n < width) buf[n++] = '0';
  if (neg) out.push_back('-');
  while (n) out.push_back(buf[--n]);
}

// Proleptic Gregorian date of a day count since 1970-01-01.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Counts from 0000-03-01 instead of 1970-01-01, so that a leap day is the last day of its year
  // and shifts no later month.
  z += 719468;
  // An era is 400 years, always 146097 days. Negative counts are lowered first, because C++
  // division rounds towards zero and the era must round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For 2020-01-01 (day 18262) z is 737730, era 5,
  // doe 7245, yoe 19 and doy 306.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each run of five from there has 153 days. With doy 306, mp
  // is 10, which gives day 1 of month 1.
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the shifted year but belong to the next calendar year: 19 + 2000 +
  // 1 = 2020.
  y = yoe + era * 400 + (m <= 2);
}

}  // namespace

RegistryGenerator::RegistryGenerator(const RegistryShape& shape) : now_(1577836800) {
  // The values follow the field order of Knobs. For kFeedLike the bounds 50, 250 and 750 give 5%
  // short, 20% medium, 50% long (from 300 bytes) and 25% longest messages (from 1200); for kMixed
  // 82% are medium.
  knobs_ = shape.mix == MessageMix::kFeedLike ? Knobs{260, 40, 45, 12, 50, 250, 750, 300, 900, 1200, 2800}
                                              : Knobs{70, 20, 0, 0, 80, 900, 985, 200, 300, 500, 1000};
  uint64_t s = shape.seed;
  // Has to come before the first Below, Chance or Pick, all of which read this state.
  for (uint64_t& w : state_) w = SplitMix(s);

  // The default 100,000,000 bytes give 5000 authors, and so 625 hosts. The count is never 0, which
  // PickAuthor relies on when it divides by it.
  const size_t n_authors = shape.authors ? shape.authors : std::max<size_t>(200, shape.min_bytes / 20000);
  // The minimum of 20 keeps the hosts above the 12 pods, so the draw among the remaining hosts
  // below never takes a remainder by zero.
  const size_t n_hosts = std::max<size_t>(20, n_authors / 8);
  for (size_t i = 0; i < n_hosts; ++i) {
    std::string h;
    const int parts = 1 + static_cast<int>(Below(2));
    for (int p = 0; p < parts; ++p) {
      if (p) h.push_back(p == 1 && Chance(300) ? '-' : '.');
      const int syl = 2 + static_cast<int>(Below(2));
      for (int k = 0; k < syl; ++k) h += Pick(kSyllables);
    }
    h.push_back('.');
    h += Pick(kTlds);
    hosts_.push_back(std::move(h));
  }

  // The first hosts are multi-user pods; the other authors host their own feed.
  const size_t n_pods = std::min<size_t>(12, n_hosts);
  for (size_t i = 0; i < n_authors; ++i) {
    Author a;
    const int syl = 1 + static_cast<int>(Below(3));
    for (int k = 0; k < syl; ++k) a.nick += Pick(kSyllables);
    // The arithmetic works because every entry of kSyllables starts with an ASCII lowercase
    // letter.
    if (Chance(150)) a.nick[0] = static_cast<char>(a.nick[0] - 'a' + 'A');
    if (Chance(120)) {
      a.nick.push_back('_');
      a.nick += Pick(kSyllables);
    }
    if (Chance(150)) AppendInt(a.nick, static_cast<int64_t>(Below(100)), 0);
    const std::string scheme = Chance(80) ? "http://" : "https://";
    // 0-3 put the author on a pod, 4-5 on one of the other shared hosts, 6-9 on a domain made from
    // the nick; 9 also changes the file name.
    const int layout = static_cast<int>(Below(10));
    if (layout < 4) {
      a.uri = scheme + hosts_[Below(n_pods)] + "/user/" + a.nick + "/twtxt.txt";
    } else if (layout < 6) {
      a.uri = scheme + hosts_[n_pods + Below(n_hosts - n_pods)] + "/~" + a.nick + "/twtxt.txt";
    } else {
      std::string host = a.nick;
      // An underscore is fine in a nick but not in a host name.
      std::replace(host.begin(), host.end(), '_', '-');
      a.uri = scheme + host + "." + Pick(kTlds) + (layout == 9 ? "/tw.txt" : "/twtxt.txt");
    }
    // Some clients announce the nick together with its domain.
    if (Chance(100)) {
      // Cuts the host out of the URI, from behind "://" to the next slash. The nick then holds an
      // '@', which AppendMessage cuts off again where it writes nick and host itself.
      const size_t host_start = a.uri.find("://") + 3;
      a.nick += "@" + a.uri.substr(host_start, a.uri.find('/', host_start) - host_start);
    }
    const unsigned r = static_cast<unsigned>(Below(100));
    // 0 writes UTC with Z, 1 an offset like +05:45, 2 adds a fraction of a second, 3 drops the
    // colon from the offset, 4 leaves out the seconds, 5 writes the hours of the offset alone. The
    // shares are 55, 20, 10, 5, 5 and 5 percent.
    a.zone_style = r < 55 ? 0 : r < 75 ? 1 : r < 85 ? 2 : r < 90 ? 3 : r < 95 ? 4 : 5;
    a.offset_min = kOffsets[Below(std::size(kOffsets))];
    authors_.push_back(std::move(a));
  }
}

uint64_t RegistryGenerator::Next() {
  // xoshiro256**
  const uint64_t result = ((state_[1] * 5) << 7 | (state_[1] * 5) >> 57) * 9;
  // Saved first, since state_[1] changes before t is used. The four xors after it build on each
  // other's results, so their order is part of the generator.
  const uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = (state_[3] << 45) | (state_[3] >> 19);
  return result;
}

// Activity is skewed: a few authors write most twts, as on the real network.
const RegistryGenerator::Author& RegistryGenerator::PickAuthor() {
  const uint64_t n = authors_.size();
  // The product of two draws leans towards low indexes: with 200 authors, draws of 100 and 100
  // pick author 50, and about six in ten picks fall in the first quarter. The index stays below n.
  // Swapping the draws gives the same product, so the compiler's order of evaluation cannot change
  // the text.
  return authors_[Below(n) * Below(n) / n];
}

// Draws nothing from the random stream, so the lines after it come out the same with or without
// it.
void RegistryGenerator::AppendPreamble(std::string& out) {
  out += "# Registry of twts, generated for measurements\n";
  out += "# nick = registry\n";
  out += "# url = https://registry.example/twtxt.txt\n";
  out += "# description = Every twt of ";
  AppendInt(out, static_cast<int64_t>(authors_.size()), 0);
  out += " feeds, newest last\n";
  out += "# follow = alice https://alice.example/twtxt.txt\n";
  out += "# follow = bob https://bob.example/twtxt.txt\n";
  out += "# generated = 2020-01-01T00:00:00Z\n";
  out += "#\n";
  out += "# Lines: nick, tab, feed, tab, timestamp, tab, message\n";
  out += "\n";
}

void RegistryGenerator::AppendTimestamp(const Author& a, std::string& out) {
  // Styles 0 and 4 write UTC; the others show the clock moved by the author's offset. At -300
  // minutes, 2020-01-01 00:00 becomes 2019-12-31 19:00, so the shift must precede the split into
  // date and time.
  const int offset = a.zone_style == 0 || a.zone_style == 4 ? 0 : a.offset_min;
  const int64_t local = now_ + offset * 60;
  // Rounds down before 1970 too: -1 is day -1 with 86399 seconds, which keeps secs within 0 to
  // 86399.
  const int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  const int64_t secs = local - days * 86400;
  int64_t y;
  int m, d;
  CivilFromDays(days, y, m, d);
  AppendInt(out, y, 4);
  out.push_back('-');
  AppendInt(out, m, 2);
  out.push_back('-');
  AppendInt(out, d, 2);
  out.push_back('T');
  AppendInt(out, secs / 3600, 2);
  out.push_back(':');
  AppendInt(out, secs / 60 % 60, 2);
  if (a.zone_style != 4) {
    out.push_back(':');
    AppendInt(out, secs % 60, 2);
  }
  if (a.zone_style == 2) {
    static constexpr int kDigits[] = {3, 6, 9};
    const int digits = kDigits[Below(3)];
    out.push_back('.');
    // Draws nine digits and cuts them to the wanted precision: 123456789 becomes 123 for three.
    // AppendInt then restores leading zeros, so 5 is written as 005.
    int64_t frac = static_cast<int64_t>(Below(1'000'000'000));
    for (int k = digits; k < 9; ++k) frac /= 10;
    AppendInt(out, frac, digits);
  }
  // Hours and minutes come from the absolute value and the sign is written apart, as division
  // would leave a minus on both parts.
  const int mag = offset < 0 ? -offset : offset;
  switch (a.zone_style) {
    case 0:
    case 4:
      out.push_back('Z');
      break;
    case 1:
    case 2:
      // A zero offset is Z in style 2 but +00:00 in style 1, so both spellings occur.
      if (offset == 0 && a.zone_style == 2) {
        out.push_back('Z');
        break;
      }
      out.push_back(offset < 0 ? '-' : '+');
      AppendInt(out, mag / 60, 2);
      out.push_back(':');
      AppendInt(out, mag % 60, 2);
      break;
    case 3:
      out.push_back(offset < 0 ? '-' : '+');
      AppendInt(out, mag / 60, 2);
      AppendInt(out, mag % 60, 2);
      break;
    default:  // whole hours only, as some scripts write them
      out.push_back(offset < 0 ? '-' : '+');
      AppendInt(out, mag / 60, 2);
      break;
  }
}

// The characters are random and not computed from any twt, so a reply does not lead to a
// particular line of the text.
void RegistryGenerator::AppendHash(size_t len, std::string& out) {
  for (size_t i = 0; i < len; ++i) out.push_back(kBase32[Below(32)]);
}

void RegistryGenerator::AppendWord(std::string& out) {
  // One roll decides the kind of word through cumulative bounds. In kMixed 0-69 is foreign, 70-89
  // an emoji, 90-94 a number, 95-139 a capitalized word and the rest a plain one.
  const unsigned r = static_cast<unsigned>(Below(1000));
  if (r < knobs_.foreign_words) {
    out += Pick(kForeignWords);
  } else if (r < knobs_.foreign_words + knobs_.emoji) {
    out += Pick(kEmoji);
  } else if (r < knobs_.foreign_words + knobs_.emoji + 5) {
    AppendInt(out, static_cast<int64_t>(Below(2030)), 0);
  } else {
    const size_t at = out.size();
    out += Pick(kWords);
    // The range test leaves words such as "I" alone, which are already capitalized.
    if (r < 140 && out[at] >= 'a' && out[at] <= 'z') out[at] = static_cast<char>(out[at] - 'a' + 'A');
  }
  if (Chance(120)) out += Pick(kPunct);
}

void RegistryGenerator::AppendUrl(std::string& out) {
  out += Chance(60) ? "http://" : "https://";
  // These are the shared hosts only; domains made from a nick are not in hosts_.
  out += hosts_[Below(hosts_.size())];
  switch (Below(6)) {
    case 0:
      out.push_back('/');
      break;
    case 1:
      out += "/blog/";
      out += Pick(kWords);
      out.push_back('-');
      out += Pick(kWords);
      break;
    case 2:
      out.push_back('/');
      out += Pick(kWords);
      out.push_back('/');
      AppendInt(out, static_cast<int64_t>(Below(100000)), 0);
      out += ".html";
      break;
    case 3:
      out += "/media/";
      AppendHash(12, out);
      out += Chance(500) ? ".png" : ".jpg";
      break;
    case 4:
      out += "/search?q=";
      out += Pick(kWords);
      out += "&page=";
      AppendInt(out, static_cast<int64_t>(Below(20)), 0);
      break;
    default:
      out += "/wiki/";
      out += Pick(kWords);
      out += "#";
      out += Pick(kWords);
      break;
  }
}

void RegistryGenerator::AppendMessage(std::string& out) {
  const size_t start = out.size();
  const unsigned len_roll = static_cast<unsigned>(Below(1000));
  const Knobs& k = knobs_;
  // A lower bound in bytes, not a cap: the loop below stops after the element that reaches it. The
  // reply mark and mention in front count too, and when they alone reach it the message consists
  // of them.
  const size_t target = len_roll < k.short_until    ? 15 + Below(25)
                        : len_roll < k.medium_until ? 40 + Below(160)
                        : len_roll < k.long_until   ? k.long_min + Below(k.long_span)
                                                    : k.longest_min + Below(k.longest_span);

  // Each later branch is rolled only when the ones before failed, so the 20 per mille below apply
  // to the remaining 75%, or 1.5% of messages.
  if (Chance(250)) {  // a reply in a thread
    out += "(#";
    AppendHash(Chance(300) ? 12 : 7, out);
    out += ") ";
  } else if (Chance(20)) {
    out.push_back('(');
    AppendWord(out);
    out.push_back(' ');
    out += Pick(kWords);
    out += ") ";
  } else if (Chance(5)) {  // lexed in date mode after the tab: still a message
    AppendInt(out, static_cast<int64_t>(1 + Below(20)), 0);
    out.push_back(' ');
  }
  // Rolled apart from the branches above, so a mention can follow a reply mark.
  if (Chance(120)) {
    const Author& to = PickAuthor();
    out += "@<";
    out += to.nick;
    out.push_back(' ');
    out += to.uri;
    out += "> ";
  }

  // What was written so far ends with its own blank, so the first element must not add another.
  bool first = true;
  while (out.size() - start < target) {
    if (!first) out += Chance(985) ? " " : "  ";
    first = false;
    // The test for zero comes first so that kMixed makes no draw here; a bare Chance(0) would use
    // one up and change its text.
    if (knobs_.extra_links && Chance(knobs_.extra_links)) {
      if (Chance(500)) {
        AppendUrl(out);
      } else {
        out.push_back('[');
        AppendWord(out);
        out += "](";
        AppendUrl(out);
        out.push_back(')');
      }
      continue;
    }
    if (knobs_.line_breaks && Chance(knobs_.line_breaks)) {
      out += kLineSep;
      out += kLineSep;
      first = true;
      continue;
    }
    // One roll against rising bounds, so an element's share is the gap to the bound before it: r <
    // 40 after r < 30 is 1%. The 834 values from 166 up are ordinary words.
    const unsigned r = static_cast<unsigned>(Below(1000));
    if (r < 30) {
      out.push_back('@');
      out += PickAuthor().nick;
    } else if (r < 40) {
      const Author& a = PickAuthor();
      const size_t host_start = a.uri.find("://") + 3;
      out.push_back('@');
      // Without an '@' in the nick, find returns npos and substr keeps the whole nick.
      out += a.nick.substr(0, a.nick.find('@'));
      out.push_back('@');
      out.append(a.uri, host_start, a.uri.find('/', host_start) - host_start);
    } else if (r < 60) {
      const Author& a = PickAuthor();
      out += "@<";
      out += a.nick;
      out.push_back(' ');
      out += a.uri;
      out.push_back('>');
    } else if (r < 62) {
      out.push_back('!');
      out += PickAuthor().nick;
    } else if (r < 92) {
      out.push_back('#');
      out += Pick(kWords);
    } else if (r < 97) {
      // Kept in a variable because the label and the query must carry the same word; a second Pick
      // would draw another.
      const char* tag = Pick(kWords);
      out += "#<";
      out += tag;
      out.push_back(' ');
      out += "https://";
      out += hosts_[Below(hosts_.size())];
      out += "/search?tag=";
      out += tag;
      out.push_back('>');
    } else if (r < 112) {
      out.push_back('[');
      out += Pick(kWords);
      out.push_back(' ');
      AppendWord(out);
      out += "](";
      AppendUrl(out);
      out.push_back(')');
    } else if (r < 117) {
      out += "![";
      out += Pick(kWords);
      out += "](";
      AppendUrl(out);
      if (Chance(500)) {
        out += " \"";
        out += Pick(kWords);
        out.push_back(' ');
        out += Pick(kWords);
        out.push_back('"');
      }
      out.push_back(')');
    } else if (r < 122) {
      out.push_back('<');
      AppendUrl(out);
      out.push_back('>');
    } else if (r < 142) {
      AppendUrl(out);
    } else if (r < 152) {
      out.push_back('`');
      out += Pick(kWords);
      if (Chance(400)) {
        out += " --";
        out += Pick(kWords);
      }
      out.push_back('`');
    } else if (r < 154) {
      // The fenced block stays on one line, as a line feed would end the twt.
      out += "```";
      out += Pick(kWords);
      out += " = ";
      out += Pick(kWords);
      out += "(); ";
      out += Pick(kWords);
      out += "```";
    } else if (r < 164) {
      out += kLineSep;
      if (Chance(400)) out += kLineSep;
      first = true;  // a paragraph starts without a blank
    } else if (r < 166) {
      out.push_back('[');
      out += Pick(kLangs);
      out.push_back(']');
    } else {
      AppendWord(out);
    }
  }
}

void RegistryGenerator::AppendLine(std::string& out) {
  // Chance goes no finer than one in a thousand, so two rolls make one in 5000. A twt still
  // follows the comment in the same call.
  if (Chance(1) && Chance(200)) {
    out += "# --- ";
    out += Pick(kWords);
    out += " ---\n";
  }
  // Adds 0 to 89 seconds, so the instants never go backwards but can repeat.
  now_ += static_cast<int64_t>(Below(90));
  // The reference stays valid while the line is built, as authors_ does not change after the
  // constructor.
  const Author& a = PickAuthor();
  out += a.nick;
  out.push_back('\t');
  out += a.uri;
  out.push_back('\t');
  AppendTimestamp(a, out);
  out.push_back('\t');
  AppendMessage(out);
  out.push_back('\n');
}

std::string GenerateRegistry(const RegistryShape& shape) {
  RegistryGenerator gen(shape);
  std::string out;
  // The extra room is for the last line, which can run past min_bytes; a longer one just makes the
  // string grow. If the preamble alone reaches min_bytes, no line follows.
  out.reserve(shape.min_bytes + 4096);
  gen.AppendPreamble(out);
  while (out.size() < shape.min_bytes) gen.AppendLine(out);
  return out;
}

}  // namespace tessel::bench
