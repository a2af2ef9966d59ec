// The serving decoder on a 64 MiB stream made at the embedder's settings,
// against Debian's `brotli -d -c` of the same stream to /dev/null:
//   - BM_ServeReader: UiAssetTable::open, the call the window's content
//     handler makes, then the reader's blocks into one reused 8 KiB buffer
//     (the size WebKit reads a scheme body in);
//   - BM_ServeGioStream: the shell's GInputStream over that reader, read
//     asynchronously in 8 KiB blocks from a main loop, as WebKit reads it;
//   - BM_WholeBody: the whole body decoded into one new buffer (UiAssetTable::get,
//     what the window served from before), for comparison.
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
#include <vector>

#include "context/ui_assets.h"
#include "context/ui_encode.h"
#include "platform/platform.h"
#include "shell/asset_stream.h"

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

constexpr std::size_t kBlock = 8192;
constexpr const char* kKey = "/assets/big.js";

const qfh::UiAssetTable& table() {
  static const qfh::UiAssetTable instance({qfh::UiAsset{kKey, stream_bytes()}}, qfh::UiScriptHash{});
  return instance;
}

void BM_ServeReader(benchmark::State& state) {
  std::vector<char> block(kBlock);
  for (auto _ : state) {
    auto reader = table().open(kKey);
    if (!reader) {
      state.SkipWithError("no such key");
      break;
    }
    std::size_t total = 0;
    for (;;) {
      auto n = reader->read(block.data(), block.size());
      if (!n) {
        state.SkipWithError(n.error().c_str());
        break;
      }
      if (*n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(block.data());
    if (total != kPlainBytes) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlainBytes));
}
BENCHMARK(BM_ServeReader)->Unit(benchmark::kMillisecond)->UseRealTime();

struct GioRead {
  GMainLoop* loop;
  GInputStream* stream;
  std::vector<char> block = std::vector<char>(kBlock);
  std::size_t total = 0;
  bool failed = false;
};

void next_block(GInputStream* stream, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<GioRead*>(data);
  GError* error = nullptr;
  const gssize n = g_input_stream_read_finish(stream, result, &error);
  if (n <= 0) {
    read->failed = n < 0;
    if (error) g_error_free(error);
    g_main_loop_quit(read->loop);
    return;
  }
  read->total += static_cast<std::size_t>(n);
  g_input_stream_read_async(stream, read->block.data(), read->block.size(), G_PRIORITY_DEFAULT, nullptr,
                            reinterpret_cast<GAsyncReadyCallback>(next_block), read);
}

void BM_ServeGioStream(benchmark::State& state) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  for (auto _ : state) {
    auto reader = table().open(kKey);
    if (!reader) {
      state.SkipWithError("no such key");
      break;
    }
    GioRead read{g_main_loop_new(context, FALSE), qfh::asset_input_stream(std::move(*reader))};
    g_input_stream_read_async(read.stream, read.block.data(), read.block.size(), G_PRIORITY_DEFAULT, nullptr,
                              reinterpret_cast<GAsyncReadyCallback>(next_block), &read);
    g_main_loop_run(read.loop);
    g_object_unref(read.stream);
    g_main_loop_unref(read.loop);
    if (read.failed || read.total != kPlainBytes) state.SkipWithError("short or failed body");
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlainBytes));
}
BENCHMARK(BM_ServeGioStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeBody(benchmark::State& state) {
  for (auto _ : state) {
    auto plain = table().get(kKey);
    if (!plain || plain->size() != kPlainBytes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(plain);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlainBytes));
}
BENCHMARK(BM_WholeBody)->Unit(benchmark::kMillisecond)->UseRealTime();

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
