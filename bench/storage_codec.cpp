// The stream codec beside ncompress's compress(1), the classic variable-width
// LZW, on the same 50 MB of mixed text-like and random data, compressing and
// expanding, in one run. compress runs as a process reading a file from the
// page cache and writing to /dev/null; when it is not installed its rows are
// skipped.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "platform/files.h"
#include "storage/codec.h"

namespace {

using ferlo::TMemoryStream;

// Builds one block of input, packs it once with the codec and once with the external tool, and
// then times both in each direction. A single fixture, made on the first call to Data(), holds the
// input and both packed forms, so the rows work from the same bytes. The reporter keeps the time
// of each row that succeeded, and main pairs those times by row name to print ratios. The names
// carry suffixes set by the registration options, so registrations and look-ups must change
// together.
constexpr size_t kInputSize = 50u << 20;

std::string MakeInput() {
  static const char* words[] = {"Host",   "Port",  "UserName", "Password", "=",     "\r\n", "ftp.",
                                ".com",   "21",    "Folder",   "/pub/",    "files", " ",    "0",
                                "1",      "true",  "Transfer", "Queue",    "Site",  ".txt", "index",
                                "mirror", "linux", "release",  "2024-",    "12-",   "31",   "README"};
  // A fixed seed makes the generator give the same sequence on each run, so sizes and times can be
  // compared between runs.
  std::mt19937 rng(20240601);
  std::string s;
  s.reserve(kInputSize);
  while (s.size() < kInputSize) {
    // Blocks of 64 KB: three of text for each of random bytes.
    size_t end = std::min(kInputSize, s.size() + 65536);
    // The draw is made once per block. Both branches end exactly at end, so each block starts on a
    // multiple of 65536, and 50 MB makes 800 blocks.
    if (rng() % 4 == 0) {
      while (s.size() < end) s.push_back(char(rng()));
    } else {
      while (s.size() < end) s += words[rng() % (sizeof words / sizeof *words)];
      // The last word may run past the block. At 65530 bytes, adding "Transfer" gives 65538, which
      // is cut back to 65536. This also keeps the total at exactly kInputSize, which the
      // round-trip check relies on.
      s.resize(end);
    }
  }
  return s;
}

struct Fixture {
  std::string dir, plain, packedPeer;
  TMemoryStream input, packed;
  bool peer = false;
  int64_t peerSize = 0;

  Fixture() {
    std::string data = MakeInput();
    input.WriteBuffer(data.data(), int64_t(data.size()));
    CompressStream(input, packed);

    // mkdtemp writes the final name over the X characters, so it needs a buffer it can change. On
    // failure dir stays empty, and the destructor then removes nothing.
    std::string tmpl = ferlo::platform::TempFolder() + "ferlo-bench-XXXXXX";
    dir = mkdtemp(tmpl.data()) ? tmpl : "";
    plain = dir + "/input";
    packedPeer = dir + "/input.Z";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before compress reads it.
    std::ofstream(plain, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    // The second command runs only if both tools are found. Its output is also the input of
    // BM_PeerUncompress, so peer is true only when that file was written with success.
    peer = std::system("command -v compress >/dev/null 2>&1 && command -v uncompress >/dev/null 2>&1") == 0 &&
           std::system(("compress -c < '" + plain + "' > '" + packedPeer + "'").c_str()) == 0;
    if (peer) {
      // Opened at the end, so the position read next is the file's size.
      std::ifstream z(packedPeer, std::ios::binary | std::ios::ate);
      peerSize = z.tellg();
    }
  }
  ~Fixture() {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

// Each row calls this before its timed loop, so building the fixture is not part of any
// measurement.
Fixture& Data() {
  static Fixture f;
  return f;
}

void BM_CompressStream(benchmark::State& state) {
  Fixture& f = Data();
  for (auto _ : state) {
    // Made inside the loop, so each pass grows a new output from nothing, and freeing it is timed
    // too.
    TMemoryStream out;
    CompressStream(f.input, out);
    benchmark::DoNotOptimize(out.Memory());
  }
  // Throughput counts unpacked bytes in both directions, so compressing and expanding rates share
  // one scale.
  state.SetBytesProcessed(state.iterations() * int64_t(kInputSize));
  state.counters["packed_MB"] = double(f.packed.Size()) / (1 << 20);
}

void BM_DecompressStream(benchmark::State& state) {
  Fixture& f = Data();
  for (auto _ : state) {
    // A fresh source each time (the codec may reuse it); its copy is not timed.
    state.PauseTiming();
    // Declared outside the inner timing pause's end on purpose of scope: both streams live until
    // the pass ends, so their release falls into the timed part.
    TMemoryStream src, out;
    src.WriteBuffer(f.packed.Memory(), f.packed.Size());
    state.ResumeTiming();
    DecompressStream(src, out);
    if (out.Size() != int64_t(kInputSize)) state.SkipWithError("round trip lost data");
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kInputSize));
}

void BM_PeerCompress(benchmark::State& state) {
  Fixture& f = Data();
  if (!f.peer) {
    state.SkipWithError("compress (ncompress) not installed");
    // After SkipWithError this loop ends at once without running its body.
    for (auto _ : state) {
    }
    return;
  }
  // The shell handles the redirections, so the measured time includes starting a shell and the
  // tool.
  std::string cmd = "compress -c < '" + f.plain + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("compress failed");
  state.SetBytesProcessed(state.iterations() * int64_t(kInputSize));
  state.counters["packed_MB"] = double(f.peerSize) / (1 << 20);
}

void BM_PeerUncompress(benchmark::State& state) {
  Fixture& f = Data();
  if (!f.peer) {
    state.SkipWithError("compress (ncompress) not installed");
    for (auto _ : state) {
    }
    return;
  }
  std::string cmd = "uncompress -c < '" + f.packedPeer + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("uncompress failed");
  state.SetBytesProcessed(state.iterations() * int64_t(kInputSize));
}

// Real time is needed because the peer's work happens in a child process, whose CPU time is not
// this process's own. Iterations(5) and UseRealTime() add "/iterations:5/real_time" to the row's
// name, which main looks up.
BENCHMARK(BM_CompressStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PeerCompress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DecompressStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PeerUncompress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Keeps each row's time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    // A skipped or failed row leaves no entry, which main reads as not measured. The stored value
    // is in the row's unit, here milliseconds.
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* peer, const char* what) {
    // The full key is, for example, "BM_CompressStream/iterations:5/real_time". A row left out by
    // a benchmark filter is missing here as well.
    auto a = reporter.ms.find(std::string(ours) + "/iterations:5/real_time");
    auto b = reporter.ms.find(std::string(peer) + "/iterations:5/real_time");
    if (a == reporter.ms.end() || b == reporter.ms.end()) {
      std::printf("%-10s codec vs compress: peer not measured\n", what);
      return;
    }
    // With 600 ms against 400 ms this prints 1.50x; a value below 1 means the codec was faster.
    std::printf("%-10s codec %.1f ms, compress %.1f ms: codec takes %.2fx the peer's time\n", what, a->second,
                b->second, a->second / b->second);
  };
  ratio("BM_CompressStream", "BM_PeerCompress", "compress");
  ratio("BM_DecompressStream", "BM_PeerUncompress", "expand");
  // If a filter ran no row, this call builds the fixture. The peer's size stays 0 when its packing
  // did not succeed.
  Fixture& f = Data();
  std::printf("sizes: input %zu, codec %lld, compress %lld\n", kInputSize, (long long)f.packed.Size(),
              (long long)f.peerSize);
  benchmark::Shutdown();
  return 0;
}
