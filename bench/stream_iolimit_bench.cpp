// How close the artifact search comes to the I/O limit: a loop that only
// reads a file in 8 KiB reads and finds its line feeds, against the stream
// rule alone (next_line: lines cut and checked as UTF-8) and the whole
// search (find_artifact) over a quiet stream and over a verbose one, whose
// progress lines go to /dev/null.
//
//   stream_iolimit_bench <file> [crate]   each over the file, best of five,
//                                         as one JSON line (used by
//                                         bench/search.bench.js)
//   stream_iolimit_bench --pass=NAME <file> [crate]
//                                         one pass of split, lines, quiet or
//                                         verbose, its time as a JSON line:
//                                         for timing beside other work, and
//                                         for counting instructions
//                                         (valgrind --tool=callgrind)
//   stream_iolimit_bench [benchmark flags] the same over real cargo
//                                         captures repeated to 64 MB
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include "stream/search.h"
#include "stream/stream.h"

namespace {

using velmoor::MessageStream;

// Counts line feeds, not lines: "ab\ncd\nef" gives 2. A line that spans two reads is counted once,
// when its feed arrives, so nothing has to be carried between buffers.
size_t read_and_split(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    std::exit(1);
  }
  // The same size as the stream's own buffer, so the baseline asks the kernel for data in equal
  // pieces.
  char buffer[MessageStream::kBufferSize];
  size_t lines = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    const char* p = buffer;
    const char* end = buffer + n;
    while (const void* feed = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(feed) + 1;
    }
  }
  ::close(fd);
  return lines;
}

// Exits the process when the file can't be opened, so callers get a usable stream and need no
// check. The descriptor is moved out of the result into the stream.
std::unique_ptr<MessageStream> open_stream(const char* path, bool verbose = false) {
  auto opened = velmoor::open_message_file(path);
  if (auto* error = std::get_if<velmoor::OpenError>(&opened)) {
    std::fprintf(stderr, "%s\n", velmoor::open_failure_text(path, *error).c_str());
    std::exit(1);
  }
  return MessageStream::over_file(std::get<velmoor::OwnedFd>(std::move(opened)), verbose, std::nullopt);
}

// Every item before EndOfInput counts as one, whatever its kind.
size_t next_lines(const char* path) {
  auto stream = open_stream(path);
  size_t lines = 0;
  for (;;) {
    velmoor::LineItem item = velmoor::next_line(*stream);
    if (std::holds_alternative<velmoor::EndOfInput>(item)) break;
    ++lines;
  }
  return lines;
}

// Opens a fresh stream each time, so every pass starts at the beginning of the file. The result is
// 1 or 0 to fit the passes that return a count.
size_t search(const char* path, const char* crate, bool verbose = false) {
  auto stream = open_stream(path, verbose);
  return velmoor::find_artifact(*stream, crate).has_value() ? 1 : 0;
}

// Descriptor 2 on /dev/null while it lives: the progress lines are written
// as they would be to a terminal, and thrown away.
class QuietStderr {
 public:
  // Keeps a duplicate of the old descriptor 2 so that the destructor can put it back. If any step
  // fails the process exits, as going on would time writes to the real stderr.
  QuietStderr() : saved_(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ < 0 || null < 0 || ::dup2(null, 2) != 2) std::exit(1);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  // Owned by this object and closed once descriptor 2 is restored.
  int saved_;
};

// The guard lives for this one pass, so its few descriptor calls are part of the measured time.
size_t verbose_search(const char* path, const char* crate) {
  QuietStderr quiet;
  return search(path, crate, true);
}

// Finds the size by seeking to the end, without reading. A file that can't be opened counts as 0
// bytes.
size_t file_size(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  off_t size = fd < 0 ? 0 : ::lseek(fd, 0, SEEK_END);
  if (fd >= 0) ::close(fd);
  return static_cast<size_t>(size);
}

// Keeps the shortest of five passes, as other work on the machine can only lengthen one. The huge
// start value makes the first pass always replace it.
double best_seconds(const std::function<size_t()>& pass) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(pass());
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

int measure_file(const char* path, const char* crate) {
  // Without this pass the first measurement would include disk reads that the later ones are
  // spared.
  read_and_split(path);  // into the page cache
  const double io = best_seconds([&] { return read_and_split(path); });
  const double lines = best_seconds([&] { return next_lines(path); });
  const double quiet = best_seconds([&] { return search(path, crate); });
  const double verbose = best_seconds([&] { return verbose_search(path, crate); });
  // Checked apart from the timing: both the quiet and the verbose search must find the crate. A
  // miss is reported in the JSON and leaves the exit status at 0.
  const bool found = search(path, crate) == 1 && verbose_search(path, crate) == 1;
  std::printf("{\"bytes\":%zu,\"iolimit_s\":%.6f,\"next_line_s\":%.6f,\"find_artifact_s\":%.6f,"
              "\"verbose_find_artifact_s\":%.6f,\"found\":%s}\n",
              file_size(path), io, lines, quiet, verbose, found ? "true" : "false");
  return 0;
}

// One pass, its time printed as a JSON line.
int one_pass(std::string_view pass, const char* path, const char* crate) {
  // The exit status tells the outcomes apart: 0 when the pass found something, 1 when it found
  // nothing, 2 for an unknown name.
  std::function<bool()> run;
  if (pass == "split") {
    run = [&] { return read_and_split(path) > 0; };
  } else if (pass == "lines") {
    run = [&] { return next_lines(path) > 0; };
  } else if (pass == "quiet") {
    run = [&] { return search(path, crate) == 1; };
  } else if (pass == "verbose") {
    run = [&] { return verbose_search(path, crate) == 1; };
  } else {
    std::fprintf(stderr, "unknown pass %.*s\n", static_cast<int>(pass.size()), pass.data());
    return 2;
  }
  // The clock starts after the pass is chosen, so only the pass itself is timed. The time is
  // printed even if the pass finds nothing.
  const auto start = std::chrono::steady_clock::now();
  const bool done = run();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("{\"seconds\":%.6f}\n", took.count());
  return done ? 0 : 1;
}

// ------------------------------------------------------------ benchmark mode

std::string g_path;

// A file that can't be opened yields an empty string; the caller exits only when both captures
// come back empty.
std::string slurp(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    std::fclose(f);
  }
  return out;
}

void make_capture_stream() {
  const std::string dir = std::string(VELMOOR_SOURCE_DIR) + "/tests/fixtures/streams/";
  const std::string one =
      slurp(dir + "workspace-build-with-prose.txt") + slurp(dir + "failed-build.jsonl");
  if (one.empty()) {
    std::fprintf(stderr, "stream captures not found under %s\n", dir.c_str());
    std::exit(1);
  }
  char name[] = "/tmp/velmoor-iolimit-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) std::exit(1);
  // Every benchmark reads its path from here, so this function must run before them.
  g_path = name;
  // Writes whole copies until at least 64 MiB is reached, so no capture is cut in the middle. With
  // a capture of 1,000,000 bytes that takes 68 copies, as 67 fall short of 67,108,864.
  for (size_t written = 0; written < (64u << 20); written += one.size()) {
    // A short write also ends the program, since it would leave a broken line in the stream.
    if (::write(fd, one.data(), one.size()) != static_cast<ssize_t>(one.size())) std::exit(1);
  }
  ::close(fd);
}

// Takes a plain function pointer, which lambdas without captures convert to. The size is read
// once, outside the timed loop.
void run(benchmark::State& state, size_t (*pass)(const char*)) {
  const size_t bytes = file_size(g_path.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(pass(g_path.c_str()));
  // This produces the bytes_per_second counter from which RatioReporter works out its ratios.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_IoLimit(benchmark::State& state) { run(state, read_and_split); }
void BM_NextLine(benchmark::State& state) { run(state, next_lines); }
void BM_FindArtifact(benchmark::State& state) {
  // A name meant to match no artifact, so that a hit doesn't end the pass early.
  run(state, [](const char* path) { return search(path, "nothing-matches"); });
}
void BM_FindArtifactVerbose(benchmark::State& state) {
  run(state, [](const char* path) {
    // Only stderr is redirected, so the benchmark's table on stdout still appears.
    QuietStderr quiet;
    return search(path, "nothing-matches", true);
  });
}
BENCHMARK(BM_IoLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindArtifact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindArtifactVerbose)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints the usual table and keeps each speed by benchmark name, because the ratios need results
  // that arrive in separate calls.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) speed_[run.benchmark_name()] = it->second;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double io = speed_["BM_IoLimit"];
    // A benchmark left out by a filter reads as 0 from the map. Without the baseline there is
    // nothing to divide by, so the summary is dropped. With it, 900 MB/s against 1200 MB/s prints
    // as 0.75.
    if (io <= 0) return;
    std::printf("next_line at %.2f of the I/O limit, find_artifact at %.2f quiet (%.0f MB/s), "
                "%.2f verbose\n",
                speed_["BM_NextLine"] / io, speed_["BM_FindArtifact"] / io,
                speed_["BM_FindArtifact"] / 1e6, speed_["BM_FindArtifactVerbose"] / io);
  }

 private:
  std::map<std::string, double> speed_;
};

}  // namespace

int main(int argc, char** argv) {
  // A first argument without a dash is taken as a file; anything with a dash falls through to the
  // two modes below. The crate defaults to "x" if none is given.
  if (argc >= 2 && argv[1][0] != '-') return measure_file(argv[1], argc >= 3 ? argv[2] : "x");
  // Needs a file after the flag. A lone --pass goes on to the benchmark library's own flag
  // handling.
  if (argc >= 3 && std::string_view(argv[1]).starts_with("--pass=")) {
    return one_pass(std::string_view(argv[1]).substr(7), argv[2], argc >= 4 ? argv[3] : "x");
  }
  benchmark::Initialize(&argc, argv);
  // Creates the stream before any benchmark runs; it is removed only after the last one, since
  // each pass opens it again by path.
  make_capture_stream();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ::unlink(g_path.c_str());
  benchmark::Shutdown();
  return 0;
}
