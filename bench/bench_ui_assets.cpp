// The serving decoder (brotli_decode, as each UI request runs it) on a 64 MiB
// stream made at the embedder's settings, against Debian's `brotli -d -c` of the
// same stream to /dev/null.
//
// The plain text (script-like lines with pseudo-random identifiers) and its
// stream are made once under $QFH_BENCH_UI_DIR (default <temp>/qfh-bench-ui)
// and kept for later runs; the first run spends a while in the encoder.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "context/ui_assets.h"
#include "context/ui_encode.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPlainBytes = 64u << 20;

fs::path bench_dir() {
  if (const char* dir = std::getenv("QFH_BENCH_UI_DIR")) return dir;
  return fs::temp_directory_path() / "qfh-bench-ui";
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string& stream_bytes() {
  static const std::string stream = [] {
    const fs::path dir = bench_dir();
    fs::create_directories(dir);
    const fs::path br = dir / "plain-64m.txt.br";
    std::error_code ec;
    if (fs::file_size(br, ec) > 0 && !ec) return read_all(br);
    std::mt19937_64 random(20261216);
    std::string plain;
    plain.reserve(kPlainBytes + 256);
    const char* words[] = {"const ", "return ", "function ", "=> ", "await ", "invoke(", "state.", "if (", "}"};
    while (plain.size() < kPlainBytes) {
      plain += words[random() % 9];
      plain += "v" + std::to_string(random() % 100000) + "_" + std::to_string(random() % 977);
      plain += (random() % 5 == 0) ? ";\n" : " ";
    }
    plain.resize(kPlainBytes);
    auto encoded = qfh::brotli_encode(plain);
    if (!encoded) std::abort();
    std::ofstream(br, std::ios::binary) << *encoded;
    return *encoded;
  }();
  return stream;
}

void BM_BrotliDecode(benchmark::State& state) {
  const std::string& stream = stream_bytes();
  for (auto _ : state) {
    auto plain = qfh::brotli_decode(stream);
    if (!plain || plain->size() != kPlainBytes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlainBytes));
}
BENCHMARK(BM_BrotliDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BrotliCli(benchmark::State& state) {
  stream_bytes();
  const fs::path br = bench_dir() / "plain-64m.txt.br";
  for (auto _ : state) {
    qfh::platform::SpawnOptions options;
    options.program = "brotli";
    options.args = {"-d", "-c", br.string()};
    options.capture_output = false;  // to /dev/null
    auto child = qfh::platform::spawn(options);
    if (!child) {
      state.SkipWithError("brotli not found");
      break;
    }
    auto code = child->wait();
    if (!code || *code != 0) state.SkipWithError("brotli failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlainBytes));
}
BENCHMARK(BM_BrotliCli)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
