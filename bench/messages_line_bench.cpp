// The line rule against simdjson's DOM parse of the same lines, in one run.
//
// Two sets: the committed cargo captures as they are, and a large synthetic
// stream shaped like a real build (compiler messages with long rendered
// diagnostics make up most of the bytes). Every contender gets each line the
// way the stream search does: just copied into one reused read buffer (with
// the padding simdjson wants behind it), so the line is in cache and the
// copy costs all of them alike. Each measurement is the best of several
// rounds, the rounds interleaved so that a noisy neighbour hurts all
// contenders alike. Figures are printed as throughput and as ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "messages/messages.h"
#include "timing.h"

#if defined(VELMOOR_HAVE_SIMDJSON)
#include <simdjson.h>
#endif

namespace {

namespace fs = std::filesystem;

struct LineSet {
  std::string name;
  std::vector<std::string> lines;
  size_t bytes = 0;
};

std::vector<std::string> fixture_lines() {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(VELMOOR_SOURCE_DIR) / "tests/fixtures/messages")) {
    if (e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  return lines;
}

LineSet make_set(std::string name, std::vector<std::string> lines) {
  LineSet s{std::move(name), std::move(lines), 0};
  for (const auto& l : s.lines) s.bytes += l.size();
  return s;
}

// A long build: every captured line many times over, with the rendered
// diagnostics of the compiler messages lengthened the way a big crate's
// are (several source excerpts per message), and the progress prose that
// tools mix into the stream.
LineSet synthetic(const std::vector<std::string>& base, size_t target_bytes) {
  std::vector<std::string> lines;
  size_t bytes = 0;
  const std::string rendered_key = "\"rendered\":\"";
  for (size_t round = 0; bytes < target_bytes; ++round) {
    for (const std::string& line : base) {
      std::string l = line;
      size_t at = l.find(rendered_key);
      if (at != std::string::npos) {
        at += rendered_key.size();
        size_t end = l.find("\",", at);
        std::string body = l.substr(at, end - at);
        l.insert(at, body + body + body);
      }
      if (round % 8 == 0 && l.find("compiler-artifact") != std::string::npos) {
        lines.push_back("   Compiling crate-" + std::to_string(round) + " v0.1.0 (/work/crates/crate)");
        bytes += lines.back().size();
      }
      bytes += l.size();
      lines.push_back(std::move(l));
    }
  }
  return make_set("synthetic build", std::move(lines));
}


// One read buffer, reused for every line, as the stream search's is.
class ReadBuffer {
 public:
  explicit ReadBuffer(const LineSet& set) {
    size_t longest = 0;
    for (const auto& l : set.lines) longest = std::max(longest, l.size());
    bytes_.resize(longest + kPadding);
  }
  std::string_view load(const std::string& line) {
    std::memcpy(bytes_.data(), line.data(), line.size());
    return {bytes_.data(), line.size()};
  }
  size_t capacity() const { return bytes_.size(); }

 private:
#if defined(VELMOOR_HAVE_SIMDJSON)
  static constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;
#else
  static constexpr size_t kPadding = 64;
#endif
  std::vector<char> bytes_;
};

void measure(const LineSet& set, int rounds) {
  std::vector<std::string> names;
  std::vector<std::function<void()>> runs;
  ReadBuffer buffer(set);

  names.push_back("parse_message_line");
  runs.push_back([&] {
    for (const auto& l : set.lines) {
      velmoor::BuildMessage m = velmoor::parse_message_line(buffer.load(l));
      benchmark::DoNotOptimize(m);
    }
  });
  names.push_back("classify_message_line");
  runs.push_back([&] {
    std::string name;
    bool success = false;
    for (const auto& l : set.lines) {
      benchmark::DoNotOptimize(velmoor::classify_message_line(buffer.load(l), name, success));
    }
  });

#if defined(VELMOOR_HAVE_SIMDJSON)
  simdjson::dom::parser parser;
  names.push_back("simdjson dom::parser::parse");
  runs.push_back([&] {
    for (const auto& l : set.lines) {
      std::string_view line = buffer.load(l);
      auto doc = parser.parse(line.data(), line.size(), false);
      benchmark::DoNotOptimize(doc.error());
    }
  });
#endif

  std::vector<double> s = velmoor::bench::best_seconds(runs, rounds);
  std::printf("-- %s: %zu lines, %.1f MB\n", set.name.c_str(), set.lines.size(), set.bytes / 1e6);
  for (size_t i = 0; i < runs.size(); ++i) {
    std::printf("%-30s %8.1f MB/s\n", names[i].c_str(), set.bytes / s[i] / 1e6);
  }
#if defined(VELMOOR_HAVE_SIMDJSON)
  std::printf("ratio parse/simdjson    (%s) %.2f\n", set.name.c_str(), s[2] / s[0]);
  std::printf("ratio classify/simdjson (%s) %.2f\n", set.name.c_str(), s[2] / s[1]);
#else
  std::printf("simdjson not found: no ratios against it\n");
#endif
  std::printf("ratio classify/parse    (%s) %.2f\n", set.name.c_str(), s[0] / s[1]);
}

}  // namespace

int main() {
  std::vector<std::string> base = fixture_lines();
  if (base.empty()) {
    std::fprintf(stderr, "no fixture lines found\n");
    return 1;
  }
  // The fixtures alone are too small to time: repeat them.
  std::vector<std::string> repeated;
  for (int i = 0; i < 200; ++i) repeated.insert(repeated.end(), base.begin(), base.end());
  LineSet fixture_set = make_set("fixtures", std::move(repeated));
  measure(fixture_set, 7);
  measure(synthetic(base, 64u << 20), 5);
  return 0;
}
