// The shared corpus of real feeds, for tests that read many real posts at
// once: each feed's twt lines as registry lines under the feed's nick and a
// made-up address.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tessel::testing {

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Where the corpus feeds are; the directory is absent when the corpus is.
inline std::filesystem::path CorpusFeedDir() {
  return std::filesystem::path(TESSEL_SHARED_DIR) / "corpus" / "feeds";
}

// Every corpus feed (in name order) as its registry lines: each line that
// is neither empty nor a comment, after "nick TAB url TAB" and with its line
// feed. Nothing when there is no corpus.
inline std::vector<std::vector<std::string>> CorpusRegistryRows() {
  namespace fs = std::filesystem;
  std::vector<std::vector<std::string>> rows;
  const fs::path dir = CorpusFeedDir();
  if (!fs::is_directory(dir)) return rows;
  std::vector<fs::path> feeds;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".txt") feeds.push_back(e.path());
  std::sort(feeds.begin(), feeds.end());
  for (const fs::path& p : feeds) {
    const std::string prefix = p.stem().string() + "\thttps://feeds.example/" + p.filename().string() + "\t";
    std::istringstream lines(Slurp(p));
    rows.emplace_back();
    for (std::string line; std::getline(lines, line);)
      if (!line.empty() && line[0] != '#') rows.back().push_back(prefix + line + "\n");
  }
  return rows;
}

// The corpus feeds' registry lines one feed after the other.
inline std::string CorpusRegistryText() {
  std::string text;
  for (const auto& feed : CorpusRegistryRows())
    for (const std::string& row : feed) text += row;
  return text;
}

}  // namespace tessel::testing
