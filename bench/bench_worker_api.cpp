// post_worker_api against the loopback service double, next to a bare libcurl easy
// request carrying the same headers and body to the same double, alternated request
// by request. Each round trip is timed on its own; the counters are medians.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/worker_api.h"
#include "support/service_double.h"

namespace {

using qfh::json;

const json kIdentity = {{"token", "qfhw_test_v1_0123456789abcdef"},
                        {"worker_id", "w-bench"},
                        {"gpu_uuid", "GPU-6f1e2d3c-0000-1111-2222-333344445555"}};
const json kBody = {
    {"renderer", "blender"}, {"max_jobs", 1}, {"gpu_uuid", "GPU-6f1e2d3c-0000-1111-2222-333344445555"}};
constexpr std::string_view kPath = "/node/v1/worker/claim";

qfh::test::ServiceDouble& service() {
  static qfh::test::ServiceDouble double_;
  static const bool ready = [] {
    double_.set_default_reply(qfh::test::Reply::json(200, {{"job", nullptr}, {"retry_after_ms", 15000}}));
    setenv("QUIBB_API_BASE", double_.origin().c_str(), 1);
    return true;
  }();
  (void)ready;
  return double_;
}

double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

bool post_through_client() {
  auto answer = qfh::post_worker_api(kIdentity, kPath, kBody, {}, 30);
  benchmark::DoNotOptimize(answer);
  return answer.has_value() && answer->status == 200;
}

// The same request by hand: one easy handle, the same headers and body.
bool post_bare(const std::string& url, const std::string& body) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* line :
       {"authorization: Bearer qfhw_test_v1_0123456789abcdef", "x-quibb-worker-id: w-bench",
        "x-quibb-worker-implementation: quibb-framehopper", "x-quibb-worker-version: 0.1.14",
        "x-quibb-renderer: blender", "x-quibb-gpu-uuid: GPU-6f1e2d3c-0000-1111-2222-333344445555",
        "content-type: application/json"})
    headers = curl_slist_append(headers, line);
  std::string received;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  benchmark::DoNotOptimize(received);
  return code == CURLE_OK && status == 200;
}

std::vector<double> round_medians_ours, round_medians_bare;

// One iteration is one request of each kind, their order swapped every time, so
// both see the same machine load; each round trip is timed on its own.
void BM_SideBySide(benchmark::State& state) {
  const std::string url = service().url(kPath);
  const std::string body = kBody.dump();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<double> ours, bare;
  auto timed = [](auto&& fn, std::vector<double>& into) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = fn();
    into.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    return ok;
  };
  bool swap = false;
  for (auto _ : state) {
    bool ok = true;
    if (swap) {
      ok &= timed([&] { return post_bare(url, body); }, bare);
      ok &= timed(post_through_client, ours);
    } else {
      ok &= timed(post_through_client, ours);
      ok &= timed([&] { return post_bare(url, body); }, bare);
    }
    swap = !swap;
    if (!ok) {
      state.SkipWithError("request failed");
      return;
    }
  }
  const double ours_median = median_of(ours), bare_median = median_of(bare);
  state.counters["post_worker_api_us"] = ours_median;
  state.counters["bare_libcurl_us"] = bare_median;
  state.counters["ratio"] = bare_median > 0 ? ours_median / bare_median : 0.0;
  round_medians_ours.push_back(ours_median);
  round_medians_bare.push_back(bare_median);
}

constexpr int kRounds = 5;
constexpr int kIterations = 2000;

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("post_worker_api_vs_bare_libcurl", BM_SideBySide)
      ->Iterations(kIterations)
      ->Repetitions(kRounds)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!round_medians_ours.empty()) {
    const double ours = median_of(round_medians_ours), bare = median_of(round_medians_bare);
    std::printf(
        "median round trip, median of %zu rounds of %d pairs: post_worker_api %.1f us, bare libcurl %.1f us, "
        "ratio %.3f\n",
        round_medians_ours.size(), kIterations, ours, bare, bare > 0 ? ours / bare : 0.0);
  }
  return 0;
}
